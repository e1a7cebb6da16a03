/*
 * Replay steps in their idle form: the queries report no control, no seek and a zeroed status, and
 * the wait path goes straight to the real wait.
 */
#include "src/platform/hook_later.h"

#include "host/process.h"
#include "src/core/pending.h"
#include "src/platform/hook_state.h"

void hook_replay_record_step() {}
uint32_t hook_replay_control() {
    return 0;
}
bool hook_replay_seeking() {
    return false;
}
void hook_replay_viewer_pad(NetInput*) {}
void hook_replay_status_step(PpuContext*) {}
int64_t hook_replay_wait_path(PpuContext* ctx, int64_t (*real_wait)(PpuContext*)) {
    return real_wait(ctx);
}
HookReplayStatus hook_replay_status() {
    return {};
}
void hook_replay_wait_tick() {}
