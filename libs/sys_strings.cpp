// sysPrxForUser's strings and memory, in guest memory in place. No text or count carries a copy,
// a fill or a comparison past the end of the 32-bit guest space: the end counts as a text's end.
#include <algorithm>
#include <cstring>

#include "libs/sysPrxForUser.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_table.h"
#include "libs/hle_args.h"

namespace {

uint64_t room(uint32_t address) { return VM_GUEST_SPACE - address; }
uint8_t* at(uint32_t address) { return vm_base + address; }

// The text's length, at most `limit` and never past the guest space.
uint64_t text_length(uint32_t s, uint64_t limit) {
    uint64_t n = std::min(limit, room(s));
    const void* end = std::memchr(at(s), 0, n);
    return end ? static_cast<const uint8_t*>(end) - at(s) : n;
}

// Copies at most `limit` bytes of the text and its zero to dst, as far as dst's room goes; how many
// text bytes went over.
uint64_t copy_text(uint32_t dst, uint32_t src, uint64_t limit) {
    uint64_t n = std::min(text_length(src, limit), room(dst));
    std::memmove(at(dst), at(src), n);
    if (n < room(dst)) at(dst)[n] = 0;
    return n;
}

uint64_t append_text(uint32_t dst, uint32_t src, uint64_t limit) {
    uint64_t end = text_length(dst, UINT64_MAX);
    if (end == room(dst)) return 0;  // no zero before the end of the space: nowhere to append
    return copy_text(static_cast<uint32_t>(dst + end), src, limit);
}

int compare_text(uint32_t a, uint32_t b, uint64_t limit) {
    for (uint64_t i = 0; i < limit; i++) {
        uint8_t x = i < room(a) ? at(a)[i] : 0, y = i < room(b) ? at(b)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

uint64_t signed_result(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

} // namespace

uint64_t _sys_strlen(HLE_ARGS) {
    uint32_t s = hle_u32(r3);
    return s ? text_length(s, UINT64_MAX) : 0;
}

uint64_t _sys_strcpy(HLE_ARGS) {
    if (hle_u32(r3) && hle_u32(r4)) copy_text(hle_u32(r3), hle_u32(r4), UINT64_MAX);
    return r3;
}

uint64_t _sys_strncpy(HLE_ARGS) {
    uint32_t dst = hle_u32(r3), src = hle_u32(r4), n = hle_u32(r5);
    if (!dst || !src) return CELL_EFAULT;
    uint64_t copied = std::min(text_length(src, n), room(dst));
    std::memmove(at(dst), at(src), copied);
    std::memset(at(dst) + copied, 0, std::min<uint64_t>(n, room(dst)) - copied);
    return 0;
}

uint64_t _sys_strcat(HLE_ARGS) {
    if (!hle_u32(r3) || !hle_u32(r4)) return CELL_EFAULT;
    append_text(hle_u32(r3), hle_u32(r4), UINT64_MAX);
    return 0;
}

uint64_t _sys_strncat(HLE_ARGS) {
    if (hle_u32(r3) && hle_u32(r4)) append_text(hle_u32(r3), hle_u32(r4), hle_u32(r5));
    return r3;
}

uint64_t _sys_strcmp(HLE_ARGS) {
    if (!hle_u32(r3) || !hle_u32(r4)) return signed_result(-1);
    return signed_result(compare_text(hle_u32(r3), hle_u32(r4), UINT64_MAX));
}

uint64_t _sys_strncmp(HLE_ARGS) {
    if (!hle_u32(r3) || !hle_u32(r4)) return signed_result(-1);
    return signed_result(compare_text(hle_u32(r3), hle_u32(r4), hle_u32(r5)));
}

uint64_t _sys_memset(HLE_ARGS) {
    uint32_t dst = hle_u32(r3);
    if (dst) std::memset(at(dst), static_cast<uint8_t>(r4), std::min<uint64_t>(hle_u32(r5), room(dst)));
    return r3;
}

uint64_t _sys_memcpy(HLE_ARGS) {
    uint32_t dst = hle_u32(r3), src = hle_u32(r4);
    if (dst && src) std::memmove(at(dst), at(src), std::min<uint64_t>({hle_u32(r5), room(dst), room(src)}));
    return r3;
}

uint64_t _sys_memcmp(HLE_ARGS) {
    uint32_t a = hle_u32(r3), b = hle_u32(r4);
    if (!a || !b) return 0;
    uint64_t n = std::min<uint64_t>({hle_u32(r5), room(a), room(b)});
    int v = std::memcmp(at(a), at(b), n);
    return signed_result(v < 0 ? -1 : v > 0);
}

uint64_t _sys_toupper(HLE_ARGS) { return r3 >= 'a' && r3 <= 'z' ? r3 - 'a' + 'A' : r3; }
uint64_t _sys_tolower(HLE_ARGS) { return r3 >= 'A' && r3 <= 'Z' ? r3 - 'A' + 'a' : r3; }
