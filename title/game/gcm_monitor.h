#pragma once
// The "monitor" option: a portrait drawn off screen and shown in the HUD, a small monitor that
// samples the screen, and a full-width HUD line after them. Without the option the frame is the
// scene alone.
#include <cstdint>

namespace title {

struct GcmCommands;

void gcm_monitor_enable();
bool gcm_monitor_enabled();
// The option's commands, after the scene of a frame drawn into display buffer `buffer`.
void gcm_monitor_commands(GcmCommands& c, uint32_t buffer);

} // namespace title
