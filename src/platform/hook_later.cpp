#include "src/platform/hook_later.h"

#include "host/process.h"
#include "src/core/pending.h"
#include "src/platform/hook_state.h"

void hook_offline_auto_skip(uint16_t*, uint16_t*) {}
void hook_replay_command_poll() {}
void hook_replay_exit(const char*) {}

void game_unlock_install() {}
void game_aspect_camera_install() {}
void game_select_trace() {}
void hook_replay_record_step() {}
uint32_t hook_replay_control() {
    return 0;
}
bool hook_replay_seeking() {
    return false;
}
void hook_replay_viewer_pad(NetInput*) {}
void hook_sync_point_restore() {}
uint32_t hook_sync_point_seed(int, uint32_t seed) {
    return seed;
}
void hook_sync_point_record(int, uint32_t, uint32_t, uint32_t) {}
void hook_rounds_to_win() {}
void hook_match_start(uint32_t) {}
void hook_lockstep_pause(uint32_t) {}
void hook_game_clock_advance(uint32_t) {}
void hook_start_allowance(uint32_t) {}
void hook_start_allowance_reset() {}
int hook_fight_phase_kind() {
    return 0;
}
void hook_start_filter(uint32_t, NetInput*, bool) {}
void hook_training_refill(uint32_t, NetInput*, bool) {}
void hook_throw_break_rule() {}
void hook_match_end_check(uint32_t, bool, uint64_t) {}
void hook_replay_status_step(PpuContext*) {}
int64_t hook_replay_wait_path(PpuContext* ctx, int64_t (*real_wait)(PpuContext*)) {
    return real_wait(ctx);
}
bool hook_replay_commanded() {
    return false;
}
HookReplayStatus hook_replay_status() {
    return {};
}
void hook_replay_wait_tick() {}
