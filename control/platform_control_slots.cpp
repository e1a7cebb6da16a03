// The match driver's answers to what the hooks below it ask.
#include "control/df_startup.h"
#include "control/driver.h"
#include "control/practice_driver.h"
#include "control/practice_round_state.h"
#include "control/training_overlay.h"
#include "src/platform/control_slots.h"

namespace {

bool state_save(std::vector<uint8_t>* out) {
    // The driver's part of a replay checkpoint is not kept yet: an empty part, as before.
    out->clear();
    return true;
}

bool state_restore(const uint8_t*, size_t size, bool) {
    return size == 0;
}

} // namespace

constinit const PlatformControlSlots platform_control_slots = {
    .startup = fight_df_startup,
    .log_line = fight_log_line,
    .practice_active = fight_df_practice_active,
    .match_index = fight_df_match_index,
    .state_is_fight = fight_df_state_is_fight,
    .rules_word = fight_df_rules_word,
    .player_models = fight_df_player_models,
    .driver_state_save = state_save,
    .driver_state_restore = state_restore,
    .report_window_closed = nullptr,
    .debug_frame_hook = fight_df_debug_frame_hook,
    .practice_frame = practice_frame,
    .practice_tools_apply = practice_tools_apply,
    .training_overlay_frame = training_overlay_frame,
    .practice_round_start_frame = practice_round_start_frame,
    .practice_exclude_atrac_rings = practice_exclude_atrac_rings,
    .practice_drain_game_semaphore = practice_drain_game_semaphore,
};
