/*
 * Holds the table of pad devices and the conversions that bring raw readings to one common form. A
 * slot is taken by pad_device_add, read through its ops by pad_device_read, and marked lost at the
 * first failed read. The functions here take no lock; pad_device_add and pad_devices_clear change
 * slots that others walk under the shared lock, so their callers must hold it exclusively.
 */
#include "input/pad_device.h"

#include "input/pad_assign.h"

#include <cstdio>
#include <cstring>

constinit PadDeviceTable pad_devices{};

// Adds a pressed input for each axis beyond half way; a value of exactly PAD_AXIS_HALF presses
// nothing. It only sets inputs, so the record must start cleared.
void pad_axis_halves(PadDeviceInput* in) {
    for (int i = 0; i < 8; i++) {
        if (in->axis[i] > PAD_AXIS_HALF)
            pad_input_set(in, PAD_CODE_AXIS + 2 * i);
        else if (in->axis[i] < -PAD_AXIS_HALF)
            pad_input_set(in, PAD_CODE_AXIS + 2 * i + 1);
    }
}

// Stretches what lies beyond the dead zone back to the full range, so values start near 0 at its
// edge. The spans are 32767 - 7849 and 32768 - 7849, so both ends map to themselves.
int32_t pad_stick_dead_zone(int32_t v) {
    constexpr int32_t kDeadZone = 7849, kPositiveSpan = 24918, kNegativeSpan = 24919;
    if (v >= -kDeadZone && v <= kDeadZone) return 0;
    if (v > 0) return (v - kDeadZone) * 32767 / kPositiveSpan;
    return -((-v - kDeadZone) * 32768 / kNegativeSpan);
}

uint32_t pad_pov_directions(uint32_t pov) {
    constexpr uint32_t kCentred = 0xFFFF, kTurn = 36000;
    if ((pov & 0xFFFF) == kCentred) return 0;
    uint32_t a = pov % kTurn;
    uint32_t bits = 0;
    // The angle is in hundredths of a degree. The ranges overlap at the diagonals, so 4500 gives
    // up and right (3), while 9000 gives right alone (2).
    if (a < 4501 || a >= 31500) bits |= 1;
    if (a >= 4500 && a <= 13500) bits |= 2;
    if (a >= 13500 && a <= 22500) bits |= 4;
    if (a >= 22500 && a <= 31500) bits |= 8;
    return bits;
}

int32_t pad_ps_trigger_axis(int32_t v) {
    // Maps -32768..32767 onto 0..32767: -32768 gives 0 and 0 gives 16384.
    return v > 32767 ? 32767 : (v + 32768) / 2;
}

// Only resets the fields; handles are neither closed nor released here.
void pad_devices_clear() {
    for (PadDevice& d : pad_devices.slot) {
        d.kind = PAD_KIND_FREE;
        d.lost.store(0);
        d.ops = nullptr;
        d.handle = nullptr;
        d.hid = nullptr;
    }
    pad_devices.next_number = 0;
}

PadDevice* pad_device_add(int32_t kind, const PadDeviceOps* ops) {
    for (PadDevice& d : pad_devices.slot) {
        if (d.kind != PAD_KIND_FREE) continue;
        d.lost.store(0);
        d.port = PAD_PORT_NONE;
        d.number = pad_devices.next_number++;
        d.xinput_index = 0;
        d.ops = ops;
        d.handle = nullptr;
        d.instance = 0;
        d.vid = d.pid = 0;
        d.name[0] = 0;
        pad_binding_set_clear(&d.bindings);
        std::memset(d.prev_down, 0, sizeof d.prev_down);
        d.rumble_sent.store(0);
        d.buffered = d.primed = d.ps_triggers = 0;
        d.hid = nullptr;
        d.hid_failure_counted = 0;
        d.hid_fake = 0;
        d.path[0] = 0;
        d.hid_detail[0] = 0;
        d.found_time = 0;
        d.probation = 0;
        d.first_read_done = 0;
        std::memset(d.first_read_buttons, 0, sizeof d.first_read_buttons);
        d.first_read_other = 0;
        // The kind is written last because it is what makes the slot count as taken.
        d.kind = kind;
        return &d;
    }
    return nullptr;
}

bool pad_device_read(PadDevice* device, PadDeviceInput* out) {
    *out = PadDeviceInput{};
    if (device->lost.load(std::memory_order_relaxed)) return false;
    if (!device->ops->read(device, out)) {
        // The mark stays: later reads return false without calling the device, and pad_connected
        // no longer counts it.
        device->lost.store(1);
        return false;
    }
    pad_axis_halves(out);
    return true;
}

void pad_device_describe(const PadDevice* d, char* out, int cap) {
    switch (d->kind) {
    case PAD_KIND_XINPUT:
        std::snprintf(out, cap, "XInput #%lu (%s)", static_cast<unsigned long>(d->xinput_index), d->name);
        break;
    case PAD_KIND_DINPUT:
        std::snprintf(out, cap, "%s '%s' %04X:%04X", pad_joystick_tag(), d->name, d->vid, d->pid);
        break;
    case PAD_KIND_HID:
        std::snprintf(out, cap, "HID '%s' %04X:%04X (%s)", d->name, d->vid, d->pid, d->hid_detail);
        break;
    default:
        std::snprintf(out, cap, "device");
        break;
    }
}
