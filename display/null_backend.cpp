/*
 * Gives the method processor a table of operations that draw nothing: clears and draws are
 * appended to a frame record, and some calls print a line. At the end of a frame the record is
 * copied to `last` and recording starts again, so readers get a whole frame rather than a partial
 * one. `g_lock` guards both records and is also held while frames are counted.
 */
#include "display/null_backend.h"

#include <cstdio>
#include <mutex>

#include "display/pacing_clock.h"
#include "src/kernel/lv2_handler.h"

NullBackendState null_backend;
void (*null_backend_present_hook)() = nullptr;

namespace {

constexpr uint32_t kFpsCap = 60;
constexpr uint64_t kFpsIntervalMs = 1000;
// Ops are recorded on the FIFO thread and read by tests and the frame end on others.
std::mutex g_lock;

// Takes g_lock, which is not recursive, so the caller must not hold it. Once 256 ops are stored,
// later ones are only counted: 300 ops leave `count` 256 and `overflow` 44.
void record(NullOpKind kind, uint32_t a, uint32_t b, uint32_t c) {
    std::lock_guard<std::mutex> held(g_lock);
    NullFrame& f = null_backend.recording;
    if (f.count < NULL_BACKEND_FRAME_OPS)
        f.ops[f.count++] = {kind, a, b, c};
    else
        f.overflow++;
}

int null_init(void*, uint32_t w, uint32_t h) {
    std::printf("[RSX null] init(%ux%u)\n", w, h);
    return 0;
}
void null_shutdown(void*) { std::printf("[RSX null] shutdown\n"); }
void null_begin_frame(void*) {}
void null_present(void*) {
    if (null_backend_present_hook) null_backend_present_hook();
}

void null_set_render_target(void*, const RsxMethodState* s) {
    if (lv2_verbose())
        std::printf("[RSX null] set_render_target(format=0x%X, %ux%u)\n", s->surface_format, s->clip_width,
                    s->clip_height);
}

void null_set_viewport(void*, const RsxMethodState* s) {
    if (lv2_verbose())
        std::printf("[RSX null] set_viewport(%u,%u %ux%u)\n", s->viewport_x, s->viewport_y, s->viewport_width,
                    s->viewport_height);
}

void null_clear(void*, uint32_t mask, uint32_t colour, float, uint32_t) {
    null_backend.clear_colorref = null_backend_colorref(colour);
    record(NULL_OP_CLEAR, mask, colour, 0);
}

void null_draw_arrays(void*, uint32_t prim, uint32_t first, uint32_t count) {
    // Only the printing stops after 20 calls; the op is recorded either way.
    if (null_backend.array_prints < NULL_BACKEND_PRINTS) {
        null_backend.array_prints++;
        std::printf("[RSX null] draw_arrays(prim=%u, first=%u, count=%u)\n", prim, first, count);
    }
    record(NULL_OP_DRAW_ARRAYS, prim, first, count);
}

void null_draw_indexed(void*, uint32_t prim, uint32_t first, uint32_t count) {
    if (null_backend.indexed_prints < NULL_BACKEND_PRINTS) {
        null_backend.indexed_prints++;
        std::printf("[RSX null] draw_indexed(prim=%u, offset=%u, count=%u)\n", prim, first, count);
    }
    record(NULL_OP_DRAW_INDEXED, prim, first, count);
}

} // namespace

RsxBackendOps null_backend_ops = {
    &null_backend,
    null_init,
    null_shutdown,
    null_begin_frame,
    null_backend_end_frame,
    null_present,
    null_set_render_target,
    null_set_viewport,
    nullptr,  // blend
    nullptr,  // depth and stencil
    nullptr,  // colour mask
    nullptr,  // alpha test
    nullptr,  // shader
    nullptr,  // vertex arrays
    null_clear,
    null_draw_arrays,
    null_draw_indexed,
    nullptr,  // textures
};

uint32_t null_backend_colorref(uint32_t argb) {
    // Swaps red and blue and drops alpha: 0xFF112233 gives 0x00332211.
    return ((argb & 0xFF) << 16) | (argb & 0xFF00) | ((argb >> 16) & 0xFF);
}

NullFrame null_backend_last_frame() {
    std::lock_guard<std::mutex> held(g_lock);
    return null_backend.last;
}

void null_backend_end_frame(void*) {
    uint64_t now = display_clock_ms();
    std::lock_guard<std::mutex> held(g_lock);
    NullBackendState& s = null_backend;
    s.frames++;
    // Waiting for a full interval also keeps the divisor below from being zero.
    if (now - s.fps_time_ms >= kFpsIntervalMs) {
        // Scaled by the time that really passed: 45 frames in 1500 ms give 45 * 1000 / 1500 = 30.
        // A result of 90 is shown as 60.
        uint64_t fps = (s.frames - s.fps_frames) * kFpsIntervalMs / (now - s.fps_time_ms);
        s.fps_shown = static_cast<uint32_t>(fps < kFpsCap ? fps : kFpsCap);
        s.fps_time_ms = now;
        s.fps_frames = s.frames;
    }
    s.last = s.recording;
    // Old ops stay in the array, so readers must stop at `count`.
    s.recording.count = 0;
    s.recording.overflow = 0;
}

void null_backend_reset(uint32_t clear_colorref) {
    std::lock_guard<std::mutex> held(g_lock);
    // This clears the print counters too, so the first 20 draws of each kind print again.
    null_backend = {};
    null_backend.clear_colorref = clear_colorref;
    // Starts the interval now; left at 0, the first figure would be spread over the clock's whole
    // reading.
    null_backend.fps_time_ms = display_clock_ms();
}
