#pragma once
// Steps of the hook unit that later work fills in, called from their final places: the offline
// START skip, the replay controls and the game patches.
#include <cstdint>
#include <string>

#include "src/platform/replay_command.h"

struct NetInput;
struct PpuContext;
// Replay checkpoints, capsules and round marks, then the command-file step: nothing to do yet.
void hook_replay_record_step();
// Command-file playback: the control (0 none, 1 or 2 the viewer plays that player) and whether a
// seek goal is set.
uint32_t hook_replay_control();
bool hook_replay_seeking();
void hook_replay_viewer_pad(NetInput inputs[2]);
// Replay playback at the frame semaphore: the status step, and the replay path that decides
// whether the real wait is made (here it is). Whether playback is under command-file control.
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
// The replay wait's tick: no replay waits yet.
void hook_replay_wait_tick();
