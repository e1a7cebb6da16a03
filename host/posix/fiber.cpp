// x86-64 fibers: a switch pushes the callee-saved registers and the MXCSR and x87 control words on
// the running stack, keeps its stack pointer and pops the same from the target's stack. Under
// AddressSanitizer each switch tells it which stack is about to run.
#include "host/fiber.h"

#include "host/shadow_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QVRA_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVRA_FIBER_ASAN 1
#endif
#endif
#if defined(QVRA_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

struct HostFiber {
    void* sp;              // saved stack pointer while not running
    uint8_t* mapping;      // the stack with its guard page; null for a thread's own fiber
    size_t mapping_size;
    const void* bottom;    // the stack's extent for AddressSanitizer (a thread's: learnt on leaving it)
    size_t size;
    void (*body)(void*);
    void* arg;
};

extern "C" void qvra_fiber_switch(void** save_sp, void* next_sp);
extern "C" void qvra_fiber_start();

// qvra_fiber_switch(save_sp, next_sp): the frame is 8 bytes of control words under six registers
// and the return address. A new fiber's frame returns into qvra_fiber_start with its body in r12
// and the body's argument in r13.
asm(R"(
    .text
    .globl qvra_fiber_switch
    .type qvra_fiber_switch, @function
qvra_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size qvra_fiber_switch, .-qvra_fiber_switch

    .globl qvra_fiber_start
    .type qvra_fiber_start, @function
qvra_fiber_start:
    movq %r13, %rdi
    callq *%r12
    ud2
    .size qvra_fiber_start, .-qvra_fiber_start
)");

namespace {

constexpr size_t kFrameWords = 8;  // control words, r15, r14, r13, r12, rbx, rbp, return address

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

#if defined(QVRA_FIBER_ASAN)
thread_local HostFiber* t_leaving = nullptr;  // the fiber a switch left, told its extent once in
#endif

// The switched-to side of a switch: AddressSanitizer learns that the stack it left has ended its
// turn, and the extent of a thread's own stack, which only it knows.
void arrived(void* fake_stack) {
#if defined(QVRA_FIBER_ASAN)
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (t_leaving && !t_leaving->mapping) {
        t_leaving->bottom = bottom;
        t_leaving->size = size;
    }
#else
    (void)fake_stack;
#endif
}


// The body's first frame: tells AddressSanitizer the switch ended, then runs the body.
void fiber_body(void* p) {
    auto* self = static_cast<HostFiber*>(p);
    arrived(nullptr);
    self->body(self->arg);
    __builtin_trap();  // a fiber's body never returns
}

} // namespace

HostFiber* host_fiber_enter_thread() { return new HostFiber{nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr}; }

void host_fiber_leave_thread(HostFiber* self) { delete self; }

HostFiber* host_fiber_create(size_t reserve, void (*body)(void*), void* arg) {
    // A switch returns on another stack than it was called on, which a shadow stack forbids.
    if (host_shadow_stacks_enforced()) return nullptr;
    size_t page = page_size();
    size_t size = (reserve + page - 1) / page * page + page;  // the guard page below
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1,
                   0);
    if (m == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(m);
    mprotect(base, page, PROT_NONE);
    auto* f = new HostFiber{nullptr, base, size, base + page, size - page, body, arg};
    // The first frame: the thread's current control words, the body and its argument in r12 and
    // r13, and qvra_fiber_start to return to with the stack aligned as after a call.
    auto top = reinterpret_cast<uintptr_t>(base + size) & ~uintptr_t{15};
    auto* frame = reinterpret_cast<uint64_t*>(top - 16 - kFrameWords * 8);
    uint32_t mxcsr;
    uint16_t fpcw;
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(fpcw));
    frame[0] = uint64_t{fpcw} << 32 | mxcsr;
    frame[1] = frame[2] = 0;                                // r15, r14
    frame[3] = reinterpret_cast<uint64_t>(f);               // r13: the argument
    frame[4] = reinterpret_cast<uint64_t>(&fiber_body);     // r12: the body
    frame[5] = frame[6] = 0;                                // rbx, rbp
    frame[7] = reinterpret_cast<uint64_t>(&qvra_fiber_start);
    f->sp = frame;
    return f;
}

void host_fiber_delete(HostFiber* fiber) {
#if defined(QVRA_FIBER_ASAN)
    // Its frames never return: their poisoning must not outlive the memory.
    ASAN_UNPOISON_MEMORY_REGION(fiber->bottom, fiber->size);
#endif
    munmap(fiber->mapping, fiber->mapping_size);
    delete fiber;
}

void host_fiber_switch(HostFiber* from, HostFiber* to) {
#if defined(QVRA_FIBER_ASAN)
    void* fake_stack = nullptr;
    t_leaving = from;
    __sanitizer_start_switch_fiber(&fake_stack, to->bottom, to->size);
    qvra_fiber_switch(&from->sp, to->sp);
    arrived(fake_stack);
#else
    qvra_fiber_switch(&from->sp, to->sp);
#endif
}

#undef QVRA_FIBER_ASAN
