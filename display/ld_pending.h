#pragma once
// Entry points of the live-draw renderer, which is not built yet. Callers use them where the
// renderer will sit; it moves their definitions out of ld_pending.cpp when it lands.
#include <cstdint>

// One FIFO method word (subchannel << 13 | method) for the renderer's RSX dispatcher.
void ld_feed_method(uint32_t key, uint32_t value);
// One block of big-endian method data words from guest memory.
void ld_feed_methods(uint32_t key, uint32_t incrementing, const uint32_t* words, uint32_t count);
// True on the renderer's own render thread.
bool ld_on_render_thread();
// The render thread's packet ring: where the renderer last wrote, and a wait until the thread
// has consumed everything up to a position.
int64_t ld_ring_write_position();
void ld_wait_render_idle(int64_t position);
// Display buffer `id` was defined (location 0 local, 1 main).
void ld_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                           uint32_t height);
// Finishes the renderer's pending vertex work before the 2D engine writes memory.
void ld_vertex_jobs_drain();
// Blits whose source may exist only on the GPU: 1:1 copies, scaled copies to a display buffer (1
// when handled) and the tracking of a surface shown through a display buffer.
void ld_blit_from_live_surface(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t dst_main,
                               uint32_t dst, uint32_t dst_pitch, uint32_t width, uint32_t height);
int ld_blit_resolve_to_display(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t ds_dx,
                               uint32_t dt_dy, uint32_t dst_main, uint32_t dst, uint32_t dst_pitch,
                               uint32_t x, uint32_t y, uint32_t width, uint32_t height);
void ld_display_buffer_track_surface(uint32_t src_main, uint32_t src, uint32_t dst_main, uint32_t dst);
// All that variable-refresh pacing asks of the renderer holds: it is up with a render thread, its
// presents are windowed, unlocked, interval 0 and may tear, and its window is visible, not
// minimised and in the foreground.
bool ld_variable_refresh_ready();
// An id of the monitor that shows the renderer's window; 0 when there is none.
uintptr_t ld_window_monitor();
// Offers the renderer a fullscreen change; true when it takes it (exclusive fullscreen).
bool ld_request_fullscreen(int32_t on);
// The title line's figures: frames a second as the renderer measured them (0 when it has none),
// draws of its last frame and the label of its internal resolution.
double ld_measured_fps();
uint32_t ld_draws_last_frame();
const char* ld_internal_res_label();
// Brings the renderer up on `window`; 0 on success. `resolve` turns a guest offset into a host
// pointer (null when it cannot).
using LdGuestResolver = void* (*)(void* context, int32_t io, uint32_t offset, uint32_t size);
int32_t ld_init(uintptr_t window, uint32_t width, uint32_t height, LdGuestResolver resolve, void* context);
// Shows display buffer `id`.
void ld_flip(uint32_t id);
// The factor by which the renderer widens the 3D picture (1 = as drawn; outside 1..2 taken as 1):
// stored, with one line when it changes.
void ld_set_picture_widening(float factor);
float ld_picture_widening();
