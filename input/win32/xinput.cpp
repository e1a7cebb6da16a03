// XInput 1.4 pads.
#include <windows.h>
#include <xinput.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "input/pad_device.h"
#include "input/pad_settings.h"
#include "input/win32/pads.h"

namespace {

// Asks XInput about each of its four users and adds a device for a connected one that no live
// device already stands for. The added device carries kOps, so its reads and rumble come back
// here, with xinput_index naming the user. Enumeration holds the device lock shared to look and
// exclusively to add, but not during the XInput calls between.
constexpr DWORD kUsers = 4;
constexpr BYTE kTriggerPressed = 30;
// The first bits above the 16 that wButtons fills.
constexpr int kXInputLt = 16, kXInputRt = 17;

bool read(PadDevice* d, PadDeviceInput* out);
void rumble(PadDevice* d, uint16_t low, uint16_t high);
void close(PadDevice*) {}
const PadDeviceOps kOps = {read, rumble, close};

int32_t dead_zone(int32_t v) {
    return pad_stick_dead_zone(v);
}

// XInput sticks count up as positive. Plain negation would turn -32768 into 32768, one past the
// 16-bit range, so it becomes 32767.
int32_t down_positive(int32_t v) {
    return v == -32768 ? 32767 : -v;
}

bool read(PadDevice* d, PadDeviceInput* out) {
    XINPUT_STATE st{};
    // A disconnected controller ends here, with out untouched.
    if (XInputGetState(d->xinput_index, &st) != ERROR_SUCCESS) return false;
    const XINPUT_GAMEPAD& g = st.Gamepad;
    out->down[0] = g.wButtons;
    // Strictly above: 30 is not a press, 31 is.
    if (g.bLeftTrigger > kTriggerPressed) out->down[0] |= 1u << kXInputLt;
    if (g.bRightTrigger > kTriggerPressed) out->down[0] |= 1u << kXInputRt;
    out->axis[0] = dead_zone(g.sThumbLX);
    out->axis[1] = down_positive(dead_zone(g.sThumbLY));
    out->axis[2] = dead_zone(g.sThumbRX);
    out->axis[3] = down_positive(dead_zone(g.sThumbRY));
    // Widens 0..255 to nearly the sticks' positive range: 255 gives 32640.
    out->axis[4] = g.bLeftTrigger * 128;
    out->axis[5] = g.bRightTrigger * 128;
    out->left_trigger = g.bLeftTrigger;
    out->right_trigger = g.bRightTrigger;
    return true;
}

void rumble(PadDevice* d, uint16_t low, uint16_t high) {
    XINPUT_VIBRATION v{low, high};
    XInputSetState(d->xinput_index, &v);
}

const char* subtype_name(BYTE subtype) {
    switch (subtype) {
    case 1:
        return "gamepad";
    case 2:
        return "wheel";
    case 3:
        return "arcade stick";
    case 4:
        return "flight stick";
    case 19:
        return "arcade pad";
    default:
        return "controller";
    }
}

} // namespace

void win_pads_enum_xinput() {
    if (!pad_settings.xinput) return;
    for (DWORD user = 0; user < kUsers; user++) {
        {
            std::shared_lock lock(pad_devices.lock);
            bool used = false;
            for (const PadDevice& d : pad_devices.slot)
                used = used || (d.kind == PAD_KIND_XINPUT && !d.lost.load() && d.xinput_index == user);
            if (used) continue;
        }
        XINPUT_STATE st{};
        if (XInputGetState(user, &st) != ERROR_SUCCESS) continue;
        // Zeroed, so if the query fails the subtype is 0 and the name becomes "controller".
        XINPUT_CAPABILITIES caps{};
        XInputGetCapabilities(user, 0, &caps);
        std::unique_lock lock(pad_devices.lock);
        PadDevice* d = pad_device_add(PAD_KIND_XINPUT, &kOps);
        if (!d) return;
        d->xinput_index = user;
        std::snprintf(d->name, sizeof d->name, "%s", subtype_name(caps.SubType));
        std::printf("[pad] found XInput #%lu (%s)\n", static_cast<unsigned long>(user), d->name);
    }
    std::fflush(stdout);
}
