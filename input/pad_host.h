#pragma once
// What the back end asks of the host's pad systems: one table, filled by the platform's device back
// end (XInput, DirectInput and HID on Windows; SDL2 and hidapi on Linux). Null slots do nothing.
#include <cstdint>

struct PadHostOps {
    const char* joystick_api; // what messages call the joystick interface: "DirectInput", "SDL"
    // Brings the host's pad interfaces up at start-up when devices are read; false when the joystick
    // interface cannot come up (it is then not used).
    bool (*start)();
    // Add newly found devices to the table (port none); each runs outside the table's lock and
    // takes it exclusively only to fill a slot.
    void (*enum_xinput)();
    void (*enum_dinput)();
    void (*enum_hid)();
    // A count of the host's input devices that changes when one comes or goes.
    int32_t (*device_count)();
};
// Not const: tests put a fake in its place before the back end starts.
extern PadHostOps pad_host_ops;
