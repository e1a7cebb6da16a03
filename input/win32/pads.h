#pragma once
// The Windows pad back end: XInput 1.4, DirectInput 8 and raw HID through SetupAPI.
#include <cstdint>

void win_pads_enum_xinput();
void win_pads_enum_dinput();
void win_pads_enum_hid();
// Creates the DirectInput interface; false when the system refuses it.
bool win_pads_dinput_start();
