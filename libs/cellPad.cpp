/*
 * Builds the big-endian pad records that the guest reads and answers its queries about ports. A
 * data read samples the back end into the port's state, lets the injector alter it, lays the
 * result out in host order and stores it in guest memory, with a zero length when nothing new was
 * sampled. The information calls share one check that also refreshes the connection flags. The
 * record and setting calls return PAD_ENOINIT until init succeeds, and the per-port setting
 * decides a record's length and which words are filled. The local entries sample under their own
 * consumer numbers and leave the per-port state alone.
 */
#include "libs/cellPad.h"

#include <cstdio>
#include <cstring>

#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint8_t kFullPressure = 255;
// Byte offsets of the per-port arrays. Two-byte entries run from 12 to 266 and from there to 520,
// then one-byte entries run to 647, the record's size, which leaves room for 127 ports in each
// array.
constexpr uint32_t kPadInfoVendor = 12, kPadInfoProduct = 266, kPadInfoStatus = 520;
// Here each array has one word per port and spans 28 bytes, seven words; the last ends at 96 + 28
// = 124, the size of the record.
constexpr uint32_t kInfo2Status = 12, kInfo2Setting = 40, kInfo2Capability = 68, kInfo2Type = 96;
// These continue where the previous record ends, so write_info2 can fill the first 124 bytes of
// both.
constexpr uint32_t kPeriphClassType = 124, kPeriphClassProfile = 152;

// The sensor bit wins over the press bit. With the sensor bit alone the pressure words lie within
// a cleared record and stay zero, since build fills them on the press bit.
int32_t len_for(uint32_t setting) {
    if (setting & PAD_SETTING_SENSOR) return PAD_LEN_SENSOR;
    return setting & PAD_SETTING_PRESS ? PAD_LEN_PRESS : PAD_LEN_DIGITAL;
}

// The header, digital and stick words that every record has, with `len`.
void fill_basic(PadData* d, int32_t len, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    d->len = len;
    d->button[0] = 0;
    // The header counts 16-bit words, not bytes: a len of 24 ORs in 12.
    d->button[PW_HEADER] = static_cast<uint16_t>(PAD_HEADER_BASE | len / 2);
    // The mask is split into bytes, so 0x1234 stores 0x34 here and 0x12 in the next word;
    // digital_of joins them again.
    d->button[PW_DIGITAL1] = buttons & 0xFF;
    d->button[PW_DIGITAL2] = buttons >> 8;
    d->button[PW_RSTICK_X] = rx;
    d->button[PW_RSTICK_Y] = ry;
    d->button[PW_LSTICK_X] = lx;
    d->button[PW_LSTICK_Y] = ly;
}

uint16_t digital_of(const PadData& d) {
    return static_cast<uint16_t>(d.button[PW_DIGITAL1] | d.button[PW_DIGITAL2] << 8);
}

// The length goes first as a word and the button words follow at +4. The caller must have checked
// the address for PAD_DATA_BYTES.
void store_record(uint32_t addr, const PadData& d) {
    hle_store_be32(addr, static_cast<uint32_t>(d.len));
    hle_store_be16_run(addr + 4, d.button, PAD_BUTTON_WORDS);
}

} // namespace

void PadLib::refresh_connected() {
    for (uint32_t p = 0; p < CELLPAD_PORTS; p++)
        port_[p].connected = hooks_.backend.connected(static_cast<int>(p)) ? 1 : 0;
}

// Port 0 counts as present even with no device, so the guest finds a pad there. The limit is
// tested first, which keeps the index inside port_ and makes every port absent once end has set
// the limit to 0.
bool PadLib::present(uint32_t port) const {
    return port < max_connect_ && (port == 0 || port_[port].connected);
}

uint32_t PadLib::present_count() const {
    uint32_t n = 0;
    for (uint32_t p = 0; p < CELLPAD_PORTS; p++)
        n += present(p);
    return n;
}

uint32_t PadLib::init(uint32_t max_connect) {
    std::printf("[cellPad] Init(max_connect=%u)\n", max_connect);
    if (initialised_) return PAD_EALREADY;
    if (max_connect < 1 || max_connect > PAD_MAX_CONNECT_LIMIT) return PAD_EINVAL;
    initialised_ = true;
    // The guest may ask for more ports than there are; the clamp matters because get_data checks a
    // port against max_connect_ alone before it indexes the arrays.
    max_connect_ = max_connect < CELLPAD_PORTS ? max_connect : CELLPAD_PORTS;
    // Settings from an earlier session are dropped here, so the guest must set them again after
    // each init.
    std::memset(port_setting_, 0, sizeof port_setting_);
    std::memset(port_, 0, sizeof port_);
    hooks_.backend.start();
    refresh_connected();
    return 0;
}

uint32_t PadLib::end() {
    std::puts("[cellPad] End()");
    if (!initialised_) return PAD_ENOINIT;
    // Motors are stopped while the library closes, as set_act_direct is refused from then on and
    // could not stop them.
    hooks_.backend.rumble_stop_all();
    initialised_ = false;
    max_connect_ = 0;
    return 0;
}

// Samples the back end, overlays the injections and fills the words that the port's setting asks
// for. The record is cleared first, so the early return for an absent port leaves len at 0. The
// port must be below CELLPAD_PORTS, as nothing here checks it.
void PadLib::build(uint32_t port, PadData* d) {
    std::memset(d, 0, sizeof *d);
    PadSample s = pad_empty_sample();
    hooks_.backend.sample(port, PAD_CONSUMER_GAME, &s, hooks_.backend.min_interval_us());
    PadPortState& st = port_[port];
    st = {};
    st.connected = s.connected;
    // The query is optional and may be null. When it claims the input, the game sees a connected
    // pad with centred sticks and no buttons, rather than a pad that vanished.
    if (hooks_.swallowed && hooks_.swallowed(port, s.buttons)) {
        st.lx = st.ly = st.rx = st.ry = PAD_STICK_CENTRE;
        taps_[port] = 0;
    } else {
        st.buttons = s.buttons;
        st.lx = s.lx, st.ly = s.ly, st.rx = s.rx, st.ry = s.ry;
        st.l2 = s.l2, st.r2 = s.r2;
        taps_[port] = s.taps;
    }
    for (uint32_t i = 0; i < PAD_PRESS_BUTTONS; i++)
        st.press[i] = st.buttons & PAD_PRESS_ORDER[i] ? kFullPressure : 0;
    // The flag stays set until get_data takes it, so a sample seen while the port was absent still
    // counts as new later.
    if (s.sequence != last_sequence_[port]) {
        last_sequence_[port] = s.sequence;
        new_sample_[port] = true;
    }
    PadInjector& inject = *hooks_.injector;
    // This can mark the port connected, so it has to run before the test below, or an injected
    // press on an empty port would be lost.
    inject.delayed_injection(&st);
    if (port != 0 && !st.connected) return;

    // Sets the start times and parses the script that port0_presses and sticks rely on, so it
    // comes before both.
    inject.built_read();
    uint32_t setting = port_setting_[port];
    // The sticks are placeholders here; the real values go in after the injector has had its
    // chance to replace them.
    fill_basic(d, len_for(setting), st.buttons, 0, 0, 0, 0);
    if (port == 0) {
        // These presses go into the record and not into the port's state, which is why the
        // pressures below take the held buttons from the record.
        uint16_t presses = inject.port0_presses();
        d->button[PW_DIGITAL1] |= presses & 0xFF;
        d->button[PW_DIGITAL2] |= presses >> 8;
    }
    inject.sticks(&st);
    d->button[PW_RSTICK_X] = st.rx;
    d->button[PW_RSTICK_Y] = st.ry;
    d->button[PW_LSTICK_X] = st.lx;
    d->button[PW_LSTICK_Y] = st.ly;
    if (setting & PAD_SETTING_PRESS) {
        uint16_t held = digital_of(*d);
        for (uint32_t i = 0; i < PAD_PRESS_BUTTONS; i++)
            d->button[PW_PRESS_RIGHT + i] = held & PAD_PRESS_ORDER[i] ? kFullPressure : st.press[i];
        // A trigger whose digital bit is set reads as full; otherwise its analogue value passes
        // through, so a light pull is still visible.
        d->button[PW_PRESS_L2] = held & PAD_L2 ? kFullPressure : st.l2;
        d->button[PW_PRESS_R2] = held & PAD_R2 ? kFullPressure : st.r2;
    }
    // The sensor words get fixed resting values; nothing in them comes from the sample.
    if (setting & PAD_SETTING_SENSOR)
        for (uint32_t i = 0; i < 4; i++)
            d->button[PW_SENSOR_X + i] = PAD_SENSOR_REST[i];
}

void PadLib::log_read(uint32_t port, const PadData& d) {
    // The injector's log and trace are offered each fresh read, before the console log's level and
    // change tests.
    hooks_.injector->read_log(port, digital_of(d), taps_[port], 'G');
    if (!hooks_.backend.log_level()) return;
    Logged now{d.button[PW_DIGITAL1],
               d.button[PW_DIGITAL2],
               {d.button[PW_LSTICK_X], d.button[PW_LSTICK_Y], d.button[PW_RSTICK_X], d.button[PW_RSTICK_Y]},
               true};
    Logged& last = last_logged_[port];
    // A line is printed when the digital words or sticks differ from the last one printed for this
    // port. Pressures and taps are not compared, and valid lets the first read through.
    if (last.valid && last.digital1 == now.digital1 && last.digital2 == now.digital2 &&
        std::memcmp(last.sticks, now.sticks, sizeof now.sticks) == 0)
        return;
    last = now;
    uint16_t taps = taps_[port];
    if (taps)
        std::printf("[cellPad] read port %u: len=%d buttons=0x%04X L=(%u,%u) R=(%u,%u) tap=0x%04X\n",
                    port + 1, d.len, digital_of(d), now.sticks[0], now.sticks[1], now.sticks[2],
                    now.sticks[3], taps);
    else
        std::printf("[cellPad] read port %u: len=%d buttons=0x%04X L=(%u,%u) R=(%u,%u)\n", port + 1, d.len,
                    digital_of(d), now.sticks[0], now.sticks[1], now.sticks[2], now.sticks[3]);
    std::fflush(stdout);
}

uint32_t PadLib::get_data(uint32_t port, uint32_t addr) {
    if (getdata_calls_.fetch_add(1, std::memory_order_relaxed) == 0)
        std::printf("[cellPad] GetData polling begins (port %u)\n", port);
    if (!initialised_) return PAD_ENOINIT;
    if (!hle_record_ok(addr, PAD_DATA_BYTES) || port >= max_connect_) return PAD_EINVAL;
    PadData d;
    build(port, &d);
    if (d.len != 0 && !hooks_.injector->always_change()) {
        // Of two reads within one back-end sample, the first keeps its length and the second gets
        // 0. The other words are stored either way. With always_change the flag is neither tested
        // nor cleared.
        if (new_sample_[port])
            new_sample_[port] = false;
        else
            d.len = 0;
    }
    hooks_.backend.latency_note(port, 0, d.len != 0);
    if (d.len != 0) log_read(port, d);
    store_record(addr, d);
    return 0;
}

// Initialisation is tested before the address. The refresh comes last, so the record describes the
// connections at the time of the call.
uint32_t PadLib::info_check(uint32_t addr, uint32_t bytes) {
    if (!initialised_) return PAD_ENOINIT;
    if (!hle_record_ok(addr, bytes)) return PAD_EINVAL;
    refresh_connected();
    return 0;
}

uint32_t PadLib::get_info(uint32_t addr) {
    if (uint32_t e = info_check(addr, PAD_INFO_BYTES)) return e;
    hle_store_be32(addr, max_connect_);
    hle_store_be32(addr + 4, present_count());
    hle_store_be32(addr + 8, 0);
    // The loop writes CELLPAD_PORTS entries of each array; port 3, for instance, has its vendor at
    // 12 + 6 = 18. Absent ports get zeros.
    for (uint32_t p = 0; p < CELLPAD_PORTS; p++) {
        bool on = present(p);
        hle_store_be16(addr + kPadInfoVendor + 2 * p, on ? PAD_VENDOR_SONY : 0);
        hle_store_be16(addr + kPadInfoProduct + 2 * p, on ? PAD_PRODUCT_PAD : 0);
        hle_store_u8(addr + kPadInfoStatus + p, on ? 1 : 0);
    }
    return 0;
}

// Does no checks of its own: callers pass info_check first, with a size that covers these fields.
void PadLib::write_info2(uint32_t addr) {
    hle_store_be32(addr, max_connect_);
    hle_store_be32(addr + 4, present_count());
    hle_store_be32(addr + 8, 0);
    for (uint32_t p = 0; p < CELLPAD_PORTS; p++) {
        bool on = present(p);
        hle_store_be32(addr + kInfo2Status + 4 * p, on ? 1 : 0);
        hle_store_be32(addr + kInfo2Setting + 4 * p, on ? port_setting_[p] : 0);
        hle_store_be32(addr + kInfo2Capability + 4 * p, on ? PAD_CAPABILITY : 0);
        hle_store_be32(addr + kInfo2Type + 4 * p, 0);
    }
}

uint32_t PadLib::get_info2(uint32_t addr) {
    if (uint32_t e = info_check(addr, PAD_INFO2_BYTES)) return e;
    write_info2(addr);
    return 0;
}

uint32_t PadLib::periph_get_info(uint32_t addr) {
    if (uint32_t e = info_check(addr, PAD_PERIPH_INFO_BYTES)) return e;
    write_info2(addr);
    for (uint32_t p = 0; p < CELLPAD_PORTS; p++) {
        hle_store_be32(addr + kPeriphClassType + 4 * p, 0);
        hle_store_be32(addr + kPeriphClassProfile + 4 * p, 0);
    }
    if (periph_info_calls_.fetch_add(1, std::memory_order_relaxed) < PAD_PERIPH_MESSAGES)
        std::printf("[cellPad] PeriphGetInfo(max=%u now=%u) -> STANDARD class\n", max_connect_,
                    present_count());
    return 0;
}

uint32_t PadLib::set_port_setting(uint32_t port, uint32_t setting) {
    std::printf("[cellPad] SetPortSetting(port=%u, setting=0x%X)\n", port, setting);
    if (!initialised_) return PAD_ENOINIT;
    if (port >= CELLPAD_PORTS) return PAD_EINVAL;
    // Stored as given and used from the next build. This replaces the whole word, including a
    // press bit that set_press_mode put there.
    port_setting_[port] = setting;
    return 0;
}

uint32_t PadLib::info_press_mode(uint32_t port) {
    if (!initialised_) return PAD_ENOINIT;
    return port < CELLPAD_PORTS ? 1 : PAD_EINVAL;
}

uint32_t PadLib::set_press_mode(uint32_t port, uint32_t mode) {
    if (!initialised_) return PAD_ENOINIT;
    if (port >= CELLPAD_PORTS) return PAD_EINVAL;
    // Changes the press bit alone, so a sensor bit set earlier survives.
    port_setting_[port] =
        mode ? port_setting_[port] | PAD_SETTING_PRESS : port_setting_[port] & ~PAD_SETTING_PRESS;
    return 0;
}

uint32_t PadLib::get_capability_info(uint32_t port, uint32_t addr) {
    if (!initialised_) return PAD_ENOINIT;
    if (port >= CELLPAD_PORTS || !hle_record_ok(addr, 4 * PAD_CAPABILITY_WORDS)) return PAD_EINVAL;
    // Fills 64 words, 256 bytes, with the flags in the first and zeros after. The answer is the
    // same whether or not a pad is connected.
    for (uint32_t w = 0; w < PAD_CAPABILITY_WORDS; w++)
        hle_store_be32(addr + 4 * w, w == 0 ? PAD_CAPABILITY : 0);
    return 0;
}

uint32_t PadLib::set_act_direct(uint32_t port, uint32_t param) {
    if (!initialised_) return PAD_ENOINIT;
    if (port >= CELLPAD_PORTS || !hle_record_ok(param, PAD_ACT_PARAM_BYTES)) return PAD_EINVAL;
    // The first byte drives the small motor and the second the large one.
    hooks_.backend.rumble(port, vm_read8(param), vm_read8(param + 1));
    return 0;
}

uint32_t PadLib::clear_buf(uint32_t port) {
    if (!initialised_) return PAD_ENOINIT;
    // Each read builds from a sample taken then and no queue is kept here, so the call comes down
    // to its checks.
    return port < CELLPAD_PORTS ? 0 : PAD_EINVAL;
}

// An absent pad is no error: the result is 0 and len stays 0, so callers must look at len. The
// pressure words are filled although len is the digital length, and the triggers keep their
// analogue values even when pressed.
int32_t PadLib::sample_local(uint32_t port, PadData* out) {
    if (port >= CELLPAD_PORTS || !out) return static_cast<int32_t>(PAD_EINVAL);
    std::memset(out, 0, sizeof *out);
    PadSample s = pad_empty_sample();
    hooks_.backend.sample(port, PAD_CONSUMER_LOCAL, &s, 0);
    if (!s.connected) return 0;
    hooks_.injector->read_log(port, s.buttons, s.taps, 'L');
    fill_basic(out, PAD_LEN_DIGITAL, s.buttons, s.lx, s.ly, s.rx, s.ry);
    for (uint32_t i = 0; i < PAD_PRESS_BUTTONS; i++)
        out->button[PW_PRESS_RIGHT + i] = s.buttons & PAD_PRESS_ORDER[i] ? kFullPressure : 0;
    out->button[PW_PRESS_L2] = s.l2;
    out->button[PW_PRESS_R2] = s.r2;
    return 0;
}

// Unlike sample_local, this leaves the pressure words at zero and makes no entry in the read log.
int32_t PadLib::peek_local(uint32_t port, PadData* out) {
    if (port >= CELLPAD_PORTS || !out) return static_cast<int32_t>(PAD_EINVAL);
    std::memset(out, 0, sizeof *out);
    PadSample s = pad_empty_sample();
    hooks_.backend.sample(port, PAD_CONSUMER_PEEK, &s, hooks_.backend.min_interval_us());
    if (!s.connected) return 0;
    fill_basic(out, PAD_LEN_DIGITAL, s.buttons, s.lx, s.ly, s.rx, s.ry);
    return 0;
}

int32_t PadLib::local_connected(int32_t port) {
    return hooks_.backend.connected(port);
}

void PadLib::poll() {
    if (initialised_) refresh_connected();
}
