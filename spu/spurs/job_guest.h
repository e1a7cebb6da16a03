#pragma once
// Big-endian reads of guest job data (descriptors, command lists) at any alignment; a read that
// would leave guest memory answers 0.
#include <cstdint>
#include <cstring>

#include "src/core/memory/vm.h"

namespace spurs {

inline bool guest_has(uint32_t ea, uint64_t size) {
    return uint64_t{ea} + size <= vm_guest_top();
}
inline uint16_t guest16(uint32_t ea) {
    if (!guest_has(ea, 2)) return 0;
    uint16_t be;
    std::memcpy(&be, vm_base + ea, 2);
    return __builtin_bswap16(be);
}
inline uint32_t guest32(uint32_t ea) {
    if (!guest_has(ea, 4)) return 0;
    uint32_t be;
    std::memcpy(&be, vm_base + ea, 4);
    return __builtin_bswap32(be);
}
inline uint64_t guest64(uint32_t ea) {
    if (!guest_has(ea, 8)) return 0;
    uint64_t be;
    std::memcpy(&be, vm_base + ea, 8);
    return __builtin_bswap64(be);
}

} // namespace spurs
