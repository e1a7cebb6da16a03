#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/process.h"

namespace {

std::mutex g_lock;
void (*g_work[kHostAtExitMax])();
int g_count = 0;
std::atomic<bool> g_ran{false};

void run_at_exit() {
    host_run_at_exit();
}

} // namespace

bool host_at_exit(void (*fn)()) {
    std::lock_guard hold(g_lock);
    if (g_count == kHostAtExitMax) {
        std::fprintf(stderr, "[host] at-exit table full (%d): a handler was not registered\n",
                     kHostAtExitMax);
        return false;
    }
    // The runtime library's own table runs ours when main returns.
    if (g_count == 0) std::atexit(run_at_exit);
    g_work[g_count++] = fn;
    return true;
}

void host_run_at_exit() {
    if (g_ran.exchange(true)) return;
    int n;
    {
        std::lock_guard hold(g_lock);
        n = g_count;
    }
    for (int i = n - 1; i >= 0; i--)
        g_work[i]();
}
