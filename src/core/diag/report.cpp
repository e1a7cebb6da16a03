/*
 * Builds the thread report: the last library call, the calls in progress, the guest registers and
 * the host stacks. For the host stacks the process map and the function bounds are gathered first;
 * then each thread is stopped in turn while its lines go into the caller's capture buffer, and
 * they are printed once it runs again. The order matters because a stopped thread may hold the
 * heap or stream lock, and waiting for that lock would hang the report.
 */
#include "src/core/diag/report.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "host/process.h"
#include "host/thread_sample.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/diag_lookup.h"
#include "src/core/diag/reply_stream.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/process/env.h"

namespace {

// `len` excludes the terminator and stays below REPORT_CAPTURE_BYTES, so there is always room for
// the final zero.
struct Capture {
    bool on;
    uint32_t len;
    char buf[REPORT_CAPTURE_BYTES];
};
// Per thread, so a capture diverts only the reporter's own text and other threads keep writing to
// the stream.
thread_local Capture t_capture;
std::atomic<const ThreadRuntimeState*> g_main_guest{nullptr};

constexpr int kMaxThreads = 512;
constexpr int kRetLines = 40;
// At 8 bytes a word, at most 2 MiB of stack is searched.
constexpr uint64_t kStackWords = 0x40000;
constexpr uint64_t kChunkWords = 512; // read at once: one call a word would cost most of a report
constexpr uint64_t kNearFunction = 0x4000;
constexpr size_t kLineBytes = 512; // longer text is formatted on the heap

// What the report on one stopped thread needs, gathered before it is stopped.
struct HostThreadJob {
    const HostProcessMap* map;
    uint64_t tid;
    uint64_t highest_host;  // the greatest host function address in the table
};

// Runs while the thread is stopped: lookups in prepared data, text into the capture buffer only.
void stopped_thread_lines(const HostThreadRegs* regs, void* arg) {
    const HostThreadJob& job = *static_cast<const HostThreadJob*>(arg);
    const HostProcessMap& map = *job.map;
    const HostModuleSpan* own = map.own >= 0 ? &map.modules[map.own] : nullptr;
    auto tid = static_cast<unsigned long>(job.tid);
    const HostModuleSpan* at = host_process_map_module(&map, regs->pc);
    // `own` is tested too, because a null `own` would otherwise equal the null `at` of an unknown
    // address.
    if (own && at == own)
        diag_report_printf("[WATCHDOG]   tid %5lu BOOT rip rva=0x%llX\n", tid,
                           static_cast<unsigned long long>(regs->pc - own->base));
    else
        diag_report_printf("[WATCHDOG]   tid %5lu in %s\n", tid, at ? at->name : "?");
    uintptr_t lo, hi;
    if (!own || !host_process_map_region(&map, regs->sp, &lo, &hi)) return;
    uint64_t words = (hi - regs->sp) / 8;
    if (words > kStackWords) words = kStackWords;
    int lines = 0;
    uintptr_t chunk[kChunkWords];
    for (uint64_t i = 0; i < words && lines < kRetLines; i++) {
        // Refills the chunk at every 512th word, the last time with what is left: 1300 words are
        // read as 512, 512 and 276.
        if (i % kChunkWords == 0)
            host_stack_words(regs->sp + i * 8, chunk, static_cast<size_t>(std::min<uint64_t>(kChunkWords, words - i)));
        uintptr_t w = chunk[i % kChunkWords];
        // Every stack word that points into the program's own module counts as a return address,
        // so stale values and stored function pointers can show up among the real callers.
        if (w < own->base || host_process_map_module(&map, w) != own) continue;
        DiagLifted f = diag_nearest_lifted(w);
        auto rva = static_cast<unsigned long long>(w - own->base);
        // The name is given only up to 0x4000 bytes past the function's start. The highest
        // function is left out because no later start bounds it, and an address above it may
        // belong to other code in the module.
        if (f.guest && w - f.host_start <= kNearFunction && f.host_start != job.highest_host)
            diag_report_printf("[WATCHDOG]       tid %5lu ret rva=0x%llX  func_%08X+0x%llX\n", tid, rva, f.guest,
                               static_cast<unsigned long long>(w - f.host_start));
        else
            diag_report_printf("[WATCHDOG]       tid %5lu ret rva=0x%llX\n", tid, rva);
        lines++;
    }
}

// Gives 0 when no function table is loaded.
uint64_t highest_host_function() {
    uint64_t high = 0;
    for (uint64_t i = 0; ppu_game.table && i < ppu_game.count; i++)
        high = std::max(high, reinterpret_cast<uint64_t>(ppu_game.table[i].host_function));
    return high;
}

void host_thread_lines() {
    static HostProcessMap map;  // large: one report at a time uses it
    // Never destroyed: a report may come while the process's exit runs its handlers, which a
    // first-use destructor's registration would wait for.
    static std::mutex& one_report = *new std::mutex;
    std::lock_guard<std::mutex> hold(one_report);
    host_process_map_read(&map);
    uint64_t ids[kMaxThreads];
    int n = host_thread_list(ids, kMaxThreads);
    uint64_t self = host_thread_id();
    HostThreadJob job{&map, 0, highest_host_function()};
    for (int i = 0; i < n; i++) {
        // A thread can't stop itself and go on to read its own registers.
        if (ids[i] == self) continue;
        job.tid = ids[i];
        report_capture_begin();
        host_thread_sample(ids[i], stopped_thread_lines, &job);
        const char* text = report_capture_end();
        // The thread runs again here, so text too long for the line buffer may use the heap. It
        // goes through "%s" because captured names could hold percent signs.
        if (text[0]) diag_report_printf("%s", text);
    }
}

} // namespace

void report_capture_begin() {
    t_capture.on = true;
    t_capture.len = 0;
    t_capture.buf[0] = 0;
}

// The text stays valid until this thread begins its next capture.
const char* report_capture_end() {
    t_capture.on = false;
    return t_capture.buf;
}

void diag_report_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (t_capture.on) {
        Capture& c = t_capture;
        int n = std::vsnprintf(c.buf + c.len, REPORT_CAPTURE_BYTES - c.len, format, ap);
        // vsnprintf returns the length it wanted, not what it wrote. With 16380 bytes held, a line
        // of 10 sets the length to 16383, and later lines then add nothing.
        if (n > 0) c.len = c.len + static_cast<uint32_t>(n) >= REPORT_CAPTURE_BYTES ? REPORT_CAPTURE_BYTES - 1 : c.len + n;
        va_end(ap);
        return;
    }
    // Formatted first, written in one piece: a line never mixes with another writer's.
    char small[kLineBytes];
    // The first formatting uses up its argument list, and long text needs a second run over the
    // same arguments.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    // 512 characters don't fit, as the terminator needs a byte as well.
    if (static_cast<size_t>(n) < sizeof small) {
        diag_stream_write(small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, ap);
        diag_stream_write(big.data(), static_cast<size_t>(n));
    }
    va_end(ap);
}

// Has to be called on the main guest thread, because it records the caller's own state.
void diag_note_main_guest_thread() { g_main_guest.store(&thread_state()); }

// Before that thread is noted the result is 0 and an empty name. The two fields are loaded
// separately while the thread runs, so they may belong to different calls.
void diag_main_last_hle(uint32_t* nid, const char** name) {
    const ThreadRuntimeState* ts = g_main_guest.load();
    *nid = ts ? __atomic_load_n(&ts->last_hle_nid, __ATOMIC_RELAXED) : 0;
    const char* n = ts ? __atomic_load_n(&ts->last_hle_name, __ATOMIC_RELAXED) : nullptr;
    *name = n ? n : "";
}

// Nothing here stops the guest threads, so the registers on one line may come from slightly
// different moments.
void diag_guest_thread_lines() {
    bool ring = env_get("BCTRL_RING");
    for (int32_t i = 0, n = ppu_resv_context_count(); i < n; i++) {
        const PpuContext* ctx = ppu_resv_context(i);
        if (!ctx) continue;
        auto tid = static_cast<uint32_t>(ctx->tid);
        std::fprintf(stderr, "[WATCHDOG]   guest-tid %-3u lr=0x%08X  r3=0x%08X sp=0x%08X\n", tid,
                     static_cast<uint32_t>(ctx->lr), static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(ctx->gpr[1]));
        if (ring) diag_bctrl_ring_dump(tid, "watchdog");
    }
    std::fflush(stderr);
}

void diag_thread_report(const char* label) {
    // Taken before the first line; the writes below lock the same recursive mutex again.
    DiagStreamHold whole;
    uint32_t nid;
    const char* name;
    diag_main_last_hle(&nid, &name);
    diag_report_printf("[WATCHDOG] %s; last HLE call = 0x%08X (%s)\n", label, nid, name);
    bool any = false;
    for (uint32_t t = 0; t < HLE_CURRENT_CALL_THREADS; t++) {
        const char* in = hle_current_call[t].load(std::memory_order_relaxed);
        if (!in) continue;
        // The heading waits for the first thread found, so that an empty list gets the other line.
        if (!any) diag_report_printf("[WATCHDOG] guest threads inside an HLE:\n");
        any = true;
        diag_report_printf("[WATCHDOG]   guest-tid %-3u in %s\n", t, in);
    }
    if (!any) diag_report_printf("[WATCHDOG] no guest thread is inside an HLE\n");
    diag_report_printf("[WATCHDOG] guest threads, by guest lr:\n");
    diag_guest_thread_lines();
    host_thread_lines();
    std::fflush(stderr);
}
