/*
 * Logs selected kernel calls, detoured game functions and indirect calls around the real call,
 * whose result is passed on unchanged. rb_ktrace_init opens the log, and rb_ktrace_start installs
 * the detours and swaps syscall table entries for stubs that lead to rb_ktrace_syscall, which runs
 * the saved handler. The shared state is g_kt: its log pointer switches the output on, and its
 * lock keeps lines from mixing. Wake calls of the main thread collect in frame_text until
 * rb_ktrace_frame_flush writes them as one line.
 */
#include "rollback/kernel_trace.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/fs.h"
#include "host/process.h"
#include "rollback/syscall_stubs.h"
#include "src/core/calls/indirect_call.h"
#include "src/core/process/env.h"
#include "src/platform/detour.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode.h"
#include "src/platform/resim_cuts.h"

// `number` indexes the syscall table, and the kind decides which registers are shown. The names of
// the wake rows become prefixes in the per-frame line: `S` on id 12 adds " S12".
const RbKtraceSyscall rb_ktrace_syscalls[36] = {
    {90, "sem_create", RB_KT_CREATE},
    {91, "sem_destroy", RB_KT_CALL},
    {100, "mutex_create", RB_KT_CREATE},
    {101, "mutex_destroy", RB_KT_CALL},
    {105, "cond_create", RB_KT_CREATE},
    {106, "cond_destroy", RB_KT_CALL},
    {128, "eq_create", RB_KT_CREATE},
    {129, "eq_destroy", RB_KT_CALL},
    {134, "eport_create", RB_KT_CREATE},
    {135, "eport_destroy", RB_KT_CALL},
    {82, "eflag_create", RB_KT_CREATE},
    {83, "eflag_destroy", RB_KT_CALL},
    {95, "lwmutex_create", RB_KT_CREATE},
    {96, "lwmutex_destroy", RB_KT_CALL},
    {111, "lwcond_create", RB_KT_CREATE},
    {112, "lwcond_destroy", RB_KT_CALL},
    {120, "rwlock_create", RB_KT_CREATE},
    {121, "rwlock_destroy", RB_KT_CALL},
    {70, "timer_create", RB_KT_CREATE},
    {71, "timer_destroy", RB_KT_CALL},
    {52, "thread_create", RB_KT_CREATE},
    {41, "thread_exit", RB_KT_CALL},
    {348, "mem_alloc", RB_KT_ALLOC},
    {349, "mem_free", RB_KT_CALL},
    {92, "W", RB_KT_WAKE},
    {93, "T", RB_KT_WAKE},
    {94, "P", RB_KT_WAKE},
    {108, "S", RB_KT_WAKE},
    {109, "SA", RB_KT_WAKE},
    {110, "ST", RB_KT_WAKE},
    {115, "LS", RB_KT_WAKE},
    {116, "LSA", RB_KT_WAKE},
    {138, "E", RB_KT_WAKE},
    {130, "Q", RB_KT_WAKE},
    {131, "TQ", RB_KT_WAKE},
    {87, "F", RB_KT_WAKE},
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFileChain = 6, kCallChain = 4;

// `desc` and `saved` are indexed by syscall number and filled together; a non-null `desc` marks a
// replaced table entry. `frame_text` is appended to by the main thread without the lock, so the
// flush must not run beside it.
struct Ktrace {
    bool init_done = false;
    int level = 0;
    std::FILE* log = nullptr;
    std::mutex lock;
    Clock::time_point start;
    uint64_t main_tid = 1;
    std::string frame_text;
    const RbKtraceSyscall* desc[LV2_SYSCALL_COUNT] = {};
    Lv2SyscallHandler saved[LV2_SYSCALL_COUNT] = {};
    PpuHostFunction tramp[RB_KTRACE_DETOURS] = {};
};
Ktrace g_kt;

using KtraceStubs = RbSyscallStubs<rb_ktrace_syscall>;

uint64_t low32(uint64_t v) {
    return v & 0xFFFFFFFFu;
}
std::string chain(int frames) {
    return hook_guest_backtrace(frames);
}
bool files_level() {
    return g_kt.level >= RB_KTRACE_LEVEL_FILES;
}

// The order must match kDetours, because the position in that table is also the index of the
// trampoline.
enum Detour { FSOPEN, FSCLOSE, GOPEN, GCLOSE, ENQ, FSREAD, FSSEEK, INFLATE };

void call_game(Detour d, PpuContext* ctx) {
    if (g_kt.tramp[d]) g_kt.tramp[d](ctx);
}

// Like the other detours, copies its arguments before the call, because the result comes back in
// gpr[3] and the other argument registers may be changed too.
void fsopen(PpuContext* ctx) {
    uint32_t path = static_cast<uint32_t>(ctx->gpr[3]), fd_at = static_cast<uint32_t>(ctx->gpr[5]);
    uint64_t flags = ctx->gpr[4];
    std::string shown = rb_ktrace_path(path);
    call_game(FSOPEN, ctx);
    auto result = static_cast<int32_t>(ctx->gpr[3]);
    // The descriptor is read from guest memory after a successful call with a non-null address;
    // otherwise the line shows -1.
    int32_t fd = result == 0 && fd_at ? static_cast<int32_t>(game_peek32(fd_at)) : -1;
    rb_ktrace_log(ctx->tid, "FSOPEN %s flags %X -> %d fd %d | %s", shown.c_str(),
                  static_cast<unsigned>(flags), result, fd, chain(kFileChain).c_str());
}

void fsclose(PpuContext* ctx) {
    auto fd = static_cast<int32_t>(ctx->gpr[3]);
    call_game(FSCLOSE, ctx);
    rb_ktrace_log(ctx->tid, "FSCLOSE fd %d -> %d | %s", fd, static_cast<int32_t>(ctx->gpr[3]),
                  chain(kFileChain).c_str());
}

void gopen(PpuContext* ctx) {
    uint64_t r3 = low32(ctx->gpr[3]), r4 = low32(ctx->gpr[4]), r5 = ctx->gpr[5], r6 = ctx->gpr[6],
             r7 = ctx->gpr[7];
    call_game(GOPEN, ctx);
    rb_ktrace_log(ctx->tid, "GOPEN dev %08llX %08llX %llX %llX %llX -> %08llX",
                  static_cast<unsigned long long>(r3), static_cast<unsigned long long>(r4),
                  static_cast<unsigned long long>(r5), static_cast<unsigned long long>(r6),
                  static_cast<unsigned long long>(r7), static_cast<unsigned long long>(low32(ctx->gpr[3])));
}

void gclose(PpuContext* ctx) {
    auto dev = static_cast<uint32_t>(ctx->gpr[3]), obj = static_cast<uint32_t>(ctx->gpr[4]);
    // Handle and descriptor are read before the call, since closing may change the object.
    uint32_t handle = obj ? game_peek32(obj + 4) : 0;
    auto fd = static_cast<int32_t>(obj ? game_peek32(obj + 24) : 0);
    call_game(GCLOSE, ctx);
    rb_ktrace_log(ctx->tid, "GCLOSE dev %08X obj %08X handle %08X fd %d -> %08llX | %s", dev, obj, handle, fd,
                  static_cast<unsigned long long>(low32(ctx->gpr[3])), chain(kFileChain).c_str());
}

void enq(PpuContext* ctx) {
    auto queue = static_cast<uint32_t>(ctx->gpr[3]), req = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t vt = req ? game_peek32(req) : 0;
    auto pri = static_cast<int32_t>(req ? game_peek32(req + 8) : 0);
    call_game(ENQ, ctx);
    // The request has been queued by now; the filter limits the log to one queue and to level 2
    // and up.
    if (!files_level() || queue != RB_KTRACE_QUEUE) return;
    rb_ktrace_log(ctx->tid, "ENQ req %08X vt %08X pri %d -> id %d | %s", req, vt, pri,
                  static_cast<int32_t>(ctx->gpr[3]), chain(kFileChain).c_str());
}

void fsread(PpuContext* ctx) {
    auto fd = static_cast<int32_t>(ctx->gpr[3]);
    auto buf = static_cast<uint32_t>(ctx->gpr[4]), size = static_cast<uint32_t>(ctx->gpr[5]),
         count_at = static_cast<uint32_t>(ctx->gpr[6]);
    call_game(FSREAD, ctx);
    if (!files_level()) return;
    uint32_t n = count_at ? game_peek32(count_at + 4) : 0;
    // The sum covers the `n` bytes reported as read, not the size asked for, so n = 0 shows the
    // bare FNV basis.
    rb_ktrace_log(ctx->tid, "FSREAD fd %d buf %08X size %X -> %d n %X sum %08X", fd, buf, size,
                  static_cast<int32_t>(ctx->gpr[3]), n, rb_ktrace_sum(buf, n));
}

void fsseek(PpuContext* ctx) {
    auto fd = static_cast<int32_t>(ctx->gpr[3]);
    uint64_t offset = ctx->gpr[4];
    auto whence = static_cast<uint32_t>(ctx->gpr[5]), pos_at = static_cast<uint32_t>(ctx->gpr[6]);
    call_game(FSSEEK, ctx);
    if (!files_level()) return;
    uint64_t pos = pos_at ? game_peek64(pos_at) : 0;
    rb_ktrace_log(ctx->tid, "FSSEEK fd %d off %llX whence %u -> %d pos %llX", fd,
                  static_cast<unsigned long long>(offset), whence, static_cast<int32_t>(ctx->gpr[3]),
                  static_cast<unsigned long long>(pos));
}

void inflate(PpuContext* ctx) {
    uint64_t dst = ctx->gpr[3], csize = ctx->gpr[4], size = ctx->gpr[5], src = ctx->gpr[6];
    // Summed before the call, so the value describes the input even if the output overwrites it.
    uint32_t srcsum = rb_ktrace_sum(static_cast<uint32_t>(src), csize);
    call_game(INFLATE, ctx);
    auto result = static_cast<int64_t>(ctx->gpr[3]);
    // Below level 2 a result of 1 is left out of the log, and other results still get a line.
    if (!files_level() && low32(ctx->gpr[3]) == 1) return;
    rb_ktrace_log(ctx->tid, "INFLATE dst %08llX csize %llX size %llX src %08llX srcsum %08X -> %lld | %s",
                  static_cast<unsigned long long>(dst), static_cast<unsigned long long>(csize),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(src), srcsum,
                  static_cast<long long>(result), chain(kCallChain).c_str());
}

struct DetourRow {
    uint32_t address;
    PpuHostFunction callback;
};
const DetourRow kDetours[RB_KTRACE_DETOURS] = {
    {0x3C54A0, fsopen}, {0x3C5420, fsclose}, {0x38C90C, gopen},  {0x38C798, gclose},
    {0x374438, enq},    {0x3C5460, fsread},  {0x3C5500, fsseek}, {0x0671E4, inflate},
};

} // namespace

int rb_ktrace_level(const char* text) {
    if (!text || !*text || text[0] == '0') return 0;
    long v = std::strtol(text, nullptr, 10);
    constexpr long kTop = 1 << 30; // any higher level is the highest there is
    // The value is capped before it is narrowed to int. "7" gives 7, while "abc" and "-3" both
    // give 1.
    return v < 2 ? 1 : static_cast<int>(v < kTop ? v : kTop);
}

// An FNV-1a hash over one byte in 61 of the first 1 MiB, so at most 17190 bytes are read. A length
// of 200 samples offsets 0, 61, 122 and 183. Changes between the samples do not show.
uint32_t rb_ktrace_sum(uint32_t address, uint64_t length) {
    uint32_t h = RB_KTRACE_FNV_BASIS;
    uint64_t span = length < RB_KTRACE_SUM_SPAN ? length : RB_KTRACE_SUM_SPAN;
    for (uint64_t off = 0; off < span; off += RB_KTRACE_SUM_STEP) {
        uint8_t b;
        game_peek_bytes(address + static_cast<uint32_t>(off), &b, 1); // wraps at 4 GB
        h = (h ^ b) * RB_KTRACE_FNV_PRIME;
    }
    return h;
}

std::string rb_ktrace_path(uint32_t address) {
    std::string p = game_peek_text(address, RB_KTRACE_PATH_MAX);
    size_t slash = p.rfind('/');
    // A path without a slash is returned whole; one that ends in a slash gives an empty string.
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Level, clock and log are set before the first hook goes in, because a hook may run as soon as it
// is installed and reads them.
void rb_ktrace_start(int level, std::FILE* log, Lv2SyscallTable* table) {
    Ktrace& k = g_kt;
    k.level = level;
    k.start = Clock::now();
    k.log = log;
    k.main_tid = hook_main_tid();
    k.frame_text.clear();
    int detours = 0;
    if (hook_detours_ready())
        for (int d = 0; d < RB_KTRACE_DETOURS; d++)
            detours += hook_detour(kDetours[d].address, kDetours[d].callback, &k.tramp[d]) ? 1 : 0;
    for (const RbKtraceSyscall& row : rb_ktrace_syscalls) {
        // An entry without a handler is left alone, so rb_ktrace_syscall has a real function to
        // call for each entry replaced here.
        if (!rb_syscall_has_handler(table->entry[row.number])) continue;
        // Below level 3 the wake calls keep their own handlers and do not pass through the tracer.
        if (row.kind == RB_KT_WAKE && level < RB_KTRACE_LEVEL_FRAMES) continue;
        k.desc[row.number] = &row;
        // The old handler must be saved before the entry is overwritten, or the stub would end up
        // calling itself.
        k.saved[row.number] = table->entry[row.number];
        table->entry[row.number] = KtraceStubs::table[row.number];
    }
    rb_log("kernel-state trace (QV_RB_KTRACE=%d): %d of 8 file/loader detours, lv2 creates/destroys%s -> "
           "rb_ktrace_<pid>.log",
           level, detours,
           level >= RB_KTRACE_LEVEL_FRAMES  ? ", file requests, main-thread wake/take syscalls per frame"
           : level == RB_KTRACE_LEVEL_FILES ? ", file requests"
                                            : "");
}

void rb_ktrace_init() {
    Ktrace& k = g_kt;
    if (k.init_done) return;
    // Set before the checks, so a refused gate or a failed open is not tried again.
    k.init_done = true;
    int level = rb_ktrace_level(env_get("QV_RB_KTRACE"));
    if (!level || !hook_feature_gate_us("kernel-object tracer (QV_RB_KTRACE)")) return;
    char name[64];
    std::snprintf(name, sizeof name, "rb_ktrace_%lu.log", static_cast<unsigned long>(host_process_id()));
    std::FILE* f = host_fs_open(name, "w");
    if (!f) return;
    rb_ktrace_start(level, f, &lv2_syscall_table);
    if (level >= RB_KTRACE_LEVEL_FILES) hook_cut_tracer_on();
}

bool rb_ktrace_active() {
    return g_kt.log != nullptr;
}

namespace {
// One line of the log, under its lock.
void write_line(uint64_t tid, const char* message) {
    Ktrace& k = g_kt;
    std::lock_guard<std::mutex> hold(k.lock);
    bool resim = hook_rb_resim();
    uint32_t frame = hook_rb_frame();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - k.start).count();
    // A line reads like `12.34 f120 R t1 message`: milliseconds since the start, frame, R for
    // re-simulated or L for live, then the thread.
    std::fprintf(k.log, "%10.2f f%u %c t%llu %s\n", ms, frame, resim ? 'R' : 'L',
                 static_cast<unsigned long long>(tid), message);
    // Flushing after the line keeps it in the file if the process dies soon after.
    std::fflush(k.log);
}
} // namespace

void rb_ktrace_log(uint64_t tid, const char* format, ...) {
    if (!g_kt.log) return;
    char message[RB_KTRACE_MESSAGE];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 1023 characters.
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    write_line(tid, message);
}

void rb_ktrace_note(const char* format, ...) {
    if (!g_kt.log) return;
    char message[RB_KTRACE_MESSAGE];
    std::memcpy(message, "# ", 2);
    va_list ap;
    va_start(ap, format);
    // The text starts behind the "# " mark and is cut to 511 characters, which fits the 1024-byte
    // buffer.
    std::vsnprintf(message + 2, RB_KTRACE_NOTE, format, ap);
    va_end(ap);
    write_line(g_kt.main_tid, message);
}

// Writes the collected wake calls as one line, such as `12.34 B 120 L S12 W7!`. A frame without
// wake calls gets no line. The text is emptied afterwards, so the next frame starts clean.
void rb_ktrace_frame_flush(uint32_t frame, int resimulated) {
    Ktrace& k = g_kt;
    if (k.level < RB_KTRACE_LEVEL_FRAMES || !k.log) return;
    if (!k.frame_text.empty()) {
        std::lock_guard<std::mutex> hold(k.lock);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - k.start).count();
        std::fprintf(k.log, "%10.2f B %u %c%s\n", ms, frame, resimulated ? 'R' : 'L', k.frame_text.c_str());
        std::fflush(k.log);
    }
    k.frame_text.clear();
}

int64_t rb_ktrace_syscall(int number, PpuContext* ctx, Lv2SyscallTable* table) {
    Ktrace& k = g_kt;
    uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4], r5 = ctx->gpr[5], tid = ctx->tid;
    // The handler runs outside the log's lock, since a wait may block for long and would hold up
    // the lines of other threads. The registers were copied first because the handler may change
    // them.
    int64_t result = k.saved[number](ctx, table);
    const RbKtraceSyscall* d = k.desc[number];
    switch (d->kind) {
    case RB_KT_WAKE:
        // The length is tested before appending. A piece has at most 39 characters, so the text
        // ends at 4038 or less.
        if (k.level >= RB_KTRACE_LEVEL_FRAMES && tid == k.main_tid &&
            k.frame_text.size() <= RB_KTRACE_FRAME_TEXT) {
            char piece[RB_KTRACE_PIECE];
            // A "!" after the id marks a result other than zero.
            std::snprintf(piece, sizeof piece, " %s%llu%s", d->name,
                          static_cast<unsigned long long>(low32(r3)), result ? "!" : "");
            k.frame_text += piece;
        }
        break;
    case RB_KT_CREATE: {
        // The new object's id is read through r3 after success with a non-null pointer; otherwise
        // the line shows id 0.
        uint32_t id = result == 0 && low32(r3) ? game_peek32(static_cast<uint32_t>(r3)) : 0;
        rb_ktrace_log(tid, "%s -> %lld id %u | %s", d->name, static_cast<long long>(result), id,
                      chain(kCallChain).c_str());
        break;
    }
    case RB_KT_ALLOC: {
        // Here the address of the result is in r5, not in r3 as for the creates.
        uint32_t addr = result == 0 && low32(r5) ? game_peek32(static_cast<uint32_t>(r5)) : 0;
        rb_ktrace_log(tid, "%s size %llX -> %lld addr %08X | %s", d->name,
                      static_cast<unsigned long long>(r3), static_cast<long long>(result), addr,
                      chain(kCallChain).c_str());
        break;
    }
    case RB_KT_CALL:
        rb_ktrace_log(tid, "%s %llX %llX -> %lld | %s", d->name, static_cast<unsigned long long>(r3),
                      static_cast<unsigned long long>(r4), static_cast<long long>(result),
                      chain(kCallChain).c_str());
        break;
    }
    return result;
}

// True means the call has already been made here and the caller must not make it again; false
// leaves it to the caller.
bool rb_ktrace_icall(PpuContext* ctx, uint32_t target) {
    Ktrace& k = g_kt;
    if (!k.log || k.level < RB_KTRACE_LEVEL_FILES) return false;
    auto lr = static_cast<uint32_t>(ctx->lr);
    uint64_t tid = ctx->tid;
    if (target == RB_KTRACE_SALLOC || target == RB_KTRACE_SFREE) {
        auto r3 = static_cast<uint32_t>(ctx->gpr[3]);
        ppu_indirect_call_to(ctx, target);
        if (target == RB_KTRACE_SALLOC)
            rb_ktrace_log(tid, "SALLOC size %X -> %08X lr %06X", r3, static_cast<uint32_t>(ctx->gpr[3]), lr);
        else
            rb_ktrace_log(tid, "SFREE %08X lr %06X", r3, lr);
        return true;
    }
    // This case goes by return address and thread instead of by target, so it catches whichever
    // function that call site reaches.
    if (lr == RB_KTRACE_PROC_LR && tid == RB_KTRACE_PROC_THREAD) {
        auto req = static_cast<uint32_t>(ctx->gpr[3]);
        uint32_t vt = req ? game_peek32(req) : 0;
        // Read before the call, because the callee may change or release the request.
        auto id = static_cast<int32_t>(req ? game_peek32(req + 4) : 0);
        ppu_indirect_call_to(ctx, target);
        rb_ktrace_log(tid, "PROC req %08X vt %08X id %d fn %06X -> %d", req, vt, id, target,
                      static_cast<int32_t>(ctx->gpr[3]));
        return true;
    }
    return false;
}

// Puts the saved handlers back. No stub call may still be running, since it reads `desc` after its
// handler returns. The detours stay installed and, with the log gone, run the game's function
// without writing a line. The log is not closed here.
void rb_ktrace_stop(Lv2SyscallTable* table) {
    Ktrace& k = g_kt;
    for (int n = 0; n < LV2_SYSCALL_COUNT; n++)
        if (k.desc[n]) {
            table->entry[n] = k.saved[n];
            k.desc[n] = nullptr;
            k.saved[n] = nullptr;
        }
    k.log = nullptr;
    k.level = 0;
    k.frame_text.clear();
}
