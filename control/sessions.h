#pragma once
// Between fights: sessions started, rematched and ended, the way back to a fresh select screen
// (neutral, reset, leave), practice entry, the select-screen restart and the boot cover.
#include <cstdint>

#include "control/control_command.h"

constexpr uint32_t DF_NEUTRAL_POLL_EVERY = 15, DF_RESTART_GIVE_UP = 120, DF_RESET_WAIT_LOG = 300;
constexpr uint32_t DF_PRACTICE_PRESS_FROM = 30, DF_PRACTICE_PRESS_EVERY = 30;

// The fight command waiting to be carried out.
extern ControlCommand fight_pending_command;

void ctl_apply_env();
void fight_session_start(uint32_t frame);
void fight_rematch(uint32_t frame);
void fight_session_end(uint32_t frame, const char* reason);
void fight_leave_match(uint32_t frame);
void fight_enter_practice(uint32_t frame);
void fight_after_reset(uint32_t frame);
void fight_select_restart(uint32_t frame);
void fight_step_neutral(uint32_t frame);
void fight_step_reset(uint32_t frame);
void fight_step_leave(uint32_t frame);
void fight_step_practice_loading(uint32_t frame);
void fight_boot_cover_update();
bool fight_df_boot_cover();
