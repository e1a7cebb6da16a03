#pragma once
// A block of big-endian guest words named by an enum: word w lies at base + 4 * w.
#include <cstdint>

#include "src/core/memory/vm.h"

namespace title {

template <uint32_t Base, typename Word> struct WordBlock {
    static uint32_t address(Word w) { return Base + 4 * static_cast<uint32_t>(w); }
    static uint32_t get(Word w) { return vm_read32(address(w)); }
    static void set(Word w, uint32_t v) { vm_write32(address(w), v); }
    static void bump(Word w) { set(w, get(w) + 1); }
};

} // namespace title
