#pragma once
// What the command front asks of the display about the live-draw renderer.
#include <atomic>
#include <cstdint>

// 1 when RSX_LIVE_DRAW is set and does not start with '0' (read once): the renderer is asked for.
int32_t display_live_draw_enabled();
// Set once the live-draw renderer has come up; a failed start leaves it clear, and the walker
// then feeds the default renderer as if live drawing had never been asked for.
extern std::atomic<uint8_t> display_live_draw_active;
// Waits until the live-draw render thread has drained its packets (the walker is about to reuse
// guest memory); returns at once on that thread itself.
void display_sync_render_thread();
// The fight is shown mirrored left to right on this PC (the screen side); the renderer reads it
// each frame, the netplay layer switches it between frames. Returns the request it replaced.
int32_t ld_set_mirrored_picture(bool on);
bool ld_mirrored_picture();
