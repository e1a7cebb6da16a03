#pragma once
// Entry points of the command front's layers that are not built yet, called where they will sit:
// the sys_rsx user command. Each later layer moves its definition out of gcm_pending.cpp into its own unit.
#include <cstdint>

// A user command delivered through the sys_rsx interrupt path.
void rsx_user_command(uint32_t argument);
