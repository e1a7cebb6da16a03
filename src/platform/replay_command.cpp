/*
 * Reads one-line commands from a text file, turns them into the shared replay_cmd state, and
 * carries out the end of a replay. A poll takes the file's bytes, deletes the file, works out the
 * range a seek may reach and passes both to the apply step, which either sets the SELECT latch or
 * parses the text. Pause, step, seek and speed are only recorded here; the code that paces the
 * playback acts on them. Exits pass through a one-way latch, so a single caller ends the process.
 */
#include "src/platform/replay_command.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/fs.h"
#include "host/process.h"
#include "src/core/pending.h"
#include "src/core/replay_playback_slots.h"
#include "src/platform/hook_state.h"
#include "src/platform/mode_manager.h"

ReplayCommandUnit replay_cmd;

namespace {

constexpr int kUnread = -1;
constexpr uint32_t kLatchedSleepMs = 1000;

struct ReplaySettings {
    int controls = kUnread, keeps_open = kUnread, commanded = kUnread;
    std::string command;
};
ReplaySettings g_settings;

// The controls field doubles as the mark that the environment was read: it becomes 0 or 1 here and
// so never equals kUnread again.
void read_settings() {
    if (g_settings.controls != kUnread) return;
    NetEnvText c = net_getenv("QV_REPLAY_CONTROLS");
    g_settings.controls = !(c && c.text[0] == '0');
    NetEnvText e = net_getenv("QV_REPLAY_EXIT");
    g_settings.keeps_open = e && e.text[0] == '0';
    g_settings.command = net_getenv("QV_REPLAY_COMMAND").text;
    g_settings.commanded = !g_settings.command.empty();
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr char kQuit[] = "quit";
constexpr size_t kQuitBytes = sizeof kQuit - 1;

// Up to three words of `text`; the count of words (3 means "too many").
int split_words(const char* text, std::string words[3]) {
    int n = 0;
    const char* p = text;
    while (*p) {
        while (*p && is_space(*p))
            p++;
        if (!*p) break;
        const char* start = p;
        while (*p && !is_space(*p))
            p++;
        // A fourth word returns before words[3] could be written; the caller refuses a count of 3
        // in either case.
        if (n == 3) return 3;
        words[n++].assign(start, static_cast<size_t>(p - start));
    }
    return n;
}

// The text must match exactly, so "2.00" is refused. Speeds above 1 are whole numbers, which the
// frame modulo in replay_fast_frame depends on.
bool parse_speed(const std::string& s, double* out) {
    static const struct {
        const char* text;
        double value;
    } kSpeeds[] = {{"0.25", 0.25}, {"0.5", 0.5}, {"1", 1.0}, {"1.0", 1.0},
                   {"2", 2.0},     {"2.0", 2.0}, {"4", 4.0}, {"4.0", 4.0}};
    for (const auto& k : kSpeeds)
        if (s == k.text) {
            *out = k.value;
            return true;
        }
    return false;
}

} // namespace

bool hook_replay_controls_on() {
    read_settings();
    return g_settings.controls != 0;
}
bool hook_replay_exit_keeps_open() {
    read_settings();
    return g_settings.keeps_open != 0;
}
const char* hook_replay_command_path() {
    read_settings();
    return g_settings.command.c_str();
}

bool hook_replay_commanded() {
    read_settings();
    return g_settings.commanded && net_replay_mode() && !replay_playing_live();
}

bool hook_replay_command_parse(ReplayCommandState* st, const char* text, uint32_t current, uint32_t lo,
                               uint32_t hi) {
    std::string w[3];
    int n = split_words(text, w);
    // Each branch below checks its argument before its first write to the state, which is what
    // leaves the state untouched on a false return.
    if (n == 0 || n == 3) return false;
    const std::string& cmd = w[0];
    bool arg = n == 2;
    if (cmd == "step" && !arg) {
        // A step also pauses, so the playback stops again after the one frame it lets through.
        st->paused = 1;
        st->step_pending = 1;
    } else if (cmd == "pause" && !arg) {
        st->paused = 1;
        st->step_pending = 0;
    } else if (cmd == "resume" && !arg) {
        st->paused = 0;
        st->step_pending = 0;
    } else if (cmd == "seek" && arg) {
        if (hi < lo) return false;
        uint64_t v = 0;
        for (char c : w[1]) {
            if (c < '0' || c > '9') return false;
            // Adding stops once the value no longer fits 32 bits, so a long run of digits cannot
            // overflow v, while the remaining characters are still checked.
            if (v <= UINT32_MAX) v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        // With a range of 100 to 5000, "seek 7" gives 100, and "seek 99999999999" first becomes
        // REPLAY_NO_GOAL and is then clamped to 5000.
        uint32_t target = v > UINT32_MAX ? REPLAY_NO_GOAL : static_cast<uint32_t>(v);
        st->seek_target = target < lo ? lo : target > hi ? hi : target;
        st->seek_pending = 1;
        st->step_pending = 0;
    } else if (cmd == "speed" && arg) {
        double speed;
        if (!parse_speed(w[1], &speed)) return false;
        st->speed = speed;
    } else if (cmd == "control" && arg) {
        if (w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '2') return false;
        st->control = w[1][0] - '0';
        if (st->control != 0) {
            st->verified = 0;
            // Keeps the earliest recorded frame at which the viewer took over: control at 900 and
            // again at 1200 leaves 900. "control 0" does not make the replay verified again.
            if (current < st->unverified_from) st->unverified_from = current;
        }
    } else {
        return false;
    }
    return true;
}

void hook_replay_command_apply(const char* text, size_t size, bool longer, uint32_t current, uint32_t lo,
                               uint32_t hi) {
    ReplayCommandUnit& u = replay_cmd;
    if (longer || size > REPLAY_COMMAND_MAX) {
        u.last_error = REPLAY_ERROR_INVALID;
        return;
    }
    char buffer[REPLAY_COMMAND_MAX + 1] = {};
    std::memcpy(buffer, text, size);
    // Only the bare word, with or without one line feed, quits: a file with more in it is some
    // other writer's, or half of one.
    if ((size == kQuitBytes || (size == kQuitBytes + 1 && text[kQuitBytes] == '\n')) &&
        std::memcmp(text, kQuit, kQuitBytes) == 0) {
        // Only the latch is set; the exit happens where the pacing code next tests it.
        u.select_latch.store(1);
        return;
    }
    if (size == 0) {
        u.last_error = REPLAY_ERROR_INVALID;
        return;
    }
    if (hook_replay_command_parse(&u.state, buffer, current, lo, hi)) {
        u.last_error.clear();
        // The state counts in recorded frames while the mark takes playback frames, hence the
        // conversion.
        if (!u.state.verified) replay_mark_unverified_from(replay_to_playback_frame(u.state.unverified_from));
    } else {
        u.last_error = REPLAY_ERROR_INVALID;
    }
}

void hook_replay_command_poll() {
    if (!hook_replay_commanded()) return;
    const char* path = hook_replay_command_path();
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return;
    char buffer[REPLAY_COMMAND_MAX + 1] = {};
    size_t got = std::fread(buffer, 1, REPLAY_COMMAND_MAX, f);
    // One more read tells a command of exactly REPLAY_COMMAND_MAX bytes from a longer file.
    bool longer = std::fgetc(f) != EOF;
    std::fclose(f);
    // The file is removed before its content is judged, so an invalid command does not stay behind
    // for the next poll.
    std::remove(host_fs_resolve(path).c_str());
    uint32_t lo = 0, hi = 0;
    replay_seek_range(&lo, &hi);
    const HookCheckpointCache& cache = replay_checkpoint_cache;
    // A seek needs a checkpoint at or before target - 1, so with the front entry at 300 the first
    // reachable frame is 301. If that passes hi, the parser refuses the seek.
    if (!cache.entries.empty() && cache.entries.front().frame + 1 > lo) lo = cache.entries.front().frame + 1;
    hook_replay_command_apply(buffer, got, longer, replay_to_recorded_frame(hook_fbc.frame), lo, hi);
}

ReplayExitAction hook_replay_exit_action(bool forced, bool keeps_open, std::atomic<uint8_t>* latch) {
    if (!forced && keeps_open) return ReplayExitAction::kResultOnly;
    // The exchange returns the old value, so the first caller gets kExit and later ones kLatched.
    // The kResultOnly path leaves the latch alone, and a forced exit can still follow it.
    return latch->exchange(1) ? ReplayExitAction::kLatched : ReplayExitAction::kExit;
}

// Callers must expect a return when the exit is not forced and QV_REPLAY_EXIT keeps the game open.
void hook_replay_exit(const char* reason, bool forced) {
    if (!reason) reason = "the playback is over";
    FrameBoundaryContext& f = hook_fbc;
    switch (hook_replay_exit_action(forced, hook_replay_exit_keeps_open(), &f.exit_latch)) {
    case ReplayExitAction::kResultOnly:
        replay_playback_over(reason);
        return;
    // Returning would let the caller run on with the game during the shutdown.
    case ReplayExitAction::kLatched:
        // Another exit is ending the process.
        for (;;)
            std::this_thread::sleep_for(std::chrono::milliseconds(kLatchedSleepMs));
    case ReplayExitAction::kExit:
        break;
    }
    net_log("replay exit: %s; frame %u, active %d, idle %d, paused %d, mode %d -> %d, live %d", reason,
            f.frame, f.lockstep_on.load(), f.idle, replay_cmd.state.paused || f.paused, fight_current_mode(),
            fight_next_mode(), replay_playing_live() ? 1 : 0);
    replay_playback_over(reason);
    net_log("replay: %s -- the game closes", reason);
    std::fflush(stdout);
    std::fflush(stderr);
    host_exit(REPLAY_EXIT_CODE);
}

void hook_replay_command_reset() {
    g_settings = ReplaySettings{};
    replay_cmd.state = ReplayCommandState{};
    replay_cmd.seek_goal = REPLAY_NO_GOAL;
    replay_cmd.last_error.clear();
    replay_cmd.select_latch.store(0);
}
