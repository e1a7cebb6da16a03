#pragma once
// Cooperative fibers on one host thread: each runs on a host stack of its own, reserved up front
// and committed as it grows, and gives the processor up only by switching to another fiber of the
// same thread. A switch keeps the callee-saved registers and the floating-point control state.
#include <cstddef>

struct HostFiber;

// The calling thread as a fiber, so that it can switch to others; its own fiber when it already is
// one. Null when the host refuses.
HostFiber* host_fiber_enter_thread();
// Turns the thread back into a plain thread; `self` is what host_fiber_enter_thread gave it.
void host_fiber_leave_thread(HostFiber* self);
// A fiber that runs body(arg) once switched to, on a stack of `reserve` bytes; body never returns.
// Null when the host has no room.
HostFiber* host_fiber_create(size_t reserve, void (*body)(void*), void* arg);
// Frees a fiber that is not running.
void host_fiber_delete(HostFiber* fiber);
// Runs `to` on the calling thread, whose running fiber is `from`; returns once something switches
// back to `from`.
void host_fiber_switch(HostFiber* from, HostFiber* to);
