// SPURS jobs against the host work they stand for: one job with a cached fingerprint, 1 KB of
// input and a trivial lifted function against copying the same bytes into a 256 KB buffer and
// calling the function, and against the stores the loader cannot leave out; a job list of 1024
// trivial jobs walked with the job pool against a plain pool of as many threads taking indices by
// fetch-add; a lock-free queue push with room against a push into a mutex-guarded ring; and the
// time from a guard's Notify to the end of a walk that waits at it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "spu/context.h"
#include "spu/fingerprint.h"
#include "spu/job_output.h"
#include "spu/spurs/job_chain.h"
#include "spu/spurs/job_loader.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/queue.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/memory/vm.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kBinary = 0x20000000, kBinaryBytes = 0x100;
constexpr uint32_t kDesc = 0x20010000, kInput = 0x20020000, kInputBytes = 0x400;
constexpr uint32_t kList = 0x20030000, kListDescs = 0x20040000, kChain = 0x20100000, kCommands = 0x20100100;
constexpr uint32_t kGuardChain = 0x20300000, kGuardCommands = 0x20300100, kGuard = 0x20300080;
constexpr uint32_t kQueue = 0x20200000, kQueueBuffer = 0x20210000, kEntry = 0x20220000;
constexpr uint32_t kListJobs = 1024, kEntryBytes = 16, kRing = 4096;
constexpr int32_t kImage = 95;
constexpr int kListRunners = 3; // the job pool's plan: two workers and the walker, given the cores

std::atomic<uint32_t> g_sink{0};
uint64_t trivial(SpuContext* c) {
    g_sink.fetch_add(c ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

void be32(uint32_t a, uint32_t v) {
    uint32_t b = __builtin_bswap32(v);
    std::memcpy(vm_base + a, &b, 4);
}
void be64(uint32_t a, uint64_t v) {
    be32(a, static_cast<uint32_t>(v >> 32));
    be32(a + 4, static_cast<uint32_t>(v));
}
void be16(uint32_t a, uint16_t v) {
    vm_base[a] = static_cast<uint8_t>(v >> 8);
    vm_base[a + 1] = static_cast<uint8_t>(v);
}

void descriptor(uint32_t d) {
    std::memset(vm_base + d, 0, 256);
    be64(d, kBinary);
    be16(d + 8, kBinaryBytes / 16);
    be16(d + 0x0A, 8); // one input entry
    be32(d + 0x14, kInputBytes);
    be16(d + 0x32, kInputBytes);
    be32(d + 0x34, kInput);
}

uint64_t setup() {
    static const uint64_t fp = [] {
        host_fault_add(vm_commit_on_touch, true);
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        setenv("PS3_VERBOSE", "0", 1);
        setenv("SPURS_JOB_THREADS", "3", 1);
        for (uint32_t i = 0; i < kBinaryBytes; i++)
            vm_base[kBinary + i] = static_cast<uint8_t>(i * 13 + 5);
        for (uint32_t i = 0; i < kInputBytes; i++)
            vm_base[kInput + i] = static_cast<uint8_t>(i);
        uint64_t f = spu_image_fingerprint(vm_base + kBinary, kBinaryBytes);
        spu_workload_register_img(f, trivial, kImage, "bench job");
        descriptor(kDesc);
        for (uint32_t i = 0; i < kListJobs; i++)
            descriptor(kListDescs + 256 * i);
        be32(kList, kListJobs);
        be32(kList + 4, 256);
        be64(kList + 8, kListDescs);
        be64(kCommands, kList | 6);
        be64(kCommands + 8, 0x7F);
        cellSpursCreateJobChain(1, kChain, kCommands, 256, 1, 0, 1, 0);
        _cellSpursLFQueueInitialize(0, kQueue, kQueueBuffer, kEntryBytes, SPURS_LFQ_DEPTH_MAX, 2);
        return f;
    }();
    return fp;
}

void BM_JobRun(benchmark::State& state) {
    const uint64_t fp = setup();
    spu_job_ls_snapshot_enable(0); // as on the job threads of a list
    for (auto _ : state)
        spurs_job_run(vm_base + kBinary, kBinaryBytes, fp, kDesc, 0);
    spu_job_ls_snapshot_enable(1);
}
BENCHMARK(BM_JobRun);

void BM_PlainCopyAndCall(benchmark::State& state) {
    setup();
    std::vector<uint8_t> store(SPU_LS_SIZE);
    SpuContext* c = reinterpret_cast<SpuContext*>(store.data());
    for (auto _ : state) {
        std::memcpy(store.data() + 0x400, vm_base + kInput, kInputBytes);
        benchmark::DoNotOptimize(store.data());
        trivial(c);
    }
}
BENCHMARK(BM_PlainCopyAndCall);

// What the loader must do for one job of this descriptor beyond the plain copy and call, as plain
// stores: zero the registers, the context state after the local store and the local store that the
// layout uses but the copies do not fill; copy the code, input and descriptor; write the context's
// words. The floor under BM_JobRun.
constexpr uint32_t kContextWordBytes = 0x30;
void zero_at(void* base, size_t from, size_t to) {
    std::memset(static_cast<uint8_t*>(base) + from, 0, to - from);
}
void BM_PlainRequiredJobWork(benchmark::State& state) {
    setup();
    SpursJobLayout l;
    spurs_job_layout(kDesc, 256, &l);
    std::vector<uint8_t> store(sizeof(SpuContext));
    SpuContext* c = reinterpret_cast<SpuContext*>(store.data());
    uint8_t* ls = c->ls_inline;
    const uint32_t end = std::max(l.cache_end, l.stack_top);
    for (auto _ : state) {
        std::memset(c->gpr, 0, sizeof c->gpr);
        zero_at(c, offsetof(SpuContext, ls), offsetof(SpuContext, list_elem_lsa));
        zero_at(c, offsetof(SpuContext, irq_saved), offsetof(SpuContext, irq_gpr_snapshot));
        zero_at(c, offsetof(SpuContext, drain_return_pc), sizeof(SpuContext));
        zero_at(ls, l.code_bytes, l.io);
        zero_at(ls, l.input_end, end);
        zero_at(ls, SPURS_JOB_CONTEXT_LS + kContextWordBytes, SPURS_JOB_DESC_LS);
        zero_at(ls, SPURS_JOB_DESC_LS + l.desc_size, SPU_LS_SIZE);
        std::memcpy(ls, vm_base + kBinary, kBinaryBytes);
        std::memcpy(ls + l.io, vm_base + kInput, kInputBytes);
        std::memcpy(ls + SPURS_JOB_DESC_LS, vm_base + kDesc, l.desc_size);
        for (uint32_t w = 0; w < kContextWordBytes; w += 4)
            spurs::ls_store32(ls, SPURS_JOB_CONTEXT_LS + w, w);
        benchmark::DoNotOptimize(store.data());
        trivial(c);
    }
}
BENCHMARK(BM_PlainRequiredJobWork);

void BM_JobListWalk(benchmark::State& state) {
    setup();
    const int32_t slot = spurs_chain_slot(kChain);
    SpursJobChainRecord* r = spurs_chain_record(slot);
    for (auto _ : state) {
        r->running.store(1);
        spurs_job_list_walker(slot);
    }
    state.SetItemsProcessed(state.iterations() * kListJobs);
}
BENCHMARK(BM_JobListWalk)->UseRealTime();

// The worker threads the job pool starts, by its own rule: the walker is the other runner.
int pool_threads() {
    const int workers = std::min(kListRunners, sched_cpu_budget() - 1);
    return workers >= 2 ? workers - 1 : 0;
}

// The plain pool: as many runners as the job pool has (its workers and the caller).
struct PlainPool {
    std::mutex lock;
    std::condition_variable work, done;
    std::atomic<uint32_t> next{0};
    uint64_t generation = 0;
    int busy = 0;
    bool active = false;
    std::vector<std::thread> threads;
    explicit PlainPool(int n) {
        for (int i = 0; i < n; i++)
            threads.emplace_back([this] {
                uint64_t seen = 0;
                std::unique_lock<std::mutex> held(lock);
                for (;;) {
                    work.wait(held, [&] { return active && generation != seen; });
                    if (generation == ~uint64_t{0}) return;
                    seen = generation;
                    busy++;
                    held.unlock();
                    take();
                    held.lock();
                    if (--busy == 0) done.notify_all();
                }
            });
    }
    void take() {
        for (uint32_t i; (i = next.fetch_add(1)) < kListJobs;)
            trivial(reinterpret_cast<SpuContext*>(i + 1));
    }
    void run() {
        {
            std::lock_guard<std::mutex> hold(lock);
            next = 0;
            generation++;
            active = true;
        }
        work.notify_all();
        take();
        std::unique_lock<std::mutex> held(lock);
        active = false;
        done.wait(held, [&] { return busy == 0; });
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> hold(lock);
            generation = ~uint64_t{0};
            active = true;
        }
        work.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
};

void BM_PlainPool(benchmark::State& state) {
    setup();
    PlainPool pool(pool_threads());
    for (auto _ : state)
        pool.run();
    state.SetItemsProcessed(state.iterations() * kListJobs);
}
BENCHMARK(BM_PlainPool)->UseRealTime();

void BM_LfQueuePush(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        _cellSpursLFQueuePushBody(kQueue, kEntry, 0);
        // The consumer keeps up: its position follows the pushes.
        std::memcpy(vm_base + kQueue + LFQ_POP_INDEX, vm_base + kQueue + LFQ_PUSH_INDEX, 2);
    }
}
BENCHMARK(BM_LfQueuePush);

void BM_MutexRingPush(benchmark::State& state) {
    setup();
    std::mutex lock;
    std::vector<uint8_t> ring(kRing * kEntryBytes);
    uint32_t head = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(lock);
        std::memcpy(ring.data() + (head % kRing) * kEntryBytes, vm_base + kEntry, kEntryBytes);
        head++;
        benchmark::DoNotOptimize(ring.data());
    }
}
BENCHMARK(BM_MutexRingPush);

// The walker reaches the guard in the untimed part; the time runs from the Notify to the Join.
void BM_GuardNotifyToWalkEnd(benchmark::State& state) {
    setup();
    static const bool made = [] {
        be64(kGuardCommands, kGuard | 0x0F);
        be64(kGuardCommands + 8, 0x7F);
        cellSpursCreateJobChain(1, kGuardChain, kGuardCommands, 256, 1, 0, 1, 0);
        return cellSpursJobGuardInitialize(kGuardChain, kGuard, 1, 0, 1) == 0;
    }();
    if (!made) state.SkipWithError("the guard could not be made");
    for (auto _ : state) {
        cellSpursRunJobChain(kGuardChain);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const auto start = std::chrono::steady_clock::now();
        cellSpursJobGuardNotify(kGuard);
        cellSpursJoinJobChain(kGuardChain);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_GuardNotifyToWalkEnd)->UseManualTime()->Iterations(1000);

} // namespace

BENCHMARK_MAIN();
