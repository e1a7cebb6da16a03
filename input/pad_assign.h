#pragma once
// Port assignment, losing devices and the phantom rule for joysticks that vanish right after
// they were found. All with the device table's lock held exclusively, but the phantom checks of a
// discovery pass, which run on the discovering thread alone.
#include <cstdint>

#include "input/pad_device.h"

constexpr int PAD_PHANTOMS = 8;
constexpr int PAD_PHANTOM_LOSSES = 3;

struct PadPhantomEntry {
    int32_t used, losses, ignored, present;
    uint64_t instance;
    char path[PAD_DEVICE_PATH_MAX + 1];
    int64_t loss_time[PAD_PHANTOM_LOSSES]; // oldest first
    int64_t absent_since;
};
extern PadPhantomEntry pad_phantoms[PAD_PHANTOMS];

// What messages call a joystick: "DInput" on Windows, "SDL" on Linux.
const char* pad_joystick_tag();
// Removes lost devices and gives ports to devices without one, lowest number first.
void pad_assign_ports();
// Removes the lost devices (joysticks only when dinput_only), with their messages.
void pad_device_lost(bool dinput_only);
// The phantom entry of a joystick by instance and/or path; null when none.
PadPhantomEntry* pad_phantom_find(uint64_t instance, const char* path);

// A joystick discovery pass: marks the entries present or not (forgetting those absent 5 s), and
// marks lost every joystick no longer enumerated. Takes the lock itself.
void pad_phantom_begin(const uint64_t* instances, int count, int64_t now);
// True when the instance is ignored by its phantom entry (skip it).
bool pad_phantom_ignored(uint64_t instance);
// True when the path's entry is ignored: the entry takes the new instance and the device is skipped.
bool pad_phantom_ignored_path(uint64_t instance, const char* path);
// The end of the pass: absent entries start their absence.
void pad_phantom_end(int64_t now);
// The checks of a found joystick before it is opened: an XInput-capable one, or a Sony pad read as
// raw HID or left to Steam, is skipped with its message. True to skip.
bool pad_joystick_skip(const char* name, uint16_t vid, uint16_t pid, const char* path, bool xinput_capable);
// A found joystick entered in the table: kind DirectInput, on probation from now. Lock held.
PadDevice* pad_joystick_add(const PadDeviceOps* ops, void* handle, uint64_t instance, const char* name,
                            uint16_t vid, uint16_t pid, const char* path, int64_t now, bool buffered,
                            bool acquire_failed);
// Ends the probation of joysticks found at least 1 s ago whose read succeeds; true when one stays on it.
bool pad_probation_pass(int64_t now);
