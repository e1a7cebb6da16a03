/*
 * Gives ports to attached pads, releases lost ones and remembers joysticks that vanish soon after
 * they are found. A new joystick starts on probation and can get a port only after
 * pad_probation_pass has cleared it. Around a scan, pad_phantom_begin notes which remembered
 * joysticks are present, pad_phantom_ignored_path can add to those notes, and pad_phantom_end
 * turns them into absence times, so they have to run in that order. Devices live in the shared
 * pad_devices table, remembered losses in pad_phantoms.
 */
#include "input/pad_assign.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "input/pad_host.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"
#include "input/pad_steam.h"
#include "src/core/process/report_cap.h"

PadPhantomEntry pad_phantoms[PAD_PHANTOMS];

namespace {

// All in seconds; each is multiplied by pad_qpc_frequency before it is compared with a tick
// difference.
constexpr int64_t kPhantomFoundS = 10, kPhantomWindowS = 30, kPhantomForgetS = 5;
constexpr int64_t kProbationS = 1;
constexpr int kSkipMessages = 8;
std::atomic<int> g_xinput_skips{0}, g_sony_skips{0};

const char* tag() {
    return pad_host_ops.joystick_api && std::strcmp(pad_host_ops.joystick_api, "SDL") == 0 ? "SDL" : "DInput";
}

// Compares lower-case copies held in fixed arrays, so the two limits must not exceed
// PAD_DEVICE_NAME_MAX and PAD_NAME_MAX. An empty needle matches every name.
bool contains_nocase(const char* hay, const char* needle, size_t hay_max, size_t needle_max) {
    char h[PAD_DEVICE_NAME_MAX + 1], n[PAD_NAME_MAX + 1];
    size_t hn = strnlen(hay, hay_max), nn = strnlen(needle, needle_max);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (size_t i = 0; i < hn; i++)
        h[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(hay[i])));
    for (size_t i = 0; i < nn; i++)
        n[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(needle[i])));
    h[hn] = n[nn] = 0;
    return std::strstr(h, n) != nullptr;
}

// pad_device_lost frees a slot without clearing its port, so the kind has to be tested as well.
bool port_taken(int port) {
    for (const PadDevice& d : pad_devices.slot)
        if (d.kind != PAD_KIND_FREE && d.port == port) return true;
    return false;
}

// A negative xinput_index accepts any XInput pad. In joystick mode, which covers raw HID pads too,
// a nonzero vid needs both ids to match and ignores the name; with vid 0 the name decides, and an
// empty name accepts any. Automatic ports never match here.
bool port_matches(const PadPortConfig& c, const PadDevice& d) {
    if (c.mode == PAD_MODE_XINPUT)
        return d.kind == PAD_KIND_XINPUT &&
               (c.xinput_index < 0 || static_cast<uint32_t>(c.xinput_index) == d.xinput_index);
    if (c.mode != PAD_MODE_DINPUT || (d.kind != PAD_KIND_DINPUT && d.kind != PAD_KIND_HID)) return false;
    if (c.vid == 0) return !c.name[0] || contains_nocase(d.name, c.name, PAD_DEVICE_NAME_MAX, PAD_NAME_MAX);
    return c.vid == d.vid && c.pid == d.pid;
}

// A port configured for the device wins over an automatic one, even a lower one: with port 0
// automatic and port 1 matching, the device gets port 1.
int choose_port(const PadDevice& d) {
    const PadSettings& s = pad_settings;
    for (int p = 0; p < PAD_PORTS; p++)
        if (port_matches(s.port[p], d) && !port_taken(p)) return p;
    for (int p = 0; p < PAD_PORTS; p++)
        if (s.port[p].mode == PAD_MODE_AUTO && !port_taken(p)) return p;
    return PAD_PORT_NO_ROOM;
}

double seconds(int64_t ticks) {
    return static_cast<double>(ticks) / pad_qpc_frequency;
}

// Returns the known entry with its loss history, or wipes one for reuse: the first unused, else
// the one not ignored whose latest loss is oldest, else entry 0 when all are ignored.
PadPhantomEntry* phantom_slot(uint64_t instance, const char* path) {
    PadPhantomEntry* e = pad_phantom_find(instance, path);
    if (e) return e;
    for (PadPhantomEntry& f : pad_phantoms)
        if (!f.used) e = e ? e : &f;
    if (!e)
        for (PadPhantomEntry& f : pad_phantoms)
            if (!f.ignored &&
                (!e || f.loss_time[PAD_PHANTOM_LOSSES - 1] < e->loss_time[PAD_PHANTOM_LOSSES - 1]))
                e = &f;
    if (!e) e = &pad_phantoms[0];
    *e = PadPhantomEntry{};
    e->used = 1;
    return e;
}

// A joystick lost less than 10 s after it was found.
void phantom_loss(const PadDevice& d, int64_t now) {
    PadPhantomEntry* e = phantom_slot(d.instance, d.path);
    // The entry may have been found by path alone, so it takes the current id, which
    // pad_phantom_begin compares.
    e->instance = d.instance;
    std::snprintf(e->path, sizeof e->path, "%s", d.path);
    e->present = 1;
    // The newest loss goes last, which leaves the oldest one kept at index 0. The window test
    // below waits until the array is full, as unfilled times are zero.
    for (int i = 0; i + 1 < PAD_PHANTOM_LOSSES; i++)
        e->loss_time[i] = e->loss_time[i + 1];
    e->loss_time[PAD_PHANTOM_LOSSES - 1] = now;
    e->absent_since = 0;
    if (e->losses < PAD_PHANTOM_LOSSES) e->losses++;
    bool again = true;
    // With the array full, an oldest loss at 100 s and a newest at 129 s gets the device ignored;
    // a newest at 130 s does not.
    if (e->losses >= PAD_PHANTOM_LOSSES && now - e->loss_time[0] < kPhantomWindowS * pad_qpc_frequency &&
        !e->ignored) {
        e->ignored = 1;
        again = false;
        std::printf(
            "[pad] %s '%s' %04X:%04X lost %d times within %d s of being found -- ignored from now on (a "
            "phantom or broken device; unplug it for %d s to try it again)\n",
            tag(), d.name, d.vid, d.pid, PAD_PHANTOM_LOSSES, static_cast<int>(kPhantomWindowS),
            static_cast<int>(kPhantomForgetS));
    }
    // A device that held a port already had its disconnect line from pad_device_lost.
    if (again && !e->ignored && d.port < 0)
        std::printf("[pad] %s '%s' %04X:%04X lost again %.1f s after it was found (%d of %d)\n", tag(),
                    d.name, d.vid, d.pid, seconds(now - d.found_time), e->losses, PAD_PHANTOM_LOSSES);
}

} // namespace

const char* pad_joystick_tag() {
    return pad_host_ops.joystick_api && std::strcmp(pad_host_ops.joystick_api, "SDL") == 0 ? "SDL" : "DInput";
}

// Either key is enough. A zero instance or an empty path takes no part, so callers can search by
// one key alone.
PadPhantomEntry* pad_phantom_find(uint64_t instance, const char* path) {
    for (PadPhantomEntry& e : pad_phantoms)
        if (e.used &&
            ((instance && e.instance == instance) || (path && path[0] && std::strcmp(e.path, path) == 0)))
            return &e;
    return nullptr;
}

void pad_device_lost(bool dinput_only) {
    int64_t now = pad_now();
    for (PadDevice& d : pad_devices.slot) {
        if (d.kind == PAD_KIND_FREE || !d.lost.load() || (dinput_only && d.kind != PAD_KIND_DINPUT)) continue;
        char text[128];
        pad_device_describe(&d, text, sizeof text);
        // Messages count ports from 1. A joystick lost on probation gets no line here, but
        // phantom_loss can report it.
        if (d.port >= 0)
            std::printf("[pad] port %d: %s disconnected\n", d.port + 1, text);
        else if (!(d.kind == PAD_KIND_DINPUT && d.probation))
            std::printf("[pad] %s disconnected\n", text);
        if (d.kind == PAD_KIND_DINPUT && now - d.found_time < kPhantomFoundS * pad_qpc_frequency)
            phantom_loss(d, now);
        if (d.rumble_sent.load() && d.ops->rumble) d.ops->rumble(&d, 0, 0);
        if (d.ops->close) d.ops->close(&d);
        // The callbacks above receive the whole slot, so it is marked free and its handles cleared
        // only after they have run.
        d.kind = PAD_KIND_FREE;
        d.handle = d.hid = nullptr;
    }
    std::fflush(stdout);
}

// Lost devices go first, so their ports can be given out again in this same call, and they are
// released even when devices_used is off.
void pad_assign_ports() {
    pad_device_lost(false);
    const PadSettings& s = pad_settings;
    if (s.devices_used) {
        // Each round takes the waiting device with the lowest number, whatever its slot. The loop
        // ends because every pick leaves PAD_PORT_NONE, for a port or for PAD_PORT_NO_ROOM.
        for (;;) {
            PadDevice* pick = nullptr;
            for (PadDevice& d : pad_devices.slot)
                if (d.kind != PAD_KIND_FREE && d.port == PAD_PORT_NONE && !d.lost.load() && !d.probation &&
                    (!pick || d.number < pick->number))
                    pick = &d;
            if (!pick) break;
            int port = choose_port(*pick);
            pick->port = port;
            if (port < 0) continue;
            // Raw HID pads share the joystick bindings.
            int32_t kind = pick->kind == PAD_KIND_XINPUT ? PAD_BIND_XINPUT : PAD_BIND_DINPUT;
            pad_load_bindings(&pick->bindings, kind, port, pick->vid, pick->pid, nullptr);
            char text[128];
            pad_device_describe(pick, text, sizeof text);
            std::printf("[pad] port %d (player %d): %s, layout %s%s\n", port + 1, port + 1, text,
                        pick->bindings.layout, s.port[port].stick_dpad ? ", stick -> d-pad" : "");
        }
    }
    // The no-room mark lasts for this call only; the device competes again next time, when a port
    // may have come free.
    for (PadDevice& d : pad_devices.slot)
        if (d.kind != PAD_KIND_FREE && d.port == PAD_PORT_NO_ROOM) d.port = PAD_PORT_NONE;
    std::fflush(stdout);
}

// The list must hold every attached joystick, since a device missing from it is treated as gone.
void pad_phantom_begin(const uint64_t* instances, int count, int64_t now) {
    for (PadPhantomEntry& e : pad_phantoms) {
        if (!e.used) continue;
        e.present = 0;
        for (int i = 0; i < count; i++)
            if (instances[i] == e.instance) e.present = 1;
        // This looks at the absence noted by earlier scans, so a device away for 5 s is forgotten
        // even if it is back in this list, and starts with no losses.
        if (e.absent_since && now - e.absent_since >= kPhantomForgetS * pad_qpc_frequency)
            e = PadPhantomEntry{};
    }
    std::unique_lock lock(pad_devices.lock);
    for (PadDevice& d : pad_devices.slot) {
        if (d.kind != PAD_KIND_DINPUT) continue;
        bool listed = false;
        for (int i = 0; i < count; i++)
            listed = listed || instances[i] == d.instance;
        // The slot is only marked here; pad_device_lost closes and frees it.
        if (!listed) d.lost.store(1);
    }
}

bool pad_phantom_ignored(uint64_t instance) {
    PadPhantomEntry* e = pad_phantom_find(instance, nullptr);
    return e && e->ignored;
}

// Recognises an ignored device that returned under a new id. Storing the id lets
// pad_phantom_ignored find it, and marking it present keeps pad_phantom_end from counting it as
// absent.
bool pad_phantom_ignored_path(uint64_t instance, const char* path) {
    PadPhantomEntry* e = path && path[0] ? pad_phantom_find(0, path) : nullptr;
    if (!e || !e->ignored) return false;
    e->instance = instance;
    e->present = 1;
    return true;
}

void pad_phantom_end(int64_t now) {
    for (PadPhantomEntry& e : pad_phantoms) {
        if (!e.used) continue;
        // The time of the first scan that missed the device is kept, so absence adds up over
        // scans; zero means not absent.
        if (e.present)
            e.absent_since = 0;
        else if (!e.absent_since)
            e.absent_since = now;
    }
}

// True means the joystick should not be opened through this API because its input arrives another
// way. The dinput_all setting lifts only the XInput rule, not the one for Sony pads.
bool pad_joystick_skip(const char* name, uint16_t vid, uint16_t pid, const char* path, bool xinput_capable) {
    const PadSettings& s = pad_settings;
    if (!s.dinput_all && xinput_capable) {
        if (report_turn(g_xinput_skips, kSkipMessages))
            std::printf("[pad] %s '%s' %04X:%04X is an XInput device -- read through XInput\n", tag(), name,
                        vid, pid);
        return true;
    }
    if (!s.hid || !pad_is_sony_pad(vid, pid)) return false;
    bool raw = false;
    {
        std::shared_lock lock(pad_devices.lock);
        for (const PadDevice& d : pad_devices.slot) {
            if (d.kind != PAD_KIND_HID || d.lost.load() || d.hid_fake) continue;
            // A path identifies the exact pad; without one, equal ids have to do, so two pads of
            // one model cannot be told apart.
            if (path && path[0] ? std::strcmp(d.path, path) == 0 : d.vid == vid && d.pid == pid) raw = true;
        }
    }
    bool steam = !raw && pad_steam_virtual_list(vid, pid);
    if (!raw && !steam) return false;
    if (report_turn(g_sony_skips, kSkipMessages))
        std::printf("[pad] %s '%s' %04X:%04X %s\n", tag(), name, vid, pid,
                    raw ? "is read directly (HID)" : "is left to Steam Input");
    return true;
}

// Returns null when no slot could be added, with the handle left as it was. The path may be null,
// the name may not.
PadDevice* pad_joystick_add(const PadDeviceOps* ops, void* handle, uint64_t instance, const char* name,
                            uint16_t vid, uint16_t pid, const char* path, int64_t now, bool buffered,
                            bool acquire_failed) {
    PadDevice* d = pad_device_add(PAD_KIND_DINPUT, ops);
    if (!d) return nullptr;
    d->handle = handle;
    d->instance = instance;
    d->vid = vid;
    d->pid = pid;
    d->buffered = buffered;
    d->ps_triggers = pad_is_sony_pad(vid, pid);
    std::snprintf(d->name, sizeof d->name, "%s", name);
    std::snprintf(d->path, sizeof d->path, "%s", path ? path : "");
    d->found_time = now;
    d->probation = 1;
    std::printf("[pad] found %s '%s' %04X:%04X%s\n", tag(), d->name, vid, pid,
                acquire_failed ? " (acquire failed, will retry)" : "");
    return d;
}

// Returns true while a joystick is still waiting, so another pass is needed. One found at 10.0 s
// stays on probation at 10.9 s and passes at 11.0 s, provided that read succeeds.
bool pad_probation_pass(int64_t now) {
    bool still = false;
    std::shared_lock lock(pad_devices.lock);
    for (PadDevice& d : pad_devices.slot) {
        if (d.kind != PAD_KIND_DINPUT || !d.probation || d.lost.load()) continue;
        PadDeviceInput in;
        // The read stands first so that it is made on every pass, also before the second is up.
        if (pad_device_read(&d, &in) && now - d.found_time >= kProbationS * pad_qpc_frequency)
            d.probation = 0;
        else
            still = true;
    }
    return still;
}
