/*
 * Delays GPU work on purpose by making the queue wait on a fence that the CPU sets later. Each
 * submit stores a due time, queues a wait for the next fence value and counts the hold as issued;
 * a detached thread takes the holds in order, sleeps until each is due and signals its value.
 * `issued` is advanced only by the submitting side and `released` only by the thread.
 */
#include "live_draw/gpu_hold.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "display/pacing_clock.h"
#include "live_draw/context.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kSlots = 64;
// The test lets a 60th hold in and refuses the next, which keeps the count below the 64 slots, so
// a pending due time is not overwritten.
constexpr uint64_t kMostOutstanding = 59;
constexpr auto kIdleWait = std::chrono::milliseconds(5);
constexpr int64_t kMsPerSecond = 1000;

struct Hold {
    int64_t ms = 0;
    GpuFence* fence = nullptr;
    std::atomic<uint64_t> issued{0}, released{0};
    std::atomic<int64_t> due[kSlots] = {};
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;
};
Hold g_hold;

void hold_thread() {
    Hold& h = g_hold;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(h.lock);
            h.wake.wait_for(held, kIdleWait, [&] { return h.woken; });
            h.woken = false;
        }
        while (h.released.load() < h.issued.load()) {
            uint64_t n = h.released.load();
            int64_t now = pacing_counter.now(), f = pacing_counter.frequency();
            int64_t due = h.due[n % kSlots].load();
            if (now < due) {
                // Rounded down to whole milliseconds, so the loop looks at the clock again until
                // the time has really come.
                std::this_thread::sleep_for(std::chrono::milliseconds((due - now) * kMsPerSecond / f));
                continue;
            }
            // The fence starts at 0, so hold number n is released by value n + 1.
            gpu_fence_signal_cpu(h.fence, n + 1);
            h.released.store(n + 1);
        }
    }
}

} // namespace

void ld_gpu_hold_init(LiveDrawContext* c) {
    static bool read = false;
    if (read) return;
    read = true;
    const char* v = env_get("RSX_TEST_GPU_HOLD_MS");
    char* end = nullptr;
    long ms = v ? std::strtol(v, &end, 10) : 0;
    if (!v || end == v || ms <= 0) return;
    if (!(g_hold.fence = gpu_fence_create(c->device, 0))) return;
    g_hold.ms = ms;
    // Runs until the process ends, as the renderer does.
    std::thread(hold_thread).detach();
    std::fprintf(stderr, "[test] RSX_TEST_GPU_HOLD_MS: every list held %d ms in the queue\n",
                 static_cast<int>(ms));
}

void ld_gpu_hold_submit(LiveDrawContext* c) {
    Hold& h = g_hold;
    if (h.ms == 0) return;
    uint64_t issued = h.issued.load();
    if (issued - h.released.load() > kMostOutstanding) return;
    // Stored before `issued` grows, since the thread reads a slot as soon as it is counted. With 5
    // ms and a 10 MHz counter the due time is 50000 ticks ahead.
    h.due[issued % kSlots].store(pacing_counter.now() + h.ms * pacing_counter.frequency() / kMsPerSecond);
    // A wait that was not queued is not counted, and the next submit uses the same slot and fence
    // value again.
    if (!gpu_queue_wait(c->device, h.fence, issued + 1)) return;
    h.issued.store(issued + 1);
    {
        std::lock_guard<std::mutex> held(h.lock);
        // Set under the lock so that the wake is not lost between the thread's test and its sleep.
        h.woken = true;
    }
    h.wake.notify_one();
}

uint64_t ld_gpu_holds_issued() {
    return g_hold.issued.load();
}

uint64_t ld_gpu_holds_released() {
    return g_hold.released.load();
}
