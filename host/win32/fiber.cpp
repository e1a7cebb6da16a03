/*
 * Runs functions on stacks of their own by means of system fibers. A thread must enter before it
 * can switch, and leaves through the same record.
 */
#include "host/fiber.h"

#include <windows.h>

struct HostFiber {
    void* handle;
    void (*body)(void*);
    void* arg;
    bool converted;  // the thread was made a fiber here, and is turned back here
};

namespace {

// Stack committed at the start; the rest of the reserve is committed as it grows.
constexpr SIZE_T kCommit = 0x10000;

void WINAPI start(void* p) {
    auto* f = static_cast<HostFiber*>(p);
    // `body` should switch away rather than return: a fiber function that returns ends its thread.
    f->body(f->arg);
}

} // namespace

// The header's GetCurrentFiber reads the thread block through a zero-length array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
HostFiber* host_fiber_enter_thread() {
    if (IsThreadAFiber()) return new HostFiber{GetCurrentFiber(), nullptr, nullptr, false};
    void* self = ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
    return self ? new HostFiber{self, nullptr, nullptr, true} : nullptr;
}
#pragma GCC diagnostic pop

void host_fiber_leave_thread(HostFiber* self) {
    if (self->converted) ConvertFiberToThread();
    delete self;
}

HostFiber* host_fiber_create(size_t reserve, void (*body)(void*), void* arg) {
    auto* f = new HostFiber{nullptr, body, arg, false};
    f->handle = CreateFiberEx(kCommit, reserve, FIBER_FLAG_FLOAT_SWITCH, start, f);
    if (f->handle) return f;
    delete f;
    return nullptr;
}

void host_fiber_delete(HostFiber* fiber) {
    // Not for the running fiber: deleting that one ends the thread.
    DeleteFiber(fiber->handle);
    delete fiber;
}

// The first argument is unneeded, as the system saves the state of the running fiber itself.
void host_fiber_switch(HostFiber*, HostFiber* to) { SwitchToFiber(to->handle); }
