// The SPU runtime's hot paths against the plain host operations they stand for: a computed branch,
// a driver step, a mailbox word, and the wake of a blocked channel read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "spu/channels.h"
#include "spu/context.h"
#include "spu/driver.h"
#include "spu/word_fifo.h"

namespace {

// A power of two, so the index wraps with a mask: after 63, (63 + 1) & 63 is 0.
constexpr int kTargets = 64;
constexpr int32_t kImage = 300;
// Target i is registered at kBase + 4 * i, one instruction word apart, so the 64 targets run from
// 0x1000 to 0x10FC.
constexpr uint32_t kBase = 0x1000;

// ls points into the context's own inline storage, so it is valid only as long as the returned
// pointer owns the context.
std::unique_ptr<SpuContext> make_spu() {
    auto ctx = std::make_unique<SpuContext>();
    ctx->ls = ctx->ls_inline;
    ctx->image_id = kImage;
    ctx->status = SPU_STATUS_RUNNING;
    return ctx;
}

// Kept out of line so that both branch benchmarks pay for a real call; the increment gives that
// call a visible effect.
__attribute__((noinline)) uint64_t callee(SpuContext* ctx) { return ++ctx->gpr[3][0]; }

// The library may run a benchmark function several times while it settles on an iteration count,
// so the flag limits registration to the first call. The flag is a plain bool: call this from one
// thread.
void register_targets() {
    static bool done = false;
    if (done) return;
    done = true;
    spu_begin_image(kImage);
    for (int i = 0; i < kTargets; i++) spu_register_function(kBase + 4 * i, callee);
}

// --- A computed branch to a registered function, and a call through a host function pointer.
void host_pointer_call(benchmark::State& state) {
    static SpuLiftedFn table[kTargets];
    std::fill(std::begin(table), std::end(table), callee);
    auto ctx = make_spu();
    int i = 0;
    for (auto _ : state) {
        SpuLiftedFn fn = table[i];
        // Hides the pointer's value from the compiler, which could otherwise turn the call into a
        // direct one, every entry being callee.
        benchmark::DoNotOptimize(fn);
        fn(ctx.get());
        i = (i + 1) & (kTargets - 1);
    }
    benchmark::DoNotOptimize(ctx->gpr[3][0]);
}

void indirect_branch(benchmark::State& state) {
    register_targets();
    auto ctx = make_spu();
    SpuLiftedFn branch = spu_indirect_branch;  // through a pointer, as the game library reaches it
    benchmark::DoNotOptimize(branch);
    int i = 0;
    for (auto _ : state) {
        // The branch receives only the context, so pc carries the target: i = 5 gives 0x1014.
        ctx->pc = kBase + 4 * static_cast<uint32_t>(i);
        branch(ctx.get());
        i = (i + 1) & (kTargets - 1);
    }
    benchmark::DoNotOptimize(ctx->gpr[3][0]);
}

// --- Chains of transfers: the driver's trampoline, and a loop of pointer calls.
constexpr uint32_t kChain = 10000;

// Counts its calls in gpr[3][0]. Starting from 0, calls 1 to 9999 name this function as the next
// one and call 10000 leaves next_fn alone, which ends the chain if the caller cleared it
// beforehand.
__attribute__((noinline)) uint64_t chain_link(SpuContext* ctx) {
    if (++ctx->gpr[3][0] < kChain) {
        ctx->pc = kBase;
        ctx->next_fn = chain_link;
    }
    return 0;
}

void pointer_call_loop(benchmark::State& state) {
    auto ctx = make_spu();
    for (auto _ : state) {
        // The previous chain left 10000 here; without the reset the next one would stop after a
        // single call.
        ctx->gpr[3][0] = 0;
        ctx->next_fn = chain_link;
        while (SpuLiftedFn fn = ctx->next_fn) {
            // Must come before the call: the last link does not write next_fn, so a stale pointer
            // would keep the loop going.
            ctx->next_fn = nullptr;
            fn(ctx.get());
        }
    }
    // Counts links, not chains, so the rate is per transfer and compares directly with
    // trampoline_steps.
    state.SetItemsProcessed(state.iterations() * kChain);
}

void trampoline_steps(benchmark::State& state) {
    auto ctx = make_spu();
    for (auto _ : state) {
        ctx->gpr[3][0] = 0;
        spu_exec_run(chain_link, ctx.get());
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}

// --- An outbound mailbox word and the PPU side's pop, and the same through a spin-locked ring.
struct SpinRing {
    // The acquire exchange pairs with the release store, so each holder sees the ring, head and
    // count as the previous one left them.
    std::atomic<bool> lock{false};
    uint32_t ring[64];
    uint32_t head = 0, count = 0;
    void push(uint32_t w) {
        while (lock.exchange(true, std::memory_order_acquire)) {
        }
        // The free slot is count places after head, wrapped: head 62 and count 3 give 65 & 63 = 1.
        // A full ring drops the word and leaves count unchanged.
        if (count < 64) ring[(head + count++) & 63] = w;
        lock.store(false, std::memory_order_release);
    }
    uint32_t pop() {
        while (lock.exchange(true, std::memory_order_acquire)) {
        }
        uint32_t w = ring[head];
        if (count) {
            head = (head + 1) & 63;
            count--;
        }
        lock.store(false, std::memory_order_release);
        return w;
    }
};

// One thread does both sides, so the lock is never contended and count only moves between 0 and 1.
void spin_locked_ring(benchmark::State& state) {
    SpinRing ring;
    uint32_t v = 0;
    for (auto _ : state) {
        ring.push(v++);
        benchmark::DoNotOptimize(ring.pop());
    }
}

void mailbox_write_and_pop(benchmark::State& state) {
    auto ctx = make_spu();
    SpuReg v = {0, 0, 0, 0};
    for (auto _ : state) {
        v[0]++;
        spu_wrch(ctx.get(), SPU_WR_OUT_MBOX, &v);
        // Taking each word out at once leaves room for the next write.
        benchmark::DoNotOptimize(spu_fifo_pop(&ctx->out_mbox));
    }
}

// --- The wake of a blocked reader: from the push to the reader's return, median and 99th
// percentile over many rounds. The reader is blocked before every push.
constexpr int kWakeRounds = 2000;

using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place and needs at least one. With 2000 samples the median is
// index 1000 and the 99th percentile index 1980.
void report(benchmark::State& state, std::vector<int64_t>& ns) {
    std::sort(ns.begin(), ns.end());
    state.counters["median_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

void inbound_mailbox_wake(benchmark::State& state) {
    auto ctx = make_spu();
    for (auto _ : state) {
        std::vector<int64_t> ns(kWakeRounds);
        std::atomic<int64_t> woke{0};
        std::atomic<int> rounds_done{0};
        std::thread spu([&] {
            for (int r = 0; r < kWakeRounds; r++) {
                spu_rdch(ctx.get(), SPU_RD_IN_MBOX);
                // Stored before rounds_done, so once the pushing thread sees r + 1, woke holds
                // this round's time.
                woke = Clock::now().time_since_epoch().count();
                rounds_done = r + 1;
            }
        });
        for (int r = 0; r < kWakeRounds; r++) {
            while (spu_shared(ctx->status).load() != SPU_STATUS_WAITING) std::this_thread::yield();
            // Taken before the push, so the result includes the cost of the push and the wake call
            // themselves.
            int64_t sent = Clock::now().time_since_epoch().count();
            spu_fifo_push(&ctx->in_mbox, static_cast<uint32_t>(r));
            spu_ctx_wake(ctx.get());
            while (rounds_done.load() != r + 1) std::this_thread::yield();
            ns[r] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(woke.load() - sent)).count();
        }
        spu.join();
        report(state, ns);
    }
}

void host_condition_variable_wake(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<int64_t> ns(kWakeRounds);
        std::mutex m;
        std::condition_variable cv;
        int queued = 0;
        std::atomic<bool> waiting{false};
        std::atomic<int64_t> woke{0};
        std::atomic<int> rounds_done{0};
        std::thread reader([&] {
            for (int r = 0; r < kWakeRounds; r++) {
                std::unique_lock<std::mutex> hold(m);
                // Set with the mutex held, which cv.wait gives up only as it blocks. The pushing
                // thread may see the flag early, but it cannot raise queued until the reader is
                // waiting.
                waiting = true;
                cv.wait(hold, [&] { return queued > 0; });
                // Cleared before rounds_done is published, so the next round cannot mistake this
                // round's flag for a new wait.
                waiting = false;
                queued--;
                woke = Clock::now().time_since_epoch().count();
                rounds_done = r + 1;
            }
        });
        for (int r = 0; r < kWakeRounds; r++) {
            while (!waiting.load()) std::this_thread::yield();
            int64_t sent = Clock::now().time_since_epoch().count();
            {
                std::lock_guard<std::mutex> hold(m);
                queued++;
            }
            // Notified after the lock is released, so the woken reader does not run straight into
            // a mutex still held here.
            cv.notify_all();
            while (rounds_done.load() != r + 1) std::this_thread::yield();
            ns[r] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(woke.load() - sent)).count();
        }
        reader.join();
        report(state, ns);
    }
}

} // namespace

BENCHMARK(host_pointer_call);
BENCHMARK(indirect_branch);
BENCHMARK(pointer_call_loop);
BENCHMARK(trampoline_steps);
BENCHMARK(spin_locked_ring);
BENCHMARK(mailbox_write_and_pop);
// Each iteration is already 2000 rounds, so three are enough. report overwrites the counters,
// which therefore show the last iteration, while the printed time also covers starting and joining
// the thread.
BENCHMARK(host_condition_variable_wake)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(inbound_mailbox_wake)->Iterations(3)->Unit(benchmark::kMillisecond);
