/*
 * Takes a netplay session from set-up to its end by resetting the frame boundary context and the
 * match state that the hooks share. Set-up writes out an old result, reads the match environment
 * again, clears the leftovers of the last match and restarts the network session; the end writes
 * the result, then stops the rollback loop and the session. Start, pause and held-button requests
 * are left in atomic fields of the context, which both paths clear so that none leaks into the
 * next match. The text parsers keep a default when their text is unusable.
 */
#include "src/platform/session_glue.h"
#include "src/platform/rollback_slots.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "src/core/pending.h"
#include "src/platform/hook_state.h"
#include "src/platform/match_rules.h"
#include "src/platform/replay_steps.h"
#include "src/platform/result_files.h"

namespace {

constexpr uint64_t kFlushWaitMs = 3000;
constexpr int32_t kRoundsMax = 5;
constexpr int32_t kStartBoot = 0, kStartExternal = 1, kStartFrame = 2;
constexpr char kNoReportedId[] = "\x01"; // no id is this: the next match always reports

uint64_t now_ms() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so differences between two
    // readings stay true durations.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool nonempty(const char* name) {
    NetEnvText v_env = net_getenv(name);
    const char* v = v_env.c_str();
    return v && *v;
}

// A decimal field in [INT32_MIN, INT32_MAX]; `*end` after it. False without a digit.
bool read_int(const char* text, int32_t* out, const char** end) {
    char* stop = nullptr;
    // strtoll sets errno on a range error but does not clear it on success. An old ERANGE would
    // turn a good "30" into INT32_MAX.
    errno = 0;
    long long v = std::strtoll(text, &stop, 10);
    if (stop == text) return false;
    // "3000000000" fits a long long and is clamped to 2147483647 here; a number too long even for
    // that arrives as ERANGE, its sign choosing the limit.
    if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) v = v < 0 ? INT32_MIN : INT32_MAX;
    *out = static_cast<int32_t>(v);
    *end = stop;
    return true;
}

// Whether `text` begins with `prefix`, letter case ignored (ASCII).
bool starts_nocase(const char* text, const char* prefix) {
    for (; *prefix; text++, prefix++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
        // A text shorter than the prefix fails here at its terminator, so the loop does not read
        // past its end.
        if (lower(*text) != lower(*prefix)) return false;
    }
    return true;
}

bool equals_nocase(const char* text, const char* word) {
    // The index stays inside the text because a matching prefix proves that it has at least that
    // many characters. "external1" fails on the character found there.
    return starts_nocase(text, word) && text[std::strlen(word)] == '\0';
}

void neutral_applied(FrameBoundaryContext& f) {
    f.applied[0] = hook_input_word(hook_neutral_input());
    f.applied[1] = hook_input_word(hook_neutral_input());
}

} // namespace

// "30:12" gives 30 and 12, "30" and "30:x" give 30 twice, and "-5:12" gives -1 and 12. `out` is
// written only after the first number was read.
bool hook_parse_skip_press(const char* text, int32_t out[2]) {
    const char* end = nullptr;
    int32_t a = 0, b = 0;
    if (!text || !read_int(text, &a, &end)) return false;
    b = a;
    if (*end == ':' && !read_int(end + 1, &b, &end)) b = a;
    out[0] = a < 0 ? -1 : a;
    out[1] = b < 0 ? -1 : b;
    return true;
}

int32_t hook_parse_start(const char* text, int32_t mode, uint32_t* frame) {
    constexpr char kFrame[] = "frame:";
    if (!text) return mode;
    if (equals_nocase(text, "external")) return kStartExternal;
    if (!starts_nocase(text, kFrame)) return mode;
    // sizeof counts the terminator, so this skips the six characters of "frame:". Without digits
    // after them the result is still the frame mode, with frame 0.
    const char* digits = text + sizeof kFrame - 1;
    uint64_t v = 0;
    // The bound is tested before each multiplication, so `v` stays far below the 64-bit limit
    // however long the text is, and too large a number ends as UINT32_MAX.
    for (; *digits >= '0' && *digits <= '9' && v <= UINT32_MAX; digits++)
        v = v * 10 + static_cast<uint64_t>(*digits - '0');
    *frame = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    return kStartFrame;
}

int32_t hook_parse_rounds(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The whole text must be the number: "3" gives 3, while "3x", "0" and "6" give 0. An overflow
    // comes back as a limit of long and fails the range test.
    if (end == text || *end != '\0' || v < 1 || v > kRoundsMax) return 0;
    return static_cast<int32_t>(v);
}

void hook_result_flush(bool force) {
    HookPendingResult& p = hook_match.result;
    if (!p.pending) return;
    // With end frame 900 the result goes out once the checked mark reaches 901, or when the wait
    // has run out. The subtraction is unsigned, so seen_ms must be a reading of the same clock.
    if (!force && p.end_frame >= net_sync_checked_through() && now_ms() - p.seen_ms < kFlushWaitMs) return;
    hook_pending_result_write();
}

void hook_session_env() {
    FrameBoundaryContext& f = hook_fbc;
    HookMatchState& m = hook_match;
    {
        // id_lock guards the match's strings: the match id, the result file and the last reported
        // id. It is held for the assignment alone.
        std::lock_guard<std::mutex> hold(m.id_lock);
        NetEnvText id_env = net_getenv("QV_NET_MATCH");
        const char* id = id_env.c_str();
        m.match_id = id ? id : "";
    }
    bool driven = nonempty("QV_FIGHT") || nonempty("QV_FIGHT_FILE") || f.control_dir;
    f.driven = driven || net_replay_mode();
    net_block_start_button(f.driven);
    hook_start_allowance_reset();
    int32_t press[2];
    // press_frames changes only when the text begins with a number; otherwise the earlier values
    // stay.
    if (hook_parse_skip_press(net_getenv("QV_TEST_SKIP_PRESS").c_str(), press)) {
        m.press_frames[0] = press[0];
        m.press_frames[1] = press[1];
        net_log("test: this player presses START %d frames into every intro and %d after every round (-1 = "
                "never)",
                press[0], press[1]);
    }
    m.rounds_to_win = hook_parse_rounds(net_getenv("QV_NET_ROUNDS").c_str());
    if (m.rounds_to_win && !f.driven)
        net_log("rounds to win: %d (QV_NET_ROUNDS, written at every sync point of a VS game)",
                m.rounds_to_win);
    {
        std::lock_guard<std::mutex> hold(m.id_lock);
        NetEnvText file_env = net_getenv("QV_NET_RESULT_FILE");
        const char* file = file_env.c_str();
        m.result_file = file ? file : "";
    }
    NetEnvText lost_env = net_getenv("QV_NET_ON_LOST");
    const char* lost = lost_env.c_str();
    m.on_lost_idle = lost && equals_nocase(lost, "idle");
    // This is the default that hook_parse_start returns for a text it does not know. With a
    // control directory or in replay mode the lockstep waits for qv_netplay_start().
    f.start_mode = f.control_dir || net_replay_mode() ? kStartExternal : kStartBoot;
    NetEnvText start_env = net_getenv("QV_NET_START");
    const char* start = start_env.c_str();
    if (start) {
        f.start_mode = hook_parse_start(start, f.start_mode, &f.start_frame);
        net_log("lockstep starts %s", f.start_mode == kStartExternal
                                          ? "when the game calls qv_netplay_start()"
                                      : f.start_mode == kStartFrame ? "at a fixed main loop frame"
                                                                    : "at boot");
    }
}

bool hook_session_setup() {
    FrameBoundaryContext& f = hook_fbc;
    HookMatchState& m = hook_match;
    if (!f.control_dir) return false;
    // This must come first: hook_session_env replaces the match id and the result file, and the
    // pending mark is cleared further down, which would lose the result.
    hook_pending_result_write();
    hook_session_env();
    f.frame = 0;
    f.scene_counter = 0;
    // Together with no pending result this makes hook_match_end_confirmed answer true before the
    // first match, even while the rollback loop runs.
    m.match_over_seen = true;
    m.match_begun = false;
    m.match_start_frame = 0;
    m.result.pending = false;
    {
        std::lock_guard<std::mutex> hold(m.id_lock);
        m.last_reported_id = kNoReportedId;
    }
    m.on_lost_noted = false;
    f.start_request = 0;
    f.resume_pending = 0;
    f.pause_request = 0;
    f.hold_mask = 0;
    neutral_applied(f);
    f.end_reason = nullptr;
    hook_rb_net_stop();
    bool on = net_session_restart();
    // A session whose pads are taken begins paused, so hook_netplay_owns_pads answers 0 and
    // hook_pad_hold goes through the hold mask.
    f.paused = f.pads_taken;
    net_log("session %u set up (%s)%s", net_session_number(),
            on ? "handshake running" : "no netplay in the environment",
            f.pads_taken ? "; the keyread thread stays parked" : "");
    return on;
}

void hook_session_end(const char* reason) {
    FrameBoundaryContext& f = hook_fbc;
    if (!f.control_dir) return;
    // The result is written while the session is still up, before the loop and the session are
    // stopped.
    hook_pending_result_write();
    hook_rb_net_stop();
    net_session_end(reason);
    f.paused = f.pads_taken;
    f.resume_pending = 0;
    f.pause_request = 0;
    f.start_request = 0;
    f.hold_mask = 0;
}

const char* hook_take_end_reason() {
    // The exchange hands each stored reason out once; the next call gets null until another end is
    // stored.
    return hook_fbc.end_reason.exchange(nullptr);
}

void hook_session_fail(const char* reason, const char* message) {
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    net_abort_match(reason, "%s", message);
}

uint8_t qv_netplay_start() {
    // Returns the earlier value: 0 for a new request, 1 when one was already waiting.
    return hook_fbc.start_request.exchange(1);
}

uint8_t hook_request_pause() {
    FrameBoundaryContext& f = hook_fbc;
    // A refusal returns 0, as does the first accepted request; 1 means that a pause was already
    // waiting.
    if (!f.pads_taken || f.paused || !net_active()) return 0;
    return f.pause_request.exchange(1);
}

void hook_pad_hold(int player, bool hold, uint16_t buttons) {
    FrameBoundaryContext& f = hook_fbc;
    if (player != 0 && player != 1) return;
    if (!f.pads_taken || f.paused) {
        // The buttons are stored before the player's bit is set, so whoever sees the bit finds the
        // new buttons. Player 1 has bit 2, and letting go clears only that bit.
        f.held[player] = buttons;
        uint8_t bit = static_cast<uint8_t>(1u << player);
        if (hold)
            f.hold_mask.fetch_or(bit);
        else
            f.hold_mask.fetch_and(static_cast<uint8_t>(~bit));
        return;
    }
    // While netplay owns the pads only the local player's buttons can be forced; a call for the
    // peer's player does nothing.
    if (static_cast<uint32_t>(player) == net_player_slot()) net_force_local_buttons(hold, buttons);
}

bool hook_net_active() {
    return net_active();
}

int hook_netplay_owns_pads() {
    return hook_fbc.pads_taken && !hook_fbc.paused ? 1 : 0;
}

bool hook_match_end_confirmed() {
    const HookMatchState& m = hook_match;
    // Without a running rollback loop no input was predicted, so the end stands at once. With it,
    // the match must be over and the predictions up to the pending result's end frame must hold.
    if (!hook_rb_net_running()) return true;
    if (!m.match_over_seen) return false;
    if (!m.result.pending) return true;
    return hook_rb_net_predictions_ok(m.result.end_frame);
}

uint32_t hook_local_player() {
    return net_player_slot();
}

void hook_next_match(const char* id) {
    if (!id || !net_active()) return;
    std::lock_guard<std::mutex> hold(hook_match.id_lock);
    // The comparison only spares the log a repeated line; the id is assigned either way.
    if (hook_match.match_id != id) net_log("next match: %s", id);
    hook_match.match_id = id;
}

uint32_t hook_random_stage() {
    if (!net_active()) return 0;
    // The seed is asked for only after this wait, so the call can block; without netplay it
    // returns 0 at once.
    net_wait_connected();
    return net_match_seed_or_session();
}
