/*
 * Creates one waitable timer per thread on first request, keeps it in thread-local storage and
 * hands its closing to the thread's exit hook.
 */
#include "host/win32/thread_timer.h"

#include "host/thread.h"

namespace {
constexpr DWORD kHighResolutionTimer = 0x00000002;

void close_at_exit(void* handle) {
    CloseHandle(handle);
}
} // namespace

HANDLE host_thread_timer() {
    thread_local HANDLE timer = nullptr;
    thread_local bool made = false;
    if (made) return timer;
    made = true;
    timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    if (!timer) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    // Without the exit hook nothing would close the handle, so it is closed here and the thread
    // stays at null.
    if (timer && !host_thread_at_exit(close_at_exit, timer)) {
        CloseHandle(timer);
        timer = nullptr;
    }
    return timer;
}
