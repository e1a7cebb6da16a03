/*
 * Turns USB HID key codes into characters for games that first open a handle. key2char_of does the
 * translation from its arguments and constant tables alone, while the handle calls manage the
 * slots of g_handles under g_k2c_lock. A conversion checks the handle under the lock and then
 * translates without it.
 */
#include <cstdio>
#include <mutex>

#include "libs/cellKb.h"
#include "libs/hle_args.h"
#include "src/core/memory/vm.h"

namespace {

// The four ranges are adjacent, covering codes 4 to 56 without a gap, and each table below is
// indexed by the code minus the first of its range.
constexpr uint32_t kK2cLetterFirst = 4, kK2cLetterLast = 29, kK2cDigitFirst = 30, kDigitLast = 39;
constexpr uint32_t kK2cControlFirst = 40, kK2cControlLast = 44, kPunctFirst = 45, kPunctLast = 56;
constexpr char kK2cControlChars[] = {10, 27, 8, 9, 32};
constexpr char kDigits[] = "1234567890";
constexpr char kK2cShiftedDigits[] = "!@#$%^&*()";
// The two punctuation tables hold twelve characters each and must stay aligned: code 51 is index 6
// in both, ';' plain and ':' shifted.
constexpr char kPunct[] = "-=[]\\#;'`,./";
constexpr char kShiftedPunct[] = "_+{}|~:\"~<>?";

// A slot with open at 0 is free.
struct Handle {
    uint32_t open;
    uint32_t arrangement;
    uint32_t mode;
};

std::mutex g_k2c_lock;
Handle g_handles[KEY2CHAR_HANDLES];

// Call with g_k2c_lock held, and do not use the pointer after releasing it, since another thread
// could close or reopen the slot.
Handle* open_handle(uint32_t h) {
    return h < KEY2CHAR_HANDLES && g_handles[h].open ? &g_handles[h] : nullptr;
}

} // namespace

uint16_t key2char_of(uint32_t modifiers, uint32_t led, uint16_t code) {
    bool shift = (modifiers & KB_SHIFT_BITS) != 0, caps = (led & KB_LED_CAPS) != 0;
    // Shift and caps lock cancel out: code 4 is 'A' with either one alone, and 'a' with both or
    // neither.
    if (code >= kK2cLetterFirst && code <= kK2cLetterLast)
        return static_cast<uint16_t>((shift == caps ? 'a' : 'A') + code - kK2cLetterFirst);
    // Caps lock is ignored for digits and punctuation, so code 30 gives '!' only when shift is
    // held.
    if (code >= kK2cDigitFirst && code <= kDigitLast)
        return static_cast<uint16_t>((shift ? kK2cShiftedDigits : kDigits)[code - kK2cDigitFirst]);
    if (code >= kK2cControlFirst && code <= kK2cControlLast)
        return static_cast<uint16_t>(kK2cControlChars[code - kK2cControlFirst]);
    if (code >= kPunctFirst && code <= kPunctLast)
        return static_cast<uint16_t>((shift ? kShiftedPunct : kPunct)[code - kPunctFirst]);
    return 0;
}

uint32_t key2char_open(uint32_t arrangement, uint32_t handle_out) {
    std::printf("[cellKey2char] Open(arrangement=%u)\n", arrangement);
    // Tested before a slot is taken, so a failed Open leaves no slot occupied.
    if (!handle_out || !vm_in_guest_space(handle_out, 4)) return KEY2CHAR_EINVAL;
    std::lock_guard<std::mutex> hold(g_k2c_lock);
    for (uint32_t h = 0; h < KEY2CHAR_HANDLES; h++) {
        if (g_handles[h].open) continue;
        // The lowest free slot is taken, its mode goes back to 0, and its index becomes the
        // handle.
        g_handles[h] = {1, arrangement, 0};
        vm_write32(handle_out, h);
        return 0;
    }
    return KEY2CHAR_ENOHANDLE;
}

uint32_t key2char_close(uint32_t handle) {
    std::printf("[cellKey2char] Close(handle=%u)\n", handle);
    std::lock_guard<std::mutex> hold(g_k2c_lock);
    Handle* h = open_handle(handle);
    if (!h) return KEY2CHAR_EBADHANDLE;
    // Frees the index for a later Open; a second Close before then gets KEY2CHAR_EBADHANDLE.
    h->open = 0;
    return 0;
}

uint32_t key2char_set_mode(uint32_t handle, uint32_t mode) {
    std::lock_guard<std::mutex> hold(g_k2c_lock);
    Handle* h = open_handle(handle);
    if (!h) return KEY2CHAR_EBADHANDLE;
    h->mode = mode;
    return 0;
}

uint32_t key2char_get_mode(uint32_t handle, uint32_t mode_out) {
    std::lock_guard<std::mutex> hold(g_k2c_lock);
    Handle* h = open_handle(handle);
    if (!h) return KEY2CHAR_EBADHANDLE;
    // The handle is judged first, so a bad handle together with a bad address reports the handle.
    if (!mode_out || !vm_in_guest_space(mode_out, 4)) return KEY2CHAR_EINVAL;
    vm_write32(mode_out, h->mode);
    return 0;
}

uint32_t key2char_code_to_char(uint32_t handle, uint32_t modifiers, uint32_t led, uint16_t code,
                               uint32_t char_out, uint32_t count_out) {
    {
        // The lock covers only the handle test, because the translation reads no shared state.
        std::lock_guard<std::mutex> hold(g_k2c_lock);
        if (!open_handle(handle)) return KEY2CHAR_EBADHANDLE;
    }
    if (!char_out || !count_out || !vm_in_guest_space(char_out, 2) || !vm_in_guest_space(count_out, 4))
        return KEY2CHAR_EINVAL;
    // The count is zeroed up front, so a code without a character, such as 57, returns success
    // with a count of 0 and char_out unwritten.
    vm_write32(count_out, 0);
    uint16_t c = key2char_of(modifiers, led, code);
    if (!c) return 0;
    vm_write16(char_out, c);
    vm_write32(count_out, 1);
    return 0;
}

uint64_t cellKey2CharOpen(HLE_ARGS) {
    return key2char_open(hle_u32(r3), hle_u32(r4));
}
uint64_t cellKey2CharClose(HLE_ARGS) {
    return key2char_close(hle_u32(r3));
}
uint64_t cellKey2CharSetMode(HLE_ARGS) {
    return key2char_set_mode(hle_u32(r3), hle_u32(r4));
}
uint64_t cellKey2CharGetMode(HLE_ARGS) {
    return key2char_get_mode(hle_u32(r3), hle_u32(r4));
}
uint64_t cellKey2CharKeyCodeToChar(HLE_ARGS) {
    // Narrowing keeps the low 16 bits of the code, so 0x10004 is treated as 4.
    return key2char_code_to_char(hle_u32(r3), hle_u32(r4), hle_u32(r5), static_cast<uint16_t>(r6),
                                 hle_u32(r7), hle_u32(r8));
}
