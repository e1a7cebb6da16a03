/*
 * Switches the direct fight on from the environment and connects it to the running game. Start-up
 * translates the addresses, reads the settings, opens the log and registers replacement handlers
 * for some system calls. When the game registers its sysutil callback, the semaphore wait in the
 * syscall table is replaced by a detector; from then on a completed wait on the frame semaphore by
 * thread 1 runs the frame hook, which drives the fight and the debug tools. The pad handlers
 * answer reads from held buttons, a script or the ordinary pad. Settings live in df_config, run
 * state in df_unit and translated addresses in df_addrs.
 */
#include "control/df_startup.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/boot_state.h"
#include "control/ctl_channel.h"
#include "control/ctl_commands.h"
#include "control/df_addrs.h"
#include "control/df_tools.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/driver_state.h"
#include "control/fight_files.h"
#include "host/coarse_clock.h"
#include "host/fs.h"
#include "host/process.h"
#include "libs/cellSysutil.h"
#include "netplay/screen_side.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/exit_writers.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_net.h"
#include "src/platform/mode_manager.h"
#include "src/platform/qv_addr.h"
#include "src/platform/session_glue.h"

DfConfig df_config;
DfUnit df_unit;
DfAddrs df_addrs;

namespace {

constexpr const char* kDefaultLog = "df_frames.log";
constexpr uint16_t kButtonHeader = 0x0074, kStickNeutral = 0x0080;
constexpr uint32_t kRecordLen = 8, kButtonWords = 64, kButtonsOffset = 4, kStickWordFirst = 4,
                   kStickWordLast = 7;
constexpr uint32_t kConnectedPorts = 2, kPorts = 2;

const char* env_nonempty(const char* name) {
    const char* v = host_getenv(name);
    return v && *v ? v : nullptr;
}

// Only the first character counts: "0" and "01" turn the setting off, while unset, empty and other
// text leave it on.
bool on_unless_0(const char* name) {
    const char* v = host_getenv(name);
    return !v || v[0] != '0';
}

bool first_is_1(const char* name) {
    const char* v = host_getenv(name);
    return v && v[0] == '1';
}

// Unset or empty gives `otherwise`, but text that doesn't start with a number gives 0, because
// strtoul returns 0 for it.
uint32_t decimal_or(const char* name, uint32_t otherwise) {
    const char* v = env_nonempty(name);
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : otherwise;
}

uint16_t hex_or(const char* name, uint16_t otherwise) {
    const char* v = env_nonempty(name);
    return v ? static_cast<uint16_t>(std::strtoul(v, nullptr, 16)) : otherwise;
}

bool net_mode_replay() {
    const char* v = host_getenv("QV_NET_MODE");
    if (!v) return false;
    std::string lower(v);
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower == "replay";
}

// A steady clock has no fixed epoch, so only the difference between two readings means something;
// changes to the host's time of day don't disturb it.
uint64_t wall_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Fills a whole pad record of 132 bytes at guest address `a`: the length word, then 64 big-endian
// halfwords. The buttons are split over two of them, low byte first, so 0x0810 gives words[2] =
// 0x10 and words[3] = 0x08. The words not set here go out as zero, so nothing of an earlier record
// stays behind.
void write_record(uint32_t a, uint16_t buttons) {
    uint16_t words[kButtonWords] = {};
    words[1] = kButtonHeader;
    words[2] = buttons & 0xFF;
    words[3] = static_cast<uint16_t>(buttons >> 8);
    for (uint32_t i = kStickWordFirst; i <= kStickWordLast; i++)
        words[i] = kStickNeutral;
    hle_store_be32(a, kRecordLen);
    for (uint32_t i = 0; i < kButtonWords; i++)
        hle_store_be16(a + kButtonsOffset + 2 * i, words[i]);
}

void flush_log() {
    if (df_unit.log) std::fflush(df_unit.log);
}

// Clearing the pointer lets a later flush_log, fight_log_line or second close find no file instead
// of a closed one.
void close_log() {
    if (!df_unit.log) return;
    std::fclose(df_unit.log);
    df_unit.log = nullptr;
}

} // namespace

uint64_t (*fight_now_ms)() = wall_ms;

void df_addrs_init() {
    DfAddrs& a = df_addrs;
    // A fresh DfAddrs holds the reference addresses, so translating from it, not from df_addrs,
    // gives the same result when this runs again.
    DfAddrs us;
    auto map = [](uint32_t us_addr) { return game_addr(us_addr, 1); };
    a.start_game = map(us.start_game);
    a.mode_request = map(us.mode_request);
    a.toc = map(us.toc);
    a.hud_pointer = map(us.hud_pointer);
    a.game_type = map(us.game_type);
    a.rounds_to_win = map(us.rounds_to_win);
    a.match_end = map(us.match_end);
    a.fallback_winner = map(us.fallback_winner);
    for (int p = 0; p < 2; p++) {
        a.life[p] = map(us.life[p]);
        a.rounds_won[p] = map(us.rounds_won[p]);
    }
    a.phase = map(us.phase);
    a.stage = map(us.stage);
    a.character_word = map(us.character_word);
    a.select = map(us.select);
    a.reader = map(us.reader);
    a.reader_pool_from = map(us.reader_pool_from);
    a.reader_pool_to = map(us.reader_pool_to);
    a.reader_area_from = map(us.reader_area_from);
    a.reader_area_to = map(us.reader_area_to);
    a.loader_sem[0] = map(us.loader_sem[0]);
    a.loader_sem[1] = map(us.loader_sem[1]);
    a.vtable = map(us.vtable);
    a.frame_sem = map(us.frame_sem);
    a.frame_clock = map(us.frame_clock);
}

// Silences stderr only; the log file still gets its lines.
bool fight_log_quiet = false;

// Lines go out flushed, so they survive a crash of the process. In the file they start with "# ",
// which tells them from the "F " clock lines of fight_frame_hook.
void fight_log_line(const char* text) {
    fight_note_hook_work();
    if (!fight_log_quiet) {
        std::fprintf(stderr, "[df] %s\n", text);
        std::fflush(stderr);
    }
    if (df_unit.log) {
        std::fprintf(df_unit.log, "# %s\n", text);
        std::fflush(df_unit.log);
    }
}

bool fight_driver_armed() {
    return df_unit.armed;
}

bool fight_netplay_driven() {
    return df_unit.netplay_driven;
}

void fight_set_held_pad(int port, bool hold, uint16_t buttons) {
    if (port != 0 && port != 1) return;
    if (df_unit.netplay_driven) return hook_pad_hold(port, hold, buttons);
    // The buttons are stored before the mask bit is set, so a pad read that sees a new hold also
    // finds its buttons. While the bit is already set, a new value takes effect at the next read.
    df_unit.held[port].store(buttons);
    uint32_t bit = 1u << port;
    if (hold)
        df_unit.held_mask.fetch_or(bit);
    else
        df_unit.held_mask.fetch_and(~bit);
}

namespace {

// The call runs with the game's own TOC, so df_addrs_init must have translated it first.
uint64_t call_guest(uint32_t function, uint64_t a, uint64_t b, uint64_t c) {
    return guest_call_ct(function, df_addrs.toc, a, b, c, 0, 0, 0, 0, 0);
}

} // namespace

// Guest calls go through this pointer, so assigning another function redirects the calls made with
// fight_guest_call.
uint64_t (*fight_guest_caller)(uint32_t function, uint64_t a, uint64_t b, uint64_t c) = call_guest;

uint64_t fight_guest_call(uint32_t function, uint64_t a, uint64_t b, uint64_t c) {
    fight_note_hook_work();
    return fight_guest_caller(function, a, b, c);
}

void fight_driver_config() {
    DfUnit& u = df_unit;
    DfConfig& c = df_config;
    // Comes before the armed test because the debug tools can be in use without a fight to drive.
    fight_debug_config();
    u.persistent = env_nonempty("QV_CTL_DIR") != nullptr;
    // The control channel wins over a replay: with QV_CTL_DIR set, `replay` stays false even in
    // replay mode. The line below depends on both flags.
    u.replay = net_mode_replay() && !u.persistent;
    u.armed = env_nonempty("QV_FIGHT") || env_nonempty("QV_FIGHT_FILE") || u.replay || u.persistent;
    if (!u.armed) return;
    c.fast_boot = first_is_1("QV_ONLINE_FAST_BOOT");
    c.reset = on_unless_0("QV_DF_RESET");
    const char* restart = host_getenv("QV_DF_SELECT_RESTART");
    c.select_restart_inplace = restart && std::strcmp(restart, "inplace") == 0;
    c.hold = on_unless_0("QV_DF_HOLD");
    // Skipping depends on holding: with QV_DF_HOLD off, QV_DF_SKIP has no effect.
    c.skip = on_unless_0("QV_DF_SKIP") && c.hold;
    c.skip_button = hex_or("QV_DF_SKIP_BUTTON", DF_BUTTON_START);
    c.alt_button = hex_or("QV_DF_ALT_BUTTON", DF_BUTTON_CIRCLE);
    c.stage_wait = decimal_or("QV_DF_STAGE_WAIT", c.stage_wait);
    c.leave_phase = decimal_or("QV_DF_LEAVE_PHASE", c.leave_phase);
    // The limit is applied while the value is still unsigned. Cast first, 4294967295 would become
    // -1 and get under the limit.
    c.pick = static_cast<int32_t>(std::min<uint32_t>(decimal_or("QV_DF_PICK", 0), FIGHT_PICK_MAX));
    if (const char* r = env_nonempty("QV_DF_RULES")) c.rules = r;
    c.fresh = on_unless_0("QV_DF_FRESH");
    c.fresh_at = decimal_or("QV_DF_FRESH_AT", c.fresh_at);
    c.reader_guard = on_unless_0("QV_DF_READER_GUARD");
    c.fresh_log = first_is_1("QV_DF_FRESH_LOG");
    c.stuck_seconds = decimal_or("QV_DF_STUCK_SECONDS", c.stuck_seconds);
    c.select_stuck_seconds = decimal_or("QV_DF_SELECT_STUCK_SECONDS", c.select_stuck_seconds);
    fight_boot_ranges_config();
    if (u.persistent) ctl_open();
    c.trace = first_is_1("QV_DF_TRACE");
    if (const char* f = env_nonempty("QV_FIGHT_FILE")) c.fight_file = f;
    if (const char* f = env_nonempty("QV_DF_STATUS_FILE")) c.status_file = f;
    if (const char* f = env_nonempty("QV_NET_RESULT_FILE")) c.result_file = f;
    if (const char* v = env_nonempty("QV_HUD_NAMES")) fight_apply_names(v, false, &fight_spec);
    if (const char* v = env_nonempty("QV_HUD_RANKS")) fight_apply_ranks(v, &fight_spec);
    if (const char* v = env_nonempty("QV_HUD_RECORDS")) fight_apply_records(v, &fight_spec);
    // A fight line is read only for a plain run; a persistent game and a replay get their fights
    // elsewhere. The HUD variables above are applied to the same fight_spec before it.
    if (const char* line = env_nonempty("QV_FIGHT"); line && !u.persistent && !u.replay)
        fight_parse_spec(line, &fight_spec, fight_parse_defaults());
    // Affects the log line only: c.fight_file keeps its value in a persistent game.
    bool file = !c.fight_file.empty() && !u.persistent;
    fight_log("direct fight: %s%s%s",
              fight_spec.valid ? fight_spec.text.c_str()
              : u.persistent   ? "(persistent game: fights from the control channel)"
              : u.replay       ? "(a replay: the fights come from the file)"
                               : "(waiting for QV_FIGHT_FILE)",
              file ? ", next fights from " : "", file ? c.fight_file.c_str() : "");
    fight_report_state(0);
}

void fight_df_startup() {
    static const char* const kActivating[] = {"QV_FIGHT",      "QV_FIGHT_FILE", "QV_DF_PROBE", "QV_DF_SCRIPT",
                                              "QV_DF_SCRIPT2", "QV_DF_DUMP",    "QV_CTL_DIR"};
    bool active = net_mode_replay();
    for (const char* name : kActivating)
        active = active || env_nonempty(name);
    if (!active) return;
    // Nothing has been changed yet when the gate refuses, so the game then runs without handlers,
    // log or frame hook from here.
    if (!hook_feature_gate("direct fight")) return;
    // Must come before anything that reads game words or calls the guest, since df_addrs holds the
    // untranslated reference addresses until now.
    df_addrs_init();
    DfUnit& u = df_unit;
    u.active = true;
    // Any non-empty network mode counts, replay included. The flag decides who owns the pads: when
    // it is set, holds go to hook_pad_hold and the pad handlers below aren't registered.
    u.netplay_driven = env_nonempty("QV_NET_MODE") || env_nonempty("QV_CTL_DIR");
    fight_driver_config();
    // fight_log_line finds no file before this point, so lines from the configuration above can
    // reach stderr only.
    const char* log = env_nonempty("QV_DF_LOG");
    u.log = host_fs_open(log ? log : kDefaultLog, "w");
    // Every line is flushed as written; the exit closes the file with the other writers.
    if (u.log) {
        host_at_exit(close_log);
        exit_writer_register("df_frames.log", flush_log);
    }
    fight_log("directfight: probe=%d scripts %u/%u dumps %u", first_is_1("QV_DF_PROBE") ? 1 : 0,
              static_cast<unsigned>(df_tools.script[0].size()),
              static_cast<unsigned>(df_tools.script[1].size()), static_cast<unsigned>(df_tools.dumps.size()));
    // The frame detector isn't installed here; this handler does it when the game registers its
    // callback.
    hle_register_ctx(NID_SYSUTIL_REGISTER_CALLBACK, "cellSysutilRegisterCallback(df)",
                     fight_sysutil_register_callback);
    if (!u.netplay_driven && u.armed) {
        hle_register_ctx(NID_PAD_GET_INFO, "cellPadGetInfo(df)", fight_pad_get_info);
        hle_register_ctx(NID_PAD_GET_DATA, "cellPadGetData(df)", fight_pad_get_data);
    }
}

void fight_install_detector(Lv2SyscallTable* table) {
    uint32_t expected = 0;
    // Only the first caller gets past the exchange from 0 to 1. A second pass would save the
    // detector as its own predecessor, and the next semaphore wait would call itself without end.
    if (!df_unit.hook_installed.compare_exchange_strong(expected, 1)) return;
    df_unit.previous_wait = table->entry[DF_SLOT_SEM_WAIT];
    table->entry[DF_SLOT_SEM_WAIT] = fight_frame_detector;
    fight_log("frame-boundary hook installed");
}

int64_t fight_frame_detector(PpuContext* ctx, Lv2SyscallTable* table) {
    // The real wait comes first, so the hook runs after the frame semaphore has been obtained, and
    // its result goes back to the game unchanged.
    int64_t r = df_unit.previous_wait ? df_unit.previous_wait(ctx, table) : 0;
    uint32_t id = game_peek32(df_addrs.frame_sem);
    // The word is 0 until the game has stored a semaphore id there. Failed waits, other semaphores
    // and other threads don't mark a frame.
    if (id != 0 && static_cast<uint32_t>(ctx->gpr[3]) == id && r == 0 && ctx->tid == 1)
        fight_frame_hook_once();
    return r;
}

// A second way into the frame hook, for a wait completed outside the detector. It does nothing
// until the detector is installed, and fight_frame_hook_once keeps the two ways from running one
// frame twice.
void fight_df_debug_frame_hook(PpuContext* ctx) {
    if ((df_unit.hook_installed.load() & 1) && ctx->tid == 1) fight_frame_hook_once();
}

bool fight_frame_hook_once() {
    DfUnit& u = df_unit;
    // A frame wait that the replay playback completes reaches here through both the detector and
    // the playback's own call; the game's frame clock says whether this frame already ran. A clock
    // that never moves (0) does not guard.
    uint64_t clock = game_peek64(df_addrs.frame_clock);
    if (clock != 0 && u.ran_once && clock == u.last_clock) return false;
    u.last_clock = clock;
    u.ran_once = true;
    // The counter moves only after the hook, so the first frame is 0 and code that reads
    // df_unit.frame during the hook sees the number passed to it.
    fight_frame_hook(u.frame.load());
    u.frame.fetch_add(1);
    return true;
}

// Only the first call within a hook takes the time, since -1 means no work yet. Calls outside the
// hook, such as a log line at start-up, leave the timer alone.
void fight_note_hook_work() {
    DfUnit& u = df_unit;
    if (u.in_hook && u.work_start_ms < 0) u.work_start_ms = host_coarse_ms();
}

void fight_frame_hook(uint32_t n) {
    DfUnit& u = df_unit;
    // The hook's time counts from its first piece of real work (a scan, a guest call, a file, a log
    // line): a frame without any reads a few guest words, and two clock reads would cost more.
    u.in_hook = true;
    u.work_start_ms = -1;
    // Frame 0 is polled too, as 0 is a multiple of every interval.
    if (n % DF_MANAGER_POLL_EVERY == 0) {
        fight_note_hook_work();
        fight_poll_mode_manager(n);
    }
    // The driver runs before the debug tools, so they see the state it leaves for this frame.
    fight_driver_frame(n);
    fight_debug_frame(n);
    // Cleared before the slow-hook report, so that writing the report isn't counted as hook work.
    u.in_hook = false;
    if (u.work_start_ms >= 0) {
        auto ms = static_cast<double>(host_coarse_ms() - u.work_start_ms);
        // The line limit keeps a steadily slow host from flooding the log, since the report itself
        // costs a flushed write.
        if (ms > DF_SLOW_HOOK_MS && u.hook_slow_logs < DF_SLOW_HOOK_LINES) {
            u.hook_slow_logs++;
            fight_log("frame %u: hook took %.1f ms", n, ms);
        }
    }
    // Written straight to the file, past fight_log_line, so these lines carry no "# ", don't show
    // on stderr and don't start the work timer.
    if (n % DF_CLOCK_LOG_EVERY == 0 && u.log) {
        std::fprintf(u.log, "F %u clock %llu\n", n,
                     static_cast<unsigned long long>(game_peek64(df_addrs.frame_clock)));
        std::fflush(u.log);
    }
}

void fight_sysutil_register_callback(PpuContext* ctx) {
    // Repeated registrations are harmless, because fight_install_detector acts once. The game's
    // own arguments then go on to the real function.
    fight_install_detector(&lv2_syscall_table);
    ctx->gpr[3] = cellSysutilRegisterCallback(ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], 0, 0, 0, 0, 0);
}

void fight_pad_get_info(PpuContext* ctx) {
    // The address is saved before the call because gpr[3] is also the result register.
    uint32_t a = static_cast<uint32_t>(ctx->gpr[3]);
    // The 32-bit result is sign-extended for the 64-bit register: 0x80000001 becomes
    // 0xFFFFFFFF80000001. Only a successful read has its record overwritten to show two connected
    // pads.
    auto r = static_cast<int64_t>(static_cast<int32_t>(hook_pad_ordinary(NID_PAD_GET_INFO, ctx)));
    if (r == 0 && a != 0) hook_pad_info_fill(a, kConnectedPorts);
    ctx->gpr[3] = static_cast<uint64_t>(r);
}

bool fight_pad_held_record(uint32_t port, uint32_t record) {
    // The port is checked first, which keeps the shift in range. On false the record is untouched
    // and the caller must fill it from another source.
    if (port >= kPorts || !(df_unit.held_mask.load() & (1u << port))) return false;
    write_record(record, df_unit.held[port].load());
    return true;
}

namespace {

// The record the direct fight hands the game for one read, and the read's result.
uint32_t df_pad_record(PpuContext* ctx, uint32_t port, uint32_t a) {
    if (a == 0) return HOOK_PAD_NO_RECORD;
    // A port beyond the two served reads as success with a length of 0, meaning no new data.
    if (port >= kPorts) {
        hle_store_be32(a, 0);
        return 0;
    }
    // The sources are tried in order of priority: a held pad hides the script, and the script
    // hides the ordinary pad.
    if (fight_pad_held_record(port, a)) return 0;
    uint16_t scripted = 0;
    if (fight_debug_pad(port, &scripted)) {
        write_record(a, scripted);
        return 0;
    }
    return static_cast<uint32_t>(hook_pad_ordinary(NID_PAD_GET_DATA, ctx));
}

} // namespace

void fight_pad_get_data(PpuContext* ctx) {
    // Both arguments are taken out first, because gpr[3] holds the port on entry and the result on
    // return, and the mirroring below still needs the port.
    uint32_t port = static_cast<uint32_t>(ctx->gpr[3]), a = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t result = df_pad_record(ctx, port, a);
    ctx->gpr[3] = result;
    // The player's screen side holds for the records the fight hands over too.
    if (result == 0) net_mirror_guest_pad_data(port, a);
}

void fight_df_reset() {
    fight_debug_reset();
    // The log pointer is set to null further down, so the exit handlers close_log and flush_log
    // find nothing to do.
    if (df_unit.log) std::fclose(df_unit.log);
    df_unit.active = df_unit.armed = df_unit.persistent = df_unit.replay = df_unit.netplay_driven = false;
    df_unit.frame.store(0);
    df_unit.hook_installed.store(0);
    df_unit.previous_wait = nullptr;
    df_unit.held[0].store(0);
    df_unit.held[1].store(0);
    df_unit.held_mask.store(0);
    df_unit.log = nullptr;
    df_unit.last_clock = 0;
    df_unit.ran_once = false;
    df_unit.hook_slow_logs = 0;
    df_unit.in_hook = false;
    df_unit.work_start_ms = -1;
    df_config = DfConfig{};
    // Back to the reference addresses: df_addrs_init must run again before the game words are
    // used.
    df_addrs = DfAddrs{};
}
