/*
 * Tests a guest range granule by granule and fails at the first one the host cannot open.
 */
#include "spu/guest_open.h"

#include "host/vm.h"
#include "src/core/memory/vm.h"

bool spu_guest_open(uint32_t addr, uint64_t bytes) {
    if (bytes == 0) return true;
    if (!vm_base || uint64_t{addr} + bytes > VM_GUEST_SPACE) return false;
    uint64_t end = uint64_t{addr} + bytes;
    // Rounding down also covers the granule of an unaligned start.
    for (uint64_t g = addr & ~uint64_t{HOST_VM_GRANULE - 1}; g < end; g += HOST_VM_GRANULE)
        if (!host_vm_granule_open(vm_base + g)) return false;
    return true;
}
