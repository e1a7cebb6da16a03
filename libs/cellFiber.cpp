#include "libs/cellFiber.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "host/fiber.h"
#include "libs/sysPrxForUser.h"
#include "src/core/calls/guest_call.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "libs/hle_args.h"

namespace {

constexpr uint32_t kFiberAttributeSize = 12;
constexpr uint32_t kStackHeadroom = 256;  // above the first frame: the callee stores into its caller's
constexpr uint32_t kEntryFrame = 112;     // the least frame a guest function makes below r1
constexpr uint32_t kMinStack = kStackHeadroom + kEntryFrame;
constexpr uint32_t kStackAlignment = 16;

// What a switch keeps of the thread for the fiber it leaves, and gives back when it returns.
struct ThreadPart {
    PpuContext* context;
    int32_t indirect_call_depth;
    uint32_t one_shot_target;
    uint32_t one_shot_pending;
};

struct Fiber {
    std::atomic<uint32_t> in_use;
    std::atomic<uint32_t> state;
    uint64_t entry;
    uint64_t argument;
    uint32_t stack_size;
    char name[FIBER_NAME_MAX + 1];
    uint32_t second_word;
    HostFiber* host;
    uint32_t guest_stack;
    uint64_t r13;
    ThreadPart saved;
};

Fiber g_fibers[FIBER_SLOTS];
std::atomic<bool> g_initialised{false};
std::atomic<std::thread::id> g_owner;  // read by other threads' refused calls
int32_t g_current = -1;
HostFiber* g_main = nullptr;
ThreadPart g_main_saved;
// A thread exit that unwound out of a fiber's guest code: it goes on from the main fiber.
std::exception_ptr g_unwinding;

// Initialised, and by the calling thread: fibers run only on the thread that owns them.
bool owned() { return g_initialised.load() && g_owner == std::this_thread::get_id(); }

Fiber* fiber_of(uint64_t id) {
    if (id >= FIBER_SLOTS || !g_fibers[id].in_use.load()) return nullptr;
    return &g_fibers[id];
}

void leave_thread_part(ThreadPart* keep) {
    ThreadRuntimeState& ts = thread_state();
    *keep = {ts.current_context, ts.indirect_call_depth, ts.one_shot_target, ts.one_shot_pending};
    if (ts.current_context) ts.current_context->reservation = PPU_NO_RESERVATION;
    ts.line_noted = 0;
}

void take_thread_part(const ThreadPart& kept) {
    ThreadRuntimeState& ts = thread_state();
    ts.current_context = kept.context;
    ts.indirect_call_depth = kept.indirect_call_depth;
    ts.one_shot_target = kept.one_shot_target;
    ts.one_shot_pending = kept.one_shot_pending;
}

void free_fiber(Fiber& f) {
    host_fiber_delete(f.host);
    heap_free(f.guest_stack);
    f.host = nullptr;
    f.in_use = 0;
}

// The library's end on its thread: every fiber deleted, the thread a plain thread again.
void finalize() {
    for (Fiber& f : g_fibers)
        if (f.in_use) free_fiber(f);
    host_fiber_leave_thread(g_main);
    g_main = nullptr;
    g_initialised = false;
}

// Leaves the running fiber (the current one, or the main fiber) for `to`; returns when something
// switches back. Callers have set the states and the current fiber already.
void switch_away(int32_t leaving, HostFiber* to) {
    ThreadPart* keep = leaving >= 0 ? &g_fibers[leaving].saved : &g_main_saved;
    HostFiber* from = leaving >= 0 ? g_fibers[leaving].host : g_main;
    leave_thread_part(keep);
    host_fiber_switch(from, to);
    take_thread_part(*keep);
    if (leaving < 0 && g_unwinding) {
        // The thread is ending: its fibers end with it.
        std::exception_ptr exit = g_unwinding;
        g_unwinding = nullptr;
        finalize();
        std::rethrow_exception(exit);
    }
}

void fiber_body(void* p) {
    auto slot = static_cast<int32_t>(reinterpret_cast<uintptr_t>(p));
    Fiber& f = g_fibers[slot];
    ThreadRuntimeState& ts = thread_state();
    ts.indirect_call_depth = 0;
    ts.one_shot_target = ts.one_shot_pending = 0;
    f.state = FIBER_RUNNING;
    uint32_t top = (f.guest_stack + f.stack_size) & ~(kStackAlignment - 1);
    try {
        guest_call_on_stack(hle_u32(f.entry), top - kStackHeadroom, f.r13, f.argument);
    } catch (...) {
        g_unwinding = std::current_exception();
    }
    f.state = FIBER_EXITED;
    g_current = -1;
    switch_away(slot, g_main);
}

// Yield, sleep and exit: the current fiber takes `state` and the main fiber runs.
uint64_t back_to_main(FiberState state) {
    if (!owned() || g_current < 0) return FIBER_ENOTRUNNING;
    int32_t leaving = g_current;
    g_fibers[leaving].state = state;
    g_current = -1;
    switch_away(leaving, g_main);
    return 0;
}

} // namespace

uint64_t cellFiberPpuInitialize(HLE_ARGS) {
    std::printf("[cellFiber] Initialize()\n");
    if (g_initialised.load()) return FIBER_ESTATE;
    HostFiber* main = host_fiber_enter_thread();
    if (!main) return FIBER_ESTATE;
    for (Fiber& f : g_fibers) f.in_use = 0;
    g_current = -1;
    g_main = main;
    g_owner = std::this_thread::get_id();
    g_initialised = true;
    return 0;
}

uint64_t cellFiberPpuFinalize(HLE_ARGS) {
    std::printf("[cellFiber] Finalize()\n");
    if (!owned()) return FIBER_ESTATE;
    // The fiber that runs cannot delete itself.
    if (g_current >= 0) return FIBER_ERUNNING;
    finalize();
    return 0;
}

uint64_t cellFiberPpuAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at || !vm_in_guest_space(at, kFiberAttributeSize)) return FIBER_ENULL;
    hle_store_be32(at, 0);
    hle_store_be32(at + 4, 0);
    hle_store_be32(at + 8, FIBER_DEFAULT_STACK);
    return 0;
}

uint64_t cellFiberPpuCreateFiber(HLE_ARGS) {
    uint32_t id_at = hle_u32(r3), attribute = hle_u32(r6);
    if (!owned()) return FIBER_ESTATE;
    if (!id_at || !hle_u32(r4) || !vm_in_guest_space(id_at, 4) ||
        (attribute && !vm_in_guest_space(attribute, kFiberAttributeSize)))
        return FIBER_ENULL;
    int32_t slot = -1;
    for (uint32_t i = 0; i < FIBER_SLOTS && slot < 0; i++)
        if (!g_fibers[i].in_use) slot = static_cast<int32_t>(i);
    if (slot < 0) return FIBER_ENOSLOT;
    Fiber& f = g_fibers[slot];
    f.state = FIBER_READY;
    f.entry = hle_u32(r4);
    f.argument = r5;
    f.stack_size = FIBER_DEFAULT_STACK;
    std::memset(f.name, 0, sizeof f.name);
    f.second_word = 0;
    if (attribute) {
        if (uint32_t size = vm_read32(attribute + 8)) f.stack_size = size;
        if (uint32_t name = vm_read32(attribute))
            for (uint32_t i = 0; i < FIBER_NAME_MAX && vm_in_guest_space(name + uint64_t{i}, 1); i++)
                if (!(f.name[i] = static_cast<char>(vm_read8(name + i)))) break;
        f.second_word = vm_read32(attribute + 4);
    }
    std::printf("[cellFiber] CreateFiber(id=%d, name=%s, stack=%u)\n", slot, f.name[0] ? f.name : "(unnamed)",
                f.stack_size);
    // A smaller stack would put the entry's first frame into whatever lies below it.
    if (f.stack_size < kMinStack) return FIBER_EINVAL;
    f.guest_stack = heap_alloc(f.stack_size, kStackAlignment);
    if (!f.guest_stack) return FIBER_ENOSLOT;
    // The host stack is a guest thread's, whatever the guest asked for its own.
    f.host = host_fiber_create(LV2_THREAD_HOST_STACK, fiber_body, reinterpret_cast<void*>(uintptr_t(slot)));
    if (!f.host) {
        heap_free(f.guest_stack);
        return FIBER_ENOSLOT;
    }
    PpuContext* caller = thread_state().current_context;
    f.r13 = caller ? caller->gpr[13] : 0;
    f.in_use = 1;
    hle_store_be32(id_at, static_cast<uint32_t>(slot));
    return 0;
}

uint64_t cellFiberPpuDeleteFiber(HLE_ARGS) {
    if (!owned()) return FIBER_ESTATE;
    Fiber* f = fiber_of(r3);
    if (!f) return FIBER_EINVAL;
    if (f->state == FIBER_RUNNING) return FIBER_ERUNNING;
    std::printf("[cellFiber] DeleteFiber(id=%u)\n", hle_u32(r3));
    free_fiber(*f);
    return 0;
}

uint64_t cellFiberPpuSwitchFiber(HLE_ARGS) {
    if (!owned()) return FIBER_ESTATE;
    Fiber* target = fiber_of(r3);
    if (!target) return FIBER_EINVAL;
    if (target->state == FIBER_EXITED) return FIBER_ESTATE;
    int32_t id = static_cast<int32_t>(r3), leaving = g_current;
    if (leaving == id) return 0;  // already running
    if (leaving >= 0) g_fibers[leaving].state = FIBER_SUSPENDED;
    g_current = id;
    target->state = FIBER_RUNNING;
    switch_away(leaving, target->host);
    return 0;
}

uint64_t cellFiberPpuYieldFiber(HLE_ARGS) { return back_to_main(FIBER_SUSPENDED); }

uint64_t cellFiberPpuSleep(HLE_ARGS) {
    std::printf("[cellFiber] Sleep(fiber=%d)\n", owned() ? g_current : -1);
    return back_to_main(FIBER_SUSPENDED);
}

uint64_t cellFiberPpuExitFiber(HLE_ARGS) { return back_to_main(FIBER_EXITED); }

uint64_t cellFiberPpuGetCurrentFiber(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at || !vm_in_guest_space(at, 4)) return FIBER_ENULL;
    if (!owned() || g_current < 0) return FIBER_ENOTRUNNING;
    hle_store_be32(at, static_cast<uint32_t>(g_current));
    return 0;
}

uint64_t cellFiberPpuGetFiberState(HLE_ARGS) {
    Fiber* f = fiber_of(r3);
    if (!f) return FIBER_EINVAL;
    uint32_t at = hle_u32(r4);
    if (!at || !vm_in_guest_space(at, 4)) return FIBER_ENULL;
    hle_store_be32(at, f->state.load());
    return 0;
}

uint64_t cellFiberPpuWakeup(HLE_ARGS) {
    Fiber* f = fiber_of(r3);
    if (!f) return FIBER_EINVAL;
    uint32_t was = FIBER_SUSPENDED;
    if (f->state.compare_exchange_strong(was, FIBER_READY)) {
        std::printf("[cellFiber] Wakeup(fiber=%u)\n", hle_u32(r3));
        return 0;
    }
    std::printf("[cellFiber] Wakeup(fiber=%u): not suspended (state=%u)\n", hle_u32(r3), was);
    return FIBER_ESTATE;
}
