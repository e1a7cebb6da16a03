/*
 * Waits for a time span, an event or a limit, whichever comes first. Each thread keeps one
 * timerfd, made at its first timer wait, and an event is an eventfd; host_timer_wait arms the
 * timer, polls both and then stops the timer. A set event stays set until a wait takes it, and
 * sets made before that merge into one.
 */
#include "host/hires_timer.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

struct HostEvent {
    int fd;
};

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

struct ThreadTimer {
    int fd = -1;
    bool tried = false;
    ~ThreadTimer() {
        if (fd >= 0) close(fd);
    }
};
thread_local ThreadTimer t_timer;

int thread_timer() {
    // A failed creation is not tried again: fd stays -1 and later timer waits on this thread fail.
    if (!t_timer.tried) {
        t_timer.tried = true;
        t_timer.fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    }
    return t_timer.fd;
}

void drain(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

int poll_retrying(pollfd* fds, nfds_t n, int ms) {
    int rc;
    while ((rc = poll(fds, n, ms)) < 0 && errno == EINTR) {
    }
    return rc;
}

} // namespace

HostEvent* host_event_create() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? nullptr : new HostEvent{fd};
}

void host_event_set(HostEvent* event) {
    uint64_t one = 1;
    while (write(event->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void host_event_destroy(HostEvent* event) {
    close(event->fd);
    delete event;
}

HostTimerWait host_timer_wait(int64_t due_ns, HostEvent* wake, uint32_t max_ms) {
    int fd = thread_timer();
    if (fd < 0) return HOST_TIMER_FAILED;
    if (due_ns < 1) due_ns = 1;  // a zero value would disarm it
    itimerspec spec{};
    // The span counts from now, as the flags below are 0: 1500000000 gives 1 s and 500000000 ns.
    spec.it_value.tv_sec = due_ns / kNsPerSecond;
    spec.it_value.tv_nsec = due_ns % kNsPerSecond;
    if (timerfd_settime(fd, 0, &spec, nullptr) != 0) return HOST_TIMER_FAILED;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake ? wake->fd : -1, POLLIN, 0}};
    int rc = poll_retrying(fds, wake ? 2 : 1, static_cast<int>(max_ms));
    // The timer outlives this call, so it is stopped whatever the poll returned. The event is
    // looked at before the timer: if both fired, the caller hears of the event.
    itimerspec off{};
    timerfd_settime(fd, 0, &off, nullptr);
    drain(fd);
    if (rc < 0) return HOST_TIMER_FAILED;
    if (wake && (fds[1].revents & POLLIN)) {
        drain(wake->fd);
        return HOST_TIMER_WOKEN;
    }
    return rc == 0 ? HOST_TIMER_TIMEOUT : HOST_TIMER_FIRED;
}

bool host_timer_coarse() { return false; }

bool host_event_wait_ms(HostEvent* wake, uint32_t ms) {
    if (!wake) {
        timespec ts{0, static_cast<long>(ms) * 1000000};
        // The call returns its error instead of setting errno and writes the time left into ts, so
        // a signal does not restart the sleep.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
        return false;
    }
    pollfd fd{wake->fd, POLLIN, 0};
    if (poll_retrying(&fd, 1, static_cast<int>(ms)) <= 0) return false;
    drain(wake->fd);
    return true;
}

// The slack is in nanoseconds and holds for the calling thread only. Linux's usual 50 microseconds
// would let wakeups come later.
void host_thread_precise_timers() { prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }
