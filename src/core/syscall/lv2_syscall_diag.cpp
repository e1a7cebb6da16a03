/*
 * Prints the system-call entry's diagnostics to stderr and keeps the counters, caps and tables
 * behind them. The environment switches become one settings value, whose per_call flag is also
 * handed to the call watch. The blocking profile takes a start value before a call and books the
 * elapsed time after it, which may in turn print a summary. Host code addresses are turned into
 * guest functions through the game library's table: by a plain scan for a single caller, by a
 * sorted copy for backtraces. The counters are atomic and the error keys sit behind a mutex.
 */
#include "src/core/syscall/lv2_syscall_diag.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/process.h"
#include "src/core/calls/call_watch.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"

namespace {

constexpr int kWorkerLines = 60, kPortSendLines = 4, kFlagLines = 3, kStubLines = 30, kBlockLines = 40;
constexpr int kErrorKeys = 64, kTraceFrames = 32, kTraceShown = 3;
constexpr uint64_t kTraceTailBytes = 0x4000; // how far past the last function a frame may lie

std::atomic<int> g_worker{0}, g_port_send{0}, g_flag{0}, g_stub{0}, g_block{0};
std::atomic<unsigned long> g_enter{0};

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

} // namespace

Lv2DiagSettings lv2_diag_settings_read() {
    const char* trace = env_get("PS3_SCTRACE");
    Lv2TraceMode mode = !trace                            ? LV2_TRACE_OFF
                        : std::strcmp(trace, "fail") == 0 ? LV2_TRACE_FAILURES
                                                          : LV2_TRACE_ALL;
    Lv2DiagSettings s{env_get("PS3_SCTRACE_TID") != nullptr,
                      env_get("PS3_SCENTER") != nullptr,
                      env_get("PS3_SCBLOCK_PROF") != nullptr,
                      env_get("LV2_ERRDBG") != nullptr,
                      mode,
                      false};
    // A new per-call switch has to join this expression, or the entry does not leave its plain
    // path for it.
    s.per_call =
        s.worker_tid1 || s.enter_lines || s.block_profile || s.error_lines || s.trace != LV2_TRACE_OFF;
    call_watch_set(CALL_WATCH_SYSCALL, s.per_call);
    return s;
}

namespace {

// Each (number, error) pair is reported once.
struct ErrorKeys {
    std::mutex lock;
    uint64_t key[kErrorKeys];
    int count = 0;

    // Searches the keys seen so far and adds an unknown one under the same lock, so two threads
    // cannot both report it. Once all 64 places are taken, a new pair also answers false and goes
    // unreported.
    bool first_time(uint64_t k) {
        std::lock_guard<std::mutex> hold(lock);
        if (std::find(key, key + count, k) != key + count || count == kErrorKeys) return false;
        key[count++] = k;
        return true;
    }
} g_error_keys;

// Milliseconds and calls per number since the last summary.
struct BlockProfile {
    std::atomic<uint64_t> ms[LV2_SYSCALL_COUNT];
    std::atomic<uint32_t> calls[LV2_SYSCALL_COUNT];
    std::atomic<uint64_t> summary_at{0}; // 0 until the first profiled call
} g_block_profile;

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Runs at the end of each profiled call, there being no timer: the first call only starts the
// window, and a later one closes it once 2000 ms have passed. With no calls a window simply lasts
// longer.
void block_summary(uint64_t now) {
    BlockProfile& p = g_block_profile;
    uint64_t at = p.summary_at.load();
    if (!at) {
        p.summary_at.store(now);
        return;
    }
    if (now - at < 2000) return;
    for (int n = 0; n < LV2_SYSCALL_COUNT; n++) {
        // Read and cleared in one step, so that time another thread books meanwhile falls into the
        // next window instead of being lost. Numbers below 300 ms are cleared too, without a line.
        uint64_t ms = p.ms[n].exchange(0);
        uint32_t calls = p.calls[n].exchange(0);
        if (ms >= 300)
            std::fprintf(stderr, "[BLOCKSUM] syscall %d: %llums total over %u calls (last 2s)\n", n,
                         static_cast<unsigned long long>(ms), calls);
    }
    p.summary_at.store(now);
}

// The game library's functions sorted by host start, copied once for the trace.
struct HostRange {
    uint64_t start;
    uint32_t guest;
};

// Built on the first use, under the language's guard for local statics. The library's table must
// be complete by then, as later changes to it are not picked up.
const std::vector<HostRange>& sorted_functions() {
    static const std::vector<HostRange> sorted = [] {
        std::vector<HostRange> v;
        for (uint64_t i = 0; i < ppu_game.count; i++)
            v.push_back({reinterpret_cast<uint64_t>(ppu_game.table[i].host_function),
                         ppu_game.table[i].guest_address});
        std::sort(v.begin(), v.end(),
                  [](const HostRange& a, const HostRange& b) { return a.start < b.start; });
        return v;
    }();
    return sorted;
}

// The function a host frame lies in: below the next function's start, or close after the last.
const HostRange* function_of_frame(const std::vector<HostRange>& f, uint64_t pc) {
    // The first function starting above pc; the one before it holds the frame. With starts 0x1000
    // and 0x1400, pc 0x13F0 falls in the first and 0x1400 in the second. The last function has no
    // upper neighbour, so the tail limit applies: 0x53FF is still accepted, 0x5400 is not.
    auto next =
        std::upper_bound(f.begin(), f.end(), pc, [](uint64_t v, const HostRange& r) { return v < r.start; });
    if (next == f.begin()) return nullptr;
    const HostRange* at = &*(next - 1);
    if (next == f.end() && pc - at->start >= kTraceTailBytes) return nullptr;
    return at;
}

// Walks the host stack from the innermost frame and joins the first three that lie in guest
// functions with "<-". Frames of the host program itself are passed over without counting towards
// the three. With none found the text is "?".
void frame_text(char* out, size_t size) {
    void* frames[kTraceFrames];
    int n = host_backtrace(frames, kTraceFrames);
    const std::vector<HostRange>& f = sorted_functions();
    size_t len = 0;
    int shown = 0;
    out[0] = 0;
    for (int i = 0; i < n && shown < kTraceShown; i++) {
        auto pc = reinterpret_cast<uint64_t>(frames[i]);
        const HostRange* r = function_of_frame(f, pc);
        if (!r) continue;
        // Three entries of at most 26 characters stay well inside the caller's 160 bytes, so len
        // does not pass size. A longer format or more frames would need that checked again.
        len += std::snprintf(out + len, size - len, "%sfunc_%08X+0x%X", shown ? "<-" : "", r->guest,
                             static_cast<unsigned>(pc - r->start));
        shown++;
    }
    if (!shown) std::snprintf(out, size, "?");
}

} // namespace

// Scans the unsorted table for the highest start at or below the address. Unlike function_of_frame
// it sets no limit after the last function, so a far address still gets that name with a large
// offset. If no function starts below it, the result is function 0 with the whole address as
// offset.
Lv2Caller lv2_caller_of(uint64_t host_pc) {
    Lv2Caller best{0, host_pc};
    uint64_t best_start = 0;
    for (uint64_t i = 0; i < ppu_game.count; i++) {
        auto start = reinterpret_cast<uint64_t>(ppu_game.table[i].host_function);
        if (start <= host_pc && start >= best_start) {
            best_start = start;
            best = {ppu_game.table[i].guest_address, host_pc - start};
        }
    }
    return best;
}

void lv2_diag_worker_line(const PpuContext* ctx, uint64_t number) {
    int n = g_worker.fetch_add(1);
    if (n >= kWorkerLines) return;
    const uint64_t* r = ctx->gpr;
    std::fprintf(stderr, "[WORKERSC tid1 #%d] syscall %llu r3=%08X r4=%08X r5=%08X r6=%08X\n", n + 1,
                 static_cast<unsigned long long>(number), lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[6]));
}

void lv2_diag_port_send_caller(const PpuContext* ctx, uint64_t host_pc) {
    // The turn is taken first, so that the scan of the whole function table stops once the cap is
    // used up.
    if (!report_turn(g_port_send, kPortSendLines)) return;
    Lv2Caller c = lv2_caller_of(host_pc);
    std::fprintf(stderr, "[sc-caller] port_send(port=1) from func_%08X+0x%llX data=0x%08X/0x%08X/0x%08X\n",
                 c.guest_function, static_cast<unsigned long long>(c.offset), lo32(ctx->gpr[4]),
                 lo32(ctx->gpr[5]), lo32(ctx->gpr[6]));
}

void lv2_diag_flag_caller(const PpuContext* ctx, uint64_t host_pc) {
    if (!report_turn(g_flag, kFlagLines)) return;
    Lv2Caller c = lv2_caller_of(host_pc);
    std::fprintf(
        stderr,
        "[sc-caller] flag=100 syscall from func_%08X+0x%llX (r5/mode=0x%08X r7/timeout=0x%08X lr=0x%08X)\n",
        c.guest_function, static_cast<unsigned long long>(c.offset), lo32(ctx->gpr[5]), lo32(ctx->gpr[7]),
        lo32(ctx->lr));
}

void lv2_diag_enter_line(const PpuContext* ctx, uint64_t number) {
    unsigned long n = g_enter.fetch_add(1) + 1;
    std::fprintf(stderr, "[sc-enter] #%lu num=%llu tid=%u a3=0x%llX a4=0x%llX lr=0x%08X\n", n,
                 static_cast<unsigned long long>(number), lo32(ctx->tid),
                 static_cast<unsigned long long>(ctx->gpr[3]), static_cast<unsigned long long>(ctx->gpr[4]),
                 lo32(ctx->lr));
    // Flushed before the handler runs, so that the line is out even if the call never returns.
    std::fflush(stderr);
}

void lv2_diag_stub_line(uint64_t number) {
    if (report_turn(g_stub, kStubLines))
        std::fprintf(stderr, "[ppu] lv2_syscall %llu (stub)\n", static_cast<unsigned long long>(number));
}

// The number fills the key's upper half and the result its lower: syscall 130 with 0x80010005
// gives 0x0000008280010005. The arguments are not part of it, so the same failure with other
// arguments stays silent.
void lv2_diag_error_line(uint32_t number, const Lv2CallArgs& a, uint32_t result, uint32_t lr) {
    if (!g_error_keys.first_time(uint64_t{number} << 32 | result)) return;
    std::fprintf(
        stderr,
        "[lv2err] syscall %u(r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7=0x%08X r8=0x%08X r9=0x%08X) -> "
        "0x%08X lr=0x%08X%c",
        number, a.r[0], a.r[1], a.r[2], a.r[3], a.r[4], a.r[5], a.r[6], result, lr, '\n');
}

// Start and end of a call must come from the same clock, so exchange it only while no profiled
// call is running.
uint64_t (*lv2_diag_clock_ms)() = steady_ms;

// The registers are copied because the handler's result overwrites r3 and the line is printed
// afterwards.
Lv2ProfileStart lv2_diag_profile_start(const PpuContext* ctx) {
    return {ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], lv2_diag_clock_ms()};
}

void lv2_diag_profile_end(const PpuContext* ctx, uint64_t number, uint64_t host_pc,
                          const Lv2ProfileStart& start) {
    uint64_t now = lv2_diag_clock_ms(), ms = now - start.ms;
    // Guest code chooses the number, so one beyond the table is kept out of the arrays; it can
    // still get a line below.
    if (number < LV2_SYSCALL_COUNT) {
        g_block_profile.ms[number].fetch_add(ms);
        g_block_profile.calls[number].fetch_add(1);
    }
    // A queue receive is reported from 8 ms, other calls from 150 ms. The turn is asked for last,
    // so that short calls do not use up the 40 lines.
    if ((ms > 149 || (number == SYS_EVENT_QUEUE_RECEIVE && ms >= 8)) && report_turn(g_block, kBlockLines)) {
        Lv2Caller c = lv2_caller_of(host_pc);
        std::fprintf(stderr,
                     "[BLOCK] syscall %llu blocked %llums  caller=func_%08X+0x%llX  queue=%08X evbuf=%08X "
                     "timeout=%08X -> ret=%08X tid=%u\n",
                     static_cast<unsigned long long>(number), static_cast<unsigned long long>(ms),
                     c.guest_function, static_cast<unsigned long long>(c.offset), lo32(start.r3),
                     lo32(start.r4), lo32(start.r5), lo32(ctx->gpr[3]), lo32(ctx->tid));
    }
    // Comes after the booking, so that a summary includes the call that sets it off.
    block_summary(now);
}

void lv2_syscall_trace(uint64_t number, const PpuContext* ctx, uint64_t r3, uint64_t r4, uint64_t r5,
                       uint64_t r6) {
    Lv2TraceMode mode = lv2_diag_settings().trace;
    // A failure is a result of 0x80000000 or more as an unsigned 64-bit value, which takes in
    // sign-extended errors such as 0xFFFFFFFF80010002. A small nonzero result such as 5 is not
    // traced in this mode.
    if (mode == LV2_TRACE_OFF || (mode == LV2_TRACE_FAILURES && ctx->gpr[3] < 0x80000000ull)) return;
    char from[160];
    frame_text(from, sizeof from);
    std::fprintf(stderr, "[sc] %llu(0x%llX, 0x%llX, 0x%llX, 0x%llX) -> 0x%llX tid=%u glr=0x%08X from %s\n",
                 static_cast<unsigned long long>(number), static_cast<unsigned long long>(r3),
                 static_cast<unsigned long long>(r4), static_cast<unsigned long long>(r5),
                 static_cast<unsigned long long>(r6), static_cast<unsigned long long>(ctx->gpr[3]),
                 lo32(ctx->tid), lo32(ctx->lr), from);
    std::fflush(stderr);
}
