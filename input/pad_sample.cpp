// Sampling one port: its devices, keyboard players and scripted file become the port's sample.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "host/coarse_clock.h"
#include "input/pad_backend.h"
#include "input/pad_device.h"
#include "input/pad_keys.h"
#include "input/pad_script.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"
#include "src/core/sched/sched.h"

namespace {

constexpr int32_t kStickDpadRadius = 16384;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int32_t kAxisMax = 32767, kAxisMin = -32768;
// Input codes of an XInput device's two triggers. A binding on one of these passes on the
// trigger's level as well as the press.
constexpr int kXInputLt = 16, kXInputRt = 17;

// What one sampling of one port gathers from its sources. held is what is down now and becomes the
// sample's buttons; seen comes from the devices alone and counts towards new presses without being
// shown as held.
struct Sampling {
    PadButtons held = 0, seen = 0;
    int32_t stick[4] = {};
    uint8_t l2 = 0, r2 = 0;
    bool keyboard_direction = false, mirrored = false;
    int focus = -1; // not yet decided
    // Asks for the focus on first need and keeps the answer, so the devices and the keyboard of
    // one sampling agree even if the focus changes midway.
    bool focused() {
        if (focus < 0) focus = pad_focus() ? 1 : 0;
        return focus == 1;
    }
};

int32_t clamp_axis(int64_t v) {
    return v > kAxisMax ? kAxisMax : v < kAxisMin ? kAxisMin : static_cast<int32_t>(v);
}

// The larger deflection wins whatever its sign, and a tie keeps the earlier source: -20000 stays
// when 15000 arrives.
void take_stick(int32_t* current, int32_t v) {
    if (std::abs(v) > std::abs(*current)) *current = v;
}

// Inputs down at a DirectInput device's first read stay ignored until released once.
void first_read_rule(int port, PadDevice* d, PadDeviceInput* in) {
    if (!d->first_read_done) {
        d->first_read_done = 1;
        for (int w = 0; w < 4; w++)
            d->first_read_buttons[w] = in->down[w];
        // The fifth word holds the hat and axis-half codes, so it is kept apart from the four
        // button words.
        d->first_read_other = in->down[4];
        int lowest = -1;
        for (int code = 0; code < PAD_CODES && lowest < 0; code++)
            if (pad_input_down(*in, code)) lowest = code;
        if (lowest >= 0) {
            char name[32];
            pad_input_name(d->kind, lowest, name, sizeof name);
            std::printf(
                "[pad] port %d %s: %s (and maybe more) down at its first read -- ignored until released\n",
                port + 1, d->name, name);
            std::fflush(stdout);
        }
    }
    for (int w = 0; w < 4; w++) {
        // The AND can clear a bit but not set one, so an input leaves the ignored set at its first
        // release and works from then on. With 101 ignored and 100 still down, the set becomes 100
        // and the lowest input is free. Ignored inputs are also taken out of the seen words, or
        // they would count as new presses.
        d->first_read_buttons[w] &= in->down[w];
        in->down[w] &= ~d->first_read_buttons[w];
        in->seen_buttons[w] &= ~d->first_read_buttons[w];
    }
    d->first_read_other &= in->down[4];
    in->down[4] &= ~d->first_read_other;
    in->seen_other &= ~d->first_read_other;
    for (int axis = 0; axis < 8; axis++) {
        // Each axis has two neighbouring bits, one per direction. While either is still ignored
        // the whole axis reads 0, so an axis at rest off centre does not push a stick.
        uint32_t halves = 3u << (PAD_CODE_AXIS - PAD_CODE_HAT + 2 * axis);
        if (d->first_read_other & halves) in->axis[axis] = 0;
    }
}

// Prints inputs that went down since the last logged read. It runs after first_read_rule, so
// inputs ignored there are not reported until they are released and pressed again.
void press_log(int port, PadDevice* d, const PadDeviceInput& in) {
    for (int code = 0; code < PAD_CODES; code++) {
        // Codes are packed 32 to a word: code 37 is bit 5 of word 1.
        bool was = (d->prev_down[code >> 5] >> (code & 31)) & 1;
        if (!pad_input_down(in, code) || was) continue;
        PadButtons mask = 0;
        for (int i = 0; i < d->bindings.count; i++)
            if (d->bindings.binding[i].input == code) mask |= d->bindings.binding[i].mask;
        char name[32], bound[160] = "";
        pad_input_name(d->kind, code, name, sizeof name);
        // Indexed by bit number in PadButtons, so the order must follow the button masks.
        static const char* const kNames[16] = {"SELECT",   "L3",     "R3",    "START", "UP", "RIGHT",
                                               "DOWN",     "LEFT",   "L2",    "R2",    "L1", "R1",
                                               "TRIANGLE", "CIRCLE", "CROSS", "SQUARE"};
        // All sixteen names with their plus signs take 78 characters, so n stays below the size of
        // bound and the remaining size cannot wrap.
        int n = 0;
        for (int bit = 0; bit < 16; bit++)
            if (mask & (1u << bit))
                n += std::snprintf(bound + n, sizeof bound - n, "%s%s", n ? "+" : "", kNames[bit]);
        std::printf("[pad] port %d %s: %s pressed -> %s\n", port + 1, d->name, name, n ? bound : "(unbound)");
    }
    for (int w = 0; w < 5; w++)
        d->prev_down[w] = in.down[w];
}

// Adds one device to the port's sampling. Buttons are ORed and sticks and triggers take the
// largest value, so several devices can serve one port together. A device that is skipped or fails
// to read adds nothing and leaves the others' input alone.
void sample_device(int port, PadDevice* d, Sampling* s) {
    if (!pad_settings.background && !s->focused()) {
        d->primed = 0;
        return;
    }
    PadDeviceInput in{};
    if (!pad_device_read(d, &in)) return;
    if (d->kind == PAD_KIND_DINPUT) first_read_rule(port, d, &in);
    const PadBindingSet& b = d->bindings;
    for (int i = 0; i < b.count; i++) {
        int code = b.binding[i].input;
        PadButtons mask = b.binding[i].mask;
        // Tested before the down check, so an input reported as seen but already up again still
        // reaches the tap latch through seen.
        if (pad_input_seen(in, code)) s->seen |= mask;
        if (!pad_input_down(in, code)) continue;
        s->held |= mask;
        if (d->kind == PAD_KIND_XINPUT && (code == kXInputLt || code == kXInputRt)) {
            // The level follows the binding, not the side: a left trigger bound to R2 feeds r2. A
            // trigger bound to other buttons acts as a plain press.
            uint8_t v = code == kXInputLt ? in.left_trigger : in.right_trigger;
            if ((mask & PAD_R2) && v > s->r2) s->r2 = v;
            if ((mask & PAD_L2) && v > s->l2) s->l2 = v;
        }
    }
    for (int i = 0; i < 4; i++) {
        if (b.axis[i] == PAD_AXIS_NONE) continue;
        // The mask keeps the index within the eight axes.
        int32_t v = in.axis[b.axis[i] & 7];
        // The complement swaps the ends exactly, -32768 with 32767, where a minus sign would turn
        // -32768 into 32768, outside the range. The centre moves by one, from 0 to -1.
        if (b.invert[i]) v = ~v;
        take_stick(&s->stick[i], clamp_axis(v));
    }
    if (pad_settings.log >= 2) press_log(port, d, in);
}

// Turns the left stick into one of eight directions once it is at least half way out. It runs
// before the keyboard and the script, so it converts device input alone and a scripted stick value
// stays analog.
void stick_to_dpad(Sampling* s) {
    // 64 bits are needed: both axes at -32768 give a sum of 2147483648, one more than int32_t
    // holds.
    int64_t x = s->stick[0], y = s->stick[1];
    if (x * x + y * y >= int64_t{kStickDpadRadius} * kStickDpadRadius) {
        // Counterclockwise from the right in steps of 45 degrees, matching the angle below.
        static const PadButtons kSectors[8] = {
            PAD_RIGHT, PAD_UP | PAD_RIGHT,  PAD_UP,   PAD_UP | PAD_LEFT,
            PAD_LEFT,  PAD_LEFT | PAD_DOWN, PAD_DOWN, PAD_DOWN | PAD_RIGHT};
        // Stick y grows downwards, so it is negated to put up at 90 degrees. Negative angles are
        // then moved into 0 to 360.
        double angle = std::atan2(static_cast<double>(-y), static_cast<double>(x)) * kDegreesPerRadian;
        if (angle < 0) angle += 360.0;
        // Adding 22.5 centres each sector on its direction. x 20000, y -20000 is 45 degrees, 67.5
        // / 45 = 1.5, sector 1, up and right. 350 degrees gives 8.27, and the remainder brings 8
        // back to sector 0, right.
        int sector = static_cast<int>(std::floor((angle + 22.5) / 45.0)) % 8;
        s->held |= kSectors[sector];
    }
    // Cleared inside the radius too, so a small deflection does not reach the game as analog
    // movement. mirror may fill the stick again from the directions held.
    s->stick[0] = s->stick[1] = 0;
}

// Adds the keys of each keyboard player on this port. A fake key file replaces the real keyboard
// and works without focus; otherwise nothing is read while the window lacks it. Both players may
// share a port.
void keyboard(int port, const PadFileText& files, Sampling* s) {
    const PadSettings& cfg = pad_settings;
    bool p1 = cfg.keyboard_port == port, p2 = cfg.keyboard2_port == port;
    if (!p1 && !p2) return;
    uint32_t fake[8] = {};
    bool from_file = cfg.keys_fake_file[0] != 0;
    if (from_file) {
        pad_keys_parse(files.keys, files.keys_len, fake);
    } else if (!s->focused()) {
        return;
    }
    for (int player = 0; player < 2; player++) {
        if (!(player == 0 ? p1 : p2)) continue;
        const PadBindingSet& b = pad_keyboard_sets[player];
        for (int i = 0; i < b.count; i++) {
            int vk = b.binding[i].input;
            bool held = from_file ? (fake[vk >> 5] >> (vk & 31)) & 1 : pad_vk_held(vk);
            if (!held) continue;
            s->held |= b.binding[i].mask;
            // Remembered for mirror, whose keyboard mode acts when a direction came from a key.
            if (b.binding[i].mask & PAD_DPAD) s->keyboard_direction = true;
        }
    }
}

bool scripted(int port) {
    // pad_file has two entries, so the port test must come before the indexing.
    return port <= 1 && pad_settings.pad_file[port][0];
}

bool keys_from_file(int port) {
    const PadSettings& cfg = pad_settings;
    return cfg.keys_fake_file[0] && (cfg.keyboard_port == port || cfg.keyboard2_port == port);
}

// Adds the scripted file as one more source: its buttons are ORed in and its sticks compete by
// deflection, so it does not silence real devices.
void script(int port, PadBackendPort* p, int64_t start, const PadFileText& files, Sampling* s) {
    if (!scripted(port)) return;
    PadScript sc{};
    pad_script_parse(files.script, files.script_len, &sc);
    for (int i = 0; i < 4; i++)
        take_stick(&s->stick[i], sc.stick[i]);
    // A new nonzero stamp is recorded once with this sampling's start. Reading the same file again
    // changes nothing, so the stamp must differ from the last one to count.
    if (sc.t && sc.t != p->script_t) {
        p->script_t = sc.t;
        p->script_t_seen = start;
        p->script_t_pending = 1;
    }
    // The file is parsed at each sampling, so it is logged on a change of buttons alone.
    if (sc.buttons != p->script_buttons) {
        p->script_buttons = sc.buttons;
        std::printf("[cellPad] file pad%s: buttons 0x%04X\n", port ? " 2" : "", sc.buttons);
        std::fflush(stdout);
    }
    s->held |= sc.buttons;
}

// One axis pair of the SOCD rule; winner is the port's memory of mode last.
void socd_pair(Sampling* s, PadButtons pair, PadButtons first, PadButtons second, PadButtons prev,
               int32_t mode, PadButtons* winner) {
    // Unless both directions are held there is no conflict, and both held and winner stay as they
    // are.
    if ((s->held & pair) != pair) return;
    // Dropping both is already the neutral result; the other modes put one direction back.
    s->held &= ~pair;
    if (mode == PAD_SOCD_LAST) {
        // The direction held before is the older one, so the other wins: with right held, adding
        // left gives left. If both were held before, no branch matches and the winner stands. If
        // neither was, the order is unknown and the pair stays neutral.
        PadButtons before = prev & pair;
        if (before == first)
            *winner = second;
        else if (before == second)
            *winner = first;
        else if (before == 0)
            *winner = 0;
        s->held |= *winner;
    } else if (mode == PAD_SOCD_UP && pair == PAD_VERTICAL) {
        s->held |= PAD_UP;
    }
}

void socd(PadBackendPort* p, int32_t mode, Sampling* s) {
    if (mode == PAD_SOCD_OFF) return;
    PadButtons prev = p->prev_dpad;
    // Stored before the pairs are resolved. If the result were stored instead, right and left
    // resolved to left would look next time like left alone, and mode last would flip the winner
    // at each sampling.
    p->prev_dpad = s->held & PAD_DPAD;
    socd_pair(s, PAD_HORIZONTAL, PAD_RIGHT, PAD_LEFT, prev, mode, &p->h_winner);
    socd_pair(s, PAD_VERTICAL, PAD_UP, PAD_DOWN, prev, mode, &p->v_winner);
}

// Copies the directions held to the left stick when that stick is idle. It must follow socd, which
// settles opposite directions; with that rule off, right and down win here because they are tested
// first.
void mirror(Sampling* s) {
    int32_t m = pad_settings.mirror_stick;
    if (!(m == PAD_MIRROR_ALL || (m == PAD_MIRROR_KEYBOARD && s->keyboard_direction))) return;
    if (s->stick[0] != 0 || s->stick[1] != 0) return;
    s->stick[0] = (s->held & PAD_RIGHT) ? kAxisMax : (s->held & PAD_LEFT) ? kAxisMin : 0;
    s->stick[1] = (s->held & PAD_DOWN) ? kAxisMax : (s->held & PAD_UP) ? kAxisMin : 0;
    s->mirrored = true;
}

} // namespace

void pad_read_port_files(int port, PadFileText* out) {
    // Zeroed first, so a file that is unset or serves another port is parsed as empty text.
    out->script_len = out->keys_len = 0;
    if (scripted(port))
        out->script_len = pad_read_small_file(pad_settings.pad_file[port], out->script, sizeof out->script);
    if (keys_from_file(port))
        out->keys_len = pad_read_small_file(pad_settings.keys_fake_file, out->keys, sizeof out->keys);
}

// The order of the steps matters: devices, then the stick's conversion, then keyboard and script,
// then opposite directions, then mirroring. New presses are found against the old sample before it
// is overwritten.
void pad_sample_port(int port, PadBackendPort* p, int64_t start, const PadFileText* files) {
    PadFileText read_now;
    if (!files) {
        pad_read_port_files(port, &read_now);
        files = &read_now;
    }
    Sampling s;
    const PadSettings& cfg = pad_settings;
    if (cfg.devices_used) {
        // The shared hold keeps port assignments steady during the walk, since start-up assigns
        // ports under an exclusive one, while other ports can still be sampled.
        std::shared_lock lock(pad_devices.lock);
        for (PadDevice& d : pad_devices.slot)
            if (d.kind != PAD_KIND_FREE && d.port == port && !d.lost.load(std::memory_order_relaxed))
                sample_device(port, &d, &s);
    }
    if (cfg.port[port].stick_dpad) stick_to_dpad(&s);
    keyboard(port, *files, &s);
    script(port, p, start, *files, &s);
    socd(p, cfg.port[port].socd, &s);
    mirror(&s);
    // A press with no level of its own, from a key, a script or an ordinary button, counts as
    // fully pulled. A trigger at 90 keeps 90, and a button that is not held gives 0.
    uint8_t l2 = (s.held & PAD_L2) ? (s.l2 ? s.l2 : 255) : 0;
    uint8_t r2 = (s.held & PAD_R2) ? (s.r2 ? s.r2 : 255) : 0;
    // Down or seen now and absent from the last sample; at a port's first sample everything
    // counts. If cross was held before, holding cross and up while circle was seen gives up and
    // circle.
    PadButtons fresh = s.held | s.seen;
    if (p->has_sample) fresh &= ~p->sample.buttons;
    if (fresh && sched_latency_enabled())
        sched_latency_event('E', "%u %04X", static_cast<unsigned>(port), fresh);
    if (fresh && cfg.tap_latch.load(std::memory_order_relaxed)) {
        // Each consumer has its own latch, so one taking its presses need not take them from
        // another. Each press carries this sampling's start as its time, and mirrored directions
        // are marked so that they can be told from plain ones.
        for (int c = 0; c < PAD_CONSUMERS; c++) {
            p->latch[c] |= fresh;
            if (s.mirrored) p->latch_mirrored[c] |= fresh & PAD_DPAD;
            for (int bit = 0; bit < 16; bit++)
                if (fresh & (1u << bit)) p->latch_time[c][bit] = start;
        }
    }
    PadSample& out = p->sample;
    uint32_t sequence = out.sequence + 1;
    out.connected = static_cast<uint32_t>(pad_connected(port));
    out.buttons = s.held;
    out.lx = pad_stick_byte(s.stick[0]);
    out.ly = pad_stick_byte(s.stick[1]);
    out.rx = pad_stick_byte(s.stick[2]);
    out.ry = pad_stick_byte(s.stick[3]);
    out.l2 = l2;
    out.r2 = r2;
    // The stored sample shows the live state; new presses wait in the latches.
    out.taps = 0;
    out.reserved = 0;
    out.sequence = sequence;
    p->has_sample = 1;
    p->sample_start = start;
    // The coarse reading first: the span it shows to a later read then falls short of the time
    // since the end by no more than the coarse clock's lag, which a read's "not due" allows for.
    p->sample_end_ms = host_coarse_ms();
    p->sample_end = pad_now();
    p->samples++;
    double cost = pad_ticks_to_us(p->sample_end - p->sample_start);
    p->cost_sum += cost;
    if (cost > p->cost_max) p->cost_max = cost;
}
