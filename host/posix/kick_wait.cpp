#include "host/kick_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

// An eventfd is an auto-reset event: one read takes every set and clears it. A timerfd on the
// monotonic clock, armed at an absolute time, is the high-resolution timer.
struct HostEvent {
    int fd;
};

namespace {

constexpr uint64_t kNsPerUs = 1000, kNsPerS = 1000000000;

// Reads what is there without blocking; true when the descriptor had fired.
bool drain(int fd) {
    uint64_t count;
    return read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Polls until one descriptor fires or the time is up, retrying interrupted polls; the index of
// the one that fired, or -1.
int wait_any(pollfd* fds, int n, uint32_t timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (r < 0 && errno != EINTR) return -1;
        for (int i = 0; r > 0 && i < n; i++)
            if ((fds[i].revents & POLLIN) && drain(fds[i].fd)) return i;
        if (left == 0) return -1;
        // Another waiter took the event first: wait on for the rest of the time.
    }
}

struct ThreadTimer {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ~ThreadTimer() {
        if (fd >= 0) close(fd);
    }
};

bool arm(int fd, uint64_t us) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + us * kNsPerUs;
    itimerspec due{};
    due.it_value.tv_sec = now.tv_sec + static_cast<time_t>(ns / kNsPerS);
    due.it_value.tv_nsec = static_cast<long>(ns % kNsPerS);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;  // zero disarms
    drain(fd);
    return timerfd_settime(fd, TFD_TIMER_ABSTIME, &due, nullptr) == 0;
}

void disarm(int fd) {
    itimerspec off{};
    timerfd_settime(fd, 0, &off, nullptr);
    drain(fd);
}

} // namespace

HostEvent* host_event_create() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? nullptr : new HostEvent{fd};
}

void host_event_set(HostEvent* event) {
    uint64_t one = 1;
    if (event) (void)!write(event->fd, &one, sizeof one);
}

bool host_event_wait(HostEvent* event, uint32_t timeout_ms) {
    if (!event) return false;
    pollfd fd{event->fd, POLLIN, 0};
    return wait_any(&fd, 1, timeout_ms) == 0;
}

HostWakeReason host_timer_wait(uint64_t us, HostEvent* event, uint32_t timeout_ms) {
    thread_local ThreadTimer timer;
    if (timer.fd < 0 || !arm(timer.fd, us)) return HOST_WAKE_FAILED;
    pollfd fds[2] = {{timer.fd, POLLIN, 0}, {event ? event->fd : -1, POLLIN, 0}};
    int woke = wait_any(fds, event ? 2 : 1, timeout_ms);
    if (woke != 0) disarm(timer.fd);
    return woke == 0 ? HOST_WAKE_TIMER : woke == 1 ? HOST_WAKE_EVENT : HOST_WAKE_TIMEOUT;
}
