// The state store's speed goals: a commit of 300 dirty pages against a plain copy and hash of the
// same pages, per write-watch mechanism; a capsule save and load against a copy of its bytes. The
// tools' goals: a frame's writes and commit with the tracers set up but unarmed (and the profiler
// idle) against the same without them; a system call through a timeline stub outside a window
// against its handler called directly.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "rollback/access_tracer.h"
#include "rollback/capsule.h"
#include "rollback/page_hash.h"
#include "rollback/state_store.h"
#include "rollback/syscall_timeline.h"
#include "rollback/write_fault_tracer.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_syscall.h"
#include "src/platform/game_build.h"
#include "src/platform/rb_log.h"

namespace {

constexpr uint32_t kDirty = 300;
constexpr uint32_t kFirstPage = 0x40600000; // region 5, outside every exclusion

uint8_t* memory(HostWatchMode mode) {
    static bool handler = host_fault_add(vm_commit_on_touch, true);
    (void)handler;
    static uint8_t* bases[3] = {};
    uint8_t*& b = bases[mode];
    if (!b) b = host_vm_reserve(VM_RESERVATION_SIZE, mode);
    if (!b) std::abort();
    return b;
}

struct Store {
    RbStore s;
    explicit Store(uint8_t* mem) {
        rb_tiers_build(GAME_BUILD_US);
        RbStoreOptions o;
        o.memory = mem;
        o.use_job_bitmap = false;
        if (!rb_store_init(s, o)) std::abort();
    }
    ~Store() { rb_store_free(s); }
};

void dirty(uint8_t* mem, uint32_t round) {
    for (uint32_t i = 0; i < kDirty; i++)
        mem[kFirstPage + i * 2 * RB_PAGE + (round & 0xFF0)] = uint8_t(round);
}

void BM_Commit300(benchmark::State& state) {
    uint8_t* mem = memory(static_cast<HostWatchMode>(state.range(0)));
    Store st(mem);
    uint32_t frame = 1, round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        dirty(mem, ++round);
        state.ResumeTiming();
        benchmark::DoNotOptimize(rb_store_commit(st.s, frame++, nullptr, nullptr));
    }
    state.SetLabel(host_vm_watch_mechanism(mem));
}
BENCHMARK(BM_Commit300)->Arg(HOST_WATCH_AUTO)->Arg(HOST_WATCH_FALLBACK)->Unit(benchmark::kMicrosecond);

// A frame's writes and its commit; with the second argument 1 both tracers are set up first (their
// handler at the head of the fault chain), unarmed, and the profiler stays idle.
void BM_Boundary300(benchmark::State& state) {
    uint8_t* mem = memory(static_cast<HostWatchMode>(state.range(0)));
    if (state.range(1)) {
        rb_rft_setup_from("10090010:8");
        RbWftSettings w;
        w.ranges = "10090000:1000";
        rb_wft_setup_from(w);
    }
    Store st(mem);
    uint32_t frame = 1, round = 0;
    for (auto _ : state) {
        dirty(mem, ++round);
        benchmark::DoNotOptimize(rb_store_commit(st.s, frame++, nullptr, nullptr));
    }
    rb_rft_reset();
    rb_wft_reset();
    state.SetLabel(std::string(host_vm_watch_mechanism(mem)) + (state.range(1) ? " tracers" : " plain"));
}
BENCHMARK(BM_Boundary300)
    ->Args({HOST_WATCH_AUTO, 0})
    ->Args({HOST_WATCH_AUTO, 1})
    ->Args({HOST_WATCH_FALLBACK, 0})
    ->Args({HOST_WATCH_FALLBACK, 1})
    ->Unit(benchmark::kMicrosecond);

// The kernel's own current-time call, into a guest word: a handler as cheap as system calls come.
constexpr uint32_t kTimeOut = 0x40600000;

// One system call through the table: its handler, or the timeline's stub in front of it.
void BM_SyscallTimelineStub(benchmark::State& state) {
    static Lv2SyscallTable table{};
    vm_base = memory(HOST_WATCH_AUTO);
    lv2_syscall_table_init(&table);
    if (state.range(0)) rb_sctrace_install(&table);
    PpuContext ctx{};
    ctx.tid = 1;
    Lv2SyscallHandler* volatile entry = &table.entry[SYS_TIME_GET_CURRENT_TIME];
    for (auto _ : state) {
        ctx.gpr[3] = kTimeOut;
        ctx.gpr[4] = kTimeOut + 8;
        benchmark::DoNotOptimize((*entry)(&ctx, &table));
    }
    rb_sctrace_uninstall(&table);
    state.SetLabel(state.range(0) ? "stub" : "direct");
}
BENCHMARK(BM_SyscallTimelineStub)->Arg(0)->Arg(1);

// The floor: copy the 300 pages once and hash each.
void BM_Memcpy300AndHash(benchmark::State& state) {
    uint8_t* mem = memory(HOST_WATCH_NONE);
    std::vector<uint8_t> copy(size_t{kDirty} * RB_PAGE);
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        dirty(mem, ++round);
        state.ResumeTiming();
        uint64_t h = 0;
        for (uint32_t i = 0; i < kDirty; i++) {
            std::memcpy(copy.data() + size_t{i} * RB_PAGE, mem + kFirstPage + i * 2 * RB_PAGE, RB_PAGE);
            h += rb_hash_page_bytes(copy.data() + size_t{i} * RB_PAGE);
        }
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_Memcpy300AndHash)->Unit(benchmark::kMicrosecond);

// A store that is not running, over plain guest memory: what a practice save or a replay
// checkpoint sees between frames.
RbStore capsule_store() {
    rb_tiers_build(GAME_BUILD_US);
    RbStore s;
    s.mem = memory(HOST_WATCH_NONE);
    return s;
}

void BM_CapsuleSave(benchmark::State& state) {
    RbStore s = capsule_store();
    std::vector<uint8_t> c;
    for (auto _ : state)
        benchmark::DoNotOptimize(rb_store_capsule_save(s, &c));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_CapsuleSave)->Unit(benchmark::kMillisecond);

void BM_CapsuleLoad(benchmark::State& state) {
    RbStore s = capsule_store();
    std::vector<uint8_t> c;
    if (!rb_store_capsule_save(s, &c)) std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(rb_store_capsule_load(s, c.data(), c.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_CapsuleLoad)->Unit(benchmark::kMillisecond);

// The floor of both: one copy of the capsule's bytes into a vector made for it, as the save makes.
void BM_MemcpyCapsuleBytes(benchmark::State& state) {
    uint8_t* mem = memory(HOST_WATCH_NONE);
    const size_t bytes = 103147812;
    for (auto _ : state) {
        std::vector<uint8_t> v;
        v.reserve(bytes);
        v.insert(v.end(), mem + 0x40000000, mem + 0x40000000 + bytes);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpyCapsuleBytes)->Unit(benchmark::kMillisecond);

} // namespace
