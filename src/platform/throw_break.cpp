/*
 * Lengthens the end frames in a guest input-command list just for the duration of one evaluator
 * call. The start-up order is init, which maps the addresses, then install, which places the
 * detour, then set, which supplies the delay. From then on the detour checks that the call
 * concerns the two known fighters and the current list, widens the entries in guest memory, runs
 * the original evaluator and restores the old values when the scope ends. A call that fails a
 * check goes straight to the original with the list untouched.
 */
#include "src/platform/throw_break.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/fs.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/platform/detour.h"
#include "src/platform/qv_addr.h"

namespace {

// The upper bounds keep whole reads below 0x80000000: 0x7FFFF400 plus 128 entries of 24 bytes ends
// exactly there, as does 0x7FFFFFE8 plus the list pointer's offset 0x14 and its 4 bytes.
constexpr uint32_t kListLow = 0x10000, kListHigh = 0x7FFFF400;
constexpr uint32_t kMoveLow = 0x10000, kMoveHigh = 0x7FFFFFE8;
constexpr uint32_t kFighterFlags = 0x148, kFighterMove = 0xC4, kMoveList = 0x14;
constexpr uint32_t kEntryStart = 0x10, kEntryEnd = 0x12;
constexpr uint16_t kKindTimed = 0x0000, kKindEnd = 0x8000, kTopBit = 0x8000, kEndMax = 0x7FFF;
constexpr char kFeature[] = "online throw breaks";

uint32_t g_evaluator = 0;
uint32_t g_fighters[2] = {0, 0};
bool g_installed = false, g_install_done = false;
int32_t g_delay = 0;
PpuHostFunction g_original = nullptr;
// Set while this thread has a list widened, so a nested evaluation runs the original instead of
// adding the delay a second time.
thread_local bool t_widening = false;

std::once_flag g_log_once;
std::FILE* g_log = nullptr;
uint32_t g_log_lines = 0;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

int32_t clamp_delay(int32_t d) {
    return std::clamp(d, 0, THROW_BREAK_DELAY_MAX);
}

void open_log() {
    NetEnvText name_env = net_getenv("QV_THROW_BREAK_LOG");
    const char* name = name_env.c_str();
    if (name && *name) g_log = host_fs_open(name, "w");
}

void log_widening(const ThrowBreakWidening& w, const PpuContext* ctx) {
    std::call_once(g_log_once, open_log);
    if (!g_log || w.count == 0) return;
    // The line limit counts over the whole run, not per evaluation.
    for (uint32_t i = 0; i < w.count && g_log_lines < THROW_BREAK_LOG_LINES; i++, g_log_lines++)
        std::fprintf(g_log, "age=%u fighter=%08X list=%08X end_addr=%08X end=%u->%u delay=%d\n",
                     static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(ctx->gpr[5]),
                     static_cast<uint32_t>(ctx->gpr[3]), w.address[i], w.old_end[i],
                     be16(w.base + w.address[i]), g_delay);
    std::fflush(g_log);
}

// Puts the list back and clears the flag on every way out of the evaluation. The destructor stays
// out of line: mingw-w64's GCC at -O2 lost the inlined restore on the unwinding path.
struct WideningScope {
    // Held by reference, so the record must outlive the scope; the caller declares it first for
    // that reason.
    const ThrowBreakWidening& w;
    explicit WideningScope(const ThrowBreakWidening& widening) : w(widening) { t_widening = true; }
    [[gnu::noinline]] ~WideningScope() {
        throw_break_restore(w);
        t_widening = false;
    }
    WideningScope(const WideningScope&) = delete;
    WideningScope& operator=(const WideningScope&) = delete;
};

} // namespace

void throw_break_widen(uint8_t* base, uint32_t list, int32_t delay, ThrowBreakWidening* w) {
    w->count = 0;
    w->base = base;
    int32_t d = clamp_delay(delay);
    for (uint32_t i = 0; i < THROW_BREAK_ENTRIES; i++) {
        uint32_t entry = list + i * THROW_BREAK_ENTRY_BYTES;
        uint16_t kind = be16(base + entry);
        if (kind == kKindEnd) {
            // Writing waits until the end marker is found, so a malformed list is left untouched.
            // With d = 3 an end of 10 becomes 13, and 0x7FFE stops at 0x7FFF, which keeps the top
            // bit clear.
            for (uint32_t k = 0; k < w->count; k++)
                put16(base + w->address[k],
                      static_cast<uint16_t>(std::min<int32_t>(w->old_end[k] + d, kEndMax)));
            return;
        }
        if (kind & kTopBit) break;
        if (kind != kKindTimed) continue;
        uint16_t end = be16(base + entry + kEntryEnd), start = be16(base + entry + kEntryStart);
        // Entries whose end would not change, through a delay of 0 or an end already at 0x7FFF,
        // are not recorded.
        if (!(end & kTopBit) && start <= end && std::min<int32_t>(end + d, kEndMax) != end) {
            w->address[w->count] = entry + kEntryEnd;
            w->old_end[w->count] = end;
            w->count++;
        }
    }
    w->count = 0; // no end marker, or a kind this rule does not handle: nothing changes
}

void throw_break_restore(const ThrowBreakWidening& w) {
    for (uint32_t k = w.count; k-- > 0;)
        put16(w.base + w.address[k], w.old_end[k]);
}

void game_throw_break_init() {
    g_evaluator = game_addr(throw_break_us::EVALUATOR, 1);
    g_fighters[0] = game_addr(throw_break_us::FIGHTER_A, 1);
    g_fighters[1] = game_addr(throw_break_us::FIGHTER_B, 1);
}

void game_throw_break_install() {
    // Can be called again until the detours are ready. After that the one attempt is final, even
    // when the feature gate refuses it.
    if (g_install_done || !hook_detours_ready()) return;
    g_install_done = true;
    if (!hook_feature_gate(kFeature)) return;
    g_installed = hook_detour(g_evaluator, game_throw_break_evaluator, &g_original);
    net_log("throw breaks: timed input-command endpoint rule %s (evaluator 0x%08X)",
            g_installed ? "installed" : "UNAVAILABLE", g_evaluator);
}

void game_throw_break_set(bool on, int32_t delay) {
    if (!on) {
        g_delay = 0;
        return;
    }
    g_delay = clamp_delay(delay);
    // Turning the rule on requires an earlier successful install, even if the delay clamps to 0;
    // turning it off does not.
    if (!g_installed) {
        net_log(
            "FATAL: online throw-break evaluator could not be installed; refusing incompatible simulation");
        // Flushes all output streams first, since abort need not write out buffered text such as
        // the message above.
        std::fflush(nullptr);
        std::abort();
    }
}

void throw_break_evaluate(PpuContext* ctx, PpuHostFunction original) {
    uint32_t list = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t f = static_cast<uint32_t>(ctx->gpr[5]), o = static_cast<uint32_t>(ctx->gpr[6]);
    // Either fighter may be the one evaluated. Matching both addresses first also means the reads
    // below use only the two mapped records.
    bool pair = (f == g_fighters[0] && o == g_fighters[1]) || (f == g_fighters[1] && o == g_fighters[0]);
    if (!pair || g_delay <= 0 || list < kListLow || list > kListHigh || t_widening) return original(ctx);
    const uint8_t* fighter = vm_base + f;
    int16_t other = static_cast<int16_t>(be16(vm_base + o + kFighterFlags));
    uint32_t move = be32(fighter + kFighterMove);
    // Guest halfwords are big-endian, so this byte test checks bit 0x8000 of the fighter's flags,
    // while the other's flags must be non-zero with that bit clear. The list must also be the one
    // the fighter's current move points to.
    if (!(fighter[kFighterFlags] & 0x80) || other <= 0 || move < kMoveLow || move > kMoveHigh ||
        be32(vm_base + move + kMoveList) != list)
        return original(ctx);
    ThrowBreakWidening w;
    throw_break_widen(vm_base, list, g_delay, &w);
    WideningScope scope(w);
    // Logged between widening and the original call: the new ends are read back from guest memory,
    // and the original may change the argument registers.
    log_widening(w, ctx);
    original(ctx);
}

void game_throw_break_evaluator(PpuContext* ctx) {
    throw_break_evaluate(ctx, g_original);
}

bool throw_break_installed() {
    return g_installed;
}

int32_t throw_break_delay() {
    return g_delay;
}

// Also marks the install as done, so a later game_throw_break_install does not replace these
// values.
void throw_break_assume_installed(bool installed, PpuHostFunction original) {
    g_installed = installed;
    g_install_done = true;
    g_original = original;
}
