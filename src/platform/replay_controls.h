#pragma once
// Replay controls: the viewer's pad (START pauses, SELECT ends), the end of a recording or a live
// stream, the command-file steps at the frame semaphore and the frame boundary (pause, step,
// seek, speed, fast frames) and the status file. All on the main guest thread.
#include <cstdint>
#include <string>
#include <vector>

#include "src/core/calls/ppu_context.h"

constexpr uint64_t REPLAY_STATUS_INTERVAL_MS = 100;
constexpr uint32_t REPLAY_DRAIN_TAKES = 64;
constexpr uint32_t REPLAY_PAUSE_POLL_MS = 15, REPLAY_STEP_SLEEP_MS = 10;
constexpr uint32_t REPLAY_FAST_CLEAR_US[2] = {0x106D4D98, 0x106D4D9C};
constexpr uint64_t REPLAY_BIT_ACTIVE = 1ull << 48, REPLAY_BIT_IDLE = 1ull << 49,
                   REPLAY_BIT_PAUSED = 1ull << 50, REPLAY_BIT_LIVE = 1ull << 51;

bool replay_fast_on();
bool replay_fast_frame();
void replay_set_fast(bool on);
void replay_restore_fast(bool on);
// The status file (command-file control only); at most once per REPLAY_STATUS_INTERVAL_MS unless
// forced.
void replay_status_write(bool forced);
// The status line for the given state (what the file holds).
struct ReplayStatusFacts {
    uint32_t frame, start, end;
    bool seekable;
    std::vector<uint32_t> rounds;
};
std::string replay_status_json(const ReplayStatusFacts& facts);
// Whether a status write at `now_ms` is due (and notes it when it is).
bool replay_status_due(uint64_t now_ms, bool forced);

// The command-file step of the frame boundary (after the checkpoint capture).
void hook_replay_command_step(PpuContext* ctx, uint32_t frame, bool ready);
// Drops the frame-semaphore posts that piled up while the playback stood still.
void replay_drain_frame_semaphore(PpuContext* ctx);
// The status word's refresh and the frame-semaphore steps.
uint64_t replay_status_word();
void replay_controls_reset();
