// Guest indirect calls. The fast path is the hottest path of the runtime: one probe of the
// thread's cache, no lock, no allocation, no environment access. Everything unusual goes to the
// slow path.
#include "src/core/calls/indirect_call.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/process.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/icall_diag.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

std::atomic<PpuIcallHook> ppu_icall_hook{nullptr};

namespace {

// Any of these puts every call on the slow path, where their diagnostics run.
const char* const kSlowModeVariables[] = {
    "BCTRL_RING",       "PS3_BREADCRUMB",     "PPU_TOCWATCH",      "PS3_CALLTRACE",
    "PS3_CALLTRACE_TO", "PS3_CALLTRACE_FROM", "PS3_CALLTRACE_R5",  "PS3_CALLTRACE_LR",
    "DRIM_FORCE_RTCFG", "SPURS_TRACE",        "PS3_PRX_CALLTRACE", "PPU_TOCFIX",
    "PPU_RETWATCH",     "PPU_ICALL_SLOW",     "PS3_ICALL_GATE",    "PPU_CSCHECK"};

struct IcallModes {
    bool slow;
    bool hook_fast;
    bool tocfix;
    bool opd_recover;
    bool noop_bad_vcall;
    uint32_t stuck_max;
};
std::atomic<int> g_opd_recover_reports, g_null_reports, g_swap_reports, g_recursion_reports,
    g_garbage_reports;
std::atomic<int> g_hint_shown{0};

// Shared by every guest thread and written without a lock: only its reports depend on it.
std::atomic<uint32_t> g_last_unresolved{0};
std::atomic<uint32_t> g_unresolved_repeats{0};

constexpr uint32_t kLiteralImportWord = 0x39800000;

IcallModes read_modes() {
    IcallModes m{};
    for (const char* name : kSlowModeVariables)
        m.slow |= env_get(name) != nullptr;
    m.hook_fast = env_rule_holds(env_get("PS3_ICALL_HOOK_FAST"), ENV_NOT_0);
    m.tocfix = env_get("PPU_TOCFIX") != nullptr;
    m.opd_recover = env_get("PPU_OPD_RECOVER") != nullptr;
    m.noop_bad_vcall = env_get("PPU_NOOP_BAD_VCALL") != nullptr;
    const char* stuck = env_get("PPU_STUCKMAX");
    m.stuck_max = stuck ? static_cast<uint32_t>(std::strtoul(stuck, nullptr, 0)) : 2000;
    return m;
}

inline const IcallModes& modes() {
    return env_cached<IcallModes, read_modes>();
}

// What sends a call off the fast path, as one word read on every call: 0 once the modes are read,
// slow mode is off and any hook may be called on the fast path.
constexpr uint32_t kPathUnread = 1, kPathSlow = 2, kPathHookSlow = 4;
constinit std::atomic<uint32_t> g_path{kPathUnread};

uint32_t read_path() {
    const IcallModes& m = modes();
    uint32_t path = (m.slow ? kPathSlow : 0) | (m.hook_fast ? 0 : kPathHookSlow);
    g_path.store(path, std::memory_order_relaxed);
    return path;
}

inline uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Entry (target >> 2) & 0x3FF, addressed from the target in one shift and mask: an entry is 16
// bytes, so its byte offset is the target's bits 2..11 moved up by two.
static_assert(sizeof(IndirectCacheEntry) == 16);
constexpr uint32_t kCacheOffsetMask = (THREAD_CACHE_ENTRIES - 1) * sizeof(IndirectCacheEntry);
inline IndirectCacheEntry& cache_entry(ThreadRuntimeState& ts, uint32_t target) {
    auto* base = reinterpret_cast<char*>(ts.indirect_cache);
    return *reinterpret_cast<IndirectCacheEntry*>(base + ((target << 2) & kCacheOffsetMask));
}

uint32_t take_target(ThreadRuntimeState& ts, const PpuContext* ctx) {
    if (!ts.one_shot_pending) return low32(ctx->ctr);
    ts.one_shot_pending = 0;
    return ts.one_shot_target;
}

// True when the hook took the call.
bool run_hook(PpuContext* ctx, uint32_t target) {
    PpuIcallHook hook = ppu_icall_hook.load(std::memory_order_relaxed);
    return hook && hook(ctx, target) != 0;
}

// Forced inline: an out-of-line copy costs the fast path a call and a second register save.
__attribute__((always_inline)) inline void call_counted(ThreadRuntimeState& ts, PpuContext* ctx,
                                                        PpuHostFunction fn, bool restore_toc) {
    ts.indirect_call_depth++;
    uint64_t toc = restore_toc ? low32(ctx->gpr[2]) : 0; // kept across the call only when used
    fn(ctx);
    ppu_drain_tail_calls(ts, ctx, restore_toc, toc);
    ts.indirect_call_depth--;
}

void garbage_call(PpuContext* ctx) {
    if (report_turn(g_garbage_reports, 12)) {
        std::fprintf(stderr,
                     "[ppu] garbage vcall -> 0x%08X this=0x%08X lr=0x%08X r2=0x%08X r11=0x%08X r12=0x%08X "
                     "(uninit/stale object) -- no-op, r3=0; chain:",
                     low32(ctx->ctr), low32(ctx->gpr[3]), low32(ctx->lr), low32(ctx->gpr[2]),
                     low32(ctx->gpr[11]), low32(ctx->gpr[12]));
        icall_diag_garbage_tail(ctx);
    }
    ctx->gpr[3] = 0;
}

[[noreturn]] void stuck_call(const PpuContext* ctx, uint32_t target, uint32_t times) {
    std::fprintf(stderr, "[ppu] FATAL: stuck calling 0x%08X (%u times) -- aborting run\n", target, times);
    icall_diag_stuck_lines(ctx, target);
    std::fflush(stderr);
    host_exit_now(BOOT_EXIT_BIND);
}

void unresolved_hint(uint32_t target) {
    const char* hint = nullptr;
    if (hle_registered_count() == 0)
        hint = "       ^ no HLE handlers are registered, so this is almost certainly\n"
               "         a firmware import rather than guest code. Run\n"
               "         tools/gen_hle_nids and build its output into the port.\n";
    else if (target == kLiteralImportWord)
        hint = "       ^ 0x39800000 is the instruction `li r12,0`, not an address: this call\n"
               "         went through a firmware import trampoline that was lifted literally.\n"
               "         Re-lift with --hle-stubs so import stubs dispatch to HLE:\n"
               "           python tools/ppu_loader EBOOT.elf -o out/\n"
               "           python tools/ppu_lifter EBOOT.elf --functions out/EBOOT.functions.json \\\n"
               "                  --hle-stubs out/EBOOT.imports.json -o src/recomp/\n";
    if (hint && g_hint_shown.exchange(1) == 0) std::fputs(hint, stderr);
}

void unresolved_call(const PpuContext* ctx, const void* host_ra) {
    uint32_t target = low32(ctx->ctr);
    if (target == g_last_unresolved.load(std::memory_order_relaxed)) {
        uint32_t n = g_unresolved_repeats.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == modes().stuck_max) stuck_call(ctx, target, n);
        return;
    }
    g_last_unresolved.store(target, std::memory_order_relaxed);
    g_unresolved_repeats.store(0, std::memory_order_relaxed);
    std::fprintf(stderr, "[ppu] unresolved indirect call -> 0x%08X (tid=%llu lr=0x%08X)\n", target,
                 static_cast<unsigned long long>(ctx->tid), low32(ctx->lr));
    unresolved_hint(target);
    icall_diag_unresolved_dump(ctx, target, host_ra);
}

bool is_garbage(uint32_t t, bool noop_bad) {
    if (t >= 0x10000000 && t < 0x30000000) return true;
    return noop_bad && (t < 0x10000 || (t & 3) || t >= 0x40000000);
}

// A null target: optionally recovered from the descriptor r12 points at; returns 0 when the call
// ends here.
uint32_t null_target(PpuContext* ctx) {
    icall_diag_null_call(ctx);
    uint32_t opd = low32(ctx->gpr[12]);
    uint32_t word = opd && vm_base ? vm_read32(opd) : 0;
    if (modes().opd_recover && opd && vm_base && word && !(word & 3)) {
        if (report_turn(g_opd_recover_reports, 8))
            std::fprintf(stderr, "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x%08X\n", word);
        return word;
    }
    char caller[64];
    if (report_turn(g_null_reports, 400))
        std::fprintf(
            stderr,
            "[ppu] bctr to NULL from %s r12(opd)=0x%08X opd[0]=0x%08X (r3=0x%08X r4=0x%08X tid=%llu) -- "
            "returning with r3 untouched\n",
            diag_describe_caller(caller, sizeof caller), opd, word, low32(ctx->gpr[3]), low32(ctx->gpr[4]),
            static_cast<unsigned long long>(ctx->tid));
    return 0;
}

void slow_path(PpuContext* ctx, const void* host_ra) {
    ThreadRuntimeState& ts = thread_state();
    ts.current_context = ctx;
    icall_diag_enter(ctx);
    uint32_t target = take_target(ts, ctx);
    // The skip belongs to the one call it was set for, hook or none: left set, it would pass over
    // the hook of a later call.
    const bool skip_hook = std::exchange(ts.skip_hook_once, 0) != 0;
    icall_diag_calltrace(ctx, target);
    if (target == 0 && (target = null_target(ctx)) == 0) return;
    if (target == ICALL_RTCFG_TARGET)
        icall_diag_rtcfg(ctx);
    else
        icall_diag_library_trace(ctx, target);
    if (!skip_hook && run_hook(ctx, target)) return;
    PpuHostFunction fn = ppu_function_lookup(target);
    if (!fn) {
        uint32_t r2 = low32(ctx->gpr[2]);
        fn = ppu_function_lookup(r2);
        if (fn) {
            if (report_turn(g_swap_reports, 8))
                std::fprintf(stderr, "[ppu] OPD-swap fixup: ctr=0x%08X not a func, using r2=0x%08X\n", target,
                             r2);
            ctx->gpr[2] = target;
            ctx->ctr = r2;
            target = r2;
        }
    }
    if (!fn) {
        if (is_garbage(low32(ctx->ctr), modes().noop_bad_vcall))
            garbage_call(ctx);
        else
            unresolved_call(ctx, host_ra);
        return;
    }
    if (ts.indirect_call_depth > PPU_ICALL_DEPTH_CAP) {
        if (report_turn(g_recursion_reports, 8))
            std::fprintf(stderr, "[ppu] recursion cap @0x%08X depth=%d -- skipping\n", target,
                         ts.indirect_call_depth);
        return;
    }
    call_counted(ts, ctx, fn, modes().tocfix);
    icall_diag_retwatch(ctx, target);
}

// The call gate or the call-preservation check, when switched on, wrap every slow-path call.
__attribute__((noinline)) void slow(PpuContext* ctx, const void* host_ra) {
    if (__builtin_expect(!icall_diag_wraps(), 1)) return slow_path(ctx, host_ra);
    IcallSnapshot snap;
    icall_diag_around_before(ctx, &snap);
    slow_path(ctx, host_ra);
    icall_diag_around_after(ctx, snap);
}

// The one-shot target is pending only between ppu_indirect_call_to setting it and the call that
// entry makes at once, which consumes it on every path: so ONE_SHOT is known where the call comes
// from, and the exported entry never tests the flag.
template <bool OneShot> inline uint32_t fast_target(const ThreadRuntimeState& ts, const PpuContext* ctx) {
    return OneShot ? ts.one_shot_target : low32(ctx->ctr);
}

// The cache miss and the hook's call are out of line, so that the fast path keeps no value across a
// call but the thread state and the context.
__attribute__((noinline)) PpuHostFunction cache_fill(IndirectCacheEntry& e, uint32_t target, uint32_t generation) {
    PpuHostFunction fn = ppu_function_lookup(target);
    if (fn) e = {target, generation, fn};
    return fn;
}

__attribute__((noinline)) void hooked_call(ThreadRuntimeState& ts, PpuContext* ctx, PpuHostFunction fn) {
    if (!run_hook(ctx, low32(ctx->ctr))) call_counted(ts, ctx, fn, false);
}

template <bool OneShot> __attribute__((always_inline)) inline void fast_call(PpuContext* ctx) {
    uint32_t path = g_path.load(std::memory_order_relaxed);
    if (__builtin_expect(path != 0, 0)) {
        if (path & kPathUnread) path = read_path();
        if ((path & kPathSlow) || ((path & kPathHookSlow) && ppu_icall_hook.load(std::memory_order_relaxed)))
            return slow(ctx, __builtin_return_address(0));
    }
    // Formed from the thread pointer once and kept in a register.
    ThreadRuntimeState* state = &thread_state();
    asm("" : "+r"(state));
    ThreadRuntimeState& ts = *state;
    uint32_t target = fast_target<OneShot>(ts, ctx);
    if (__builtin_expect(!target, 0)) return slow(ctx, __builtin_return_address(0));
    uint32_t generation = ppu_function_generation();
    IndirectCacheEntry& e = cache_entry(ts, target);
    // A filled entry always holds a function, and an empty one (address 0) never matches a target.
    PpuHostFunction fn = e.host_function;
    if (__builtin_expect(e.guest_address != target || e.generation != generation, 0)) {
        fn = cache_fill(e, target, generation);
        if (!fn) return slow(ctx, __builtin_return_address(0));
    }
    if (__builtin_expect(ts.indirect_call_depth > PPU_ICALL_DEPTH_CAP, 0))
        return slow(ctx, __builtin_return_address(0));
    // The one-shot call never consults the hook, installed or not, and its skip ends with it.
    if (OneShot) ts.one_shot_pending = ts.skip_hook_once = 0;
    ts.current_context = ctx;
    if (!OneShot && __builtin_expect(ppu_icall_hook.load(std::memory_order_relaxed) != nullptr, 0))
        return hooked_call(ts, ctx, fn);
    call_counted(ts, ctx, fn, false);
}

} // namespace

QVRA_HOT_ENTRY void ps3_indirect_call(PpuContext* ctx) {
    fast_call<false>(ctx);
}

void ppu_indirect_call_to(PpuContext* ctx, uint32_t target) {
    ThreadRuntimeState& ts = thread_state();
    ts.skip_hook_once = 1;
    ts.one_shot_target = target;
    ts.one_shot_pending = 1;
    fast_call<true>(ctx);
}
