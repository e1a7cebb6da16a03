#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/process.h"

namespace {

std::mutex g_lock;
void (*g_work[kHostAtExitMax])();
int g_work_count = 0;
std::atomic<bool> g_ran{false};

void run_at_exit() {
    host_run_at_exit();
}

} // namespace

bool host_at_exit(void (*fn)()) {
    std::lock_guard hold(g_lock);
    if (g_work_count == kHostAtExitMax) {
        std::fprintf(stderr, "[host] at-exit table full (%d): a handler was not registered\n",
                     kHostAtExitMax);
        return false;
    }
    // The runtime library's own table runs ours when main returns.
    if (g_work_count == 0) std::atexit(run_at_exit);
    g_work[g_work_count++] = fn;
    return true;
}

void host_run_at_exit() {
    if (g_ran.exchange(true)) return;
    int n;
    {
        std::lock_guard hold(g_lock);
        n = g_work_count;
    }
    for (int i = n - 1; i >= 0; i--)
        g_work[i]();
}

namespace {

// The quiesce's state: set, running on one thread, done.
struct Quiesce {
    std::mutex lock;
    std::condition_variable done_cv;
    void (*fn)() = nullptr;
    bool started = false, done = false;
};
Quiesce& quiesce() {
    static Quiesce* q = new Quiesce; // never destroyed: an end may still wait on it
    return *q;
}
thread_local bool t_quiescing = false;

} // namespace

void host_set_exit_quiesce(void (*fn)()) {
    Quiesce& q = quiesce();
    std::lock_guard hold(q.lock);
    q.fn = fn;
}

void host_run_exit_quiesce() {
    if (t_quiescing) return; // an end from inside the quiesce
    Quiesce& q = quiesce();
    std::unique_lock held(q.lock);
    if (q.started) {
        q.done_cv.wait_for(held, std::chrono::milliseconds(kHostQuiesceWaitMs), [&q] { return q.done; });
        return;
    }
    q.started = true;
    void (*fn)() = q.fn;
    held.unlock();
    if (fn) {
        t_quiescing = true;
        fn();
        t_quiescing = false;
    }
    held.lock();
    q.done = true;
    q.done_cv.notify_all();
}
