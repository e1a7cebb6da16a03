#pragma once
// The environment-driven injections of cellPadGetData (scripted and file-driven presses, fixed and
// sweeping sticks, a delayed button injection, the change-rule switch) and the pad read log that
// cellPad_sample_local shares. Every variable is read once, when the injector is first used.
//
// Game, netplay and system-UI threads read pads at once: the counters are atomics, the script,
// file and sweep state and the read log take the injector's one lock, and each log line goes out
// in one write.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "libs/cellPad_types.h"

constexpr int PAD_SCRIPT_EVENTS = 32;
constexpr uint32_t PAD_SCRIPT_HOLD_READS = 40;
constexpr uint32_t PAD_FILE_HOLD_READS = 40;
constexpr uint32_t PAD_FILE_LINE = 63;  // characters of the file's first line that are read
constexpr uint32_t PAD_FILE_PATH = 511; // characters of PAD_FILE that are kept
constexpr uint16_t WYLO_DEFAULT_BUTTONS = PAD_START;
constexpr int64_t WYLO_DEFAULT_DELAY_S = 3000;
constexpr uint32_t WYLO_CLOCK_EVERY = 256; // reads between looks at the clock while not armed
constexpr uint32_t WYLO_CYCLE = 180, WYLO_HELD = 15;
constexpr uint32_t AUTOPRESS_CYCLE = 240, AUTOPRESS_HELD = 12, AUTOPRESS_START_AT = 120;
constexpr int PAD_SWEEP_STEPS = 9;
constexpr int PAD_LOG_BANK_PORTS = 8;

struct PadScriptEvent {
    double time_s;
    uint16_t mask;
    bool started;
    uint32_t reads_left;
    bool printed;
};

struct PadStickSetting {
    uint8_t lx, ly, rx, ry;
    double start_s, end_s;
};

struct PadSticks {
    uint8_t lx, ly, rx, ry;
};

// The parsers, for tests and the fuzz target. Malformed text never fails: what does not parse
// keeps its default.
int pad_script_parse(const char* text, PadScriptEvent (&out)[PAD_SCRIPT_EVENTS]);
PadStickSetting pad_stick_parse(const char* text);
// The sweep's period in seconds; 0 (off) for 0, negative or not a number.
double pad_sweep_parse(const char* text);
// The first line of a PAD_FILE: true with a non-zero mask and its hold count (40 for none).
bool pad_file_parse(const char* line, uint16_t* mask, uint32_t* hold);
// A number with its base by prefix (0x hex, leading 0 octal, else decimal); `fallback` when the
// text holds no digits.
uint64_t pad_env_unsigned(const char* text, uint64_t fallback);
int64_t pad_env_signed(const char* text, int64_t fallback);
PadSticks pad_sweep_row(int step);

// Where the injector reads its variables and its clock: the process environment and the
// monotonic clock, or a test's.
struct PadInjectSource {
    const char* (*getenv)(const char* name);
    uint64_t (*now_ns)();
};
PadInjectSource pad_inject_process_source();

class PadInjector {
  public:
    explicit PadInjector(PadInjectSource source);
    ~PadInjector();
    PadInjector(const PadInjector&) = delete;
    PadInjector& operator=(const PadInjector&) = delete;

    // Step 5 of a read of any port (after its checks).
    void delayed_injection(PadPortState* state);
    // A read that builds a record: the first one starts the script and the stick clock.
    void built_read();
    // Step 8, port 0 only: the presses of autopress, the script and the file, in that order.
    uint16_t port0_presses();
    // Step 9, any built read: fixed sticks, then the sweep.
    void sticks(PadPortState* state);
    bool always_change() const { return always_change_; }
    // One read that reported data ('G') or a local sample ('L').
    void read_log(uint32_t port, uint16_t buttons, uint16_t taps, char kind);

    // For tests: the WYLO read count and whether it is armed.
    uint32_t delayed_reads() const { return wylo_reads_.load(); }
    bool delayed_armed() const { return wylo_armed_.load(); }

  private:
    uint64_t now_ms() const { return source_.now_ns() / 1000000; }
    uint16_t file_press();
    void open_read_log();

    PadInjectSource source_;
    // Delayed injection.
    bool wylo_on_ = false;
    uint16_t wylo_buttons_ = WYLO_DEFAULT_BUTTONS;
    int64_t wylo_delay_s_ = WYLO_DEFAULT_DELAY_S;
    std::atomic<uint32_t> wylo_reads_{0};
    std::atomic<bool> wylo_armed_{false};
    std::atomic<bool> wylo_started_{false};
    std::atomic<uint64_t> wylo_start_ms_{0};
    // Autopress.
    bool autopress_on_ = false;
    std::atomic<uint32_t> autopress_reads_{0};
    bool always_change_ = false;

    // Known from the start, so that reads with nothing to do take no lock.
    bool script_set_ = false;
    bool log_wanted_ = false;
    std::atomic<bool> built_once_{false};
    std::atomic<int> trace_state_{-1}; // -1 not known yet, 0 off, 1 on

    std::mutex lock_; // everything below
    PadScriptEvent script_[PAD_SCRIPT_EVENTS] = {};
    int script_count_ = 0;
    uint64_t script_start_ms_ = 0;
    char file_path_[PAD_FILE_PATH + 1] = {};
    uint16_t file_mask_ = 0;
    uint32_t file_reads_left_ = 0;
    bool stick_on_ = false;
    PadStickSetting stick_ = {};
    uint64_t stick_base_ms_ = 0;
    double sweep_period_s_ = 0;
    bool sweep_started_ = false;
    uint64_t sweep_start_ms_ = 0;
    int sweep_printed_ = -1;
    // Read log.
    bool log_examined_ = false;
    std::FILE* log_ = nullptr;
    uint16_t log_last_[2][PAD_LOG_BANK_PORTS] = {};
};

// The process's injector, made from the environment on first use.
PadInjector& pad_injector();
