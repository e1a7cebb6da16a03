/*
 * Answers the game's own questions about unlocked content from detours: the game's function runs
 * first, then its result in gpr[3] is kept or replaced, and the save is not written.
 * game_unlock_init resolves the addresses and must come first; game_unlock_install then waits for
 * the detour layer, reads the environment switches and hooks what they call for. Online, one rule
 * (a replay's recorded value, else the session's) decides the boss, and the stages answer no;
 * offline the switches can grant content or zero a price. game_boss_unlocked answers the boss
 * question for host code, and the trace tables are shared under g_trace_lock.
 */
#include "src/platform/unlocks.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/replay_playback_slots.h"
#include "src/core/process/env.h"
#include "src/platform/control_slots.h"
#include "src/platform/call_trace.h"
#include "src/platform/detour.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/qv_addr.h"

namespace {

// `read` stays false until read_switches has run, so game_boss_unlocked can load the switches when
// it is called before the install.
struct Switches {
    bool read = false, online = false, stages = false, boss = false, items = false, trace = false,
         trace_calls = false;
};
// game_unlock_init fills these by position, so the order of the fields must match its list.
struct Addrs {
    uint32_t check, save_byte, part_price, colour_price, part_bought, colour_bought;
};

Switches g_sw;
Addrs g_at{};
// Set before the hooks are tried, so a hook that fails is not tried again at a later frame.
bool g_unlocks_done = false;
int g_online_rule = 0;
bool g_check_installed = false;
std::atomic<int> g_session_rule{0};
// hook_detour fills these. The detour lambdas capture nothing, so they read the game's function
// from here at call time.
PpuHostFunction g_check_orig = nullptr, g_part_price_orig = nullptr, g_colour_price_orig = nullptr;
PpuHostFunction g_part_bought_orig = nullptr, g_colour_bought_orig = nullptr;

std::mutex g_trace_lock;
std::map<uint32_t, uint32_t> g_calls_by_caller;
std::set<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t>> g_seen;
enum SeenKind : uint32_t { kSeenCheck, kSeenPrice, kSeenBought };

// On for a non-empty value that does not start with '0': "1" and "yes" turn a switch on, "0" and
// "01" leave it off.
bool switch_on(const char* name) {
    const char* v = env_get(name);
    return v && *v && v[0] != '0';
}

bool set_nonempty(const char* name) {
    const char* v = env_get(name);
    return v && *v;
}

// Folds the case of `text` alone, so `word` must be given in lower case. Both must end together:
// "OPEN" equals "open", "opened" does not.
bool equals_nocase(const char* text, const char* word) {
    if (!text) return false;
    for (; *text && *word; text++, word++)
        if (std::tolower(static_cast<unsigned char>(*text)) != *word) return false;
    return *text == '\0' && *word == '\0';
}

void read_switches() {
    Switches& s = g_sw;
    s.read = true;
    s.online = set_nonempty("QV_NET_MODE") || set_nonempty("QV_CTL_DIR") || set_nonempty("QV_FIGHT") ||
               set_nonempty("QV_FIGHT_FILE");
    const char* online = env_get("QV_UNLOCK_ONLINE");
    // Exactly "save" in QV_UNLOCK_ONLINE hands an online game's answers back to the save and the
    // offline switches.
    g_online_rule = s.online && !(online && std::strcmp(online, "save") == 0);
    s.stages = switch_on("QV_UNLOCK_STAGES");
    s.boss = switch_on("QV_UNLOCK_MORVANE");
    s.items = switch_on("QV_UNLOCK_ITEMS");
    s.trace = switch_on("QV_UNLOCK_TRACE");
    const char* trace = env_get("QV_UNLOCK_TRACE");
    // s.trace is tested first: it is true just for a non-empty value, so `trace` is not null when
    // its first character is read.
    s.trace_calls = s.trace && trace[0] == '2';
}

uint32_t caller_of(const PpuContext* ctx) {
    return static_cast<uint32_t>(ctx->lr);
}

uint8_t save_byte() {
    return vm_base ? static_cast<uint8_t>(game_peek32(g_at.save_byte) >> 24) : 0;
}

// A negative recorded value means there is none. A recorded 0 still wins over a session rule of 1,
// so playback follows the recording.
int recorded_or_session_rule() {
    int recorded = replay_recorded_unlocks_open();
    return recorded >= 0 ? recorded : g_session_rule.load();
}

// The caller must hold g_trace_lock. `kind` keeps checks, prices and bought questions apart when
// their numbers coincide.
bool first_seen(SeenKind kind, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint32_t e, uint32_t caller) {
    return g_seen.insert({kind, a, b, c, d, e, caller}).second;
}

void install_items() {
    bool part = hook_detour(
        g_at.part_price, [](PpuContext* c) { unlock_price(c, g_part_price_orig, "part"); },
        &g_part_price_orig);
    bool colour = hook_detour(
        g_at.colour_price, [](PpuContext* c) { unlock_price(c, g_colour_price_orig, "colour"); },
        &g_colour_price_orig);
    if (g_sw.trace) {
        hook_detour(
            g_at.part_bought, [](PpuContext* c) { unlock_bought(c, g_part_bought_orig, "part"); },
            &g_part_bought_orig);
        hook_detour(
            g_at.colour_bought, [](PpuContext* c) { unlock_bought(c, g_colour_bought_orig, "colour"); },
            &g_colour_bought_orig);
    }
    fight_log("unlock: customization items %s",
              !(part && colour) ? "-- 0x152918/0x1522C8 not detourable, at their prices"
              : g_sw.items      ? "free (QV_UNLOCK_ITEMS=1: every price 0; the Brassmark stays as it is)"
                                : "at their prices");
}

} // namespace

bool unlock_call_logged(uint32_t n) {
    return n == 1 || n == 10 || n == 100 || n == 1000 || n == 10000;
}

void game_unlock_init() {
    g_at = {game_addr(unlock_us::CHECK, 1),       game_addr(unlock_us::SAVE_BYTE, 1),
            game_addr(unlock_us::PART_PRICE, 1),  game_addr(unlock_us::COLOUR_PRICE, 1),
            game_addr(unlock_us::PART_BOUGHT, 1), game_addr(unlock_us::COLOUR_BOUGHT, 1)};
    g_session_rule = equals_nocase(env_get("QV_NET_UNLOCKS"), "open") ? 1 : 0;
    game_unlock_install(); // detours are not ready yet: the first frame boundary installs
}

void game_unlock_install() {
    // Returning before g_unlocks_done is set lets a later call try again once detours can be
    // placed.
    if (g_unlocks_done || !hook_detours_ready()) return;
    g_unlocks_done = true;
    read_switches();
    const Switches& s = g_sw;
    if (s.trace_calls && !g_online_rule) hook_calltrace_init();
    if (!g_online_rule && !s.stages && !s.boss && !s.items && !s.trace) return;
    if (g_online_rule || s.boss || s.stages || s.trace) {
        g_check_installed = hook_detour(
            g_at.check, [](PpuContext* c) { unlock_check(c, g_check_orig); }, &g_check_orig);
        if (g_check_installed && g_online_rule)
            fight_log("unlock: online game -- unlocks as on a fresh save (Ostrak 5 stages off), whatever the "
                      "save%s; "
                      "Morvane and the random cell %s",
                      s.stages || s.boss || s.items ? " and the unlock settings" : "",
                      g_session_rule ? "offered (QV_NET_UNLOCKS=open: a casual match, a room, an invite)"
                                     : "by the match (QV_NET_UNLOCKS; now off)");
        else if (g_check_installed)
            fight_log(
                "unlock: Ostrak 5 stages %s; Morvane and the random cell %s",
                s.stages ? "unlocked (QV_UNLOCK_STAGES=1; the save is not changed)" : "as the save has them",
                s.boss ? "unlocked (QV_UNLOCK_MORVANE=1; the save is not changed)" : "as the save has them");
        else
            fight_log("unlock: 0x%06X not detourable -- unlocks as the save has them%s", g_at.check,
                      g_online_rule ? " (online: the two PCs may differ)" : "");
    }
    // Online the item prices stay the game's own, whatever QV_UNLOCK_ITEMS says.
    if (g_online_rule || (!s.items && !s.trace)) return;
    install_items();
}

// gpr[3] carries the id in and the answer out, so the id must be saved before `original` runs.
// Online with a rule of 1, id 0x20 gives 1 and id 0x10 gives 0 even where the game said 1; offline
// a switch can raise an answer to 1 but not lower it.
void unlock_check(PpuContext* ctx, PpuHostFunction original) {
    uint32_t id = static_cast<uint32_t>(ctx->gpr[3]), caller = caller_of(ctx);
    original(ctx);
    uint32_t game = static_cast<uint32_t>(ctx->gpr[3]), answer;
    if (g_online_rule) {
        answer = (id & UNLOCK_ID_BOSS) ? static_cast<uint32_t>(recorded_or_session_rule() != 0) : 0;
    } else {
        answer = game;
        if (g_sw.stages && (id & UNLOCK_ID_STAGES)) answer = 1;
        if (g_sw.boss && (id & UNLOCK_ID_BOSS)) answer = 1;
    }
    ctx->gpr[3] = answer;
    if (!g_sw.trace) return;
    std::lock_guard<std::mutex> hold(g_trace_lock);
    uint32_t n = ++g_calls_by_caller[caller];
    int mode = fight_mode_manager_mode();
    if (unlock_call_logged(n))
        fight_log("unlock: check(0x%02X) from 0x%06X: call %u (answer %u, mode %d)", id, caller, n, answer,
                  mode);
    // Independent of the call count: a new mix of id, caller, game answer and final answer gets
    // its line at once. The mode is not part of the key, so a change of mode alone logs nothing.
    if (first_seen(kSeenCheck, answer, game, id, 0, 0, caller))
        fight_log("unlock: check(0x%02X) from 0x%06X: game %u -> %u (mode %d, byte 0x%02X)", id, caller, game,
                  answer, mode, save_byte());
}

void unlock_price(PpuContext* ctx, PpuHostFunction original, const char* name) {
    // Copied first because the original may overwrite these registers, and its price comes back in
    // gpr[3].
    uint64_t r[4] = {ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]};
    uint32_t caller = caller_of(ctx);
    original(ctx);
    uint32_t price = static_cast<uint32_t>(ctx->gpr[3]);
    ctx->gpr[3] = g_sw.items ? 0 : price;
    if (!g_sw.trace) return;
    std::lock_guard<std::mutex> hold(g_trace_lock);
    if (first_seen(kSeenPrice, r[0], r[1], r[2], r[3], price, caller))
        fight_log("unlock: %s price, character %u costume %u item %u:%u from 0x%06X: game %u -> %u", name,
                  static_cast<uint32_t>(r[0]), static_cast<uint32_t>(r[1]), static_cast<uint32_t>(r[2]),
                  static_cast<uint32_t>(r[3]), caller, price, static_cast<uint32_t>(ctx->gpr[3]));
}

void unlock_bought(PpuContext* ctx, PpuHostFunction original, const char* name) {
    bool colour = std::strcmp(name, "colour") == 0;
    uint32_t side = static_cast<uint32_t>(ctx->gpr[3]), costume = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t a = colour ? static_cast<uint32_t>(ctx->gpr[5]) : 0;
    // A colour takes gpr[5] and the low byte of gpr[6]; a part takes the low byte of gpr[5], with
    // `a` left at 0.
    uint32_t b = static_cast<uint32_t>((colour ? ctx->gpr[6] : ctx->gpr[5]) & 0xFF);
    uint32_t caller = caller_of(ctx);
    original(ctx);
    uint32_t answer = static_cast<uint32_t>(ctx->gpr[3]);
    if (!g_sw.trace) return;
    std::lock_guard<std::mutex> hold(g_trace_lock);
    // Parts and colours share one kind, so the top bit added to the caller keeps their entries
    // apart. The answer is printed twice because this detour leaves it unchanged.
    if (first_seen(kSeenBought, side, costume, a, b, answer, caller | (colour ? 0x80000000u : 0)))
        fight_log("unlock: %s bought? side %u costume %u %u:%u from 0x%06X: game %u -> %u", name, side,
                  costume, a, b, caller, answer, answer);
}

int game_boss_unlocked() {
    if (!g_sw.read) read_switches();
    // Without the check detour the online rule cannot reach the game's own check, so the boss is
    // reported locked here.
    if (g_online_rule) return g_check_installed ? (recorded_or_session_rule() != 0 ? 1 : 0) : 0;
    if (g_sw.boss) return 1;
    return (save_byte() & UNLOCK_SAVE_BOSS_BIT) ? 1 : 0;
}

int game_session_boss_unlock() {
    return g_session_rule.load();
}

int game_set_session_boss_unlock(int on) {
    int want = on != 0 ? 1 : 0;
    // exchange swaps and returns the old value in one step, so of two callers setting the same new
    // value one logs and returns 1. `want` is reduced to 0 or 1 first, or a 5 after a 1 would
    // count as a change.
    if (g_session_rule.exchange(want) == want) return 0;
    fight_log("unlock: Morvane and the random cell %s for this session (QV_NET_UNLOCKS=%s)",
              want ? "offered" : "off", want ? "open" : "closed");
    return 1;
}

// Clearing g_unlocks_done lets the next game_unlock_install run in full; the addresses, the
// session rule and the saved originals stay.
void game_unlock_reset() {
    g_sw = Switches{};
    g_unlocks_done = g_check_installed = false;
    g_online_rule = 0;
    std::lock_guard<std::mutex> hold(g_trace_lock);
    g_calls_by_caller.clear();
    g_seen.clear();
}
