#include "host/kick_wait.h"

#include <windows.h>

#include "host/win32/host_event.h"

// An auto-reset Win32 event, and a waitable timer made with the high-resolution flag (the
// headers of this tool chain do not name it), or an ordinary one where the host refuses the flag.

namespace {

constexpr DWORD kHighResolutionTimer = 0x00000002;
constexpr LONGLONG kHundredNsPerUs = 10;

struct ThreadTimer {
    HANDLE handle = create();
    ~ThreadTimer() {
        if (handle) CloseHandle(handle);
    }
    static HANDLE create() {
        HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
        return h ? h : CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
};

} // namespace

HostEvent* host_event_create() {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return h ? new HostEvent{h} : nullptr;
}

void host_event_set(HostEvent* event) {
    if (event) SetEvent(event->handle);
}

bool host_event_wait(HostEvent* event, uint32_t timeout_ms) {
    return event && WaitForSingleObject(event->handle, timeout_ms) == WAIT_OBJECT_0;
}

HostWakeReason host_timer_wait(uint64_t us, HostEvent* event, uint32_t timeout_ms) {
    thread_local ThreadTimer timer;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(us) * kHundredNsPerUs; // negative: relative
    if (!timer.handle || !SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE))
        return HOST_WAKE_FAILED;
    HANDLE objects[2] = {timer.handle, event ? event->handle : nullptr};
    DWORD r = WaitForMultipleObjects(event ? 2 : 1, objects, FALSE, timeout_ms);
    if (r != WAIT_OBJECT_0) CancelWaitableTimer(timer.handle);
    return r == WAIT_OBJECT_0       ? HOST_WAKE_TIMER
           : r == WAIT_OBJECT_0 + 1 ? HOST_WAKE_EVENT
                                    : HOST_WAKE_TIMEOUT;
}
