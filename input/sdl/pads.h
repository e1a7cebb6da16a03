#pragma once
// The Linux pad back end: SDL2 game controllers as the XInput kind, SDL2 joysticks as the
// DirectInput kind, Sony pads through hidapi as raw HID.
#include <cstdint>

// Raw HID: discovery, and the count of Sony HID interfaces (a change starts discovery).
void sdl_pads_enum_hid();
int32_t sdl_pads_hid_count();
// A Sony pad with this VID/PID is listed by hidraw and may still be opened there (raw HID takes it).
bool sdl_pads_hid_takes(uint16_t vid, uint16_t pid);
