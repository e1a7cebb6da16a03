#pragma once
// What the command front asks of the display above it: the shared timing counters it fills, the
// pacing clock's flip record, the guest frame log and the live-draw renderer. The display defines
// `display_slots` (display/rsx_display_slots.cpp); the command front calls through the helpers
// below and never names a display file, so that includes point one way only. A null slot does
// nothing and answers 0 (false): no counter, no frame log, no live-draw renderer.
#include <atomic>
#include <cstdint>

#include "rsx/pacing_slot_ids.h"

// The live-draw renderer's entries for display buffers and 2D copies, as the command front and
// the display both name them.
using RsxSetDisplayBufferFn = void (*)(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                       uint32_t width, uint32_t height);
using RsxBlitFromLiveSurfaceFn = void (*)(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t dst_main,
                                          uint32_t dst, uint32_t dst_pitch, uint32_t width, uint32_t height);
using RsxBlitResolveFn = int (*)(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                                 uint32_t dst_main, uint32_t dst, uint32_t dst_pitch, uint32_t x, uint32_t y,
                                 uint32_t width, uint32_t height);
using RsxTrackSurfaceFn = void (*)(uint32_t src_main, uint32_t src, uint32_t dst_main, uint32_t dst);

struct DisplaySlots {
    // The timing counters (PacingSlot): add, stamp with the counter time, store, read.
    void (*pacing_add)(int32_t slot, int64_t value);
    void (*pacing_stamp)(int32_t slot);
    void (*pacing_store)(int32_t slot, int64_t value);
    int64_t (*pacing_read)(int32_t slot);
    // The guest flip handler of flip `flip_id` returned at counter time `qpc`.
    void (*flip_done)(int64_t qpc, uint32_t flip_id);
    // At every guest flip: the frame log's line.
    void (*guest_flip_log)();
    // The live-draw renderer: asked for (read once), and up (null: never).
    int32_t (*live_draw_enabled)();
    const std::atomic<uint8_t>* live_draw_active;
    // Waits until the live-draw render thread has drained its packets.
    void (*sync_render_thread)();
    // The renderer's entry points the walker, the flip code and the 2D engine feed.
    void (*feed_method)(uint32_t key, uint32_t value);
    void (*feed_methods)(uint32_t key, uint32_t incrementing, const uint32_t* words, uint32_t count);
    RsxSetDisplayBufferFn set_display_buffer;
    void (*vertex_jobs_drain)();
    RsxBlitFromLiveSurfaceFn blit_from_live_surface;
    RsxBlitResolveFn blit_resolve_to_display;
    RsxTrackSurfaceFn track_surface;
};
extern const DisplaySlots display_slots;

inline void rsx_pacing_add(int32_t slot, int64_t value) {
    if (auto fn = display_slots.pacing_add) fn(slot, value);
}
inline void rsx_pacing_stamp(int32_t slot) {
    if (auto fn = display_slots.pacing_stamp) fn(slot);
}
inline void rsx_pacing_store(int32_t slot, int64_t value) {
    if (auto fn = display_slots.pacing_store) fn(slot, value);
}
inline int64_t rsx_pacing_read(int32_t slot) {
    auto fn = display_slots.pacing_read;
    return fn ? fn(slot) : 0;
}
inline void rsx_flip_done(int64_t qpc, uint32_t flip_id) {
    if (auto fn = display_slots.flip_done) fn(qpc, flip_id);
}
inline void rsx_guest_flip_log() {
    if (auto fn = display_slots.guest_flip_log) fn();
}
inline int32_t rsx_live_draw_enabled() {
    auto fn = display_slots.live_draw_enabled;
    return fn ? fn() : 0;
}
inline bool rsx_live_draw_active() {
    auto* flag = display_slots.live_draw_active;
    return flag && flag->load(std::memory_order_relaxed) != 0;
}
inline void rsx_sync_render_thread() {
    if (auto fn = display_slots.sync_render_thread) fn();
}
inline void rsx_ld_feed_method(uint32_t key, uint32_t value) {
    if (auto fn = display_slots.feed_method) fn(key, value);
}
inline void rsx_ld_feed_methods(uint32_t key, uint32_t incrementing, const uint32_t* words, uint32_t count) {
    if (auto fn = display_slots.feed_methods) fn(key, incrementing, words, count);
}
inline void rsx_ld_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                      uint32_t width, uint32_t height) {
    if (auto fn = display_slots.set_display_buffer) fn(id, location, offset, pitch, width, height);
}
inline void rsx_ld_vertex_jobs_drain() {
    if (auto fn = display_slots.vertex_jobs_drain) fn();
}
inline void rsx_ld_blit_from_live_surface(uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                          uint32_t dst_main, uint32_t dst, uint32_t dst_pitch, uint32_t width,
                                          uint32_t height) {
    if (auto fn = display_slots.blit_from_live_surface)
        fn(src_main, src, src_pitch, dst_main, dst, dst_pitch, width, height);
}
inline int rsx_ld_blit_resolve_to_display(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t ds_dx,
                                          uint32_t dt_dy, uint32_t dst_main, uint32_t dst, uint32_t dst_pitch,
                                          uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    auto fn = display_slots.blit_resolve_to_display;
    return fn ? fn(src_main, src, src_pitch, ds_dx, dt_dy, dst_main, dst, dst_pitch, x, y, width, height) : 0;
}
inline void rsx_ld_track_surface(uint32_t src_main, uint32_t src, uint32_t dst_main, uint32_t dst) {
    if (auto fn = display_slots.track_surface) fn(src_main, src, dst_main, dst);
}
