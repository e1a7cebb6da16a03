#pragma once
// cellPad: the game's pad library over the pad back end, which owns the devices and hands out one
// sample per port. A read turns a sample into the console's big-endian record and reports it as
// new only when the back end sampled since the last read. The host entries give the runtime's own
// layers the local pads in host order without touching the game's state.
//
// The library is a PadLib over a table of back-end calls, the injector and the system UI's swallow
// query; the guest functions are thin handlers over the process's one PadLib, and tests make their
// own over a back end of their own.
#include <atomic>
#include <cstdint>

#include "input/pad_backend.h"
#include "libs/cellPad_inject.h"
#include "libs/cellPad_types.h"
#include "src/core/hle/hle_registry.h"

constexpr uint32_t PAD_EINVAL = 0x80121102;
constexpr uint32_t PAD_EALREADY = 0x80121103;
constexpr uint32_t PAD_ENOINIT = 0x80121104;

constexpr uint32_t PAD_INFO_BYTES = 647;
constexpr uint32_t PAD_INFO2_BYTES = 124;
constexpr uint32_t PAD_PERIPH_INFO_BYTES = 180;
constexpr uint32_t PAD_CAPABILITY_WORDS = 64;
constexpr uint32_t PAD_CAPABILITY = 0x1F; // conformity, press, sensor, high-precision sticks, actuator
constexpr uint32_t PAD_ACT_PARAM_BYTES = 2;
constexpr uint16_t PAD_VENDOR_SONY = 0x054C, PAD_PRODUCT_PAD = 0x0268;
constexpr uint32_t PAD_CONSUMER_GAME = 0, PAD_CONSUMER_LOCAL = 1, PAD_CONSUMER_PEEK = 2;
constexpr uint32_t PAD_PERIPH_MESSAGES = 2;

// What the library asks of the world below it.
struct PadBackendCalls {
    int (*start)();
    int (*connected)(int port);
    int (*sample)(uint32_t port, uint32_t consumer, PadSample* out, uint32_t min_interval_us);
    uint32_t (*min_interval_us)();
    int (*log_level)();
    void (*rumble)(uint32_t port, uint8_t small, uint8_t large);
    void (*rumble_stop_all)();
    void (*latency_note)(uint32_t port, uint32_t unused, int fresh);
};
struct PadLibHooks {
    PadBackendCalls backend;
    PadInjector* injector;
    int32_t (*swallowed)(uint32_t port, uint16_t buttons);
};

class PadLib {
  public:
    explicit PadLib(const PadLibHooks& hooks) : hooks_(hooks) {}

    uint32_t init(uint32_t max_connect);
    uint32_t end();
    uint32_t get_data(uint32_t port, uint32_t addr);
    uint32_t get_info(uint32_t addr);
    uint32_t get_info2(uint32_t addr);
    uint32_t periph_get_info(uint32_t addr);
    uint32_t set_port_setting(uint32_t port, uint32_t setting);
    uint32_t info_press_mode(uint32_t port);
    uint32_t set_press_mode(uint32_t port, uint32_t mode);
    uint32_t get_capability_info(uint32_t port, uint32_t addr);
    uint32_t set_act_direct(uint32_t port, uint32_t param);
    uint32_t clear_buf(uint32_t port);
    // The host entries: no cellPadInit needed, no swallowing, injections or change rule.
    int32_t sample_local(uint32_t port, PadData* out);
    int32_t peek_local(uint32_t port, PadData* out);
    int32_t local_connected(int32_t port);
    void poll();

    // The record a read builds for `port` (steps 3 to 12 of the read), without the change rule,
    // the log or the guest store. `len` is 0 for an absent port other than 0.
    void build(uint32_t port, PadData* out);
    bool initialised() const { return initialised_; }
    uint32_t max_connect() const { return max_connect_; }

  private:
    void refresh_connected();
    uint32_t present_count() const;
    bool present(uint32_t port) const;
    // The checks the three information calls share; 0 when the record may be written.
    uint32_t info_check(uint32_t addr, uint32_t bytes);
    void write_info2(uint32_t addr);
    void log_read(uint32_t port, const PadData& d);

    PadLibHooks hooks_;
    bool initialised_ = false;
    uint32_t max_connect_ = 0;
    uint32_t port_setting_[CELLPAD_PORTS] = {};
    PadPortState port_[CELLPAD_PORTS] = {};
    uint16_t taps_[CELLPAD_PORTS] = {};
    uint32_t last_sequence_[CELLPAD_PORTS] = {};
    bool new_sample_[CELLPAD_PORTS] = {};
    struct Logged {
        uint16_t digital1, digital2, sticks[4];
        bool valid;
    } last_logged_[CELLPAD_PORTS] = {};
    std::atomic<uint32_t> getdata_calls_{0};
    std::atomic<uint32_t> periph_info_calls_{0};
};

// The process's library, over the pad back end.
PadLib& pad_lib();
// The process's back-end calls, for a PadLib of a test that runs over the real back end.
PadBackendCalls pad_backend_calls();
// 1 when the foreground window is this process's.
int32_t pad_ui_focused();
