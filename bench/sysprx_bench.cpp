// The system library's hot paths against their host counterparts: a lightweight mutex locked and
// unlocked by NID against a library call that only sets r3, a small guest heap block against host
// malloc, and the guest sprintf against host snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/vm.h"
#include "libs/hle_overrides.h"
#include "libs/sysPrxForUser.h"
#include "libs/sys_printf.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kBaselineNid = 0x7D000002;
// Guest addresses, reached on the host as vm_base plus the value. The format, text and output
// buffer sit 0x100 bytes apart, so each has to stay within 256 bytes.
constexpr uint32_t kMutex = 0x00400000;
constexpr uint32_t kFormat = 0x00401000;
constexpr uint32_t kText = 0x00401100;
constexpr uint32_t kBuffer = 0x00401200;
constexpr uint32_t kBlock = 64;

// Does almost nothing, so a timed call to it is nearly all dispatch cost.
void set_r3(PpuContext* c) { c->gpr[3] = 0; }

// A guest thread after boot: the library table and the runtime's overrides registered.
PpuContext& context() {
    // Built once, by whichever benchmark asks first and before its timed loop. Later callers share
    // the same registers and the mutex created here, so each must load its own arguments.
    static PpuContext ctx = [] {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        ppu_hle_init();
        hle_register_runtime_overrides();
        hle_register_ctx(kBaselineNid, "bench", set_r3);
        // Both copies include the terminating zero: 10 characters and 1 here, 7 and 1 for the
        // text.
        std::memcpy(vm_base + kFormat, "%d %s %08x", 11);
        std::memcpy(vm_base + kText, "Kestrel", 8);
        PpuContext c{};
        c.gpr[1] = 0x0FE00000;
        c.tid = 1;
        c.gpr[3] = kMutex;
        c.gpr[4] = 0;
        ps3_hle_call(hle_nid_from_name("sys_lwmutex_create"), &c);
        return c;
    }();
    return ctx;
}

void library_call_baseline(benchmark::State& state) {
    PpuContext& ctx = context();
    for (auto _ : state) {
        ps3_hle_call(kBaselineNid, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

void lwmutex_lock_unlock(benchmark::State& state) {
    PpuContext& ctx = context();
    // Names are turned into NIDs before the loop, so the timing covers the two calls but not the
    // name hashing.
    uint32_t lock = hle_nid_from_name("sys_lwmutex_lock"), unlock = hle_nid_from_name("sys_lwmutex_unlock");
    for (auto _ : state) {
        ctx.gpr[3] = kMutex;
        ctx.gpr[4] = 0;
        ps3_hle_call(lock, &ctx);
        // r3 carries the result as well as the first argument, so the mutex address is loaded
        // again before the unlock.
        ctx.gpr[3] = kMutex;
        ps3_hle_call(unlock, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

void guest_malloc_free(benchmark::State& state) {
    // Called for its set-up alone; the allocator is then entered directly, without a NID dispatch
    // in the time.
    context();
    for (auto _ : state) {
        uint64_t block = _sys_malloc(kBlock, 0, 0, 0, 0, 0, 0, 0);
        benchmark::DoNotOptimize(block);
        _sys_free(block, 0, 0, 0, 0, 0, 0, 0);
    }
}

void host_malloc_free(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(kBlock);
        // Letting the pointer escape keeps the compiler from removing the malloc and free pair.
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}

void guest_sprintf(benchmark::State& state) {
    PpuContext& ctx = context();
    for (auto _ : state) {
        ctx.gpr[3] = kBuffer;
        ctx.gpr[4] = kFormat;
        // The variadic arguments start at r5, after buffer and format. They should print as "1250
        // Kestrel 00c0ffee", 21 characters.
        ctx.gpr[5] = 1250;
        ctx.gpr[6] = kText;
        ctx.gpr[7] = 0xC0FFEE;
        _sys_sprintf(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

void host_snprintf(benchmark::State& state) {
    char out[64];
    const char* text = "Kestrel";
    int value = 1250;
    unsigned seed = 0xC0FFEE;
    for (auto _ : state) {
        // Hides the values from the compiler, so the formatting can't be worked out ahead of the
        // loop.
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(value);
        int n = std::snprintf(out, sizeof out, "%d %s %08x", value, text, seed);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(library_call_baseline);
BENCHMARK(lwmutex_lock_unlock);
BENCHMARK(guest_malloc_free);
BENCHMARK(host_malloc_free);
BENCHMARK(guest_sprintf);
BENCHMARK(host_snprintf);
