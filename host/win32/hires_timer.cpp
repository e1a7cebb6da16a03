/*
 * Blocks a thread until a precise due time, an event or a millisecond limit, whichever comes
 * first. Each thread lazily gets its own waitable timer, reused by later waits and closed when the
 * thread ends. A per-thread coarse flag records that precision was lost, and nothing clears it
 * again.
 */
#include "host/hires_timer.h"

#include <windows.h>

// mingw-w64 10 lacks this flag's name.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

struct HostEvent {
    HANDLE handle;
};

namespace {

constexpr int64_t kNsPer100ns = 100;

struct ThreadTimer {
    HANDLE handle = nullptr;
    bool tried = false;
    bool coarse = false;
    ~ThreadTimer() {
        if (handle) CloseHandle(handle);
    }
};
thread_local ThreadTimer t_timer;

HANDLE thread_timer() {
    if (!t_timer.tried) {
        // Set before the attempt, so a thread whose timer could not be created does not try again.
        t_timer.tried = true;
        t_timer.handle =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!t_timer.handle) {
            // Systems without high-resolution timers land here and get an ordinary one.
            t_timer.coarse = true;
            t_timer.handle = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        }
    }
    return t_timer.handle;
}

} // namespace

HostEvent* host_event_create() {
    // Auto-reset and initially unset: one set releases one wait, and a set made before the wait is
    // remembered.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return h ? new HostEvent{h} : nullptr;
}

void host_event_set(HostEvent* event) { SetEvent(event->handle); }

void host_event_destroy(HostEvent* event) {
    CloseHandle(event->handle);
    delete event;
}

HostTimerWait host_timer_wait(int64_t due_ns, HostEvent* wake, uint32_t max_ms) {
    HANDLE timer = thread_timer();
    if (!timer) return HOST_TIMER_FAILED;
    LARGE_INTEGER due;
    // Rounds up so the wait does not end early: 250 ns become 3 units.
    int64_t units = (due_ns + kNsPer100ns - 1) / kNsPer100ns;
    // Negative means relative to now. A due time of zero or less becomes the shortest wait, one
    // unit.
    due.QuadPart = units > 0 ? -units : -1;
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        t_timer.coarse = true;
        return HOST_TIMER_FAILED;
    }
    // The timer comes first, so it is the one reported when both are signalled.
    HANDLE handles[2] = {timer, wake ? wake->handle : nullptr};
    DWORD rc = WaitForMultipleObjects(wake ? 2 : 1, handles, FALSE, max_ms);
    CancelWaitableTimer(timer);
    if (rc == WAIT_OBJECT_0) return HOST_TIMER_FIRED;
    if (rc == WAIT_OBJECT_0 + 1) return HOST_TIMER_WOKEN;
    if (rc == WAIT_TIMEOUT) return HOST_TIMER_TIMEOUT;
    t_timer.coarse = true;
    return HOST_TIMER_FAILED;
}

bool host_timer_coarse() { return t_timer.coarse; }

bool host_event_wait_ms(HostEvent* wake, uint32_t ms) {
    // With no event there is nothing to wake on, so the full time passes and the answer is false.
    if (!wake) {
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(wake->handle, ms) == WAIT_OBJECT_0;
}

void host_thread_precise_timers() {}
