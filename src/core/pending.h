#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstdint>

struct PpuContext;

// System UI and game content: whether a system panel is on screen (it keeps the keys), and the
// game's own title (null when it has none).
int32_t sysui_panel_active();
// Whether a pad read of `port` is kept by the system UI: while a panel is shown. Ports above 30 never are.
int32_t sysui_pad_swallowed(uint32_t port, uint16_t buttons);
const char* cellGame_get_title();
// Gameplay clips: off until the clip recorder is built; the mixer offers it every block.
bool clip_enabled();
int64_t clip_clock_100ns();
void clip_push_audio(const float* samples, uint32_t frames, int64_t time);
