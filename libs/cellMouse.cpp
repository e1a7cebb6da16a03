/*
 * Collects mouse events per port and hands them to a game as samples. Move and wheel events add to
 * running sums and button events edit a mask; take_sample then packs these into bytes and clears
 * the motion. mouse_get_data returns such a sample directly, while mouse_get_data_list passes it
 * through the port's history ring. All state sits behind g_mouse_lock, and the small helpers
 * expect their caller to hold it. Before mouse_init succeeds, events are dropped and the other
 * calls return MOUSE_ENOINIT.
 */
#include "libs/cellMouse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/hle_args.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kVendorSony = 0x054C, kProductMouse = 1;
// Byte offsets of three per-port arrays in the info record: vendor and product take two bytes a
// port, status takes one.
constexpr uint32_t kInfoVendor = 12, kInfoProduct = 266, kInfoStatus = 520;

// The form in which motion reaches the guest, each movement squeezed into a signed byte.
struct MouseSample {
    uint8_t updated, buttons;
    int8_t x, y, wheel;
};

// The motion sums are 32 bits wide, so several events between two reads add up without wrapping at
// a byte. mouse_init clears the array with memset, so this must stay plain data.
struct MousePortState {
    uint32_t connected;
    uint32_t tablet_mode;
    uint32_t buttons;
    int32_t dx, dy, wheel;
    uint32_t updated;
    MouseSample history[MOUSE_HISTORY];
    uint32_t history_written;
    uint32_t history_count;
};

std::mutex g_mouse_lock; // guest threads and the event entries
bool g_mouse_initialised;
uint32_t g_mouse_max_connect;
MousePortState g_mouse_ports[MOUSE_PORTS];

// Saturates instead of wrapping: 300 becomes 127, where a bare cast would give 44.
int8_t clamp8(int32_t v) {
    return static_cast<int8_t>(std::clamp(v, -128, 127));
}
// Takes the low byte as signed, so 0xFF is -1 and 0x80 is -128, whatever the higher bits hold.
int32_t signed8(uint32_t v) {
    return static_cast<int8_t>(static_cast<uint8_t>(v));
}

// Null means the event is to be dropped, either before init or for a port out of range.
MousePortState* event_port(uint32_t port) {
    return g_mouse_initialised && port < MOUSE_PORTS ? &g_mouse_ports[port] : nullptr;
}

MouseSample take_sample(MousePortState& p) {
    // The sums are clamped here and then zeroed, so motion beyond the byte range is not carried
    // over: a dx of 300 reads as 127 and the next sample starts from 0.
    MouseSample s{static_cast<uint8_t>(p.updated), static_cast<uint8_t>(p.buttons), clamp8(p.dx),
                  clamp8(p.dy), clamp8(p.wheel)};
    // The buttons are left out on purpose of state: they describe what is held now, and a held
    // button must show in later samples too.
    p.dx = p.dy = p.wheel = 0;
    p.updated = 0;
    return s;
}

void write_sample(uint32_t at, const MouseSample& s) {
    vm_write8(at, s.updated);
    vm_write8(at + 1, s.buttons);
    vm_write8(at + 2, static_cast<uint8_t>(s.x));
    vm_write8(at + 3, static_cast<uint8_t>(s.y));
    vm_write8(at + 4, static_cast<uint8_t>(s.wheel));
    // Pads the record with zeros up to MOUSE_DATA_BYTES, so no old guest bytes remain in it.
    for (uint32_t i = 5; i < MOUSE_DATA_BYTES; i++)
        vm_write8(at + i, 0);
}

// The checks that GetData and GetDataList share; 0 when the read may go on.
uint32_t read_check(uint32_t port, uint32_t at, uint32_t bytes) {
    if (!g_mouse_initialised) return MOUSE_ENOINIT;
    // The port is checked against the limit given to Init, not MOUSE_PORTS. The caller passes the
    // full record size, so even a short list needs room for a whole one.
    if (!at || port >= g_mouse_max_connect || !vm_in_guest_space(at, bytes)) return MOUSE_EINVAL;
    return 0;
}

} // namespace

uint32_t mouse_init(uint32_t max_connect) {
    std::printf("[cellMouse] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (g_mouse_initialised) return MOUSE_EALREADY;
    if (max_connect < 1 || max_connect > MOUSE_PORTS) return MOUSE_EINVAL;
    g_mouse_initialised = true;
    g_mouse_max_connect = max_connect;
    // Every port starts disconnected; its first event connects it.
    std::memset(g_mouse_ports, 0, sizeof g_mouse_ports);
    return 0;
}

uint32_t mouse_end() {
    std::puts("[cellMouse] End()");
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (!g_mouse_initialised) return MOUSE_ENOINIT;
    // The port contents stay but cannot be reached, as reads and events test the flag, and the
    // next Init clears them.
    g_mouse_initialised = false;
    return 0;
}

void mouse_move_event(uint32_t port, uint32_t dx, uint32_t dy) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    MousePortState* p = event_port(port);
    if (!p) return;
    p->connected = 1;
    // Two moves of 0xFF and 0x03 before a read leave a dx of 2, from -1 and 3.
    p->dx += signed8(dx);
    p->dy += signed8(dy);
    p->updated = 1;
}

void mouse_button_event(uint32_t port, uint32_t mask, uint32_t pressed) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    MousePortState* p = event_port(port);
    if (!p) return;
    p->connected = 1;
    // The mask may carry several buttons at once; bits outside it keep their state.
    p->buttons = pressed ? p->buttons | mask : p->buttons & ~mask;
    p->updated = 1;
}

void mouse_wheel_event(uint32_t port, uint32_t delta) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    MousePortState* p = event_port(port);
    if (!p) return;
    p->connected = 1;
    // Wheel steps add up between reads in the same way as motion.
    p->wheel += signed8(delta);
    p->updated = 1;
}

uint32_t mouse_get_data(uint32_t port, uint32_t data) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (uint32_t e = read_check(port, data, MOUSE_DATA_BYTES)) return e;
    MousePortState& p = g_mouse_ports[port];
    if (!p.connected) {
        // An empty sample clears the whole record before the error is returned.
        write_sample(data, {});
        return MOUSE_ENODEVICE;
    }
    // With no event since the last read, the sample has updated at 0 and no motion but still
    // carries the held buttons.
    write_sample(data, take_sample(p));
    return 0;
}

uint32_t mouse_get_data_list(uint32_t port, uint32_t list) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (uint32_t e = read_check(port, list, MOUSE_LIST_BYTES)) return e;
    MousePortState& p = g_mouse_ports[port];
    if (!p.connected) {
        // Only the count is cleared; the entries behind it are left alone.
        vm_write32(list, 0);
        return MOUSE_ENODEVICE;
    }
    // Pending input is filed as a single sample, and nothing is added if no event came since the
    // last read. The modulo keeps the write index inside the ring.
    if (p.updated) {
        p.history[p.history_written++ % MOUSE_HISTORY] = take_sample(p);
        p.history_count = std::min(p.history_count + 1, MOUSE_HISTORY);
    }
    vm_write32(list, p.history_count);
    // Subtracting the count from the write position gives the oldest entry, so samples go out
    // oldest first. After one filed sample, 1 - 1 starts the loop at index 0.
    uint32_t oldest = p.history_written - p.history_count;
    for (uint32_t i = 0; i < p.history_count; i++)
        write_sample(list + 4 + i * MOUSE_DATA_BYTES, p.history[(oldest + i) % MOUSE_HISTORY]);
    // Reading the list uses it up, so the next call reports only newer input.
    p.history_written = p.history_count = 0;
    return 0;
}

uint32_t mouse_get_info(uint32_t info) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (!g_mouse_initialised) return MOUSE_ENOINIT;
    if (!info || !vm_in_guest_space(info, MOUSE_INFO_BYTES)) return MOUSE_EINVAL;
    // The whole record is zeroed first, because the loop below fills in connected ports only.
    for (uint32_t i = 0; i < MOUSE_INFO_BYTES; i++)
        vm_write8(info + i, 0);
    uint32_t now = 0;
    for (uint32_t n = 0; n < MOUSE_PORTS; n++) {
        if (!g_mouse_ports[n].connected) continue;
        now++;
        vm_write16(info + kInfoVendor + 2 * n, kVendorSony);
        vm_write16(info + kInfoProduct + 2 * n, kProductMouse);
        vm_write8(info + kInfoStatus + n, 1);
    }
    vm_write32(info, g_mouse_max_connect);
    vm_write32(info + 4, now);
    return 0;
}

uint32_t mouse_set_tablet_mode(uint32_t port, uint32_t mode) {
    std::printf("[cellMouse] SetTabletMode(port=%u, mode=%u)\n", port, mode);
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (!g_mouse_initialised) return MOUSE_ENOINIT;
    if (port >= MOUSE_PORTS) return MOUSE_EINVAL;
    g_mouse_ports[port].tablet_mode = mode;
    return 0;
}

uint32_t mouse_clear_buf(uint32_t port) {
    std::lock_guard<std::mutex> hold(g_mouse_lock);
    if (!g_mouse_initialised) return MOUSE_ENOINIT;
    if (port >= MOUSE_PORTS) return MOUSE_EINVAL;
    MousePortState& p = g_mouse_ports[port];
    // Drops pending motion and history but keeps the connection and the held buttons.
    p.dx = p.dy = p.wheel = 0;
    p.updated = p.history_written = p.history_count = 0;
    return 0;
}

uint64_t cellMouseInit(HLE_ARGS) {
    return mouse_init(hle_u32(r3));
}
uint64_t cellMouseEnd(HLE_ARGS) {
    return mouse_end();
}
uint64_t cellMouse_moveEvent(HLE_ARGS) {
    mouse_move_event(hle_u32(r3), hle_u32(r4), hle_u32(r5));
    // Event entries return 0 whether or not the event was accepted.
    return 0;
}
uint64_t cellMouse_buttonEvent(HLE_ARGS) {
    mouse_button_event(hle_u32(r3), hle_u32(r4), hle_u32(r5));
    return 0;
}
uint64_t cellMouse_wheelEvent(HLE_ARGS) {
    mouse_wheel_event(hle_u32(r3), hle_u32(r4));
    return 0;
}
uint64_t cellMouseGetData(HLE_ARGS) {
    return mouse_get_data(hle_u32(r3), hle_u32(r4));
}
uint64_t cellMouseGetDataList(HLE_ARGS) {
    return mouse_get_data_list(hle_u32(r3), hle_u32(r4));
}
uint64_t cellMouseGetInfo(HLE_ARGS) {
    return mouse_get_info(hle_u32(r3));
}
uint64_t cellMouseSetTabletMode(HLE_ARGS) {
    return mouse_set_tablet_mode(hle_u32(r3), hle_u32(r4));
}
uint64_t cellMouseClearBuf(HLE_ARGS) {
    return mouse_clear_buf(hle_u32(r3));
}
