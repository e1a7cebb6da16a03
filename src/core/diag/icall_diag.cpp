/*
 * Reports on the guest's indirect calls, writing its lines to stderr. Some hooks run only when an
 * environment variable asks for them; the dumps for garbage, stuck and unresolved calls print
 * whenever their caller reaches them. The hooks read registers from PpuContext and guest memory
 * through diag_guest_word(), and icall_diag_around_before() and icall_diag_around_after() form a
 * pair joined by an IcallSnapshot. State shared between threads is held in atomics that cap or
 * deduplicate reports, and in the gate table, which is touched only under g_gate_lock.
 */
#include "src/core/diag/icall_diag.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/process.h"
#include "host/vm.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/diag_lookup.h"
#include "src/core/diag/diag_records.h"
#include "src/core/diag/diag_text.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

inline uint32_t icall_low32(uint64_t v) { return static_cast<uint32_t>(v); }

// Base 16, with or without a 0x prefix. Null and text without hex digits both give 0, so the
// settings keep a separate _on flag to tell "watch for 0" from "no watch".
uint32_t hex_of(const char* v) { return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0; }

// For most switches the presence of the variable is enough, so even PS3_CALLTRACE=0 sets
// calltrace_on; only PS3_NULL_CALL is judged by its value. gate_path keeps the pointer from
// env_get, which must stay valid as long as the settings are used.
IcallDiagSettings read_settings() {
    IcallDiagSettings s{};
    s.ring = env_get("BCTRL_RING");
    s.breadcrumb = env_get("PS3_BREADCRUMB");
    const char* v;
    if ((v = env_get("PPU_TOCWATCH"))) s.tocwatch_on = true, s.tocwatch = hex_of(v);
    s.calltrace_on = env_get("PS3_CALLTRACE");
    if ((v = env_get("PS3_CALLTRACE_TO"))) s.trace_to_on = true, s.trace_to = hex_of(v);
    if ((v = env_get("PS3_CALLTRACE_FROM"))) s.trace_from_on = true, s.trace_from = hex_of(v);
    // Base 0 takes decimal, 0x hex and negative numbers. The cast keeps 32 bits, so 0xFFFFFFFF and
    // -1 ask for the same r5.
    if ((v = env_get("PS3_CALLTRACE_R5"))) s.trace_r5_on = true, s.trace_r5 = static_cast<int32_t>(std::strtoll(v, nullptr, 0));
    if ((v = env_get("PS3_CALLTRACE_LR"))) s.trace_lr_on = true, s.trace_lr = hex_of(v);
    if ((v = env_get("DRIM_FORCE_RTCFG"))) {
        s.rtcfg = true;
        // Only a value starting with a lower-case 0x supplies a word. With "1" the feature is on
        // but rtcfg_word stays 0, so r4 can come only from the object itself.
        if (v[0] == '0' && v[1] == 'x') s.rtcfg_word = hex_of(v);
    }
    s.spurs_trace = env_get("SPURS_TRACE");
    s.prx_trace = env_get("PS3_PRX_CALLTRACE");
    if ((v = env_get("PPU_RETWATCH"))) s.retwatch_on = true, s.retwatch = hex_of(v);
    s.gate_path = env_get("PS3_ICALL_GATE");
    s.gate = s.gate_path != nullptr;
    s.cscheck = env_get("PPU_CSCHECK");
    s.null_call = env_rule_holds(env_get("PS3_NULL_CALL"), ENV_NOT_0);
    if ((v = env_get("PPU_VCALL_DUMP"))) s.vcall_dump_on = true, s.vcall_dump = hex_of(v);
    s.vcall_bt = env_get("PPU_VCALL_BT");
    if ((v = env_get("PS3_ICALL_TRACE"))) s.ict_on = true, s.ict_tid = std::strtoull(v, nullptr, 10);
    return s;
}

// Calls the trace may still print: -1 means PS3_CALLTRACE has not been turned into a count yet, 0
// means spent.
std::atomic<long long> g_calltrace_left{-1};
std::atomic<int> g_tocwatch_reports{0}, g_retwatch_reports{0}, g_vcall_bt_reports{0}, g_unresolved_dumps{0};
std::atomic<int> g_ramscan_done{0};
// One counter per tid below 64; larger tids share slot 0 with tid 0.
std::atomic<uint32_t> g_null_calls[64];

constexpr uint32_t kTracedMax = 1024;
uint32_t g_traced[kTracedMax];
// Slots handed out in g_traced. Threads racing for the last slot can push this above kTracedMax,
// so every use of it as an index or bound is checked against the array size.
std::atomic<uint32_t> g_traced_count{0};

constexpr uint32_t kReportedMax = 256;
uint32_t g_reported[kReportedMax];
std::atomic<uint32_t> g_reported_count{0};

// An unreadable address and a stored zero both come back as 0, so a 0 in the dumps built on this
// may mean either.
uint32_t word_or_0(uint32_t a) {
    uint32_t w;
    return diag_guest_word(a, &w) ? w : 0;
}

void frame_rvas(DiagText& t, int max) {
    void* frames[32];
    // The clamp keeps the capture within frames, whatever max the caller gives.
    int n = host_backtrace(frames, max < 32 ? max : 32);
    for (int i = 0; i < n; i++) t.add(" %llX", diag_program_rva(frames[i]));
}

// " func_%08X+0x%llX" for captured frames that lie close after a translated function's start.
void frame_funcs(DiagText& t, int frames_max, int shown_max, uint64_t window, bool unknown_marks) {
    void* frames[32];
    // frames_max is not clamped here, so callers must keep it at 32 or below.
    int n = host_backtrace(frames, frames_max), shown = 0;
    for (int i = 0; i < n && shown < shown_max; i++) {
        auto a = reinterpret_cast<uint64_t>(frames[i]);
        DiagLifted f = diag_nearest_lifted(a);
        // The window is inclusive: with 0x13FF, an offset of 0x13FF is still shown and 0x1400 is
        // not. Without this limit a frame far past the nearest function would be credited to it.
        bool close = f.guest && a - f.host_start <= window;
        if (close) t.add(" func_%08X+0x%llX", f.guest, static_cast<unsigned long long>(a - f.host_start));
        else if (unknown_marks) t.add(" ?");
        // A "?" uses up one of the shown_max places; a frame skipped silently does not.
        if (close || unknown_marks) shown++;
    }
}

// Builds the whole line first and prints it with one call, so another thread's output does not
// land between the words. Each word takes 9 characters, so the longest use here, 24 words, needs
// 216 bytes plus the head.
void words_line(const char* head, uint32_t from, int count) {
    char buf[512];
    DiagText t(buf, sizeof buf);
    t.add("%s", head);
    for (int i = 0; i < count; i++) t.add(" %08X", word_or_0(from + 4 * i));
    std::fprintf(stderr, "%s\n", buf);
}

// Call gate: per (target, tid) counts of calls and of calls that returned 0, while a control file
// exists; when it goes away the counts are printed, largest first, and the table starts afresh.
struct GateEntry {
    // calls == 0 marks a free slot; there is no other flag for it.
    uint32_t target, tid, calls, ret0;
};
// Must stay a power of two, because gate_record() wraps its probe with kGateSlots - 1.
constexpr uint32_t kGateSlots = 4096;
GateEntry g_gate[kGateSlots];
std::mutex g_gate_lock;
std::atomic<int> g_gate_armed{0};
// Starting at -1000 lets the first look through even if the steady clock has only just begun at 0.
std::atomic<long long> g_gate_last_look{-1000};

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Needs g_gate_lock. Each round picks the largest remaining count, prints it and zeroes it so that
// the next round finds the next largest; equal counts come out in slot order. At most 1500 lines
// are printed, and the final memset drops whatever is left.
void gate_flush_locked() {
    for (int n = 0; n < 1500; n++) {
        GateEntry* best = nullptr;
        for (GateEntry& e : g_gate)
            if (e.calls && (!best || e.calls > best->calls)) best = &e;
        if (!best) break;
        std::fprintf(stderr, "[icall] tid=%u target=0x%08X calls=%u ret0=%u\n", best->tid, best->target, best->calls,
                     best->ret0);
        best->calls = 0;
    }
    std::memset(g_gate, 0, sizeof g_gate);
}

// Polls for the control file on the calling guest thread, at most about once in 101 ms, since
// opening a file on every indirect call would be slow. The file's contents do not matter, only
// that it can be opened.
void gate_look(const char* path) {
    long long now = now_ms();
    if (now - g_gate_last_look.load(std::memory_order_relaxed) < 101) return;
    g_gate_last_look.store(now, std::memory_order_relaxed);
    FILE* f = std::fopen(path, "rb");
    if (f) {
        std::fclose(f);
        g_gate_armed.store(1);
        return;
    }
    // The gate was not armed, so there is nothing to print; this also avoids the lock on the usual
    // path.
    if (!g_gate_armed.load()) return;
    std::lock_guard<std::mutex> hold(g_gate_lock);
    // Several threads can notice the missing file together. The exchange under the lock lets just
    // one of them flush.
    if (!g_gate_armed.exchange(0)) return;
    gate_flush_locked();
}

// Open addressing with linear probing. When all 4096 slots hold other pairs, the call goes
// uncounted.
void gate_record(uint32_t target, uint32_t tid, uint32_t r3) {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    // Unsigned arithmetic may wrap; only the low 12 bits pick the slot. For example tid 3 with
    // target 0x10004 starts at slot 1735.
    uint32_t home = tid + target * 2481;
    for (uint32_t i = 0; i < kGateSlots; i++) {
        GateEntry& e = g_gate[(home + i) & (kGateSlots - 1)];
        if (e.calls && e.target == target && e.tid == tid) {
            e.calls++;
            e.ret0 += r3 == 0;
            return;
        }
        // A free slot ends the search. This holds because entries are never freed singly: a flush
        // empties the whole table under the same lock.
        if (e.calls == 0) {
            e = {target, tid, 1, r3 == 0 ? 1u : 0u};
            return;
        }
    }
}

} // namespace

const IcallDiagSettings& icall_diag_settings() { return env_cached<IcallDiagSettings, read_settings>(); }

void icall_diag_enter(const PpuContext* ctx) {
    const IcallDiagSettings& s = icall_diag_settings();
    uint32_t ctr = icall_low32(ctx->ctr);
    if (s.ring) diag_ring_record(ctx->tid, ctr);
    if (s.breadcrumb) diag_breadcrumb_record(ctx->tid, ctr);
    // report_turn comes last so that calls with another r2 do not use up one of the 4 reports.
    if (s.tocwatch_on && icall_low32(ctx->gpr[2]) == s.tocwatch && report_turn(g_tocwatch_reports, 4)) {
        char buf[640];
        DiagText t(buf, sizeof buf);
        t.add("[TOCWATCH] r2=0x%08X ctr=0x%08X bt:", icall_low32(ctx->gpr[2]), ctr);
        frame_rvas(t, 24);
        std::fprintf(stderr, "%s\n", buf);
    }
}

// Filters run from cheap to costly: the target and the remaining budget are tested before the host
// stack is captured. The budget is charged only after all filters pass, so calls filtered out do
// not count.
void icall_diag_calltrace(const PpuContext* ctx, uint32_t target) {
    const IcallDiagSettings& s = icall_diag_settings();
    if (!s.calltrace_on) return;
    if (s.trace_to_on && target != s.trace_to) return;
    long long left = g_calltrace_left.load();
    // The first traced call turns the variable into the budget: "20" allows 20 calls, while text
    // without a number or a negative value gives 0. If threads race, one exchange wins and the
    // reload makes the others use its value.
    if (left < 0) {
        long long start = std::strtoll(env_get("PS3_CALLTRACE"), nullptr, 10);
        g_calltrace_left.compare_exchange_strong(left, start < 0 ? 0 : start);
        left = g_calltrace_left.load();
    }
    if (left <= 0) return;  // spent: no host frames are captured any more
    char from[64];
    diag_describe_caller(from, sizeof from);
    if (s.trace_from_on) {
        char want[16];
        std::snprintf(want, sizeof want, "func_%08X", s.trace_from);
        // Only the prefix is compared, so any text after the function name in the caller's
        // description is ignored.
        if (std::strncmp(from, want, std::strlen(want)) != 0) return;
    }
    if (s.trace_r5_on && static_cast<int32_t>(ctx->gpr[5]) != s.trace_r5) return;
    if (s.trace_lr_on && icall_low32(ctx->lr) != s.trace_lr) return;
    // A failed exchange reloads left, so the test for 0 is repeated before each try. A plain
    // decrement could take the budget below 0, which would read as "not set yet" and start it
    // again.
    do {
        if (left <= 0) return;
    } while (!g_calltrace_left.compare_exchange_weak(left, left - 1));
    // One write for both lines: another thread's line cannot come between them.
    std::fprintf(stderr,
                 "[CALL] -> 0x%08X r3=0x%08X r4=0x%08X r5=%lld lr=0x%08X from=%s tid=%llu\n"
                 "[CALL]    r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n",
                 target, icall_low32(ctx->gpr[3]), icall_low32(ctx->gpr[4]), static_cast<long long>(ctx->gpr[5]), icall_low32(ctx->lr),
                 from, static_cast<unsigned long long>(ctx->tid), icall_low32(ctx->gpr[28]), icall_low32(ctx->gpr[29]),
                 icall_low32(ctx->gpr[30]), icall_low32(ctx->gpr[31]));
}

// For each counter slot, calls 1 to 4 are reported, the first also with a guest stack dump, the
// fifth prints the closing note, and later ones are only counted.
void icall_diag_null_call(const PpuContext* ctx) {
    if (!icall_diag_settings().null_call) return;
    auto tid = static_cast<uint32_t>(ctx->tid);
    uint32_t n = g_null_calls[tid < 64 ? tid : 0].fetch_add(1, std::memory_order_relaxed);
    if (n < 4)
        std::fprintf(stderr,
                     "[null-call] guest called a NULL function pointer (near lr=0x%08X, tid=%u) r3=%08X r9=%08X "
                     "r10=%08X r11=%08X r12=%08X\n",
                     icall_low32(ctx->lr), tid, icall_low32(ctx->gpr[3]), icall_low32(ctx->gpr[9]), icall_low32(ctx->gpr[10]),
                     icall_low32(ctx->gpr[11]), icall_low32(ctx->gpr[12]));
    if (n == 0) diag_guest_stack_dump(ctx, "nc");
    if (n == 4) std::fprintf(stderr, "[null-call] tid=%u: further null calls not shown\n", tid);
    if (n <= 4) std::fflush(stderr);
}

// Looks for a configuration word when r4 is 0: first in the object r29 points to, then in the word
// from the environment. If both are 0, r4 is left alone.
void icall_diag_rtcfg(PpuContext* ctx) {
    const IcallDiagSettings& s = icall_diag_settings();
    if (!s.rtcfg || icall_low32(ctx->gpr[4]) != 0 || !vm_base) return;
    diag_page_memo_reset();
    uint32_t obj = icall_low32(ctx->gpr[29]);
    uint32_t word = obj ? word_or_0(obj + 0x18F4) : 0;
    std::fprintf(stderr, "[DRIM-RTCFG] obj=0x%08X read cfg=0x%08X\n", obj, word);
    // Shows the field with its neighbours: 0x18F4 is the sixth of the eight words.
    words_line("[DRIM-RTCFG] obj+0x18E0..0x1900:", obj + 0x18E0, 8);
    std::fflush(stderr);
    if (word == 0 && s.rtcfg_word) {
        std::fprintf(stderr, "[DRIM-RTCFG] field was 0; using supplied 0x%08X\n", s.rtcfg_word);
        word = s.rtcfg_word;
    }
    if (word) {
        std::fprintf(stderr, "[DRIM-RTCFG] supplying config 0x%08X (from 0x%08X+0x18F4)\n", word, obj);
        ctx->gpr[4] = word;
    }
}

void icall_diag_library_trace(const PpuContext* ctx, uint32_t target) {
    const IcallDiagSettings& s = icall_diag_settings();
    uint32_t r3 = icall_low32(ctx->gpr[3]), r4 = icall_low32(ctx->gpr[4]), r5 = icall_low32(ctx->gpr[5]);
    // The unsigned subtraction tests both ends at once: targets below 0x30031200 wrap to huge
    // values. The range is 0x30031200 to 0x300318FF, and every call into it is printed, with no
    // deduplication.
    if (s.spurs_trace && target - 0x30031200 <= 0x6FF)
        std::fprintf(stderr, "[SPURSTRACE] call libsre 0x%08X  r3=0x%08X r4=0x%08X r5=0x%08X\n", target, r3, r4, r5);
    // Covers 0x30000000 to 0x3001D717. From here on, a target already in g_traced is not printed
    // again.
    if (!s.prx_trace || target - 0x30000000 > 0x1D717) return;
    uint32_t n = g_traced_count.load();
    for (uint32_t i = 0; i < n && i < kTracedMax; i++)
        if (g_traced[i] == target) return;
    // Stops the counter from growing with each new target once the table is full. The second test
    // after fetch_add is still needed, as another thread may have taken the last slot in between.
    if (n >= kTracedMax) return;
    n = g_traced_count.fetch_add(1);
    if (n >= kTracedMax) return;
    g_traced[n] = target;
    const char* suffix = target == 0x30012520 ? " <CreateTask>" : target == 0x30014DC4 ? " <CreateTaskset>" : "";
    std::fprintf(stderr, "[LIBTRACE] #%u libsre 0x%08X r3=0x%08X r4=0x%08X r5=0x%08X%s\n", n + 1, target, r3, r4, r5,
                 suffix);
}

void icall_diag_retwatch(const PpuContext* ctx, uint32_t target) {
    const IcallDiagSettings& s = icall_diag_settings();
    // Runs after the call, so r3 holds its return value. The cap is tested last, so only matching
    // returns use up the 8 reports.
    if (!s.retwatch_on || icall_low32(ctx->gpr[3]) != s.retwatch || !report_turn(g_retwatch_reports, 8)) return;
    std::fprintf(stderr, "[RETWATCH] vcall -> func_%08X returned r3=0x%08X\n", target, icall_low32(ctx->gpr[3]));
    char buf[640];
    DiagText t(buf, sizeof buf);
    t.add("      RET-hostbt:");
    frame_funcs(t, 16, 10, 0x13FF, false);
    std::fprintf(stderr, "%s\n", buf);
}

// Finishes a line the caller has begun: the return addresses are appended and the newline closes
// it, even when no frame can be read.
void icall_diag_garbage_tail(const PpuContext* ctx) {
    diag_page_memo_reset();
    uint32_t frame = icall_low32(ctx->gpr[1]), back, ret;
    // Stack frames of the 64-bit PowerPC ABI start with the back chain, whose low half is at +4 in
    // big-endian order. The chain must rise, so a corrupt or circular one ends the walk, as do a
    // zero link, an unreadable word and the limit of 12 frames.
    for (int i = 0; i < 12 && diag_guest_word(frame + 4, &back) && back && back > frame; i++) {
        frame = back;
        // The saved return address lies in the caller's frame at +0x10, with its low half at
        // +0x14. With r1=0xD000F000 and a back link of 0xD000F080, the word read is at 0xD000F094.
        if (!diag_guest_word(frame + 0x14, &ret)) break;
        std::fprintf(stderr, " 0x%x", ret);
    }
    std::fputc('\n', stderr);
    const IcallDiagSettings& s = icall_diag_settings();
    if (s.vcall_dump_on) {
        char head[32];
        std::snprintf(head, sizeof head, "[ppu]   mem@%08X:", s.vcall_dump);
        words_line(head, s.vcall_dump, 24);
    }
    if (s.vcall_bt && report_turn(g_vcall_bt_reports, 4)) {
        char buf[640];
        DiagText t(buf, sizeof buf);
        t.add("      GVBT this=0x%08X r2=0x%08X lr=0x%08X rva:", icall_low32(ctx->gpr[3]), icall_low32(ctx->gpr[2]), icall_low32(ctx->lr));
        frame_rvas(t, 26);
        std::fprintf(stderr, "%s\n", buf);
    }
}

void icall_diag_stuck_lines(const PpuContext* ctx, uint32_t target) {
    diag_page_memo_reset();
    uint32_t w[4];
    // Fills w only as a whole: on false some words may be stale, so w is printed only after true.
    auto four = [&](uint32_t a) {
        for (int i = 0; i < 4; i++)
            if (!diag_guest_word(a + 4 * i, &w[i])) return false;
        return true;
    };
    // r9 to r12 are scratch registers that often hold the pointers used to load a call target;
    // those that do not point to 16 readable bytes are skipped.
    for (int r = 9; r <= 12; r++) {
        uint32_t v = icall_low32(ctx->gpr[r]);
        if (v && vm_in_guest_space(v, 16) && four(v))
            std::fprintf(stderr, "[ppu]   r%d=0x%08X -> %08X %08X %08X %08X\n", r, v, w[0], w[1], w[2], w[3]);
    }
    if (four(target))
        std::fprintf(stderr, "[ppu]   [target]=0x%08X -> %08X %08X %08X %08X\n", target, w[0], w[1], w[2], w[3]);
    std::fprintf(stderr, "[ppu]   tid=%llu lr=0x%08X r2=0x%08X r3=0x%08X r31=0x%08X\n",
                 static_cast<unsigned long long>(ctx->tid), icall_low32(ctx->lr), icall_low32(ctx->gpr[2]), icall_low32(ctx->gpr[3]),
                 icall_low32(ctx->gpr[31]));
    diag_guest_chain_dump("stuck-caller");
    diag_guest_stack_dump(ctx, "stuck-caller");
}

namespace {

// Needs no intact back chain: up to 699 words from sp are tested for values that look like return
// addresses. Leftovers of finished calls can therefore show up too.
void guest_stack_scan(uint32_t sp) {
    char buf[1400];
    DiagText t(buf, sizeof buf);
    t.add("      GUEST-STACK(scan):");
    uint32_t previous = 0, w;
    // Stopping at 1300 leaves 100 bytes of the buffer, enough for one more entry of about 30
    // characters.
    for (uint32_t i = 0; i < 699 && t.len < 1300 && diag_guest_word(sp + 4 * i, &w); i++) {
        uint32_t f = diag_guest_function_at(w);
        // A return address follows a call instruction, so it cannot equal the function's start;
        // offsets 1 to 0x3FFF are accepted. A repeat of the last word printed is skipped.
        if (!f || w - f < 1 || w - f > 0x3FFF || w == previous) continue;
        previous = w;
        t.add(" %08X:func_%08X+0x%X", sp + 4 * i, f, w - f);
    }
    std::fprintf(stderr, "%s\n", buf);
}

// Finds where the bad target may have been loaded from by searching near each register that looks
// like a main-memory pointer. With r3=0x20000 and a hit at 0x20010, it prints +16 and the 16 words
// from 0x1FFF0.
void bad_words(const PpuContext* ctx, uint32_t target) {
    for (int r = 0; r < 32; r++) {
        uint32_t v = icall_low32(ctx->gpr[r]);
        if (v < 0x8000 || v > 0x0FFFFFFF) continue;
        for (uint32_t a = v - 0x40; a <= v + 0x1FC; a += 4) {
            uint32_t w;
            if (a < 0x8000 || a > 0x0FFFFFFF || !diag_guest_word(a, &w) || w != target) continue;
            std::fprintf(stderr, "      BADWORD @0x%08X = 0x%08X  (r%d=0x%08X %+d)\n", a, target, r, v,
                         static_cast<int>(a - v));
            char head[40];
            std::snprintf(head, sizeof head, "      CTX@%08X-0x20:", a);
            words_line(head, a - 0x20, 16);
            // One hit per register is enough; the outer loop goes on with the next register.
            break;
        }
    }
}

// Where else the bad target sits in guest memory; pages never touched hold zeros and are skipped.
void ram_scan(uint32_t target) {
    // Start and end of each range, the end excluded.
    static const uint32_t kRanges[][2] = {
        {0x00010000, 0x0FF00000}, {0x30000000, 0x30200000}, {0x40000000, 0x40400000}, {0x0F800000, 0x10000000}};
    char buf[1400];
    DiagText t(buf, sizeof buf);
    t.add("      RAMSCAN 0x%08X at:", target);
    int total = 0;
    for (const auto& range : kRanges)
        for (uint32_t page = range[0]; page < range[1] && total < 60 && t.len < 1300; page += 0x1000) {
            if (!host_vm_is_committed(vm_base + page)) continue;
            for (uint32_t a = page, w; a < page + 0x1000 && total < 60 && t.len < 1300; a += 4)
                if (diag_guest_word(a, &w) && w == target) {
                    t.add(" %08X", a);
                    total++;
                }
        }
    // A total of 60 means the scan stopped at its cap, so more copies may exist.
    t.add("  (total=%d)", total);
    std::fprintf(stderr, "%s\n", buf);
}

} // namespace

// Goes from host facts to guest facts, so that the host stack and registers are printed even when
// there is no guest memory to read. Only the first 3 events are dumped.
void icall_diag_unresolved_dump(const PpuContext* ctx, uint32_t target, const void* host_ra) {
    if (!report_turn(g_unresolved_dumps, 3)) return;
    diag_page_memo_reset();
    uintptr_t module = host_module_base_of(host_ra);
    char file[256];
    if (!host_module_file_of(host_ra, file, sizeof file)[0]) std::snprintf(file, sizeof file, "(no module)");
    // The offset from the module's base stays the same wherever the module is loaded, which is
    // what the symbolizer needs.
    std::fprintf(stderr, "      host_ra=%p rva=0x%llX (llvm-symbolizer --obj=%s)\n", host_ra,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(host_ra) - module), file);
    char buf[1024];
    {
        DiagText t(buf, sizeof buf);
        t.add("      UNRES-bt rva:");
        frame_rvas(t, 32);
        std::fprintf(stderr, "%s\n", buf);
    }
    {
        DiagText t(buf, sizeof buf);
        t.add("      UNRES-guest:");
        // Unknown frames are marked here, so the 8 places match the 8 captured frames one for one.
        frame_funcs(t, 8, 8, 0x10000, true);
        std::fprintf(stderr, "%s\n", buf);
    }
    std::fprintf(stderr, "      cia=0x%08X lr=0x%08X r2=0x%08X r3=0x%08X r11=0x%08X r12=0x%08X\n", icall_low32(ctx->cia),
                 icall_low32(ctx->lr), icall_low32(ctx->gpr[2]), icall_low32(ctx->gpr[3]), icall_low32(ctx->gpr[11]), icall_low32(ctx->gpr[12]));
    diag_register_lines(ctx);
    if (!vm_base) return;
    // Follows a virtual call by hand: object, vtable, function descriptor, then code address and
    // TOC. An unreadable link turns into 0 and the walk goes on from address 0, so the first zero
    // in the line shows where the chain broke.
    uint32_t obj = icall_low32(ctx->gpr[3]), vtable = word_or_0(obj), opd = word_or_0(vtable);
    std::fprintf(stderr, "      CHAIN obj=%08X  *(obj)=vtable=%08X  *(vtable)[0]=opd=%08X  *(opd)=code=%08X  *(opd+4)=toc=%08X\n",
                 obj, vtable, opd, word_or_0(opd), word_or_0(opd + 4));
    words_line("      obj[0..7]:", obj, 8);
    words_line("      vtable[0..7]:", vtable, 8);
    std::fprintf(stderr, "      PROBE singleton[0x542E60]=%08X  pool[0x587AC8]=%08X  poolstruct[0x587A00..]=%08X %08X %08X\n",
                 word_or_0(0x542E60), word_or_0(0x587AC8), word_or_0(0x587A00), word_or_0(0x587A04), word_or_0(0x587A08));
    uint32_t sp = icall_low32(ctx->gpr[1]);
    char head[32];
    std::snprintf(head, sizeof head, "      STACK@%08X:", sp);
    words_line(head, sp, 16);
    guest_stack_scan(sp);
    bad_words(ctx, target);
    // The scan walks over 250 MB of guest addresses, so it runs for one dump per process.
    if (g_ramscan_done.exchange(1) == 0) ram_scan(target);
}

bool icall_diag_wraps() {
    const IcallDiagSettings& s = icall_diag_settings();
    return s.gate || s.cscheck;
}

// The gate wins over the preservation check when both are on. In that case regs stays unfilled,
// which is fine because icall_diag_around_after() tests the gate first as well.
void icall_diag_around_before(const PpuContext* ctx, IcallSnapshot* snap) {
    const IcallDiagSettings& s = icall_diag_settings();
    // Saved now because the callee may change ctr before the call returns.
    snap->target = icall_low32(ctx->ctr);
    if (s.gate) return gate_look(s.gate_path);
    snap->regs[0] = icall_low32(ctx->gpr[1]);
    // r14 goes to index 1 and r31 to index 18, as index 0 holds r1. The ABI requires a callee to
    // preserve these registers; only their low 32 bits are compared.
    for (int r = 14; r < 32; r++) snap->regs[r - 13] = icall_low32(ctx->gpr[r]);
}

void icall_diag_around_after(const PpuContext* ctx, const IcallSnapshot& snap) {
    const IcallDiagSettings& s = icall_diag_settings();
    if (s.gate) {
        // Only the state at return counts: a call that began before the gate was armed is still
        // recorded if it is armed by now.
        if (!g_gate_armed.load()) return;
        if (s.ict_on && s.ict_tid == ctx->tid) std::fprintf(stderr, "[ict] %08X %u\n", snap.target, icall_low32(ctx->gpr[3]));
        return gate_record(snap.target, icall_low32(ctx->tid), icall_low32(ctx->gpr[3]));
    }
    bool changed = snap.regs[0] != icall_low32(ctx->gpr[1]);
    for (int r = 14; r < 32; r++) changed |= snap.regs[r - 13] != icall_low32(ctx->gpr[r]);
    if (!changed) return;
    uint32_t n = g_reported_count.load();
    for (uint32_t i = 0; i < n && i < kReportedMax; i++)
        if (g_reported[i] == snap.target) return;
    // Once 256 targets are stored, further ones are still printed but no longer remembered, so
    // they can appear again.
    if (n < kReportedMax) {
        n = g_reported_count.fetch_add(1);
        if (n < kReportedMax) g_reported[n] = snap.target;
    }
    char buf[360];
    DiagText t(buf, sizeof buf);
    t.add("[cscheck] target 0x%08X changed:", snap.target);
    if (snap.regs[0] != icall_low32(ctx->gpr[1])) t.add(" r1 %08X->%08X", snap.regs[0], icall_low32(ctx->gpr[1]));
    for (int r = 14; r < 32; r++)
        if (snap.regs[r - 13] != icall_low32(ctx->gpr[r])) t.add(" r%d %08X->%08X", r, snap.regs[r - 13], icall_low32(ctx->gpr[r]));
    std::fprintf(stderr, "%s\n", buf);
}

// Takes the gate lock itself, so it must not be called with that lock held.
uint32_t icall_gate_entries() {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    uint32_t n = 0;
    for (const GateEntry& e : g_gate) n += e.calls != 0;
    return n;
}
