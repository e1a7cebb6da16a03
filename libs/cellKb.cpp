/*
 * Turns key events into the records a game polls for. kb_key_event keeps a table of held keys and,
 * in packet mode, a queue of presses; kb_get_data drains that queue or lists the held keys,
 * passing each code through ascii_of. All state sits behind g_kb_lock, which the kb_ functions
 * take themselves, so they must not call one another with it held. Until kb_init succeeds, events
 * are dropped and the other calls return KB_ENOINIT. kb_end only clears the flag, and the next
 * kb_init wipes the ports.
 */
#include "libs/cellKb.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/hle_args.h"
#include "src/core/memory/vm.h"

namespace {

// In the other read mode, 0, nothing is queued and reads report the keys held at that moment.
constexpr uint32_t kReadModePacket = 1;
constexpr uint32_t kCodeTypeAscii = 1;
constexpr uint32_t kCodes = 256;
// USB HID usage codes run A to Z, then 1 to 9, with 0 after 9 rather than before 1, so zero needs
// its own case.
constexpr uint32_t kLetterFirst = 4, kLetterLast = 29, kDigitFirst = 30, kDigitNine = 38, kDigitZero = 39;
constexpr uint32_t kControlFirst = 40, kControlLast = 44;
// Indexed by code minus 40: Enter gives line feed, then Escape, Backspace, Tab and Space.
constexpr char kControlChars[] = {10, 27, 8, 9, 32};
constexpr char kShiftedDigits[] = "!@#$%^&*()";

// Must stay plain data, because kb_init clears the array with memset. The queue holds raw codes
// that are translated when read, so the code type and modifiers at the time of the read decide the
// character.
struct KbPortState {
    uint32_t connected;
    uint32_t read_mode;
    uint32_t code_type;
    uint32_t modifiers;
    uint32_t led;
    uint8_t key_down[kCodes];
    uint16_t queue[KB_MAX_CODES];
    uint32_t queue_count;
};

std::mutex g_kb_lock; // guest threads and the key-event entry
bool g_initialised;
// Limits the ports that GetData and GetInfo accept or report; the other port calls check against
// KB_PORTS.
uint32_t g_max_connect;
KbPortState g_ports[KB_PORTS];

// Outside ASCII mode the code passes through unchanged, and so does an ASCII-mode code that no
// range covers. Caps lock plays no part.
uint16_t ascii_of(const KbPortState& p, uint32_t code) {
    if (p.code_type != kCodeTypeAscii) return static_cast<uint16_t>(code);
    bool shift = (p.modifiers & KB_SHIFT_BITS) != 0;
    // With shift held, code 5 becomes 'A' + 5 - 4, which is 'B'.
    if (code >= kLetterFirst && code <= kLetterLast)
        return static_cast<uint16_t>((shift ? 'A' : 'a') + code - kLetterFirst);
    // Code 31 is '2' without shift, and index 1 of the shifted table, '@', with it.
    if (code >= kDigitFirst && code <= kDigitNine)
        return static_cast<uint16_t>(shift ? kShiftedDigits[code - kDigitFirst] : '1' + code - kDigitFirst);
    if (code == kDigitZero) return shift ? ')' : '0';
    if (code >= kControlFirst && code <= kControlLast)
        return static_cast<uint16_t>(kControlChars[code - kControlFirst]);
    return static_cast<uint16_t>(code);
}

// SetReadMode and SetCodeType: a port word of 0 or 1, the port checked against 1.
uint32_t set_port_word(uint32_t port, uint32_t value, uint32_t KbPortState::*word) {
    std::lock_guard<std::mutex> hold(g_kb_lock);
    if (!g_initialised) return KB_ENOINIT;
    if (port >= KB_PORTS || value > 1) return KB_EINVAL;
    // The member pointer selects read_mode or code_type, so both setters share one lock and one
    // set of checks. Presses already queued are kept when the mode changes.
    g_ports[port].*word = value;
    return 0;
}

} // namespace

uint32_t kb_init(uint32_t max_connect) {
    std::printf("[cellKb] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> hold(g_kb_lock);
    // A repeated Init is refused before its argument is looked at, and the running ports are left
    // alone.
    if (g_initialised) return KB_EALREADY;
    if (max_connect < 1 || max_connect > KB_PORTS) return KB_EINVAL;
    g_initialised = true;
    g_max_connect = max_connect;
    // Clears whatever an earlier session left, and has to come before port 0 is set up.
    std::memset(g_ports, 0, sizeof g_ports);
    // Port 0 starts connected and in ASCII mode. Port 1 starts disconnected with code type 0 until
    // an event or a setter changes it.
    g_ports[0].connected = 1;
    g_ports[0].code_type = kCodeTypeAscii;
    return 0;
}

uint32_t kb_end() {
    std::puts("[cellKb] End()");
    std::lock_guard<std::mutex> hold(g_kb_lock);
    if (!g_initialised) return KB_ENOINIT;
    g_initialised = false;
    return 0;
}

void kb_key_event(uint32_t port, uint32_t code, uint32_t pressed) {
    std::lock_guard<std::mutex> hold(g_kb_lock);
    if (!g_initialised || port >= KB_PORTS) return;
    KbPortState& p = g_ports[port];
    // Any event for a port, even a release, marks it connected.
    p.connected = 1;
    // Larger codes have no place in the table but can still be queued below.
    if (code < kCodes) p.key_down[code] = pressed ? 1 : 0;
    if (code >= KB_MODIFIER_FIRST && code <= KB_MODIFIER_LAST) {
        // Code 0xE1 sets bit 1 and 0xE5 sets bit 5, together 0x22, the mask in KB_SHIFT_BITS.
        uint32_t bit = 1u << (code - KB_MODIFIER_FIRST);
        p.modifiers = pressed ? p.modifiers | bit : p.modifiers & ~bit;
        if (!pressed) return;
    }
    // Once the queue is full, new presses are dropped and the older ones kept. Modifier presses
    // are queued as well.
    if (pressed && p.read_mode == kReadModePacket && p.queue_count < KB_MAX_CODES)
        p.queue[p.queue_count++] = static_cast<uint16_t>(code);
}

uint32_t kb_get_data(uint32_t port, uint32_t data) {
    std::lock_guard<std::mutex> hold(g_kb_lock);
    if (!g_initialised) return KB_ENOINIT;
    if (!data || port >= g_max_connect || !vm_in_guest_space(data, KB_DATA_BYTES)) return KB_EINVAL;
    KbPortState& p = g_ports[port];
    if (!p.connected) {
        // Zeroes the LED, modifier and length words; the code area is left as it was.
        for (uint32_t w = 0; w < 3; w++)
            vm_write32(data + 4 * w, 0);
        return KB_ENODEVICE;
    }
    vm_write32(data, p.led);
    vm_write32(data + 4, p.modifiers);
    uint32_t len = 0;
    if (p.read_mode == kReadModePacket) {
        // The queue never exceeds KB_MAX_CODES, so the codes always fit behind the 12-byte header
        // that was checked above.
        for (; len < p.queue_count; len++)
            vm_write16(data + 12 + 2 * len, ascii_of(p, p.queue[len]));
        // Each queued press is reported once, while held keys in the other mode are reported on
        // every read until released.
        p.queue_count = 0;
    } else {
        // Held keys come out in ascending code order, not in the order pressed, and the list stops
        // at KB_MAX_CODES.
        for (uint32_t code = 0; code < kCodes && len < KB_MAX_CODES; code++)
            if (p.key_down[code]) vm_write16(data + 12 + 2 * len++, ascii_of(p, code));
    }
    // Written last because the length is known only after the codes are stored.
    vm_write32(data + 8, len);
    return 0;
}

uint32_t kb_get_info(uint32_t info) {
    std::lock_guard<std::mutex> hold(g_kb_lock);
    if (!g_initialised) return KB_ENOINIT;
    if (!info || !vm_in_guest_space(info, KB_INFO_BYTES)) return KB_EINVAL;
    uint32_t now = 0;
    // connected is 0 or 1, so the sum is the number of connected ports.
    for (uint32_t i = 0; i < g_max_connect; i++)
        now += g_ports[i].connected;
    vm_write32(info, g_max_connect);
    vm_write32(info + 4, now);
    vm_write32(info + 8, 0);
    // One status byte for each port up to g_max_connect; with a limit of 1 the second port's byte
    // is not written.
    for (uint32_t i = 0; i < g_max_connect; i++)
        vm_write8(info + 12 + i, g_ports[i].connected ? 1 : 0);
    return 0;
}

uint32_t kb_set_read_mode(uint32_t port, uint32_t mode) {
    std::printf("[cellKb] SetReadMode(port=%u, rmode=%u)\n", port, mode);
    return set_port_word(port, mode, &KbPortState::read_mode);
}

uint32_t kb_set_code_type(uint32_t port, uint32_t type) {
    std::printf("[cellKb] SetCodeType(port=%u, codetype=%u)\n", port, type);
    return set_port_word(port, type, &KbPortState::code_type);
}

uint32_t kb_clear_buf(uint32_t port) {
    std::lock_guard<std::mutex> hold(g_kb_lock);
    if (!g_initialised) return KB_ENOINIT;
    if (port >= KB_PORTS) return KB_EINVAL;
    // The modifiers are not cleared, so a shift still held keeps affecting later characters. Other
    // held keys vanish from reads until their next press event.
    std::memset(g_ports[port].key_down, 0, sizeof g_ports[port].key_down);
    g_ports[port].queue_count = 0;
    return 0;
}

uint64_t cellKbInit(HLE_ARGS) {
    return kb_init(hle_u32(r3));
}
uint64_t cellKbEnd(HLE_ARGS) {
    return kb_end();
}
uint64_t cellKb_keyEvent(HLE_ARGS) {
    kb_key_event(hle_u32(r3), hle_u32(r4), hle_u32(r5));
    // The result is 0 even when the event was dropped.
    return 0;
}
uint64_t cellKbGetData(HLE_ARGS) {
    return kb_get_data(hle_u32(r3), hle_u32(r4));
}
uint64_t cellKbGetInfo(HLE_ARGS) {
    return kb_get_info(hle_u32(r3));
}
uint64_t cellKbSetReadMode(HLE_ARGS) {
    return kb_set_read_mode(hle_u32(r3), hle_u32(r4));
}
uint64_t cellKbSetCodeType(HLE_ARGS) {
    return kb_set_code_type(hle_u32(r3), hle_u32(r4));
}
uint64_t cellKbClearBuf(HLE_ARGS) {
    return kb_clear_buf(hle_u32(r3));
}
