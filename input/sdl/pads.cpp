// SDL2 game controllers (the XInput kind: buttons at the XInput word's bits) and joysticks (the
// DirectInput kind: buttons, hats and axes by number). SDL's joystick events are off: the pad side
// updates SDL's state itself before it reads.
#include "input/sdl/pads.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "host/sdl_start.h"
#include "input/pad_assign.h"
#include "input/pad_device.h"
#include "input/pad_host.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"
#include "input/pad_steam.h"

namespace {

// Presents SDL devices to the pad back end as two kinds: controllers with a fixed button layout,
// and joysticks with numbered inputs. Enumeration copies the table's live instances, lists SDL's
// devices, then opens and adds those that are new; after that, the read, rumble and close
// functions work through the handle stored in the slot. g_sdl_lock keeps each update together with
// the reads that depend on it. It may be taken while the device table is locked, but the table
// must not be locked while g_sdl_lock is held.
constexpr int kControllers = 4; // user indices, as XInput has
constexpr int kJoysticksFound = 32;
// Compared with the trigger byte: 30 is released, 31 pressed. On SDL's scale the first pressed
// value is 3984, as 3984 * 255 / 32767 gives 31.
constexpr int kTriggerPressed = 30;
constexpr uint32_t kRumbleForever = 0xFFFFFFFF;
constexpr int kHats = 4, kAxes = 8, kButtons = 128;
// The triggers are analogue and have no bit in XInput's 16-bit word, so their pressed states go
// just above it.
constexpr int kXInputLt = 16, kXInputRt = 17;

std::mutex g_sdl_lock; // SDL's update and reads of one thread at a time: the sampler and the watcher

struct ButtonBit {
    SDL_GameControllerButton button;
    int bit;
};
// Bits 10 and 11 have no entry and stay clear, as a button SDL knows but this table lacks is not
// reported.
constexpr ButtonBit kButtonBits[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, 0},      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 2},    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 3},
    {SDL_CONTROLLER_BUTTON_START, 4},        {SDL_CONTROLLER_BUTTON_BACK, 5},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, 6},    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 7},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 8}, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 9},
    {SDL_CONTROLLER_BUTTON_A, 12},           {SDL_CONTROLLER_BUTTON_B, 13},
    {SDL_CONTROLLER_BUTTON_X, 14},           {SDL_CONTROLLER_BUTTON_Y, 15},
};

int32_t dead_zone(int32_t v) {
    return pad_stick_dead_zone(v);
}

// Scales 0..32767 to 0..255, rounding down: 16384 gives 127. Negative values count as released,
// since the cast would otherwise wrap them.
uint8_t trigger_byte(int16_t v) {
    return static_cast<uint8_t>(v <= 0 ? 0 : v * 255 / 32767);
}

bool start() {
    if (!host_sdl_start(SDL_INIT_GAMECONTROLLER)) {
        std::printf("[pad] SDL game controllers unavailable: %s\n", SDL_GetError());
        return false;
    }
    SDL_JoystickEventState(SDL_IGNORE);
    SDL_GameControllerEventState(SDL_IGNORE);
    return true;
}

bool started() {
    return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0;
}

// Reads run under the device table's shared lock on the sampler and under callers' port locks: SDL
// keeps its own lock, ours keeps update and read of one device together.
bool controller_read(PadDevice* d, PadDeviceInput* out) {
    auto* gc = static_cast<SDL_GameController*>(d->handle);
    std::lock_guard lock(g_sdl_lock);
    SDL_GameControllerUpdate();
    // A detached controller fails the read before anything is written to out.
    if (!SDL_GameControllerGetAttached(gc)) return false;
    uint32_t word = 0;
    for (const ButtonBit& b : kButtonBits)
        if (SDL_GameControllerGetButton(gc, b.button)) word |= 1u << b.bit;
    uint8_t lt = trigger_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    uint8_t rt = trigger_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    if (lt > kTriggerPressed) word |= 1u << kXInputLt;
    if (rt > kTriggerPressed) word |= 1u << kXInputRt;
    out->down[0] = word;
    out->axis[0] = dead_zone(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX));
    out->axis[1] = dead_zone(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY));
    out->axis[2] = dead_zone(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX));
    out->axis[3] = dead_zone(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY));
    // Brings the trigger byte to the scale of the stick axes: a full pull is 255 * 128 = 32640,
    // just inside the signed 16-bit range.
    out->axis[4] = lt * 128;
    out->axis[5] = rt * 128;
    out->left_trigger = lt;
    out->right_trigger = rt;
    return true;
}

// A new call replaces the rumble in progress, and two zero strengths stop it.
void controller_rumble(PadDevice* d, uint16_t low, uint16_t high) {
    std::lock_guard lock(g_sdl_lock);
    SDL_GameControllerRumble(static_cast<SDL_GameController*>(d->handle), low, high, kRumbleForever);
}

// Declared ahead because the operations table needs it, while its body needs close_device, which
// comes later.
void controller_close(PadDevice* d);

const PadDeviceOps kControllerOps = {controller_read, controller_rumble, controller_close};

// Clockwise from up: 1, 2, 4, 8. A diagonal sets two bits, so up and right together give 3.
uint8_t hat_bits(Uint8 hat) {
    return ((hat & SDL_HAT_UP) ? 1 : 0) | ((hat & SDL_HAT_RIGHT) ? 2 : 0) | ((hat & SDL_HAT_DOWN) ? 4 : 0) |
           ((hat & SDL_HAT_LEFT) ? 8 : 0);
}

bool joystick_read(PadDevice* d, PadDeviceInput* out) {
    auto* js = static_cast<SDL_Joystick*>(d->handle);
    std::lock_guard lock(g_sdl_lock);
    SDL_JoystickUpdate();
    if (!SDL_JoystickGetAttached(js)) return false;
    int buttons = SDL_JoystickNumButtons(js), hats = SDL_JoystickNumHats(js), axes = SDL_JoystickNumAxes(js);
    for (int i = 0; i < buttons && i < kButtons; i++)
        if (SDL_JoystickGetButton(js, i)) pad_input_set(out, i);
    // Each hat takes four bits of down[4], so hat 1 pressed down sets bit 6. The bits are OR-ed
    // in, so the caller must pass an input with this word cleared.
    for (int h = 0; h < hats && h < kHats; h++)
        out->down[4] |= static_cast<uint32_t>(hat_bits(SDL_JoystickGetHat(js, h))) << (4 * h);
    for (int a = 0; a < axes && a < kAxes; a++)
        out->axis[a] = SDL_JoystickGetAxis(js, a);
    // Axes 3 and 4 are the triggers on these pads. They are converted in place first, and the
    // trigger bytes then come from the converted values, where 32767 gives 255.
    if (d->ps_triggers) {
        for (int a = 3; a <= 4; a++)
            out->axis[a] = pad_ps_trigger_axis(out->axis[a]);
        out->left_trigger = static_cast<uint8_t>(out->axis[3] * 255 / 32767);
        out->right_trigger = static_cast<uint8_t>(out->axis[4] * 255 / 32767);
    }
    return true;
}

void joystick_close(PadDevice* d);

// Joysticks have no rumble function, so a caller has to test the entry for null.
const PadDeviceOps kJoystickOps = {joystick_read, nullptr, joystick_close};

// The instances the table holds of a kind, and the user indices its controllers use.
struct Held {
    uint64_t ids[PAD_DEVICES];
    int count = 0;
    uint32_t indices = 0;
    bool has(SDL_JoystickID id) const {
        for (int i = 0; i < count; i++)
            if (ids[i] == static_cast<uint64_t>(id)) return true;
        return false;
    }
};

Held held_of(int32_t kind) {
    Held h;
    std::shared_lock lock(pad_devices.lock);
    for (const PadDevice& d : pad_devices.slot) {
        // A lost device is left out, which lets its instance be opened again and frees its user
        // index even before the slot is cleared.
        if (d.kind != kind || d.lost.load()) continue;
        h.ids[h.count++] = d.instance;
        if (kind == PAD_KIND_XINPUT) h.indices |= 1u << d.xinput_index;
    }
    return h;
}

// A device SDL lists, opened or not. Found under SDL's lock alone; the table is consulted after,
// without it, so the lock order stays table, then SDL.
struct Found {
    SDL_JoystickID id;
    uint16_t vid, pid;
    bool controller;
    char name[PAD_DEVICE_NAME_MAX + 1];
    char path[PAD_DEVICE_PATH_MAX + 1];
};

int list_devices(Found* out, bool controllers_only) {
    std::lock_guard sdl(g_sdl_lock);
    // Updating first brings arrivals and removals into SDL's list. The indices below hold only
    // while the lock is kept, so the instance ID is what leaves this function.
    SDL_GameControllerUpdate();
    int n = 0;
    for (int i = 0; i < SDL_NumJoysticks() && n < kJoysticksFound; i++) {
        // Entry n is claimed only by the increment at the end; a skipped joystick's entry is
        // overwritten by the next one.
        Found& f = out[n];
        f.controller = SDL_IsGameController(i);
        if (controllers_only && !f.controller) continue;
        f.id = SDL_JoystickGetDeviceInstanceID(i);
        f.vid = SDL_JoystickGetDeviceVendor(i);
        f.pid = SDL_JoystickGetDeviceProduct(i);
        const char* name = SDL_JoystickNameForIndex(i);
        const char* path = SDL_JoystickPathForIndex(i);
        std::snprintf(f.name, sizeof f.name, "%s", name ? name : "");
        f.path[0] = 0;
        // A name may be cut to fit, but a path too long for the field is left empty, because a
        // partial path would identify nothing.
        if (path && std::strlen(path) <= PAD_DEVICE_PATH_MAX)
            std::snprintf(f.path, sizeof f.path, "%s", path);
        n++;
    }
    return n;
}

// Opens a listed device by its instance (indices move when SDL updates); null when it went away.
void* open_device(SDL_JoystickID id, bool controller) {
    std::lock_guard sdl(g_sdl_lock);
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) != id) continue;
        return controller ? static_cast<void*>(SDL_GameControllerOpen(i))
                          : static_cast<void*>(SDL_JoystickOpen(i));
    }
    return nullptr;
}

// Takes g_sdl_lock itself, so the caller must not hold it. Holding the table lock is fine, as that
// is the permitted order.
void close_device(void* handle, bool controller) {
    std::lock_guard sdl(g_sdl_lock);
    if (controller)
        SDL_GameControllerClose(static_cast<SDL_GameController*>(handle));
    else
        SDL_JoystickClose(static_cast<SDL_Joystick*>(handle));
}

// A Sony pad that raw HID reads or that Steam handles is not a game controller of ours.
bool leave_sony(uint16_t vid, uint16_t pid) {
    // The plain ID test comes first, because the raw HID question enumerates devices and is asked
    // only for Sony pads.
    if (!pad_is_sony_pad(vid, pid)) return false;
    if (pad_settings.hid && sdl_pads_hid_takes(vid, pid)) return true;
    return pad_steam_virtual_list(vid, pid) != 0;
}

void enum_controllers() {
    if (!pad_settings.xinput || !started()) return;
    Held held = held_of(PAD_KIND_XINPUT);
    Found found[kJoysticksFound];
    int n = list_devices(found, true);
    for (int i = 0; i < n; i++) {
        const Found& f = found[i];
        if (held.has(f.id)) continue;
        int index = 0;
        // Picks the lowest free user index: with 0 and 2 in use (mask 0x05) the next controller
        // gets 1. When all four are taken the pass ends, as no later device could get one either.
        while (index < kControllers && (held.indices & (1u << index)))
            index++;
        if (index == kControllers) return;
        if (leave_sony(f.vid, f.pid)) continue;
        // Opened before the table is locked, so the exclusive lock covers only the filling of the
        // slot. The device may have gone since it was listed; null skips it.
        void* gc = open_device(f.id, true);
        if (!gc) continue;
        std::unique_lock lock(pad_devices.lock);
        PadDevice* d = pad_device_add(PAD_KIND_XINPUT, &kControllerOps);
        if (!d) {
            // No slot took the handle, so it still belongs to this pass and must be closed here.
            lock.unlock();
            close_device(gc, true);
            continue;
        }
        // Marks the index in the local copy too, or the next controller found in this pass would
        // get the same one. From here the slot owns the handle.
        held.indices |= 1u << index;
        d->handle = gc;
        d->instance = static_cast<uint64_t>(f.id);
        d->xinput_index = static_cast<uint32_t>(index);
        d->vid = f.vid;
        d->pid = f.pid;
        std::snprintf(d->name, sizeof d->name, "%s", "gamepad");
        std::printf("[pad] found XInput #%lu (%s)\n", static_cast<unsigned long>(index), d->name);
    }
    std::fflush(stdout);
}

void enum_joysticks() {
    if (!pad_settings.dinput || !started()) return;
    Held held = held_of(PAD_KIND_DINPUT);
    Found found[kJoysticksFound];
    int n = list_devices(found, false);
    uint64_t ids[kJoysticksFound];
    // The phantom check gets the identities of all listed devices, including those already open,
    // and one time for the whole pass.
    for (int i = 0; i < n; i++)
        ids[i] = static_cast<uint64_t>(found[i].id);
    int64_t now = pad_now();
    pad_phantom_begin(ids, n, now);
    for (int i = 0; i < n; i++) {
        const Found& f = found[i];
        // Ignored identities are dropped before the path is looked at; the second check also has
        // the path to go by.
        if (held.has(f.id) || pad_phantom_ignored(ids[i])) continue;
        if (pad_phantom_ignored_path(ids[i], f.path)) continue;
        // A game controller is read as one unless dinput_all; so are Sony pads: evdev's button
        // order is not the joystick order their preset expects.
        bool as_controller = f.controller || pad_is_sony_pad(f.vid, f.pid);
        if (pad_joystick_skip(f.name, f.vid, f.pid, f.path, as_controller)) continue;
        void* js = open_device(f.id, false);
        if (!js) continue;
        std::unique_lock lock(pad_devices.lock);
        PadDevice* d =
            pad_joystick_add(&kJoystickOps, js, ids[i], f.name, f.vid, f.pid, f.path, now, false, false);
        lock.unlock();
        // A null result means the table did not take the joystick, so its handle is closed here,
        // after the table lock is released.
        if (!d) close_device(js, false);
    }
    pad_phantom_end(now);
    std::fflush(stdout);
}

int32_t device_count() {
    int32_t n = 0;
    if (started()) {
        std::lock_guard sdl(g_sdl_lock);
        SDL_JoystickUpdate();
        n = SDL_NumJoysticks();
    }
    // Two counts in one number: 3 joysticks and 1 HID pad give 259. A joystick that leaves as a
    // HID pad arrives therefore still changes the value, where a plain sum would hide it.
    return n + sdl_pads_hid_count() * 256;
}

void controller_close(PadDevice* d) {
    close_device(d->handle, true);
}
void joystick_close(PadDevice* d) {
    close_device(d->handle, false);
}

} // namespace

// The entries are matched by position and must follow the order of PadHostOps. The two enumerators
// do nothing until start has brought up SDL's controller subsystem.
PadHostOps pad_host_ops = {"SDL", start, enum_controllers, enum_joysticks, sdl_pads_enum_hid, device_count};
