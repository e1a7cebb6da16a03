#include "src/core/memory/page_close.h"

#include "host/vm.h"
#include "src/core/memory/vm.h"

std::mutex& vm_page_close_lock() {
    // Never destroyed: a poke thread may still copy while the process's exit runs its handlers.
    static std::mutex& lock = *new std::mutex;
    return lock;
}

namespace {

bool protect(uint32_t addr, uint32_t bytes, HostProt prot) {
    if (!vm_base) return false;
    std::lock_guard<std::mutex> hold(vm_page_close_lock());
    return host_vm_protect(vm_base + addr, bytes, prot);
}

} // namespace

bool vm_guard_pages_close(uint32_t addr, uint32_t bytes) {
    return protect(addr, bytes, HOST_PROT_NONE);
}

bool vm_guard_pages_reopen(uint32_t addr, uint32_t bytes) {
    return protect(addr, bytes, HOST_PROT_READWRITE);
}
