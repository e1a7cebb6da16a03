#include "input/win32/pads.h"

#include <windows.h>

#include "input/pad_host.h"

namespace {

// The raw-input device count: it changes when a device comes or goes.
int32_t device_count() {
    UINT n = 0;
    GetRawInputDeviceList(nullptr, &n, sizeof(RAWINPUTDEVICELIST));
    return static_cast<int32_t>(n);
}

} // namespace

PadHostOps pad_host_ops = {"DirectInput",        win_pads_dinput_start, win_pads_enum_xinput,
                           win_pads_enum_dinput, win_pads_enum_hid,     device_count};
