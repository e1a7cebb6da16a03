/*
 * Picks the pad port that belongs to the local player, reads that pad, and remaps its buttons in
 * online fights by the layout stored in a save. net_read_local_pad samples the ports under the
 * mutex and publishes its choice in two atomics. net_read_any_pad follows that choice with peeks
 * and takes no lock. When no rule fixes the port, both hand their samples to net_pick_active_port,
 * each with its own selector, so a press seen by one is still new to the other. The button layout
 * is separate state, loaded once by the first net_apply_pad_setup call.
 */
#include "netplay/pad_port.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/fs.h"
#include "host/process.h"
#include "input/pad_ini.h"
#include "libs/cellPad.h"
#include "netplay/session.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"

namespace {

// Entering a zone takes a bigger tilt than staying in it: low starts under 64 and lasts until 96,
// high starts at 192 and lasts down to 161. Without the gap, a stick trembling at one threshold
// would count as pressed again and again.
constexpr uint8_t kZoneLowEnter = 64, kZoneLowStay = 96, kZoneHighEnter = 192, kZoneHighStay = 160;
constexpr uint64_t kSwitchHoldMs = 100;
constexpr uint32_t kSwitchLogsMax = 16;
constexpr uint32_t kPhaseWordUs = 0x1008F070;
constexpr uint32_t kPhaseFight = 17;
constexpr size_t kSaveReadPiece = 65536;
constexpr uint8_t kActionsMax = 10;
// Sends each face button to itself (triangle 0x1000 has action 2, which is 0x1000 again) and gives
// the shoulders nothing, so it can stay inactive.
constexpr NetPadLayout kDefaultLayout = {{0, 0, 0, 0, 2, 4, 3, 1}, false};
// Layout order: L2, R2, L1, R1, triangle, circle, cross, square.
constexpr uint16_t kLayoutButtons[NET_PAD_LAYOUT_ENTRIES] = {0x0100, 0x0200, 0x0400, 0x0800,
                                                             0x1000, 0x2000, 0x4000, 0x8000};
// Indexed by the action number in the save. A pair is the OR of its two singles: LP+RP is 0x8000 |
// 0x1000 = 0x9000. Keep the order in step with kActionNames.
constexpr uint16_t kActionButtons[kActionsMax + 1] = {0,      0x8000, 0x1000, 0x4000, 0x2000, 0x9000,
                                                      0x6000, 0xC000, 0x3000, 0xA000, 0x5000};
constexpr const char* kActionNames[kActionsMax + 1] = {"OFF",   "LP",    "RP",    "LK",    "RK",   "LP+RP",
                                                       "LK+RK", "LP+LK", "RP+RK", "LP+RK", "RP+LK"};

// The mutex covers what net_read_local_pad uses. The any and any_seen fields belong to
// net_read_any_pad, which does not lock, so that function must not run on two threads at once.
struct Reader {
    std::mutex mutex;
    PadPortSelector local = {}, any = {};
    std::atomic<int32_t> fixed_port{0}, last_read{0};
    // In last_logged, -2 means nothing logged yet, -1 that the free choice was logged, and 0 or
    // more the fixed port last logged. With any_seen at -1, the first free read in
    // net_read_any_pad takes over the local read's port.
    int32_t last_logged = -2, any_seen = -1;
    uint32_t switch_logs = 0;
    // -1 until controls.ini has been read, then the cached 0 or 1.
    int controls_answer = -1;
    PadData ports[NET_PAD_PORTS] = {};
};

Reader& reader() {
    static Reader r;
    return r;
}

// Packs two bits per axis, the lower for low and the upper for high. With axis 0 at 80, a previous
// value of 1 keeps the low bit (80 < 96), while a previous value of 0 gives no zone.
uint8_t zones_of(const uint8_t axes[4], uint8_t before) {
    uint8_t z = 0;
    for (int a = 0; a < 4; a++) {
        uint8_t v = axes[a];
        bool was_low = before & (1u << (2 * a)), was_high = before & (2u << (2 * a));
        if (v < kZoneLowEnter || (was_low && v < kZoneLowStay))
            z |= static_cast<uint8_t>(1u << (2 * a));
        else if (v >= kZoneHighEnter || (was_high && v > kZoneHighStay))
            z |= static_cast<uint8_t>(2u << (2 * a));
    }
    return z;
}

// Joins the two digital bytes into one mask, button[3] on top, and takes the left stick before the
// right. An absent pad yields neutral axes and no buttons, so it cannot look pressed.
PadPortSample sample_of(const PadData& d, bool present) {
    PadPortSample s = {0, 0, {NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL}};
    if (!present) return s;
    s.present = 1;
    s.buttons = static_cast<uint16_t>((d.button[3] & 0xFF) << 8 | (d.button[2] & 0xFF));
    const int order[4] = {6, 7, 4, 5};
    for (int a = 0; a < 4; a++)
        s.axes[a] = static_cast<uint8_t>(d.button[order[a]]);
    return s;
}

// Folds the case of v alone, so the prefix must be given in lower case. A v shorter than the
// prefix fails at its terminator.
bool begins_nocase(const char* v, const char* prefix) {
    for (; *prefix; v++, prefix++)
        if (!*v || std::tolower(static_cast<unsigned char>(*v)) != *prefix) return false;
    return true;
}

// A path named in PS3_CONTROLS is final: if it cannot be opened, the text is empty. Without one,
// the file beside the program is tried before the one in the working directory.
std::string controls_text() {
    std::string path;
    if (const char* named = host_getenv("PS3_CONTROLS"); named && *named) {
        path = named;
    } else {
        std::string program = host_program_path();
        size_t cut = program.find_last_of("/\\");
        path = cut == std::string::npos ? "controls.ini" : program.substr(0, cut + 1) + "controls.ini";
        HostFsStat st;
        if (!host_fs_stat(path.c_str(), &st)) path = "controls.ini";
    }
    std::string text;
    if (std::FILE* f = host_fs_open(path.c_str(), "rb")) {
        char piece[4096];
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
            text.append(piece, n);
        std::fclose(f);
    }
    return text;
}

// Returns a port counted from 0, or -1 to leave the choice to the last press; why is set only with
// a fixed port. The first rule that applies wins. QV_NET_PADPORT counts from 1, so "3" gives 2,
// while "0", "8" or plain words fall through to the later rules.
int32_t fixed_choice(Reader& r, const char** why) {
    NetEnvText port = net_getenv("QV_NET_PADPORT");
    if (port) {
        int64_t n = std::atol(port.text.c_str());
        if (n >= 1 && n <= NET_PAD_PORTS) {
            *why = "QV_NET_PADPORT";
            return static_cast<int32_t>(n - 1);
        }
    }
    uint32_t mode = net_mode();
    if (mode == NET_MODE_OFF) {
        *why = "netplay off";
        return 0;
    }
    if (mode == NET_MODE_LOCAL && !net_replay_mode()) {
        *why = "two players at this PC";
        return 0;
    }
    // Read once per run, so later edits to the file have no effect. The caller's lock guards the
    // cached answer.
    if (r.controls_answer < 0) {
        std::string text = controls_text();
        r.controls_answer = net_controls_port1_device_text(text.data(), static_cast<int64_t>(text.size()));
    }
    if (r.controls_answer) {
        *why = "[port1] device in controls.ini";
        return 0;
    }
    return -1;
}

NetPadLayout g_layout = kDefaultLayout;

// An unset or empty QV_PAD_SETUP_SAVE falls back to QV_COSTUME_SAVE. The text "0" is not empty, so
// it blocks that fallback and turns the remap off.
void load_pad_setup() {
    g_layout = kDefaultLayout;
    NetEnvText name = net_getenv("QV_PAD_SETUP_SAVE");
    if (!name || name.text.empty()) name = net_getenv("QV_COSTUME_SAVE");
    if (!name || name.text.empty() || name.text == "0") {
        net_log("controller setup: no save named -- the game's default online (shoulder buttons OFF)");
        return;
    }
    std::vector<uint8_t> bytes;
    if (std::FILE* f = host_fs_open(name.text.c_str(), "rb")) {
        std::vector<uint8_t> piece(kSaveReadPiece);
        size_t n;
        // Stops soon after the size passes that of a real save, which is enough for the exact size
        // check to fail without loading a huge file. The <= allows one more read at the exact
        // size, to notice extra bytes.
        while (bytes.size() <= NET_PAD_SAVE_BYTES && (n = std::fread(piece.data(), 1, piece.size(), f)) > 0)
            bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        std::fclose(f);
    }
    const char* why = nullptr;
    g_layout = net_pad_layout_from_save(bytes.data(), bytes.size(), &why);
    if (!g_layout.active) {
        if (why)
            net_log("controller setup: %s -- the game's default online (shoulder buttons OFF)", why);
        else
            net_log("controller setup: the player's save has the game's default (shoulder buttons OFF)");
        return;
    }
    auto name_of = [](uint8_t a) { return a > kActionsMax ? "OFF" : kActionNames[a]; };
    const uint8_t* a = g_layout.action;
    net_log("controller setup: the player's own, from the offline save, applied to this PC's input in "
            "fights: L2 %s, "
            "R2 %s, L1 %s, R1 %s, triangle %s, circle %s, cross %s, square %s (QV_PAD_SETUP_SAVE=0: off)",
            name_of(a[0]), name_of(a[1]), name_of(a[2]), name_of(a[3]), name_of(a[4]), name_of(a[5]),
            name_of(a[6]), name_of(a[7]));
}

} // namespace

// Works in three passes: find new presses against the stored entries, replace a current port that
// has gone, then decide on a switch. A press on the current port wins over presses elsewhere.
int32_t net_pick_active_port(PadPortSelector* sel, const PadPortSample samples[NET_PAD_PORTS],
                             uint64_t now_ms, bool* changed) {
    int32_t before = sel->current;
    bool pressed[NET_PAD_PORTS] = {};
    for (int p = 0; p < NET_PAD_PORTS; p++) {
        PadPortSelector::Entry& e = sel->port[p];
        // Forgetting an absent pad makes its first sample after return a mere baseline, so buttons
        // held while plugging in do not count as a press.
        if (!samples[p].present) {
            e = {};
            continue;
        }
        uint8_t old = e.valid ? e.zones : 0;
        uint8_t z = zones_of(samples[p].axes, old);
        if (e.valid) pressed[p] = (samples[p].buttons & ~e.buttons) != 0 || (z & ~old) != 0;
        e = {1, samples[p].buttons, z};
    }
    // Falls to the lowest present port, or 0 if there is none. Clearing confirmed lets the next
    // press on another port take over without the wait.
    if (sel->current < 0 || sel->current >= NET_PAD_PORTS || !samples[sel->current].present) {
        sel->current = 0;
        for (int p = 0; p < NET_PAD_PORTS; p++)
            if (samples[p].present) {
                sel->current = p;
                break;
            }
        sel->confirmed = 0;
    }
    if (pressed[sel->current]) {
        sel->confirmed = 1;
        sel->last_press_ms = now_ms;
    } else {
        for (int p = 0; p < NET_PAD_PORTS; p++) {
            if (!pressed[p]) continue;
            // With the last press at 1000 ms, a press elsewhere at 1050 is ignored and one at 1100
            // switches. The ignored press is already stored in its entry, so holding the button on
            // does not switch later; a new press is needed.
            if (!sel->confirmed || now_ms - sel->last_press_ms >= kSwitchHoldMs) {
                sel->current = p;
                sel->confirmed = 1;
                sel->last_press_ms = now_ms;
            }
            break;
        }
    }
    if (changed) *changed = sel->current != before;
    return sel->current;
}

// A missing section or an empty device gives false. The xinput and dinput names match by prefix,
// so a suffix such as a number is accepted.
bool net_controls_port1_device(const PadIni& ini) {
    int section = pad_ini_section(&ini, "port1");
    if (section < 0) return false;
    const char* v = pad_ini_value(&ini, section, "device");
    if (!v || !*v) return false;
    return pad_ini_same(v, "none") || begins_nocase(v, "xinput") || begins_nocase(v, "dinput");
}

bool net_controls_port1_device_text(const char* text, int64_t size) {
    auto ini = std::make_unique<PadIni>();
    std::memset(ini.get(), 0, sizeof(PadIni));
    pad_ini_parse(ini.get(), "controls.ini", text, size);
    return net_controls_port1_device(*ini);
}

// Returns the port used, counted from 0, not a status. Storing -1 in fixed_port is what tells
// net_read_any_pad to choose freely as well.
int32_t net_read_local_pad(PadData* out) {
    Reader& r = reader();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::memset(out, 0, sizeof *out);
    const char* why = nullptr;
    int32_t port = fixed_choice(r, &why);
    if (port >= 0) {
        r.fixed_port = port;
        if (port != r.last_logged) {
            net_log("local player: port %d only (%s)", port + 1, why);
            r.last_logged = port;
        }
        r.last_read = port;
        pad_lib().sample_local(static_cast<uint32_t>(port), out);
        return port;
    }
    r.fixed_port = -1;
    if (r.last_logged != -1) {
        net_log("local player: the controller pressed last, on any port (QV_NET_PADPORT=1: port 1 only)");
        r.last_logged = -1;
    }
    PadPortSample samples[NET_PAD_PORTS];
    for (int p = 0; p < NET_PAD_PORTS; p++) {
        // Port 0 is sampled without asking whether it is connected; the others must report a pad
        // first.
        bool take = p == 0 || pad_lib().local_connected(p) != 0;
        bool present =
            take && pad_lib().sample_local(static_cast<uint32_t>(p), &r.ports[p]) == 0 && r.ports[p].len != 0;
        samples[p] = sample_of(r.ports[p], present);
    }
    // Usable as an index into samples below: the selector starts at 0 and the picker leaves it
    // within the ports.
    int32_t before = r.local.current;
    bool changed = false;
    port = net_pick_active_port(&r.local, samples, net_tick_ms(), &changed);
    if (changed && ++r.switch_logs <= kSwitchLogsMax)
        net_log("local player: port %d now (pressed there%s)%s", port + 1,
                samples[before].present ? "; the one before was not pressed lately"
                                        : "; the one before is gone",
                r.switch_logs == kSwitchLogsMax ? " -- further switches not logged" : "");
    *out = r.ports[port];
    r.last_read = port;
    return port;
}

// Peeks instead of sampling. fixed_port starts at 0, so port 0 is used until the first local read
// has decided. A port change returns 1 even if the new port has no data.
int32_t net_read_any_pad(PadData* out) {
    Reader& r = reader();
    std::memset(out, 0, sizeof *out);
    int32_t fixed = r.fixed_port.load();
    if (fixed >= 0) {
        if (pad_lib().peek_local(static_cast<uint32_t>(fixed), out) != 0) return -1;
        return out->len > 0 ? 0 : -1;
    }
    int32_t last = r.last_read.load();
    // When the local read has moved, this selector restarts there with empty history. The next
    // samples are a baseline, and the press that caused the move is not reported again.
    if (last != r.any_seen) {
        r.any = {};
        if (last >= 0 && last < NET_PAD_PORTS) r.any.current = last;
        r.any_seen = last;
    }
    PadData ports[NET_PAD_PORTS];
    PadPortSample samples[NET_PAD_PORTS];
    for (int p = 0; p < NET_PAD_PORTS; p++) {
        bool present = pad_lib().peek_local(static_cast<uint32_t>(p), &ports[p]) == 0 && ports[p].len > 0;
        samples[p] = sample_of(ports[p], present);
    }
    bool changed = false;
    int32_t port = net_pick_active_port(&r.any, samples, net_tick_ms(), &changed);
    *out = ports[port];
    if (changed) return 1;
    return out->len > 0 ? 0 : -1;
}

// Demands the exact save size before copying the layout bytes. A null why with an inactive layout
// means the save was readable but holds the default.
NetPadLayout net_pad_layout_from_save(const uint8_t* data, uint64_t size, const char** why) {
    *why = nullptr;
    if (size == 0) {
        *why = "the player's save cannot be read (none yet?)";
        return kDefaultLayout;
    }
    if (size != NET_PAD_SAVE_BYTES) {
        *why = "not a SYS-DATA of this game";
        return kDefaultLayout;
    }
    NetPadLayout l;
    std::memcpy(l.action, data + NET_PAD_LAYOUT_AT, NET_PAD_LAYOUT_ENTRIES);
    bool shoulders_off = true;
    for (int i = 0; i < 4; i++)
        shoulders_off &= l.action[i] == 0 || l.action[i] > kActionsMax;
    // Active only if it would change something: a shoulder code from 1 to 10, or face codes other
    // than 2, 4, 3, 1.
    l.active = !(shoulders_off && std::memcmp(l.action + 4, kDefaultLayout.action + 4, 4) == 0);
    return l;
}

// Clears the face bits and rebuilds them from the actions, while the low 12 bits, shoulders
// included, pass through. L1 set to LP+RP turns 0x0400 into 0x9400. Codes above 10 add nothing.
uint16_t net_pad_layout_apply(const NetPadLayout& layout, uint16_t buttons) {
    constexpr uint16_t kKeptBits = 0x0FFF;
    uint16_t out = buttons & kKeptBits;
    for (int i = 0; i < NET_PAD_LAYOUT_ENTRIES; i++)
        if ((buttons & kLayoutButtons[i]) && layout.action[i] <= kActionsMax)
            out |= kActionButtons[layout.action[i]];
    return out;
}

// Loads the layout on the first call in any mode. Buttons come back unchanged outside a hosted or
// joined session, in a replay, and outside the fight phase, so menus keep their usual buttons.
uint16_t net_apply_pad_setup(uint16_t buttons) {
    static std::once_flag once;
    std::call_once(once, load_pad_setup);
    static const uint32_t phase_addr = game_addr(kPhaseWordUs, 1);
    uint32_t mode = net_mode();
    if (!g_layout.active || (mode != NET_MODE_HOST && mode != NET_MODE_JOIN) || net_replay_mode())
        return buttons;
    if (!vm_base || game_peek32(phase_addr) != kPhaseFight) return buttons;
    return net_pad_layout_apply(g_layout, buttons);
}
