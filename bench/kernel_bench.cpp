// Kernel hot paths against the same work on plain host primitives in the same run: an
// uncontended semaphore post and wait, a lightweight mutex lock and unlock, a reservation pair,
// and the wake-up round trip between two threads (median and 99th percentile).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/process.h"
#include "host/vm.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr uint32_t kScratch = 0x30000000;
constexpr uint32_t kCounter = 0x30001000;

Lv2SyscallTable& kernel() {
    static Lv2SyscallTable* table = [] {
        host_setenv("PS3_VERBOSE", "0"); // one log line per wait would be the benchmark
        // The runtime is never single-threaded, and the C library skips the bus lock of its own
        // mutexes in a process that is: a parked thread keeps the host side honest.
        std::thread([] {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        std::memset(vm_base + kScratch, 0, 0x10000);
        auto* t = new Lv2SyscallTable{};
        lv2_register_semaphore(t);
        lv2_register_lwsync(t);
        return t;
    }();
    return *table;
}

int64_t sc(PpuContext& ctx, int number, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
    ctx.gpr[3] = r3;
    ctx.gpr[4] = r4;
    ctx.gpr[5] = r5;
    ctx.gpr[6] = r6;
    Lv2SyscallTable& t = kernel();
    return t.entry[number](&ctx, &t);
}

uint32_t new_semaphore(PpuContext& ctx) {
    sc(ctx, SYS_SEMAPHORE_CREATE, kScratch, 0, 0, 1 << 30);
    return vm_read32(kScratch);
}

// The host counterpart of a counting semaphore.
struct HostSemaphore {
    std::mutex m;
    std::condition_variable cv;
    int value = 0;
    int waiters = 0;
    void post() {
        std::lock_guard<std::mutex> hold(m);
        value++;
        if (waiters) cv.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(m);
        waiters++;
        cv.wait(hold, [this] { return value > 0; });
        waiters--;
        value--;
    }
};

void semaphore_post_wait(benchmark::State& state) {
    PpuContext ctx{};
    ctx.tid = 1;
    uint32_t id = new_semaphore(ctx);
    for (auto _ : state) {
        sc(ctx, SYS_SEMAPHORE_POST, id, 1);
        sc(ctx, SYS_SEMAPHORE_WAIT, id, 0);
    }
    sc(ctx, SYS_SEMAPHORE_DESTROY, id);
}

void host_semaphore_post_wait(benchmark::State& state) {
    kernel();
    HostSemaphore s;
    for (auto _ : state) {
        s.post();
        s.wait();
    }
}

// Lock and unlock of a lightweight mutex's sleep queue when nobody else wants it: the unlock
// leaves it free and the next lock takes it at once.
void lwmutex_lock_unlock(benchmark::State& state) {
    PpuContext ctx{};
    ctx.tid = 1;
    sc(ctx, SYS_LWMUTEX_CREATE, kScratch, 1);
    uint32_t id = vm_read32(kScratch);
    sc(ctx, SYS_LWMUTEX_UNLOCK, id);
    for (auto _ : state) {
        sc(ctx, SYS_LWMUTEX_LOCK, id, 0);
        sc(ctx, SYS_LWMUTEX_UNLOCK, id);
    }
    sc(ctx, SYS_LWMUTEX_LOCK, id, 0);
    sc(ctx, SYS_LWMUTEX_DESTROY, id);
}

void host_mutex_lock_unlock(benchmark::State& state) {
    kernel();
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
        benchmark::ClobberMemory();
    }
}

// What the game library does for lwarx/stwcx.: note the reservation, load, store-conditional.
void reservation_pair(benchmark::State& state) {
    kernel();
    PpuContext ctx{};
    ctx.tid = 1;
    ppu_resv_register_ctx(&ctx);
    ppu_set_current_context(&ctx);
    for (auto _ : state) {
        ctx.reservation = kCounter;
        uint32_t v = vm_read32(kCounter);
        benchmark::DoNotOptimize(ppu_stwcx32(kCounter, v, v + 1));
    }
    ppu_set_current_context(nullptr);
}

void host_atomic_pair(benchmark::State& state) {
    kernel();
    std::atomic<uint32_t> counter{0};
    for (auto _ : state) {
        uint32_t v = counter.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(counter.compare_exchange_strong(v, v + 1));
    }
}

// One thread posts, the other waits and posts back; the round trip in microseconds.
template <typename Post, typename Wait> void round_trips(benchmark::State& state, Post post, Wait wait) {
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            wait(0);
            if (stop.load()) return;
            post(1);
        }
    });
    std::vector<double> us;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        post(0);
        wait(1);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    post(0);
    partner.join();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

PpuContext& thread_context() {
    thread_local PpuContext ctx{};
    return ctx;
}

void semaphore_wakeup_latency(benchmark::State& state) {
    PpuContext& ctx = thread_context();
    uint32_t ids[2] = {new_semaphore(ctx), new_semaphore(ctx)};
    round_trips(
        state, [&](int i) { sc(thread_context(), SYS_SEMAPHORE_POST, ids[i], 1); },
        [&](int i) { sc(thread_context(), SYS_SEMAPHORE_WAIT, ids[i], 0); });
    sc(ctx, SYS_SEMAPHORE_DESTROY, ids[0]);
    sc(ctx, SYS_SEMAPHORE_DESTROY, ids[1]);
}

void host_semaphore_wakeup_latency(benchmark::State& state) {
    HostSemaphore s[2];
    round_trips(
        state, [&](int i) { s[i].post(); }, [&](int i) { s[i].wait(); });
}

} // namespace

BENCHMARK(semaphore_post_wait);
BENCHMARK(host_semaphore_post_wait);
BENCHMARK(lwmutex_lock_unlock);
BENCHMARK(host_mutex_lock_unlock);
BENCHMARK(reservation_pair);
BENCHMARK(host_atomic_pair);
BENCHMARK(semaphore_wakeup_latency)->Iterations(20000)->UseRealTime();
BENCHMARK(host_semaphore_wakeup_latency)->Iterations(20000)->UseRealTime();
