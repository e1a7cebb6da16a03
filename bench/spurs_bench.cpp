// SPURS against the host operations it stands for: a kernel-mode selection over 16 workloads
// (lock and snapshot included) against a plain weight loop over 16 host bytes; a signal to a task
// that answers by storing to an event flag's line against a host two-condition-variable ping-pong
// (median and p99 per round trip); and a committed lock-line store with the SPURS line hook
// installed and nobody waiting against the same store without a hook.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "spu/lv2_runner.h"
#include "spu/mfc.h"
#include "spu/spurs/event_flag.h"
#include "spu/spurs/kernel.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_layout.h"
#include "src/core/memory/vm.h"

using namespace spurs;

namespace {

constexpr uint32_t kInstance = 0x20000000;
constexpr uint32_t kTaskset = 0x20010000;
constexpr uint32_t kFlag = 0x20020000;
constexpr uint32_t kPattern = 0x20020100;
constexpr uint32_t kLine = 0x20030000;

void guest_memory() {
    if (vm_base) return;
    host_fault_add(vm_commit_on_touch, true);
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    std::memset(vm_base + kInstance, 0, 0x40000);
}

// A context that leaves the reservation table before it is freed: a later store to a line it
// reserved would otherwise reach the freed context.
struct SpuRetire {
    void operator()(SpuContext* c) const {
        spu_ctx_retire(c);
        spu_ctx_free(c);
    }
};
std::unique_ptr<SpuContext, SpuRetire> make_spu() {
    return std::unique_ptr<SpuContext, SpuRetire>(spu_ctx_new());
}

// Sixteen runnable workloads of equal weight but for their priorities; none is ever committed
// twice in a row (the ready counts exceed what one SPU takes).
void fill_candidates(uint8_t* bytes) {
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        bytes[READY_COUNT + w] = 8;
        bytes[MAX_CONTENTION + w] = 8;
    }
}

void BM_KernelSelect16(benchmark::State& state) {
    guest_memory();
    fill_candidates(vm_base + kInstance);
    store<uint32_t>(kInstance + WORKLOAD_FLAG, 0xFFFFFFFFu);
    vm_base[kInstance + FLAG_RECEIVER] = NO_FLAG_RECEIVER;
    auto k = std::make_unique<SpursKernel>();
    k->instance = kInstance;
    auto ctx = make_spu();
    SpursKernelSpu spu{};
    spu.kernel = k.get();
    spu.context = ctx.get();
    spu.current_wid = WID_NONE;
    spu.runnable = 0xFFFF;
    for (uint32_t w = 0; w < WID_COUNT; w++)
        spu.priority[w] = static_cast<uint8_t>(1 + w % 15);
    for (auto _ : state)
        benchmark::DoNotOptimize(spurs_kernel_select_workload(&spu, false));
}
BENCHMARK(BM_KernelSelect16);

// The floor: the same weight rule over 16 host bytes each of ready counts, maxima and priorities.
void BM_PlainWeightLoop16(benchmark::State& state) {
    uint8_t bytes[0x80] = {};
    fill_candidates(bytes);
    uint8_t priority[WID_COUNT];
    for (uint32_t w = 0; w < WID_COUNT; w++)
        priority[w] = static_cast<uint8_t>(1 + w % 15);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        uint32_t best = 0, selected = WID_NONE;
        for (uint32_t w = 0; w < WID_COUNT; w++) {
            SpursCandidate c{true,
                             priority[w],
                             bytes[MAX_CONTENTION + w],
                             0,
                             bytes[CONTENTION + w],
                             bytes[READY_COUNT + w],
                             0,
                             false,
                             false,
                             false,
                             false};
            uint32_t weight = spurs_workload_weight(c);
            if (weight > best) {
                best = weight;
                selected = w;
            }
        }
        benchmark::DoNotOptimize(selected);
    }
}
BENCHMARK(BM_PlainWeightLoop16);

// Median and p99 of the per-round times, in nanoseconds.
void report(benchmark::State& state, std::vector<double>& ns) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

double since_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count();
}

// A GETLLAR/PUTLLC update of a guest word by SPU code.
void lockline_or(SpuContext* c, uint32_t ea, uint32_t bits) {
    constexpr uint32_t kLs = 0x3F000;
    const uint32_t line = ea & ~127u;
    for (;;) {
        c->mfc_lsa = kLs;
        c->mfc_eah = 0;
        c->mfc_eal = line;
        c->mfc_size = 128;
        mfc_lockline_command(c, MFC_GETLLAR);
        uint8_t* w = c->ls + kLs + (ea - line);
        uint32_t v = uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3];
        v |= bits;
        for (int i = 0; i < 4; i++)
            w[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        mfc_lockline_command(c, MFC_PUTLLC);
        if (c->atomic_status == MFC_ATOMIC_PUTLLC_OK) return;
    }
}

void BM_SignalTaskFlagRoundTrip(benchmark::State& state) {
    guest_memory();
    std::memset(vm_base + kTaskset, 0, 0x100);
    cellSpursEventFlagInitialize(kTaskset, kFlag, 0, 0);
    std::atomic<bool> stop{false};
    std::thread task([&] {
        auto spu = make_spu();
        for (;;) {
            spurs_task_park(kTaskset, 0, 0);
            spurs_task_wait_signal(kTaskset, 0);
            spurs_task_unpark(kTaskset, 0);
            if (stop.load()) return;
            lockline_or(spu.get(), kFlag, 0x00010000u); // events bit 0
        }
    });
    std::vector<double> ns;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        spurs_task_signal(kTaskset, 0);
        vm_base[kPattern] = 0;
        vm_base[kPattern + 1] = 1;
        cellSpursEventFlagWait(kFlag, kPattern, SPURS_EF_OR);
        ns.push_back(since_ns(t));
    }
    stop = true;
    spurs_task_signal(kTaskset, 0);
    task.join();
    report(state, ns);
}
BENCHMARK(BM_SignalTaskFlagRoundTrip)->UseRealTime();

void BM_HostConditionPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable to_task, to_main;
    bool request = false, reply = false, stop = false;
    std::thread task([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            to_task.wait(l, [&] { return request || stop; });
            if (stop) return;
            request = false;
            reply = true;
            to_main.notify_one();
        }
    });
    std::vector<double> ns;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> l(m);
        request = true;
        to_task.notify_one();
        to_main.wait(l, [&] { return reply; });
        reply = false;
        ns.push_back(since_ns(t));
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    to_task.notify_one();
    task.join();
    report(state, ns);
}
BENCHMARK(BM_HostConditionPingPong)->UseRealTime();

// arg: 1 with the SPURS line hook installed (nobody waits), 0 without a hook.
void BM_LockLineStore(benchmark::State& state) {
    guest_memory();
    auto spu = make_spu();
    auto saved = spu_lockline_store_hook.load();
    if (state.range(0))
        spurs_install_line_hook();
    else
        spu_lockline_store_hook.store(nullptr);
    for (auto _ : state) {
        spu->mfc_lsa = 0x1000;
        spu->mfc_eah = 0;
        spu->mfc_eal = kLine;
        spu->mfc_size = 128;
        mfc_lockline_command(spu.get(), MFC_PUTLLUC);
        benchmark::ClobberMemory();
    }
    spu_lockline_store_hook.store(saved);
}
BENCHMARK(BM_LockLineStore)->Arg(0)->Arg(1);

} // namespace
