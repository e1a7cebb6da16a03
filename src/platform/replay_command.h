#pragma once
// The replay command file that the launcher steers a playback with, and the one routine through
// which every replay ends. All on the main guest thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t REPLAY_NO_GOAL = 0xFFFFFFFF;
constexpr size_t REPLAY_COMMAND_MAX = 159; // bytes of one command; a longer file is invalid
constexpr int REPLAY_EXIT_CODE = 0;
constexpr const char* REPLAY_ERROR_INVALID = "invalid command";
constexpr const char* REPLAY_ERROR_NO_CHECKPOINT = "no checkpoint for this frame";
constexpr const char* REPLAY_END_SELECT = "ended by the viewer (SELECT)";

struct ReplayCommandState {
    uint8_t paused = 0;
    double speed = 1.0;
    int32_t control = 0; // 0 nobody, 1 or 2 the viewer's pad plays that player
    uint8_t verified = 1;
    uint32_t unverified_from = REPLAY_NO_GOAL;
    uint8_t seek_pending = 0;
    uint32_t seek_target = 0;
    uint8_t step_pending = 0;
};

struct ReplayCommandUnit {
    ReplayCommandState state;
    uint32_t seek_goal = REPLAY_NO_GOAL;
    std::string last_error;
    std::atomic<uint8_t> select_latch{0};
};
extern ReplayCommandUnit replay_cmd;

// The replay settings, each read once: QV_REPLAY_CONTROLS (on unless '0'), QV_REPLAY_EXIT (the
// game stays open after a replay ends by itself when '0'), QV_REPLAY_COMMAND (its path).
bool hook_replay_controls_on();
bool hook_replay_exit_keeps_open();
const char* hook_replay_command_path();

// A command file is named and a recording (not a live stream) is played back.
bool hook_replay_commanded();
// Parses one command against the current playback frame and the seek range; false when invalid
// (the state is then as it was).
bool hook_replay_command_parse(ReplayCommandState* state, const char* text, uint32_t current, uint32_t lo,
                               uint32_t hi);
// The poll's decision on the bytes read (at most REPLAY_COMMAND_MAX, `longer` when the file held
// more): "quit" sets the SELECT latch, anything else is parsed; the last error follows.
void hook_replay_command_apply(const char* text, size_t size, bool longer, uint32_t current, uint32_t lo,
                               uint32_t hi);
// Reads, deletes and applies the command file (command-file control only).
void hook_replay_command_poll();

// What an end of a replay does: only the result (the game stays open), the exit, or nothing more
// because another exit holds the latch.
enum class ReplayExitAction { kResultOnly, kExit, kLatched };
ReplayExitAction hook_replay_exit_action(bool forced, bool keeps_open, std::atomic<uint8_t>* latch);
// The end of a replay; a null reason is "the playback is over".
void hook_replay_exit(const char* reason, bool forced);
// Forgets the settings read and puts the state back (tests).
void hook_replay_command_reset();
