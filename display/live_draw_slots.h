#pragma once
// What the display asks of the live-draw renderer above it. The renderer defines
// `display_live_draw_slots` (live_draw/display_live_draw_slots.cpp); the display calls through the
// helpers below and never names a live-draw file. A null slot gives the answer of a renderer that
// is not there: nothing done, 0, false, an empty label.
#include <cstdint>

#include "rsx/display_slots.h"

// Turns a guest offset into a host pointer (null when it cannot).
using LdGuestResolver = void* (*)(void* context, int32_t io, uint32_t offset, uint32_t size);

struct DisplayLiveDrawSlots {
    // One FIFO method word (subchannel << 13 | method), and a block of big-endian data words.
    void (*feed_method)(uint32_t key, uint32_t value);
    void (*feed_methods)(uint32_t key, uint32_t incrementing, const uint32_t* words, uint32_t count);
    // The render thread: is this it, where the renderer last wrote, and a wait until the thread has
    // consumed everything up to a position.
    bool (*on_render_thread)();
    int64_t (*ring_write_position)();
    void (*wait_render_idle)(int64_t position);
    // Display buffer `id` was defined (location 0 local, 1 main).
    RsxSetDisplayBufferFn set_display_buffer;
    // Pending vertex work finished before the 2D engine writes memory.
    void (*vertex_jobs_drain)();
    // Blits whose source may exist only on the GPU: 1:1 copies, scaled copies to a display buffer
    // (1 when handled) and the tracking of a surface shown through a display buffer.
    RsxBlitFromLiveSurfaceFn blit_from_live_surface;
    RsxBlitResolveFn blit_resolve_to_display;
    RsxTrackSurfaceFn track_surface;
    // Variable-refresh pacing's conditions all hold (up with a render thread, windowed, unlocked,
    // interval 0, may tear, window visible, not minimised, in the foreground).
    bool (*variable_refresh_ready)();
    // An id of the monitor that shows the renderer's window; 0 when there is none.
    uintptr_t (*window_monitor)();
    // A fullscreen change offered; true when the renderer takes it (exclusive fullscreen).
    bool (*request_fullscreen)(int32_t on);
    // The title line's figures.
    double (*measured_fps)();
    uint32_t (*draws_last_frame)();
    const char* (*internal_res_label)();
    // Brings the renderer up on `window`; 0 on success.
    int32_t (*init)(uintptr_t window, uint32_t width, uint32_t height, LdGuestResolver resolve,
                    void* context);
    // Shows display buffer `id`.
    void (*flip)(uint32_t id);
};
extern const DisplayLiveDrawSlots display_live_draw_slots;

inline void display_ld_feed_method(uint32_t key, uint32_t value) {
    if (auto fn = display_live_draw_slots.feed_method) fn(key, value);
}
inline void display_ld_feed_methods(uint32_t key, uint32_t incrementing, const uint32_t* words,
                                    uint32_t count) {
    if (auto fn = display_live_draw_slots.feed_methods) fn(key, incrementing, words, count);
}
inline bool display_ld_on_render_thread() {
    auto fn = display_live_draw_slots.on_render_thread;
    return fn && fn();
}
inline int64_t display_ld_ring_write_position() {
    auto fn = display_live_draw_slots.ring_write_position;
    return fn ? fn() : 0;
}
inline void display_ld_wait_render_idle(int64_t position) {
    if (auto fn = display_live_draw_slots.wait_render_idle) fn(position);
}
inline void display_ld_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                          uint32_t width, uint32_t height) {
    if (auto fn = display_live_draw_slots.set_display_buffer) fn(id, location, offset, pitch, width, height);
}
inline void display_ld_vertex_jobs_drain() {
    if (auto fn = display_live_draw_slots.vertex_jobs_drain) fn();
}
inline void display_ld_blit_from_live_surface(uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                              uint32_t dst_main, uint32_t dst, uint32_t dst_pitch,
                                              uint32_t width, uint32_t height) {
    if (auto fn = display_live_draw_slots.blit_from_live_surface)
        fn(src_main, src, src_pitch, dst_main, dst, dst_pitch, width, height);
}
inline int display_ld_blit_resolve_to_display(uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                              uint32_t ds_dx, uint32_t dt_dy, uint32_t dst_main, uint32_t dst,
                                              uint32_t dst_pitch, uint32_t x, uint32_t y, uint32_t width,
                                              uint32_t height) {
    auto fn = display_live_draw_slots.blit_resolve_to_display;
    return fn ? fn(src_main, src, src_pitch, ds_dx, dt_dy, dst_main, dst, dst_pitch, x, y, width, height) : 0;
}
inline void display_ld_track_surface(uint32_t src_main, uint32_t src, uint32_t dst_main, uint32_t dst) {
    if (auto fn = display_live_draw_slots.track_surface) fn(src_main, src, dst_main, dst);
}
inline bool display_ld_variable_refresh_ready() {
    auto fn = display_live_draw_slots.variable_refresh_ready;
    return fn && fn();
}
inline uintptr_t display_ld_window_monitor() {
    auto fn = display_live_draw_slots.window_monitor;
    return fn ? fn() : 0;
}
inline bool display_ld_request_fullscreen(int32_t on) {
    auto fn = display_live_draw_slots.request_fullscreen;
    return fn && fn(on);
}
inline double display_ld_measured_fps() {
    auto fn = display_live_draw_slots.measured_fps;
    return fn ? fn() : 0;
}
inline uint32_t display_ld_draws_last_frame() {
    auto fn = display_live_draw_slots.draws_last_frame;
    return fn ? fn() : 0;
}
inline const char* display_ld_internal_res_label() {
    auto fn = display_live_draw_slots.internal_res_label;
    return fn ? fn() : "";
}
inline int32_t display_ld_init(uintptr_t window, uint32_t width, uint32_t height, LdGuestResolver resolve,
                               void* context) {
    auto fn = display_live_draw_slots.init;
    return fn ? fn(window, width, height, resolve, context) : -1;
}
inline void display_ld_flip(uint32_t id) {
    if (auto fn = display_live_draw_slots.flip) fn(id);
}
