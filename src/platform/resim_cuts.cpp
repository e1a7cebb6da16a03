#include "src/platform/resim_cuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/tick_clock.h"
#include "src/core/calls/indirect_call.h"
#include "src/core/process/env.h"
#include "src/platform/detour.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"
#include "src/platform/rollback_slots.h"

namespace {

constexpr uint32_t kDrawTargets[] = {0x387324, 0x3872A8, 0x355C70, 0x355B34, 0x3559E4, 0x357F88, 0x389788,
                                     0x389820, 0x3898D0, 0x389A88, 0x389A0C, 0x389AA0, 0x38988C, 0x397AF8,
                                     0x354160, 0x353E68, 0x158D6C, 0x1EC6FC, 0x09DC04, 0x264220};
constexpr uint32_t kThreadTargets[] = {0x392498, 0x392334, 0x3552E0, 0x397B54, 0x385DBC, 0x32659C,
                                       0x359A08, 0x35E998, 0x35933C, 0x389914, 0x389B28, 0x355B78,
                                       0x385814, 0x39229C, 0x364CDC, 0x36432C, 0x362FDC, 0x35ACEC};
constexpr uint32_t kDirectTargets[] = {0x31F778, 0x2AAD50, 0x1549D4, 0x154898, 0x0A25A8, 0x35D894};
constexpr double kRateWaitSeconds = 0.020;

struct TimedCall {
    uint32_t target;
    int64_t start, nested;
};
struct TimedTarget {
    uint32_t target, calls;
    uint64_t inclusive, exclusive;
    uint32_t ret0;
};

// What can make the filter act, as one word read on every indirect call: with none of these a
// call is never the filter's, whatever its target.
constexpr uint32_t kActiveArmed = 1, kActiveShield = 2, kActiveTiming = 4, kActiveTracer = 8;

struct Cuts {
    std::atomic<uint32_t> active{0};
    bool setup_done = false, dcut_done = false;
    std::atomic<uint8_t> armed{0};
    bool shield = false, timing = false, tracer = false;
    uint64_t timing_tid = 0;
    std::atomic<uint64_t> skipped_main{0}, skipped_other{0}, skipped_direct{0};
    int32_t shield_depth = 0;
    bool shield_taken = false;
    uint8_t shield_copy[CUT_RAND_STATE_BYTES] = {};
    uint32_t rand_state = 0, phase = 0, decided = 0;
    CutSet draw{}, thread{};
    PpuHostFunction trampoline[CUT_GATES] = {};
    uint32_t gates = 0;
    std::atomic<uint8_t> window{0};
    std::vector<TimedCall> stack;
    std::vector<TimedTarget> table;
    double tick_rate = 0;
};
Cuts g_cuts;

bool cuts_on_main(const PpuContext* ctx) {
    return ctx->tid == hook_main_tid();
}

bool is_list_gap(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

// The hexadecimal addresses of a list, up to the first item without digits.
std::vector<uint32_t> parse_hex_list(const char* text) {
    std::vector<uint32_t> out;
    const char* p = text;
    for (;;) {
        while (*p && is_list_gap(*p))
            p++;
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 16);
        if (end == p || !std::isxdigit(static_cast<unsigned char>(*p))) break;
        out.push_back(static_cast<uint32_t>(v));
        p = end;
    }
    return out;
}

void fill_set(CutSet* set, const char* value, const char* env, const char* name, const uint32_t* builtin,
              size_t builtins) {
    *set = CutSet{};
    if (value && !std::strcmp(value, "none")) {
        rb_log("%s: disabled (%s=none)", name, env);
    } else if (value && *value) {
        cut_set_parse(set, value);
        rb_log("%s: %u targets from %s", name, set->count, env);
    } else {
        for (size_t i = 0; i < builtins; i++)
            cut_set_insert(set, game_addr(builtin[i], 1));
        rb_log("%s: %u built-in targets", name, set->count);
    }
}

int32_t icall_hook(PpuContext* ctx, uint32_t target);

// The hook is in place only while something can make it act: a call it would pass on costs the
// indirect call nothing.
void place_hook() {
    if (!g_cuts.setup_done) return;
    ppu_icall_hook.store(g_cuts.active.load() != 0 ? icall_hook : nullptr);
}

int32_t icall_hook(PpuContext* ctx, uint32_t target) {
    if (__builtin_expect(g_cuts.active.load(std::memory_order_relaxed) == 0, 1)) return 0;
    return hook_icall_filter(ctx, target) ? 1 : 0;
}

// One draw pass with the shield's rand() state in place of the live one.
void shielded_call(PpuContext* ctx, uint32_t target) {
    Cuts& c = g_cuts;
    if (c.shield_depth > 0) {
        ppu_indirect_call_to(ctx, target);
        return;
    }
    uint8_t* live = vm_base + c.rand_state;
    if (!c.shield_taken) {
        std::memcpy(c.shield_copy, live, CUT_RAND_STATE_BYTES);
        c.shield_taken = true;
    }
    uint8_t saved[CUT_RAND_STATE_BYTES];
    std::memcpy(saved, live, CUT_RAND_STATE_BYTES);
    std::memcpy(live, c.shield_copy, CUT_RAND_STATE_BYTES);
    c.shield_depth++;
    ppu_indirect_call_to(ctx, target);
    c.shield_depth--;
    std::memcpy(c.shield_copy, live, CUT_RAND_STATE_BYTES);
    std::memcpy(live, saved, CUT_RAND_STATE_BYTES);
}

TimedTarget* timing_entry(uint32_t target) {
    Cuts& c = g_cuts;
    if (c.table.empty()) c.table.assign(CUT_TIMING_TARGETS, TimedTarget{});
    uint32_t i = (target * CUT_TIMING_STEP_FACTOR) & (CUT_TIMING_TARGETS - 1);
    for (uint32_t n = 0; n < CUT_TIMING_TARGETS; n++) {
        TimedTarget& e = c.table[i];
        if (e.target == target) return &e;
        if (e.target == 0) {
            e.target = target;
            return &e;
        }
        i = (i + 1) & (CUT_TIMING_TARGETS - 1);
    }
    return nullptr; // a full table drops the call's figures
}

bool timed_call(PpuContext* ctx, uint32_t target) {
    Cuts& c = g_cuts;
    if (!c.window.load(std::memory_order_relaxed) || c.stack.size() >= CUT_TIMING_OPEN_MAX) return false;
    c.stack.push_back({target, host_ticks_now(), 0});
    ppu_indirect_call_to(ctx, target);
    int64_t elapsed = host_ticks_now() - c.stack.back().start;
    int64_t nested = c.stack.back().nested;
    c.stack.pop_back();
    if (TimedTarget* e = timing_entry(target)) {
        e->calls++;
        e->inclusive += static_cast<uint64_t>(elapsed);
        e->exclusive += static_cast<uint64_t>(elapsed - nested);
        if (static_cast<uint32_t>(ctx->gpr[3]) == 0) e->ret0++;
    }
    if (!c.stack.empty()) c.stack.back().nested += elapsed;
    return true;
}

template <uint32_t N> void gate(PpuContext* ctx) {
    Cuts& c = g_cuts;
    if (c.armed.load(std::memory_order_relaxed) & 1 && cuts_on_main(ctx) &&
        game_peek32(c.phase) == CUT_PHASE_FIGHT && vm_base[c.decided] == 0) {
        ctx->gpr[3] = 0;
        c.skipped_direct.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    c.trampoline[N](ctx);
}

template <uint32_t... N> constexpr auto make_gates(std::integer_sequence<uint32_t, N...>) {
    return std::array<PpuHostFunction, sizeof...(N)>{{gate<N>...}};
}
constexpr auto hook_gate_table = make_gates(std::make_integer_sequence<uint32_t, CUT_GATES>{});

double tick_rate() {
    Cuts& c = g_cuts;
    if (c.tick_rate > 0) return c.tick_rate;
    using Clock = std::chrono::steady_clock;
    Clock::time_point t0 = Clock::now();
    int64_t k0 = host_ticks_now();
    double seconds = 0;
    while ((seconds = std::chrono::duration<double>(Clock::now() - t0).count()) < kRateWaitSeconds) {
    }
    c.tick_rate = static_cast<double>(host_ticks_now() - k0) / seconds;
    return c.tick_rate;
}

void report_lines(std::vector<TimedTarget>& used, size_t max, double per_ms) {
    for (size_t i = 0; i < used.size() && i < max; i++) {
        const TimedTarget& e = used[i];
        rb_log_line("I %08X calls %u ret0 %u incl %.3f ms excl %.3f ms", e.target, e.calls, e.ret0,
                    static_cast<double>(e.inclusive) / per_ms, static_cast<double>(e.exclusive) / per_ms);
    }
}

} // namespace

bool cut_set_insert(CutSet* set, uint32_t target) {
    if (target == 0) return false;
    uint32_t i = (target * CUT_SET_STEP_FACTOR) & (CUT_SET_SLOTS - 1);
    for (uint32_t n = 0; n < CUT_SET_SLOTS; n++) {
        uint32_t v = set->slot[i];
        if (v == target) return false;
        if (v == 0) {
            set->slot[i] = target;
            set->count++;
            return true;
        }
        i = (i + 1) & (CUT_SET_SLOTS - 1);
    }
    return false;
}

uint32_t cut_set_parse(CutSet* set, const char* text) {
    std::vector<uint32_t> list = parse_hex_list(text);
    for (uint32_t v : list)
        cut_set_insert(set, v);
    return static_cast<uint32_t>(list.size());
}

void hook_cut_setup(const CutSettings& s) {
    Cuts& c = g_cuts;
    if (s.timing) c.timing = s.timing[0] == '1';
    if (s.shield) c.shield = s.shield[0] != '0';
    if (c.shield) rb_log("rand() shield around the draw passes: on");
    if (s.tid) c.timing_tid = std::strtoull(s.tid, nullptr, 10);
    c.rand_state = game_addr(CUT_RAND_STATE_US, CUT_RAND_STATE_BYTES);
    c.phase = game_addr(hook_us::PHASE, 1);
    c.decided = game_addr(hook_us::MATCH_DECIDED, 1);
    c.active.store((c.armed.load() & 1 ? kActiveArmed : 0) | (c.shield ? kActiveShield : 0) |
                   (c.timing ? kActiveTiming : 0) |
                   (c.tracer ? kActiveTracer : 0));
    fill_set(&c.thread, s.cut2, "QV_RB_CUT2", "draw-thread cut", kThreadTargets, std::size(kThreadTargets));
    fill_set(&c.draw, s.cut, "QV_RB_CUT", "draw cut", kDrawTargets, std::size(kDrawTargets));
    c.setup_done = true;
    place_hook();
}

void hook_cut_init() {
    if (g_cuts.setup_done) return;
    CutSettings s;
    s.timing = env_get("QV_RB_ICALL_TIMING");
    s.shield = env_get("QV_RB_RANDSHIELD");
    s.tid = env_get("QV_RB_ICALL_TID");
    s.cut = env_get("QV_RB_CUT");
    s.cut2 = env_get("QV_RB_CUT2");
    hook_cut_setup(s);
}

void hook_cut_tracer_on() {
    Cuts& c = g_cuts;
    c.tracer = true;
    c.active.fetch_or(kActiveTracer);
    // Without a rollback mode the cuts are never set up: the hook goes in for the tracer alone.
    ppu_icall_hook.store(icall_hook);
}

const CutSet& hook_cut_draw_set() {
    return g_cuts.draw;
}
const CutSet& hook_cut_thread_set() {
    return g_cuts.thread;
}

bool hook_icall_filter(PpuContext* ctx, uint32_t target) {
    Cuts& c = g_cuts;
    if (platform_rollback_slots.ktrace_icall && platform_rollback_slots.ktrace_icall(ctx, target))
        return true;
    bool armed = c.armed.load(std::memory_order_relaxed) & 1;
    if (cuts_on_main(ctx)) {
        if (cut_set_find(c.draw, target)) {
            if (armed) {
                ctx->gpr[3] = 0;
                c.skipped_main.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            if (c.shield && !c.window.load(std::memory_order_relaxed)) {
                shielded_call(ctx, target);
                return true;
            }
        }
        if (c.timing_tid != 0) return false;
        return c.timing && timed_call(ctx, target);
    }
    if (armed && c.thread.count != 0 && cut_set_find(c.thread, target)) {
        ctx->gpr[3] = 0;
        c.skipped_other.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (c.timing && c.timing_tid != 0 && c.timing_tid == ctx->tid) return timed_call(ctx, target);
    return false;
}

void hook_dcut_install_from(const char* list) {
    Cuts& c = g_cuts;
    if (c.dcut_done || !hook_detours_ready()) return;
    c.dcut_done = true;
    if (c.phase == 0) {
        c.phase = game_addr(hook_us::PHASE, 1);
        c.decided = game_addr(hook_us::MATCH_DECIDED, 1);
    }
    std::vector<uint32_t> targets;
    if (list && !std::strcmp(list, "none")) {
    } else if (list && *list) {
        targets = parse_hex_list(list);
    } else {
        for (uint32_t t : kDirectTargets)
            targets.push_back(game_addr(t, 1));
    }
    std::string installed, refused;
    char item[16];
    for (uint32_t t : targets) {
        if (c.gates >= CUT_GATES) break;
        std::snprintf(item, sizeof item, " %06X", t);
        if (hook_detour(t, hook_gate_table[c.gates], &c.trampoline[c.gates])) {
            c.gates++;
            installed += item;
        } else {
            refused += item;
        }
    }
    rb_log("direct-call cut in re-simulated frames: %d function(s)%s%s%s", static_cast<int>(c.gates),
           installed.c_str(), refused.empty() ? "" : "; not detourable:", refused.c_str());
}

void hook_dcut_install() {
    if (g_cuts.dcut_done || !hook_detours_ready()) return;
    hook_dcut_install_from(env_get("QV_RB_DCUT"));
}

uint8_t hook_cut_arm(uint8_t on) {
    uint8_t was = g_cuts.armed.exchange(on);
    if (on & 1)
        g_cuts.active.fetch_or(kActiveArmed);
    else
        g_cuts.active.fetch_and(~kActiveArmed);
    place_hook();
    return was;
}
bool hook_cut_armed() {
    return g_cuts.armed.load() & 1;
}
uint64_t hook_cut_skipped_calls() {
    return g_cuts.skipped_direct.load();
}
uint64_t hook_cut_skipped_icalls() {
    return g_cuts.skipped_main.load() + g_cuts.skipped_other.load();
}
bool hook_cut_shield_on() {
    return g_cuts.shield;
}

void hook_icall_timing_start() {
    Cuts& c = g_cuts;
    if (!c.timing) return;
    c.stack.clear();
    c.stack.reserve(CUT_TIMING_OPEN_MAX);
    c.window.store(1);
}

void hook_icall_timing_report(const char* label) {
    Cuts& c = g_cuts;
    if (!c.timing || !c.window.load()) return;
    c.window.store(0);
    double per_ms = tick_rate() / 1000.0;
    std::vector<TimedTarget> used;
    uint64_t total = 0;
    for (const TimedTarget& e : c.table)
        if (e.target != 0) {
            used.push_back(e);
            total += e.exclusive;
        }
    std::sort(used.begin(), used.end(),
              [](const TimedTarget& a, const TimedTarget& b) { return a.exclusive > b.exclusive; });
    rb_log_line("I --- %s: %u targets, %.2f ms exclusive in total, sorted by exclusive time ---", label,
                static_cast<uint32_t>(used.size()), static_cast<double>(total) / per_ms);
    report_lines(used, CUT_REPORT_EXCLUSIVE_LINES, per_ms);
    std::sort(used.begin(), used.end(),
              [](const TimedTarget& a, const TimedTarget& b) { return a.inclusive > b.inclusive; });
    rb_log_line("I --- %s: sorted by inclusive time ---", label);
    report_lines(used, CUT_REPORT_INCLUSIVE_LINES, per_ms);
    c.table.assign(CUT_TIMING_TARGETS, TimedTarget{});
}

void hook_cut_reset() {
    if (ppu_icall_hook.load() == icall_hook) ppu_icall_hook.store(nullptr);
    Cuts& c = g_cuts;
    c.setup_done = c.dcut_done = false;
    c.armed = 0;
    c.active = 0;
    c.shield = c.timing = c.tracer = false;
    c.timing_tid = 0;
    c.skipped_main = c.skipped_other = c.skipped_direct = 0;
    c.shield_depth = 0;
    c.shield_taken = false;
    c.draw = CutSet{};
    c.thread = CutSet{};
    c.gates = 0;
    c.window = 0;
    c.stack.clear();
    c.table.clear();
}
