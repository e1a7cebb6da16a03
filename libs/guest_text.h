#pragma once
// Guest strings as the system libraries read and write them: bounded by the caller's width and by
// the top of the 4 GB space, so a string the game leaves unterminated never reads past it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "src/core/memory/vm.h"

// The guest string at `addr` into `out`: at most `cap` - 1 bytes and a NUL; "" for address 0.
inline void guest_read_text(uint32_t addr, char* out, size_t cap) {
    size_t n = 0;
    if (addr && cap) {
        uint64_t room = VM_GUEST_SPACE - addr;
        const char* src = reinterpret_cast<const char*>(vm_base + addr);
        while (n + 1 < cap && n < room && src[n]) {
            out[n] = src[n];
            n++;
        }
    }
    if (cap) out[n] = 0;
}

// `text` cut to `max_chars` and a NUL, straight into guest memory; false when it would leave the
// 4 GB space (nothing is written then).
inline bool guest_write_text(uint32_t addr, const char* text, size_t max_chars) {
    size_t n = std::strlen(text);
    if (n > max_chars) n = max_chars;
    if (!addr || !vm_in_guest_space(addr, n + 1)) return false;
    std::memcpy(vm_base + addr, text, n);
    vm_base[addr + n] = 0;
    return true;
}

// Copies `text` into a host buffer of `cap` bytes, cut and NUL-terminated.
inline void text_copy(char* out, size_t cap, const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(out, text, n);
    out[n] = 0;
}
