#pragma once
// What the thin handlers of the input libraries share: a register's low word as the guest's 32-bit
// argument, and whether a guest record the game names can be written whole.
#include <cstdint>

#include "src/core/memory/vm.h"

inline uint32_t hle_u32(uint64_t r) {
    return static_cast<uint32_t>(r);
}

// Set, and lying whole inside the 4 GB space.
inline bool hle_record_ok(uint32_t addr, uint32_t bytes) {
    return addr && vm_in_guest_space(addr, bytes);
}
