#pragma once
// The table of devices that feed the ports: 16 slots behind one reader-writer lock, each device read
// through the operations of its kind (XInput, DirectInput or raw HID on Windows; SDL's game
// controllers, joysticks and hidapi on Linux; a fake in tests).
#include <atomic>
#include <cstdint>

#include "input/pad_bindings.h"
#include "input/pad_lock.h"

constexpr int PAD_DEVICES = 16;
constexpr int PAD_DEVICE_NAME_MAX = 79;
constexpr int PAD_DEVICE_PATH_MAX = 259;

enum PadDeviceKind : int32_t { PAD_KIND_FREE, PAD_KIND_XINPUT, PAD_KIND_DINPUT, PAD_KIND_HID };
constexpr int32_t PAD_PORT_NONE = -1, PAD_PORT_NO_ROOM = -2;

// Input codes of a reading: 0..127 buttons, 128 + 4h + d hat h's directions (d: up, right, down,
// left), 144 + 2i and 145 + 2i the positive and negative halves of axis i.
constexpr int PAD_CODE_HAT = 128, PAD_CODE_AXIS = 144, PAD_CODES = 160;
constexpr int32_t PAD_AXIS_HALF = 0x4000;

struct PadDeviceInput {
    uint32_t down[5];
    uint32_t seen_buttons[4]; // buttons seen pressed since the previous read
    uint32_t seen_other;      // codes 128..159 seen, bit n = code 128 + n
    int32_t axis[8];          // X, Y, Z, RX, RY, RZ, slider 0, slider 1
    uint8_t left_trigger, right_trigger;
};

inline bool pad_input_down(const PadDeviceInput& in, int code) {
    return (in.down[code >> 5] >> (code & 31)) & 1;
}
inline void pad_input_set(PadDeviceInput* in, int code) {
    in->down[code >> 5] |= 1u << (code & 31);
}
inline bool pad_input_seen(const PadDeviceInput& in, int code) {
    return code < PAD_CODE_HAT ? (in.seen_buttons[code >> 5] >> (code & 31)) & 1
                               : (in.seen_other >> (code - 128)) & 1;
}
// Sets the axis halves from the axes.
void pad_axis_halves(PadDeviceInput* in);
// The XInput kind's dead zone of a stick axis: -7849..7849 read 0, the rest is stretched to full range.
int32_t pad_stick_dead_zone(int32_t v);
// The direction bits (1 up, 2 right, 4 down, 8 left) of a POV value in hundredths of a degree; 0
// when its low 16 bits are 0xFFFF (centred).
uint32_t pad_pov_directions(uint32_t pov);
// A Sony pad's trigger axis read as a joystick, which rests at -32768: 0..32767.
int32_t pad_ps_trigger_axis(int32_t v);

struct PadDevice;

// What one kind of device does; a device carries its kind's table.
struct PadDeviceOps {
    // Fills `out` (cleared by the caller); false when the device failed or vanished.
    bool (*read)(PadDevice* device, PadDeviceInput* out);
    // Motor speeds 0..65535; null when the kind has no vibration.
    void (*rumble)(PadDevice* device, uint16_t low, uint16_t high);
    // Releases what the device holds; the slot is cleared after.
    void (*close)(PadDevice* device);
};

struct PadDevice {
    int32_t kind; // PadDeviceKind
    std::atomic<int32_t> lost;
    int32_t port;
    int32_t number; // discovery order: lower numbers are assigned first
    uint32_t xinput_index;
    const PadDeviceOps* ops;
    void* handle;      // the kind's own object
    uint64_t instance; // the kind's identity of the device (DirectInput's instance, SDL's joystick id)
    uint16_t vid, pid;
    char name[PAD_DEVICE_NAME_MAX + 1];
    PadBindingSet bindings;
    uint32_t prev_down[5];
    std::atomic<uint16_t> rumble_sent; // small << 8 | large last sent: callers race under the shared lock
    int32_t buffered, primed;
    int32_t ps_triggers;
    void* hid;        // HidPad of a raw HID device
    int32_t hid_fake; // fed from a report file
    int32_t hid_failure_counted;
    char hid_detail[40]; // "<kind>, <connection>" of a raw HID pad
    char path[PAD_DEVICE_PATH_MAX + 1];
    int64_t found_time;
    int32_t probation;
    int32_t first_read_done;
    uint32_t first_read_buttons[4];
    uint32_t first_read_other;
};

struct PadDeviceTable {
    PadSrwLock lock;
    PadDevice slot[PAD_DEVICES];
    int32_t next_number;
};
extern PadDeviceTable pad_devices;

// Every slot free (tests; start-up).
void pad_devices_clear();
// The first free slot, filled with kind, ops, port none and the next number; null when full.
// Exclusive lock held.
PadDevice* pad_device_add(int32_t kind, const PadDeviceOps* ops);
// Reads one device: false on failure, and the device is then marked lost.
bool pad_device_read(PadDevice* device, PadDeviceInput* out);
// "XInput #%lu (%s)", "DInput '%s' %04X:%04X", "HID '%s' %04X:%04X (%s, %s)".
void pad_device_describe(const PadDevice* device, char* out, int cap);
