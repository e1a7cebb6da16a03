/*
 * Counts and logs random-number activity in two text files, then lets the traced guest functions
 * run. The rand, lcg, react and res wrappers record first and forward the same context to the
 * stored hook afterwards. Counters, known chains and both file handles sit in one global guarded
 * by its mutex, and helpers ending in _locked expect the caller to hold it. The level decides what
 * is counted for the rand log, while an open lcg file is enough to turn on the TLS, REACT and RES
 * lines.
 */
#include "rollback/rng_trace.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "rollback/rng.h"
#include "rollback/rng_streams.h"
#include "src/core/pending.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/rb_mode.h"

namespace {

constexpr uint32_t kNoFrame = 0xFFFFFFFF;
constexpr uint32_t kTraceRand = 1, kTraceChains = 2, kTraceFrames = 3;
using Clock = std::chrono::steady_clock;

struct Trace {
    std::mutex lock;
    uint32_t level = 0;
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> rand_calls;           // thread, caller
    std::map<std::tuple<uint64_t, uint32_t, uint32_t>, uint64_t> tls_calls; // thread, r13, caller
    std::set<std::string> chains;
    // The three draw counts belong to last_frame alone. kNoFrame marks that no frame has been
    // counted yet, so no summary is printed for it.
    uint32_t fight = 0, other = 0, priv = 0, last_frame = kNoFrame;
    Clock::time_point last_report = Clock::now();
    std::FILE* lcg = nullptr;
    std::FILE* rand = nullptr;
};
Trace g;

std::FILE* rand_log() {
    // Opened on first use, so a run that logs nothing creates no file. A failed open returns null
    // and is tried again on the next call, so writers test the result.
    if (!g.rand) g.rand = std::fopen(RB_RNG_RAND_LOG, "w");
    return g.rand;
}
std::FILE* lcg_log() {
    if (!g.lcg) g.lcg = std::fopen(RB_RNG_LCG_LOG, "w");
    return g.lcg;
}

// A guest word through the pointer kept at `holder`, `offset` bytes in; 0 through a null pointer.
uint32_t through(uint32_t holder, uint32_t offset) {
    uint32_t p = game_peek32(holder);
    return p ? game_peek32(p + offset) : 0;
}

uint32_t record_state(const PpuContext* ctx) {
    uint64_t r13 = ctx->gpr[13];
    // The comparison keeps a small r13 from wrapping below zero in the subtraction; 0 is reported
    // then.
    return r13 >= RB_RNG_RECORD_BELOW ? game_peek32(static_cast<uint32_t>(r13 - RB_RNG_RECORD_BELOW)) : 0;
}

// There is no timer: the period is checked only when a count or rb_rand_trace_flush arrives, so a
// quiet spell makes a report cover more than 10 seconds.
void flush_locked() {
    Clock::time_point now = Clock::now();
    if (now - g.last_report < std::chrono::milliseconds(RB_RNG_REPORT_MS)) return;
    g.last_report = now;
    if (std::FILE* f = rand_log()) {
        std::fprintf(f,
                     "--- calls by guest thread and caller (last 10 s), main thread %" PRIu64
                     ", private draws %" PRIu64 "\n",
                     hook_main_tid(), rb_rng().private_draws.load(std::memory_order_relaxed));
        for (const auto& [key, calls] : g.rand_calls)
            std::fprintf(f, "rand(): tid %" PRIu64 " lr %08X calls %" PRIu64 "\n", key.first, key.second,
                         calls);
        for (const auto& [key, calls] : g.tls_calls)
            std::fprintf(f, "TLS rng: tid %" PRIu64 " r13 %08X lr %08X calls %" PRIu64 "\n", std::get<0>(key),
                         std::get<1>(key), std::get<2>(key), calls);
        std::fflush(f);
    }
    // Cleared even when the log could not be opened, which bounds the maps and limits each report
    // to the calls since the last one. The private-draw total printed above is not reset here.
    g.rand_calls.clear();
    g.tls_calls.clear();
}

void count_frame_locked(const PpuContext* ctx, bool priv) {
    uint32_t frame = hook_rb_frame();
    // A frame's line is written by the first draw with a different frame number, so two draws in
    // frame 7 appear as "F 7" once frame 8 draws. Testing for inequality also closes the line when
    // the number goes back. The state word is read at that later moment, through the r13 of the
    // thread drawing then.
    if (frame != g.last_frame) {
        std::FILE* f = g.last_frame != kNoFrame ? rand_log() : nullptr;
        if (f)
            std::fprintf(f, "F %u fight %u other %u private %u state %08X\n", g.last_frame, g.fight, g.other,
                         g.priv, record_state(ctx));
        g.last_frame = frame;
        g.fight = g.other = g.priv = 0;
    }
    // Private draws are settled first, so the backtrace is taken only for shared ones.
    if (priv)
        ++g.priv;
    else if (hook_guest_backtrace(RB_RNG_FIGHT_CHAIN).find(RB_RNG_FIGHT_FUNCTION) != std::string::npos)
        ++g.fight;
    else
        ++g.other;
}

void chain_locked(bool priv) {
    std::string chain = hook_guest_backtrace(RB_RNG_CHAIN_TEXT);
    // Each distinct chain is logged once until a reset, with the frame, mode and phase of its
    // first draw. The periodic report does not empty this set.
    if (!g.chains.insert(chain).second) return;
    if (std::FILE* f = rand_log())
        std::fprintf(f, "TLS rng chain (frame %u, mode %d->%d, phase %u%s): %s\n", hook_rb_frame(),
                     fight_current_mode(), fight_next_mode(), game_peek32(rb_rand_addrs().phase),
                     priv ? ", private" : "", chain.c_str());
}

} // namespace

void rb_rand_trace_reset() {
    std::lock_guard<std::mutex> hold(g.lock);
    g.level = 0;
    g.rand_calls.clear();
    g.tls_calls.clear();
    g.chains.clear();
    g.fight = g.other = g.priv = 0;
    g.last_frame = kNoFrame;
    g.last_report = Clock::now();
    for (std::FILE** f : {&g.lcg, &g.rand}) {
        // Null handles let the next log call reopen its file and silence the writers that only
        // test g.lcg.
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
}

void rb_rand_trace_set_level(uint32_t level) {
    g.level = level;
}
uint32_t rb_rand_trace_level() {
    return g.level;
}
void rb_rand_trace_open_lcg() {
    std::lock_guard<std::mutex> hold(g.lock);
    // Opened ahead of time because the draw, REACT and RES writers test g.lcg but do not open the
    // file themselves.
    lcg_log();
}

void rb_rand_trace_draw(const PpuContext* ctx, bool priv, uint32_t scene_depth) {
    if (g.level == 0 && !g.lcg) return;
    std::lock_guard<std::mutex> hold(g.lock);
    uint32_t caller = static_cast<uint32_t>(ctx->lr);
    if (g.level != 0) {
        // Private draws are filed under r13 0, so a thread's private draws from one caller merge
        // into a single line.
        ++g.tls_calls[{ctx->tid, priv ? 0 : static_cast<uint32_t>(ctx->gpr[13]), caller}];
        // The levels are alternatives, not cumulative: level 3 adds frame lines and level 2 adds
        // chains, but neither includes the other.
        if (g.level == kTraceFrames) count_frame_locked(ctx, priv);
        if (g.level == kTraceChains) chain_locked(priv);
        flush_locked();
    }
    if (g.lcg)
        std::fprintf(g.lcg, "%u TLS %c t%" PRIu64 " s%u lr %08X %s\n", hook_rb_frame(), priv ? 'P' : 'S',
                     ctx->tid, scene_depth, caller, hook_guest_backtrace(RB_RNG_TLS_CHAIN).c_str());
}

void rb_rand_trace_flush() {
    std::lock_guard<std::mutex> hold(g.lock);
    flush_locked();
}

void rb_rand_count_rand(PpuContext* ctx) {
    if (g.level >= kTraceRand) {
        std::lock_guard<std::mutex> hold(g.lock);
        ++g.rand_calls[{ctx->tid, static_cast<uint32_t>(ctx->lr)}];
        flush_locked();
    }
    rb_rand_hooks().rand(ctx);
}

// The inner scope releases the lock before the guest function runs. The mutex is not recursive, so
// a trace call made from inside that function on the same thread would otherwise deadlock.
void rb_rand_trace_lcg(PpuContext* ctx) {
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (std::FILE* f = lcg_log()) {
            uint32_t word = static_cast<uint32_t>(ctx->gpr[3]);
            std::string entries;
            uint32_t depth = rb_rand_context_depth();
            // The longest item is a space, 8 hex digits, a colon, 8 more digits and the
            // terminator: 19 bytes of the 24.
            char item[24];
            for (uint32_t i = 0; i < depth && i < RB_RNG_CONTEXT_DEPTH; ++i) {
                uint32_t r3 = 0;
                uint32_t fn = rb_rand_context_entry(i, &r3);
                std::snprintf(item, sizeof item, " %X:%08X", fn, r3);
                entries += item;
            }
            std::fprintf(f, "%u t%" PRIu64 " s%u %08X %08X [%s ] %s\n", hook_rb_frame(), ctx->tid,
                         rb_rand_scene_depth(), word, game_peek32(word), entries.c_str(),
                         hook_guest_backtrace(RB_RNG_LCG_CHAIN).c_str());
        }
    }
    rb_rand_hooks().lcg_step(ctx);
}

void rb_rand_trace_react(PpuContext* ctx) {
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (g.lcg)
            std::fprintf(g.lcg, "%u REACT %08X %08X %s\n", hook_rb_frame(),
                         static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(ctx->gpr[4]),
                         hook_guest_backtrace(RB_RNG_REACT_CHAIN).c_str());
    }
    rb_rand_hooks().react(ctx);
}

void rb_rand_trace_res(PpuContext* ctx) {
    {
        std::lock_guard<std::mutex> hold(g.lock);
        const RngAddrs& a = rb_rand_addrs();
        if (g.lcg)
            std::fprintf(g.lcg, "%u RES flag %08X ctr %08X p1 %08X p2 %08X mode %08X\n", hook_rb_frame(),
                         through(a.res_flag, 0), through(a.res_ctr, 0), through(a.res_p, 0),
                         through(a.res_p, 4), through(a.res_mode, RB_RNG_RES_MODE_OFFSET));
    }
    rb_rand_hooks().res(ctx);
}
