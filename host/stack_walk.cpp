// Walks over a stopped thread's stack: plain reads bounded by the stack's own region.
#include "host/thread_sample.h"

__attribute__((no_sanitize("address"))) uintptr_t host_stack_word(uintptr_t at) {
    return *reinterpret_cast<const volatile uintptr_t*>(at);
}

int host_frame_walk(const HostThreadRegs* regs, const HostProcessMap* map, uintptr_t* out, int max) {
    int n = 0;
    if (max <= 0) return 0;
    out[n++] = regs->pc;
    uintptr_t lo, hi;
    if (!host_process_map_region(map, regs->sp, &lo, &hi)) return n;
    uintptr_t fp = regs->fp;
    while (n < max && fp >= regs->sp && fp % 8 == 0 && fp + 16 <= hi) {
        uintptr_t next = host_stack_word(fp), ret = host_stack_word(fp + 8);
        if (!ret) break;
        out[n++] = ret;
        if (next <= fp) break;
        fp = next;
    }
    return n;
}
