#pragma once
// Guest memory for a fuzz target, reserved as the runtime does: pages commit on first touch.
#include <cstdlib>

#include "host/fault.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"

inline void fuzz_guest_memory() {
    host_fault_add(vm_commit_on_touch, true);
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
}
