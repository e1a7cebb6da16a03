// The two doors of translated code into the runtime, against a direct call of the same handler:
// a library call by NID to a context handler, and a system call by number to a table entry.
#include <benchmark/benchmark.h>

#include "host/vm.h"
#include "rsx/gcm_services.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/process/fpenv.h"
#include "src/core/syscall/lv2_syscall_entry.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr uint32_t kNid = 0x7D000001;
constexpr uint32_t kNumber = 1000;
constexpr uint64_t kStackBytes = 0x10000; // between the stacks of the threads of hle_call_threads

void set_r3(PpuContext* c) {
    c->gpr[3] = 1;
}
int64_t answer_1(PpuContext*, Lv2SyscallTable*) {
    return 1;
}

// A guest thread's context, with a translated function, the library table, the override and the
// system-call table in place as after boot; the benchmark's thread runs it as the main guest
// thread runs its own.
PpuContext& context() {
    static PpuContext ctx = [] {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        ppu_function_insert(0x10000, set_r3);
        ppu_hle_init();
        hle_register_ctx(kNid, "bench", set_r3);
        lv2_init_syscalls();
        lv2_syscall_table.entry[kNumber] = answer_1;
        PpuContext c{};
        c.gpr[1] = 0x0FE00000;
        c.gpr[11] = kNumber;
        c.tid = 1;
        return c;
    }();
    ppu_set_own_thread(&ctx, nullptr);
    return ctx;
}

// Both sides call through a pointer the compiler cannot see through: translated code reaches the
// entries across the library boundary, so neither may be inlined into the loop and folded with its
// constant NID or number.
void hle_call(benchmark::State& state) {
    PpuContext& ctx = context();
    void (*entry)(uint32_t, PpuContext*) = ps3_hle_call;
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry);
        entry(kNid, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

// Guest threads making library calls at once, each on its own stack: on several cores it shows
// whether their calls write lines the others write too.
void hle_call_threads(benchmark::State& state) {
    PpuContext& shared = context();
    PpuContext ctx = shared;
    ctx.tid = 1 + static_cast<uint64_t>(state.thread_index());
    ctx.gpr[1] = shared.gpr[1] - ctx.tid * kStackBytes;
    ppu_set_own_thread(&ctx, nullptr);
    void (*entry)(uint32_t, PpuContext*) = ps3_hle_call;
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry);
        entry(kNid, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
    ppu_set_own_thread(nullptr, nullptr);
}

// With `Boundary`, the direct call is followed by the floating-point boundary test that closes every
// library and system call (one MXCSR read): the least either entry can cost where that read is slow.
template <bool Boundary> void hle_direct(benchmark::State& state) {
    PpuContext& ctx = context();
    HleCtxHandler handler = set_r3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler);
        handler(&ctx);
        if constexpr (Boundary) ppu_fpenv_boundary("bench");
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

// The pump's own nothing-pending test, against a pump that does nothing. A library call's plain
// path does not run it (the command front raises a bit of the call-watch word when a handler
// waits), so this is what the watched path and the command front's other callers pay.
[[gnu::noinline]] void empty_pump() {
    benchmark::ClobberMemory();
}

void pump_idle(benchmark::State& state) {
    context();
    for (auto _ : state)
        gcm_pump_handlers();
}

void pump_empty(benchmark::State& state) {
    for (auto _ : state)
        empty_pump();
}

void syscall(benchmark::State& state) {
    PpuContext& ctx = context();
    void (*entry)(PpuContext*) = lv2_syscall;
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry);
        entry(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

void syscall_direct(benchmark::State& state) {
    PpuContext& ctx = context();
    Lv2SyscallHandler handler = answer_1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler);
        ctx.gpr[3] = static_cast<uint64_t>(handler(&ctx, &lv2_syscall_table));
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

} // namespace

BENCHMARK(hle_call)->Name("ps3_hle_call");
BENCHMARK(hle_direct<false>)->Name("ps3_hle_call/direct");
BENCHMARK(hle_direct<true>)->Name("ps3_hle_call/direct_boundary");
BENCHMARK(hle_call_threads)->Name("ps3_hle_call/threads")->Threads(4);
BENCHMARK(pump_idle)->Name("ps3_hle_call/pump/idle");
BENCHMARK(pump_empty)->Name("ps3_hle_call/pump/empty");
BENCHMARK(syscall)->Name("lv2_syscall");
BENCHMARK(syscall_direct)->Name("lv2_syscall/direct");
