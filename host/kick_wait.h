#pragma once
// An auto-reset event and a per-thread high-resolution timer that a thread waits on together: the
// vblank ticker sleeps until its next deadline or until a guest thread has work for it.
#include <cstdint>

struct HostEvent;

// A new event, clear; null when the host has none to give. Lives until exit.
HostEvent* host_event_create();
// Sets the event: one wait returns (now or later), then it is clear again.
void host_event_set(HostEvent* event);
// Waits at most `timeout_ms` (0 polls); true when the event was set, and it is clear again.
bool host_event_wait(HostEvent* event, uint32_t timeout_ms);

enum HostWakeReason { HOST_WAKE_EVENT, HOST_WAKE_TIMER, HOST_WAKE_TIMEOUT, HOST_WAKE_FAILED };

// Arms the calling thread's high-resolution timer `us` microseconds ahead and waits for it or for
// `event` (may be null), at most `timeout_ms`. The timer is the thread's own, made on first use
// and freed when the thread ends; HOST_WAKE_FAILED when the host gives none (nothing waited).
HostWakeReason host_timer_wait(uint64_t us, HostEvent* event, uint32_t timeout_ms);
