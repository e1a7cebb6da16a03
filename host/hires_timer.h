#pragma once
// A wake-up event and the calling thread's own high-resolution timer, waited on together.
#include <cstdint>

// Auto-reset: one wait consumes a set; setting an already set event changes nothing.
struct HostEvent;
HostEvent* host_event_create();
void host_event_set(HostEvent* event);
void host_event_destroy(HostEvent* event);

enum HostTimerWait : int32_t {
    HOST_TIMER_FIRED,    // the timer's due time came
    HOST_TIMER_WOKEN,    // the event ended the wait
    HOST_TIMER_TIMEOUT,  // `max_ms` passed first
    HOST_TIMER_FAILED,   // no timer could be armed or waited on
};

// Arms the calling thread's timer `due_ns` from now (made on the thread's first call, kept until
// it ends) and waits for it or for `wake` (may be null), at most `max_ms`; the timer is disarmed
// before returning.
HostTimerWait host_timer_wait(int64_t due_ns, HostEvent* wake, uint32_t max_ms);
// True once the calling thread's timer turned out not to have high resolution.
bool host_timer_coarse();
// Waits up to `ms` on `wake`, or sleeps when it is null; true when the event ended the wait.
bool host_event_wait_ms(HostEvent* wake, uint32_t ms);
// Asks the host to end this thread's sleeps as close to their due time as it can (timer slack).
void host_thread_precise_timers();
