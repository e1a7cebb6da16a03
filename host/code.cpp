// The target-neutral part of code patching: the locked exchange.
#include "host/code.h"

bool host_code_exchange8(void* at, uint64_t expect, uint64_t value) {
    if (reinterpret_cast<uintptr_t>(at) % HOST_CODE_LINE + sizeof(uint64_t) > HOST_CODE_LINE) return false;
    uint64_t seen = expect;
    bool equal;
    // Through a register: the operand need not be aligned, which a C++ access would have to be.
    __asm__ __volatile__("lock cmpxchgq %3, (%2)"
                         : "=@ccz"(equal), "+a"(seen)
                         : "r"(at), "r"(value)
                         : "memory");
    return equal;
}
