/*
 * Copies console text out of guest memory and prints it on standard output, dropping most repeats
 * of a short line on the way. A write is clamped, copied into a terminated host buffer and offered
 * to the fold; only text that survives goes on to the optional traces, which look for configured
 * or built-in words and report to standard error. The settings are read from the environment once,
 * at the first write, and the fold's memory and the report counters are shared by the whole
 * process.
 */
#include "src/core/syscall/lv2_tty.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/process.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kFoldMax = 127; // lines up to this length are folded when they repeat
// Exclusive bounds: the pool and PSSG traces skip text of 0x100 bytes or more, the chain trace
// text of 0x1000 or more.
constexpr uint32_t kSearchMax = 0x100, kBtSearchMax = 0x1000, kBtSearchBytes = 511;
const char* const kPoolWords[] = {"belong to pool", "Bad signature", "sentinel", "double-deallocate",
                                  "out of memory on request"};
const char* const kPssgWords[] = {"PSSG", "Init", "App", "rror", "ail"};

struct TtySettings {
    bool no_dedupe;         // TTY_NO_DEDUPE
    const char* stack_text; // PS3_TTY_BT: one stack dump at the first line holding it
    const char* chain_text; // TTY_BT: chain dumps at the first lines holding it
    bool pssg_trace;        // DRIM_PSSGTRACE
};

const TtySettings& settings() {
    static const TtySettings s = {env_get("TTY_NO_DEDUPE") != nullptr, env_get("PS3_TTY_BT"),
                                  env_rule_holds(env_get("TTY_BT"), ENV_SET_NONEMPTY) ? env_get("TTY_BT")
                                                                                      : nullptr,
                                  env_get("DRIM_PSSGTRACE") != nullptr};
    return s;
}

// The repeat state: plain process-wide variables; concurrent tty writers may interleave.
char g_previous[kFoldMax];
// g_previous has no terminator, so this length says how much of it counts. The initial 0 matches
// nothing, as the fold is only given lines of at least one byte.
uint32_t g_previous_len = 0;
// Counts the first printing too, so a line seen once stands at 1.
unsigned long long g_repeats = 0;
bool g_stack_dumped = false;
std::atomic<int> g_clamps{0}, g_chain_hits{0}, g_pool_hits{0};

// Case-sensitive, and strstr stops at the first zero byte, so words behind one in the guest's text
// are not found.
bool contains_any(const char* text, const char* const* words, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (std::strstr(text, words[i])) return true;
    return false;
}

// False when the line is a repeat to drop.
bool fold_repeat(PpuContext* ctx, const char* text, uint32_t len) {
    const TtySettings& s = settings();
    if (s.stack_text && !g_stack_dumped && std::strstr(text, s.stack_text)) {
        g_stack_dumped = true;
        diag_guest_stack_dump(ctx, "tty");
    }
    if (len == g_previous_len && std::memcmp(text, g_previous, len) == 0) {
        unsigned long long n = ++g_repeats;
        // Occurrences 2, 3 and 4 are printed with their count, 5 to 999 are dropped, and every
        // 1000th comes through to show that the line still repeats.
        if (n > 4 && n % 1000 != 0) return false;
        std::fprintf(stderr, "[tty] (x%llu) ", n);
        return true;
    }
    // From 5 on at least one repeat was dropped, so the total is told before the new line replaces
    // the old.
    if (g_repeats >= 5) std::fprintf(stderr, "[tty] previous line repeated %llu times%c", g_repeats, '\n');
    // Fits because the caller passes at most kFoldMax bytes.
    std::memcpy(g_previous, text, len);
    g_previous_len = len;
    g_repeats = 1;
    return true;
}

void chain_dump_on_text(const char* text, uint32_t len) {
    const char* wanted = settings().chain_text;
    if (!wanted || len >= kBtSearchMax) return;
    char head[kBtSearchBytes + 1];
    std::snprintf(head, sizeof head, "%.*s", static_cast<int>(kBtSearchBytes), text);
    // The turn is asked for after the match, so lines without the wanted text use none up.
    if (!std::strstr(head, wanted) || !report_turn(g_chain_hits, 3)) return;
    std::fprintf(stderr, "%c[TTY_BT] \"%.90s\"%c", '\n', text, '\n');
    diag_guest_chain_dump("tty-bt");
}

void pool_trace(const char* text, uint32_t len) {
    if (len >= kSearchMax || !contains_any(text, kPoolWords, std::size(kPoolWords))) return;
    if (!report_turn(g_pool_hits, 3)) return;
    std::fprintf(stderr, "\n[POOLTRACE] \"%.90s\"\n", text);
    diag_guest_chain_dump("pool-corrupt");
}

void pssg_trace(const char* text, uint32_t len) {
    if (!settings().pssg_trace || len >= kSearchMax || !contains_any(text, kPssgWords, std::size(kPssgWords)))
        return;
    void* frames[20];
    int n = host_backtrace(frames, 20);
    std::fprintf(stderr, "[pssg-bt] \"%.30s\" rva:", text);
    // Printed relative to the program base, so the values do not depend on where the program was
    // loaded.
    for (int i = 0; i < n; i++)
        std::fprintf(
            stderr, " %llX",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - host_program_base()));
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

int64_t lv2_tty_write(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t buf = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t requested = static_cast<uint32_t>(ctx->gpr[5]);
    uint32_t where = static_cast<uint32_t>(ctx->gpr[6]);
    uint32_t len = requested;
    if (len > LV2_TTY_MAX) {
        len = LV2_TTY_MAX;
        if (report_turn(g_clamps, 20))
            std::fprintf(stderr, "[tty] suspicious len=%u (buf=0x%08X) clamped\n", requested, buf);
    }
    // One byte more than the clamp, for the terminator the string searches rely on.
    char text[LV2_TTY_MAX + 1];
    for (uint32_t i = 0; i < len; i++)
        text[i] = static_cast<char>(vm_read8(buf + i));
    text[len] = 0;
    if (!settings().no_dedupe && len >= 1 && len <= kFoldMax && !fold_repeat(ctx, text, len)) {
        // No clamp can have happened at 127 bytes or less, so len is what the guest asked for; a
        // dropped repeat looks written to it.
        if (where) vm_write32(where, len);
        return 0;
    }
    chain_dump_on_text(text, len);
    pool_trace(text, len);
    pssg_trace(text, len);
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
    // The guest is told its own length even after a clamp: a write of 0x5000 bytes prints 0x4000
    // and reports 0x5000, so it does not look short.
    if (where) vm_write32(where, requested);
    return 0;
}
