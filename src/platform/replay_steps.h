#pragma once
// The replay steps the frame semaphore, the frame boundary and the window-close line call.
#include <cstdint>

#include "src/platform/replay_command.h"

struct NetInput;
struct PpuContext;
// Command-file playback: the control (0 none, 1 or 2 the viewer plays that player) and whether a
// seek goal is set.
uint32_t hook_replay_control();
bool hook_replay_seeking();
// Replay playback at the frame semaphore: the status step, and the replay path that decides
// whether the real wait is made.
void hook_replay_status_step(PpuContext* ctx);
int64_t hook_replay_wait_path(PpuContext* ctx, int64_t (*real_wait)(PpuContext*));
// The replay status word's fields for the window-close line.
struct HookReplayStatus {
    uint32_t last_frame;
    int32_t active, idle, paused;
    uint32_t mode_from, mode_to;
    int32_t live;
};
HookReplayStatus hook_replay_status();
// The tick the live-stream waits call while they wait: the command file and SELECT; 0 goes on.
int hook_replay_wait_tick();
