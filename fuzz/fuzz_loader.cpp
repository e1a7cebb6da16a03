// The PPU executable loader fed any bytes: each input is loaded into a fresh guest space through
// the path a file takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/vm.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host_vm_zero(vm_base, VM_RESERVATION_SIZE);
    ppu_load_elf_memory(data, size);
    return 0;
}
