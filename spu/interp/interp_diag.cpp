/*
 * Reports on stderr what the interpreter is doing: program counter traces, a histogram of where
 * steps are spent, control transfers, recent calls and instructions it cannot run. Environment
 * variables switch on most reports, and several also have a budget that each printed report uses
 * up. The per-step hook fills a ring owned by the caller, which the step-cap and halt reports
 * later print, so those two depend on the hook having run with tracing on. The oracle lines appear
 * only after a context has been armed for them. Budgets, counters and the call ring are
 * process-wide atomics shared by the threads that interpret.
 */
#include "spu/interp/interp_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "spu/interp/insn.h"
#include "spu/interp/interp_thread.h"
#include "spu/ls_watch.h"
#include "spu/mfc_diag_config.h"
#include "spu/pc_trace.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

// Both ends of the window are inclusive: 0x26E80 + 147 is 0x26F13, so the last word-aligned pc
// inside is 0x26F10.
constexpr uint32_t kGateLo = 0x26E80, kGateSpan = 147;
constexpr int kHistRows = 64, kHistPages = 64;
constexpr uint64_t kHistEvery = 200000000;
constexpr uint32_t kOracleFrom = 0x3780;
constexpr uint64_t kRejoinAfter = 1000;
constexpr int kCallRing = 32;
constexpr size_t kXferLine = 220;
constexpr const char* kDefaultDump = "recomp_spu_ls.bin";

// An unset variable and text that is not a number both give 0, which turns the report off.
int budget(const char* name) {
    const char* v = env_get(name);
    return v ? std::atoi(v) : 0;
}

SpuInterpSwitches read_switches() {
    SpuInterpSwitches s{};
    s.trace = budget("WYLO_SPU_TRACE");
    const char* cap = env_get("SPU_STEPCAP");
    // Base 0 lets the cap be written in decimal or with a 0x prefix. 0 means no cap, and a cap has
    // an effect only while the trace switch is above 0, since the step hook tests it there.
    s.step_cap = cap ? std::strtoull(cap, nullptr, 0) : 0;
    s.gate1 = budget("WYLO_CRI_GATE1TRACE");
    s.hist = env_get("SPU_INTERP_HIST") != nullptr;
    s.trace_interp = env_get("SPU_TRACE_INTERP") != nullptr;
    s.rejoin = budget("SPU_REJOIN_DBG");
    s.xfer = budget("SPU_INTERP_XFER_LOG");
    // The instruction trace is armed later, by the MFC's local-store dump, when both are set.
    bool oracle = env_get("SPU_LS_DUMP_LIST") && env_get("SPU_TRACE_N");
    // Covers the switches that need work at each instruction. rejoin and xfer are left out because
    // their reports belong to control transfers.
    s.any_step = s.trace > 0 || s.gate1 > 0 || s.hist || s.trace_interp || oracle;
    return s;
}

// Budgets, taken from the switches once and spent by the reports.
struct Budgets {
    std::atomic<int> trace, gate1, rejoin, xfer;
};
// Built on first use, which C++ makes safe against several threads arriving together; from then on
// the counts only go down.
Budgets& budgets() {
    static Budgets b{{spu_interp_switches().trace},
                     {spu_interp_switches().gate1},
                     {spu_interp_switches().rejoin},
                     {spu_interp_switches().xfer}};
    return b;
}
// The load keeps a used-up budget from being decremented further on each call. The fetch_sub
// settles races: with 1 left, two threads may both pass the load, but one gets 1 back and reports
// while the other gets 0 and does not.
bool spend(std::atomic<int>& b) { return b.load(std::memory_order_relaxed) > 0 && b.fetch_sub(1) > 0; }

std::atomic<bool> g_in_gate{false};
std::atomic<uint64_t> g_hist[kHistRows][kHistPages];
std::atomic<uint64_t> g_hist_total{0};
std::atomic<const SpuContext*> g_oracle_ctx{nullptr};
std::atomic<int32_t> g_oracle_left{0};
std::atomic<uint64_t> g_calls[kCallRing];  // from << 32 | to
std::atomic<uint32_t> g_call_count{0};
std::atomic<int> g_undecodable{0};

uint32_t ls_word(const SpuContext* ctx, uint32_t a) { return spu_ls_read32(ctx, a); }

void print_ring(const SpuInterpRing* ring) {
    // `fill` stops at the ring's size while `count` keeps growing, so the difference is the oldest
    // entry still held. Printing runs from there to the newest.
    uint64_t first = ring->count - static_cast<uint64_t>(ring->fill);
    for (uint64_t i = first; i < ring->count; i++) std::fprintf(stderr, " %05X", ring->pc[i % SPU_INTERP_RING]);
    std::fputc('\n', stderr);
}

void step_cap_report(SpuContext* ctx, const SpuInterpRing* ring, uint64_t steps) {
    std::fprintf(stderr, "[spu-trace] STEPCAP pc=0x%05X after %llu steps; last %d PCs:", ctx->pc & SPU_LS_MASK,
                 static_cast<unsigned long long>(steps), ring->fill);
    print_ring(ring);
    std::fprintf(stderr,
                 "[spu-trace] LS ctx: RUN=%08X READY=%08X PEND=%08X ENA=%08X SIG=%08X WAIT=%08X | 2790=%08X "
                 "2794=%08X 27D8=%08X 2FB0=%08X\n",
                 ls_word(ctx, 0x2700), ls_word(ctx, 0x2710), ls_word(ctx, 0x2720), ls_word(ctx, 0x2730),
                 ls_word(ctx, 0x2740), ls_word(ctx, 0x2750), ls_word(ctx, 0x2790), ls_word(ctx, 0x2794),
                 ls_word(ctx, 0x27D8), ls_word(ctx, 0x2FB0));
    std::fflush(stderr);
}

void gate_window(SpuContext* ctx) {
    uint32_t pc = ctx->pc;
    if (pc >= kGateLo && pc <= kGateLo + kGateSpan) {
        g_in_gate.store(true, std::memory_order_relaxed);
        return;
    }
    // The first step outside the window clears the flag and reports, so registers and local store
    // are shown as they stand on leaving. The flag is tested before the budget, so ordinary steps
    // elsewhere cost nothing. A call out of the window counts as leaving too.
    if (!g_in_gate.exchange(false, std::memory_order_relaxed) || !spend(budgets().gate1)) return;
    auto r = [ctx](int n) { return ctx->gpr[n][0]; };
    std::fprintf(stderr,
                 "[gate1] func_00026E80 ret r3=%08X | LS2FB0=%08X LS2FB4=%08X LS2FB8=%08X | LS1E0=%08X LS1E4=%08X "
                 "LS1E8=%08X | r1=%05X r29=%08X r32=%08X r16=%08X r22=%08X r8=%08X r6=%08X\n",
                 r(3), ls_word(ctx, 0x2FB0), ls_word(ctx, 0x2FB4), ls_word(ctx, 0x2FB8), ls_word(ctx, 0x1E0),
                 ls_word(ctx, 0x1E4), ls_word(ctx, 0x1E8), r(1), r(29), r(32), r(16), r(22), r(8), r(6));
    std::fflush(stderr);
}

void histogram(const SpuContext* ctx) {
    // Negative image ids are counted in the last row, which is printed as -1; other ids are folded
    // into the 64 rows.
    int row = ctx->image_id >= 0 ? ctx->image_id & (kHistRows - 1) : kHistRows - 1;
    // Pages are 4 KB, so 64 of them span the 256 KB local store; pc 0x26E80 falls in page 0x26.
    int page = static_cast<int>((ctx->pc >> 12) & (kHistPages - 1));
    g_hist[row][page].fetch_add(1, std::memory_order_relaxed);
    uint64_t total = g_hist_total.fetch_add(1, std::memory_order_relaxed) + 1;
    // Each increment returns a different total, so a single thread prints at each multiple of
    // kHistEvery.
    if (total % kHistEvery) return;
    std::fprintf(stderr, "[spu-hist] after %llu interpreted steps:\n", static_cast<unsigned long long>(total));
    for (int i = 0; i < kHistRows; i++)
        for (int p = 0; p < kHistPages; p++) {
            uint64_t n = g_hist[i][p].load(std::memory_order_relaxed);
            // Lists pages holding more than 2% of all steps: at 200,000,000 steps, more than
            // 4,000,000.
            if (n > total / 50)
                std::fprintf(stderr, "[spu-hist]   img %d page 0x%05X: %.1f%%\n", i == kHistRows - 1 ? -1 : i,
                             p * 0x1000, static_cast<double>(n) * 100.0 / static_cast<double>(total));
        }
}

void dump_first_undecodable(SpuContext* ctx) {
    const char* path = env_get("WYLO_SPU_LSDUMP");
    if (!path || !*path) path = kDefaultDump;
    if (FILE* f = std::fopen(path, "wb")) {
        bool ok = std::fwrite(ctx->ls, 1, SPU_LS_SIZE, f) == SPU_LS_SIZE;
        // fclose comes first in the expression so the file is closed even after a short write. Its
        // result matters as well, since buffered data may fail to reach the disk only then.
        ok = std::fclose(f) == 0 && ok;
        if (ok) std::fprintf(stderr, "[SPU] dumped 256KB LS -> %s\n", path);
        else std::fprintf(stderr, "[SPU] LS dump to %s failed\n", path);
    } else {
        std::fprintf(stderr, "[SPU] LS dump to %s failed\n", path);
    }
    std::fprintf(stderr, "[SPU] image_id=%d pc=0x%05X  GPR dump (r0..r127):\n", ctx->image_id, ctx->pc & SPU_LS_MASK);
    for (int r = 0; r < SPU_GPR_COUNT; r++) {
        std::fprintf(stderr, " r%-3d=%08X %08X %08X %08X", r, ctx->gpr[r][0], ctx->gpr[r][1], ctx->gpr[r][2],
                     ctx->gpr[r][3]);
        if (r & 1) std::fputc('\n', stderr);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

const SpuInterpSwitches& spu_interp_switches() { return env_cached<SpuInterpSwitches, read_switches>(); }

// Returns true only when the step cap was reached and reported; the other reports are skipped for
// that step.
bool spu_interp_diag_step(SpuContext* ctx, SpuInterpRing* ring, uint64_t steps) {
    const SpuInterpSwitches& s = spu_interp_switches();
    if (s.trace > 0) {
        // The pc is recorded before the cap is tested, so the report's last entry is the current
        // instruction.
        ring->pc[ring->count % SPU_INTERP_RING] = ctx->pc;
        ring->count++;
        if (ring->fill < SPU_INTERP_RING) ring->fill++;
        // Tests for equality, so a run can report at one step only. If the budget is already
        // spent, the run passes the cap and goes on.
        if (s.step_cap != 0 && steps == s.step_cap && spend(budgets().trace)) {
            step_cap_report(ctx, ring, steps);
            return true;
        }
    }
    if (s.gate1 > 0) gate_window(ctx);
    if (s.trace_interp) spu_pc_trace(ctx, ctx->pc);
    if (s.hist) histogram(ctx);
    return false;
}

void spu_interp_diag_oracle(SpuContext* ctx, uint32_t pc, uint32_t word) {
    // Context and pc are checked before the count is touched, so only instructions that qualify
    // use up lines.
    if (g_oracle_ctx.load(std::memory_order_relaxed) != ctx || pc < kOracleFrom) return;
    if (g_oracle_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    // The low seven bits name the register shown: RT, or RC in the four-register form.
    uint32_t r = word & 0x7F;
    std::fprintf(stderr, "[oracle] T %05x %08x r%u=%08x %08x %08x %08x\n", pc, word, r, ctx->gpr[r][0],
                 ctx->gpr[r][1], ctx->gpr[r][2], ctx->gpr[r][3]);
}

// There is one armed context for the whole process; arming another replaces it and restarts the
// line count.
void spu_interp_oracle_arm(const SpuContext* ctx, int32_t lines) {
    g_oracle_left.store(lines, std::memory_order_relaxed);
    g_oracle_ctx.store(ctx, std::memory_order_relaxed);
}

void spu_interp_diag_rejoin(SpuContext* ctx, uint32_t entry, uint64_t steps) {
    const SpuInterpSwitches& s = spu_interp_switches();
    // Only runs of more than 1000 steps are reported here. The transfer log below has its own
    // switch and budget and is called for short runs too.
    if (s.rejoin > 0 && steps > kRejoinAfter && spend(budgets().rejoin))
        std::fprintf(stderr, "[rejoin] img=%d pc=0x%05X after %llu steps (from 0x%05X)\n", ctx->image_id, ctx->pc,
                     static_cast<unsigned long long>(steps), entry & SPU_LS_MASK);
    // ctx->pc already holds the destination by now, so the origin comes from the thread's own
    // record of the interpreted pc.
    spu_interp_xfer_log(ctx, "rejoin", t_spu_interp.current_pc, ctx->pc);
}

// Draws on the same budget as the step-cap report, so WYLO_SPU_TRACE limits the two together.
void spu_interp_diag_halt(SpuContext* ctx, const SpuInterpRing* ring, uint64_t steps) {
    if (spu_interp_switches().trace <= 0 || !spend(budgets().trace)) return;
    std::fprintf(stderr, "[spu-trace] halt stop=0x%X pc=0x%05X after %llu steps; last %d PCs:", ctx->stop_code,
                 ctx->pc & SPU_LS_MASK, static_cast<unsigned long long>(steps), ring->fill);
    print_ring(ring);
    std::fflush(stderr);
}

void spu_interp_xfer_log(SpuContext* ctx, const char* kind, uint32_t from, uint32_t to) {
    if (spu_interp_switches().xfer <= 0 || !spend(budgets().xfer)) return;
    int slot = -1;
    for (int i = 0; i < 4 && slot < 0; i++) {
        const SpuCodeSpan& s = ctx->code_spans[i];
        // The unsigned subtraction checks both bounds at once. With base 0x3000 and size 0x1000,
        // `to` = 0x3FFC gives 0xFFC and matches, while 0x2FFC wraps to 0xFFFFFFFC and does not.
        // Spans with image id 0 are passed over, and the first match wins.
        if (s.span_image_id != 0 && to - s.ls_base < s.size) slot = i;
    }
    const SpuCodeSpan* span = slot >= 0 ? &ctx->code_spans[slot] : nullptr;
    uint32_t ls = spu_ls_read32(ctx, to);
    uint32_t src = 0;
    const char* verdict = "";
    // Compares the instruction word in local store with the one at the matching place in the
    // span's source in guest memory. An unreadable source is taken as 0, so STALE can also mean
    // that it could not be read.
    if (span && span->source_ea) {
        uint32_t ea = span->source_ea + (to - span->ls_base);
        src = mfc_diag_guest_readable(ea, 4) ? mfc_diag_be32(vm_base + ea) : 0;
        verdict = src == ls ? " match" : " STALE";
    }
    char line[kXferLine];
    std::snprintf(line, sizeof line,
                  "[interp-xfer] %s 0x%05X -> 0x%05X img=%d owner=%d slot=%d%s ls=%08X src=%08X%s r1=0x%05X\n", kind,
                  from & SPU_LS_MASK, to & SPU_LS_MASK, ctx->image_id, span ? span->span_image_id : ctx->image_id,
                  slot, span ? "" : " (base image)", ls, src, verdict, ctx->gpr[1][0]);
    std::fputs(line, stderr);
}

void spu_calltrace_note(uint32_t from, uint32_t to) {
    uint32_t n = g_call_count.fetch_add(1, std::memory_order_relaxed);
    // Both addresses go into one 64-bit store, so a reader cannot see half of one call and half of
    // another. After 32 calls the oldest slot is overwritten.
    g_calls[n % kCallRing].store(uint64_t{from} << 32 | to, std::memory_order_relaxed);
}

void spu_calltrace_dump(uint32_t halt_pc) {
    // The switch governs printing alone; calls are recorded whether or not it is set.
    if (!env_get("SPU_CALLTRACE")) return;
    uint32_t count = g_call_count.load(std::memory_order_relaxed);
    uint32_t n = count < kCallRing ? count : kCallRing;
    std::fprintf(stderr, "[SPU-TRACE] halt at LS 0x%05X; last %d calls (from->to):\n", halt_pc & SPU_LS_MASK,
                 kCallRing);
    // Runs from oldest to newest: with count = 40 it visits 8 to 39, that is slots 8 to 31 and
    // then 0 to 7. Testing with != keeps this right when the 32-bit counter wraps, as 32 divides
    // 2^32.
    for (uint32_t i = count - n; i != count; i++) {
        uint64_t rec = g_calls[i % kCallRing].load(std::memory_order_relaxed);
        std::fprintf(stderr, "   0x%05X -> 0x%05X\n", static_cast<uint32_t>(rec >> 32), static_cast<uint32_t>(rec));
    }
}

void spu_interp_diag_undecodable(SpuContext* ctx, uint32_t kind, uint32_t word) {
    std::fprintf(stderr, "[spu_interp] unimplemented op '%s' (0x%08X) at LS 0x%05X\n", spu_insn_text(kind), word,
                 ctx->pc & SPU_LS_MASK);
    spu_ls_watch_dump("unimplemented-op");
    // The message above appears for each such instruction, but the large dump of local store and
    // registers is made just for the first one in the process.
    if (g_undecodable.fetch_add(1, std::memory_order_relaxed) == 0) dump_first_undecodable(ctx);
}
