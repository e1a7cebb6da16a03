// The match driver's answers to what the hooks below it ask.
#include "control/ctl_commands.h"
#include "control/df_startup.h"
#include "control/driver.h"
#include "control/practice_driver.h"
#include "control/practice_round_state.h"
#include "control/training_overlay.h"
#include "control/driver_checkpoint.h"
#include "src/platform/control_slots.h"

// Binds the platform layer's slots to the match driver and the practice tools, so that the hooks
// can call up into them through one constant table. Being constinit, the table is complete before
// any dynamic initialiser runs, and a hook that fires early finds its entries set. The designated
// initialisers must keep the declaration order of PlatformControlSlots; a slot left out silently
// gets its default.
constinit const PlatformControlSlots platform_control_slots = {
    .startup = fight_df_startup,
    .log_line = fight_log_line,
    .practice_active = fight_df_practice_active,
    .match_index = fight_df_match_index,
    .state_is_fight = fight_df_state_is_fight,
    .rules_word = fight_df_rules_word,
    .player_models = fight_df_player_models,
    .driver_state_save = fight_driver_block_save,
    .driver_state_restore = fight_driver_block_restore,
    .report_window_closed = fight_report_window_closed_now,
    .debug_frame_hook = fight_df_debug_frame_hook,
    .practice_frame = practice_frame,
    .practice_tools_apply = practice_tools_apply,
    .training_overlay_frame = training_overlay_frame,
    .practice_round_start_frame = practice_round_start_frame,
    .practice_exclude_atrac_rings = practice_exclude_atrac_rings,
    .practice_drain_game_semaphore = practice_drain_game_semaphore,
};
