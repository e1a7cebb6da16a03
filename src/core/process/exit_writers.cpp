/*
 * Keeps a table of flush functions under one lock and runs them on a helper thread when the
 * process is to end, so that the wait has a bound. Writers register beforehand; exit_flushed then
 * runs the flushes, empties the standard streams and ends the process even if a writer was late.
 */
#include "src/core/process/exit_writers.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "host/process.h"

namespace {

struct Writer {
    const char* name;
    void (*flush)();
};

std::mutex g_lock;
Writer g_writers[kExitWritersMax];
int g_count = 0;

// Shared with the helper thread, which may outlive the wait.
struct FlushRun {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
};

} // namespace

bool exit_writer_register(const char* name, void (*flush)()) {
    std::lock_guard hold(g_lock);
    for (int i = 0; i < g_count; i++)
        if (g_writers[i].flush == flush) return true;
    if (g_count == kExitWritersMax) {
        std::fprintf(stderr, "[boot] exit writer table full (%d): %s not registered\n", kExitWritersMax, name);
        return false;
    }
    g_writers[g_count++] = {name, flush};
    return true;
}

bool exit_writers_flush(uint32_t bound_ms) {
    // Works on a copy so that g_lock is free while the flushes run; a flush that registers a
    // writer would otherwise deadlock.
    Writer list[kExitWritersMax];
    int n;
    {
        std::lock_guard hold(g_lock);
        n = g_count;
        for (int i = 0; i < n; i++)
            list[i] = g_writers[i];
    }
    if (n == 0) return true;
    auto run = std::make_shared<FlushRun>();
    // Captures by value: after a timeout the helper runs on when this stack frame is gone, and its
    // share of `run` keeps the lock and flag alive.
    std::thread helper([run, n, list]() mutable {
        for (int i = 0; i < n; i++)
            list[i].flush();
        std::lock_guard hold(run->lock);
        run->done = true;
        run->done_cv.notify_all();
    });
    std::unique_lock held(run->lock);
    bool done = run->done_cv.wait_for(held, std::chrono::milliseconds(bound_ms), [&] { return run->done; });
    held.unlock();
    // A std::thread destroyed while joinable calls std::terminate, so it is joined or detached on
    // both paths.
    if (done)
        helper.join();
    else
        helper.detach();
    if (!done) std::fprintf(stderr, "[boot] the writers did not finish within %u ms: the process ends\n", bound_ms);
    return done;
}

void exit_flushed(int code) {
    exit_writers_flush(kExitFlushBoundMs);
    std::fflush(stdout);
    std::fflush(stderr);
    host_exit_now(code);
}

void exit_writers_reset() {
    std::lock_guard hold(g_lock);
    g_count = 0;
}
