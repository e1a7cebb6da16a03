/*
 * Provides an auto-reset event and a wait that combines it with the calling thread's waitable
 * timer. A set made before a wait is kept and consumed by the next one that sees it.
 */
#include "host/kick_wait.h"

#include <windows.h>

#include "host/win32/host_event.h"
#include "host/win32/thread_timer.h"

// An auto-reset Win32 event, and the thread's waitable timer.

namespace {

constexpr LONGLONG kHundredNsPerUs = 10;

} // namespace

HostEvent* host_event_create() {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return h ? new HostEvent{h} : nullptr;
}

void host_event_set(HostEvent* event) {
    if (event) SetEvent(event->handle);
}

bool host_event_wait(HostEvent* event, uint32_t timeout_ms) {
    // False covers a null event, which returns at once, as well as a timeout.
    return event && WaitForSingleObject(event->handle, timeout_ms) == WAIT_OBJECT_0;
}

HostWakeReason host_timer_wait(uint64_t us, HostEvent* event, uint32_t timeout_ms) {
    HANDLE timer = host_thread_timer();
    LARGE_INTEGER due;
    // 1500 us become -15000 units.
    due.QuadPart = -static_cast<LONGLONG>(us) * kHundredNsPerUs; // negative: relative
    if (!timer || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return HOST_WAKE_FAILED;
    // With both signalled the lower index wins: the timer is reported and the event stays set for
    // the next wait.
    HANDLE objects[2] = {timer, event ? event->handle : nullptr};
    DWORD r = WaitForMultipleObjects(event ? 2 : 1, objects, FALSE, timeout_ms);
    // A timer that has not fired is disarmed before returning.
    if (r != WAIT_OBJECT_0) CancelWaitableTimer(timer);
    return r == WAIT_OBJECT_0       ? HOST_WAKE_TIMER
           : r == WAIT_OBJECT_0 + 1 ? HOST_WAKE_EVENT
                                    : HOST_WAKE_TIMEOUT;
}
