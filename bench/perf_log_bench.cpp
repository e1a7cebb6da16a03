// An event-queue receive of an event that is already waiting, through the frame timing log's
// wrapper on the main thread and on another thread, against the kernel's own entry; the stretch
// the wrapper times each call with, and the two clocks it was made of before.
#include <benchmark/benchmark.h>

#include <chrono>

#include "display/perf_log.h"
#include "host/process.h"
#include "host/thread.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint64_t kMainTid = 0x1000001, kOtherTid = 0x1000002;
constexpr uint32_t kBatch = 127; // a queue's most events
constexpr uint32_t kOut = 0x10000;

struct Setup {
    uint32_t queue;
    Lv2SyscallHandler unwrapped;
};

Setup& setup() {
    static Setup s = [] {
        host_setenv("PS3_VERBOSE", "0"); // one log line per receive would be the benchmark
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        lv2_init_syscalls();
        Setup out{lv2_event_queue_create_direct(0x7E57, kBatch),
                  lv2_syscall_table.entry[SYS_EVENT_QUEUE_RECEIVE]};
        perf_log_wrap_syscalls(&lv2_syscall_table);
        perf_log.main_tid = kMainTid;
        return out;
    }();
    return s;
}

// Receives batches of waiting events; the pushes that fill the queue are not timed.
void receive(benchmark::State& state, uint64_t tid, bool wrapped) {
    Setup& s = setup();
    Lv2SyscallHandler call = wrapped ? lv2_syscall_table.entry[SYS_EVENT_QUEUE_RECEIVE] : s.unwrapped;
    PpuContext ctx{};
    ctx.tid = tid;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t i = 0; i < kBatch; i++)
            lv2_event_queue_push(s.queue, 1, i, 0, 0);
        state.ResumeTiming();
        for (uint32_t i = 0; i < kBatch; i++) {
            ctx.gpr[3] = s.queue;
            ctx.gpr[4] = kOut;
            ctx.gpr[5] = 0;
            benchmark::DoNotOptimize(call(&ctx, &lv2_syscall_table));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The wrapped and the unwrapped receive taken in turns within each iteration, so that both see the
// same load; the ratio of their summed times is the figure to quote (the separate runs above swing
// by a third between runs on a shared machine).
void paired(benchmark::State& state, uint64_t tid) {
    Setup& s = setup();
    const Lv2SyscallHandler calls[2] = {s.unwrapped, lv2_syscall_table.entry[SYS_EVENT_QUEUE_RECEIVE]};
    PpuContext ctx{};
    ctx.tid = tid;
    double spent[2] = {0, 0};
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            for (uint32_t i = 0; i < kBatch; i++)
                lv2_event_queue_push(s.queue, 1, i, 0, 0);
            auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kBatch; i++) {
                ctx.gpr[3] = s.queue;
                ctx.gpr[4] = kOut;
                ctx.gpr[5] = 0;
                benchmark::DoNotOptimize(calls[k](&ctx, &lv2_syscall_table));
            }
            spent[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    const double calls_made = static_cast<double>(state.iterations()) * kBatch;
    state.counters["unwrapped_ns"] = spent[0] * 1e9 / calls_made;
    state.counters["wrapped_ns"] = spent[1] * 1e9 / calls_made;
    state.counters["ratio"] = spent[1] / spent[0];
}
void paired_main(benchmark::State& state) {
    paired(state, kMainTid);
}
void paired_other(benchmark::State& state) {
    paired(state, kOtherTid);
}

void unwrapped(benchmark::State& state) {
    receive(state, kMainTid, false);
}
void wrapped_main(benchmark::State& state) {
    receive(state, kMainTid, true);
}
void wrapped_other(benchmark::State& state) {
    receive(state, kOtherTid, true);
}

// The wrapper's own reading: one stretch (two counter reads while the thread runs through).
void stretch(benchmark::State& state) {
    uint64_t ticks = 0, cycles = 0;
    for (auto _ : state) {
        HostThreadStretch start = host_thread_stretch_begin();
        host_thread_stretch_end(start, &ticks, &cycles);
        benchmark::DoNotOptimize(cycles);
    }
}
// The two clocks the wrapper read twice each around a call before.
void thread_cycles_read(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(host_thread_cycles_self());
}
void qpc_read(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(lv2_qpc_now());
}

BENCHMARK(unwrapped);
BENCHMARK(wrapped_main);
BENCHMARK(wrapped_other);
BENCHMARK(paired_main);
BENCHMARK(paired_other);
BENCHMARK(stretch);
BENCHMARK(thread_cycles_read);
BENCHMARK(qpc_read);

} // namespace
