/*
 * Feeds the guest's RSX method words into the register state and carries out the clears, draws and
 * flips that the state calls back. A draw is gathered between on_begin and on_end: its ranges and
 * inline vertices collect in the global ld_draw_lists, which the translator works from when the
 * draw ends. Words are ignored until the context is ready. Clear, draw end and flip first make
 * sure the command list is recording, because the work that follows goes into it.
 */
#include "live_draw/callbacks.h"

#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/draw_diag.h"
#include "live_draw/draw_translate.h"
#include "live_draw/fetch_draw.h"
#include "live_draw/frame_end.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "live_draw/surfaces.h"
#include "live_draw/vertex_jobs.h"
#include "rsx/fifo_walker.h"
#include "rsx/method_state.h"
#include "rsx/vertex_fetch.h"
#include "src/core/process/env.h"

LdDrawLists ld_draw_lists;

namespace {

constexpr uint32_t kFormatRgba16f = 11;
constexpr uint32_t kClearColourBits = 0xF0, kClearDepthStencilBits = 0x03;
constexpr uint32_t kFlipBufferMask = 7;
constexpr uint32_t kDepthMax = 0xFFFFFF;
constexpr uint32_t kDepthShift = 8, kStencilMask = 0xFF;
constexpr float kChannel = 255.0f;
constexpr float kZero[4] = {0, 0, 0, 0};

// Only clears that touch colour are counted as done; a depth-only clear adds to neither counter
// unless its surface could not be made.
uint32_t g_clears = 0, g_clears_skipped = 0;
EnvSwitch g_word_feed{"RSX_VERTEX_STATE_TRACE", ENV_SET};
EnvSwitch g_movie_feed{"RSX_MOVIE_COMPOSITE_UI", ENV_SET};
EnvSwitch g_clear_test{"LD_CLEAR_TEST", ENV_SET};

LiveDrawContext* ctx(void* context) {
    return static_cast<LiveDrawContext*>(context);
}

// Finds or makes the surface the registers point at, then clears colour and depth as the mask
// asks. If no surface can be had, the whole clear is skipped, its depth part included.
void on_clear(void* context, RsxRegisterState* state, uint32_t mask) {
    LiveDrawContext* c = ctx(context);
    ld_begin_recording(c);
    RsxSurfaceInfo si = rsx_state_surface(state);
    GpuFormat format = si.color_format == kFormatRgba16f ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    int32_t i =
        ld_surface_get(c, si.color_in_main[0], si.color_offset[0], si.clip_width, si.clip_height, format);
    if (i < 0) {
        g_clears_skipped++;
        return;
    }
    LiveSurface& s = c->surfaces[i];
    const LdListCalls& calls = ld_list_calls();
    if (!s.cleared || (mask & kClearColourBits))
        gpu_pass_record(c, LD_PASS_COLOR_CLEAR, s.offset, 0, s.host_w, s.host_h,
                        s.format == GPU_FORMAT_RGBA16F, 0);
    // A surface made now starts as zeros, whatever this clear leaves out.
    if (!s.cleared && !(mask & kClearColourBits)) calls.clear_rtv(c->list, s.texture, kZero);
    if (mask & kClearColourBits) {
        // The register holds alpha in the top byte, then red, green and blue: 0xFF800000 becomes
        // red 0.502, green 0, blue 0, alpha 1.
        uint32_t argb = rsx_state_clear_color(state);
        float rgba[4] = {((argb >> 16) & 0xFF) / kChannel, ((argb >> 8) & 0xFF) / kChannel,
                         (argb & 0xFF) / kChannel, ((argb >> 24) & 0xFF) / kChannel};
        if (g_clear_test.on()) rgba[0] = 1, rgba[1] = 0, rgba[2] = 1, rgba[3] = 1;
        calls.clear_rtv(c->list, s.texture, rgba);
        ld_surface_note_content(c, i, LD_CONTENT_CLEARED);
        s.cleared = 1;
        g_clears++;
    }
    if ((mask & kClearDepthStencilBits) && c->depth_buffer) {
        uint32_t z = rsx_state_zstencil_clear(state);
        // The upper 24 bits are depth and the lower 8 stencil: 0x80000000 gives a depth of about
        // 0.5 and stencil 0. A register that is entirely zero is taken as the far plane, 1.0, not
        // as depth 0.
        float depth = z == 0 ? 1.0f : static_cast<float>(z >> kDepthShift) / kDepthMax;
        gpu_pass_record(c, LD_PASS_DEPTH_CLEAR, si.zeta_offset, 0, 0, 0, 0, 0);
        calls.clear_dsv(c->list, c->depth_buffer, depth, static_cast<uint8_t>(z & kStencilMask));
        c->main_depth_cleared = 1;
    }
}

// Empties the lists for a new draw. The ranges, dropped and callbacks counters are left running,
// so they add up over draws.
void on_begin(void*, RsxRegisterState*, uint32_t) {
    LdDrawLists& l = ld_draw_lists;
    l.arrays_count = l.index_count = l.inline_bytes = l.inline_stride = 0;
    l.inline_data = nullptr;
    l.begin_fifo = cellGcm_walk_offset();
    l.open = true;
}

// Appends one range, or drops it once the list holds LD_DRAW_RANGES. The ranges counter goes up
// before that test, so it includes the dropped ones.
void add_range(LdRange* list, uint32_t* count, uint32_t first, uint32_t n) {
    LdDrawLists& l = ld_draw_lists;
    l.callbacks++;
    l.ranges++;
    if (*count >= LD_DRAW_RANGES) {
        l.dropped++;
        return;
    }
    list[(*count)++] = {first, n};
}

void on_draw_arrays(void*, RsxRegisterState*, uint32_t first, uint32_t count) {
    add_range(ld_draw_lists.arrays, &ld_draw_lists.arrays_count, first, count);
}

void on_draw_index_array(void*, RsxRegisterState*, uint32_t first, uint32_t count) {
    add_range(ld_draw_lists.indices, &ld_draw_lists.index_count, first, count);
}

void on_inline(void*, RsxRegisterState* state, const uint8_t* data, uint32_t bytes) {
    LdDrawLists& l = ld_draw_lists;
    l.callbacks++;
    uint32_t offsets[RSX_ATTRIBUTES];
    uint32_t stride = rsx_inline_vertex_layout(state, offsets);
    // A zero stride would divide by zero below, and fewer bytes than one stride hold no whole
    // vertex.
    if (stride == 0 || bytes < stride) {
        l.dropped++;
        return;
    }
    RsxVertexArrayInfo a3 = rsx_state_vertex_array(state, 3);
    // The alpha of attribute 3 is rewritten in place, so this is done only when the data lies
    // wholly inside the state's own inline buffer, which may be written; data elsewhere is const.
    if (ld_draw_diag().force_va && a3.type == RSX_VERTEX_UB && a3.size == 4 && data >= state->inline_buf &&
        data + bytes <= state->inline_buf + sizeof state->inline_buf)
        ld_force_inline_alpha(state->inline_buf + (data - state->inline_buf), bytes, stride, offsets[3]);
    // Inline vertices are drawn as an array range from 0. The division leaves out an unfinished
    // last vertex: 100 bytes at stride 24 give 4.
    l.inline_data = data, l.inline_bytes = bytes, l.inline_stride = stride;
    l.ranges++;
    if (l.arrays_count >= LD_DRAW_RANGES)
        l.dropped++;
    else
        l.arrays[l.arrays_count++] = {0, bytes / stride};
}

// The lists must stay as gathered until the translator has run, so open is cleared last.
void on_end(void* context, RsxRegisterState*) {
    LiveDrawContext* c = ctx(context);
    ld_begin_recording(c);
    c->draws_this_frame++;
    ld_translate_draw(c);
    ld_vertex_keep_skipped(c);
    ld_draw_lists.open = false;
}

// The mask keeps the buffer number within 0 to 7, the valid indices of display_buffers. Vertex
// jobs are drained before the flip, and last_presented follows last_flipped only once ld_flip has
// returned.
void on_flip(void* context, RsxRegisterState*, uint32_t value) {
    LiveDrawContext* c = ctx(context);
    ld_begin_recording(c);
    c->last_flipped = value & kFlipBufferMask;
    ld_vertex_jobs_drain();
    ld_flip(c->last_flipped);
    c->last_presented = c->last_flipped;
}

// The method words of the trace switches and the debug layer go one at a time.
bool word_by_word() {
    return g_word_feed.on() || g_movie_feed.on() || ld_ctx.debug_on;
}

// Reverses the byte order: 0x11223344 becomes 0x44332211.
constexpr uint32_t swap32(uint32_t v) {
    return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

} // namespace

// The entries are matched by position, so their order must follow the fields of
// RsxRendererCallbacks.
RsxRendererCallbacks ld_callback_table(LiveDrawContext* c) {
    return {c, on_clear, on_begin, on_end, on_draw_arrays, on_draw_index_array, on_inline, on_flip};
}

void ld_feed_methods(uint32_t raw, uint32_t incrementing, const uint32_t* words, uint32_t count) {
    if (!ld_ctx.ready.load(std::memory_order_acquire)) return;
    // The block dispatcher gets the words as they came; only the path below swaps them first. An
    // incrementing run addresses methods 4 bytes apart, otherwise all words go to the same method.
    if (!word_by_word()) {
        rsx_dispatch_block(&ld_rsx_state, raw, incrementing != 0, words, count);
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        ld_feed_method(incrementing ? raw + 4 * i : raw, swap32(words[i]));
}

void ld_feed_method(uint32_t raw, uint32_t value) {
    if (ld_ctx.ready.load(std::memory_order_acquire)) rsx_dispatch_method(&ld_rsx_state, raw, value);
}

// Waits for the render thread before the slot is rewritten, even for an id that is then refused. A
// buffer with a zero side is stored but not valid, and its resolve source starts again at none.
void ld_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                           uint32_t height) {
    // The last present handed over has shown the buffer as it was.
    ld_wait_render_idle(ld_ctx.last_present_pos);
    if (id >= LD_DISPLAY_BUFFERS) return;
    ld_ctx.display_buffers[id] = {location, offset, pitch, width, height, width != 0 && height != 0, 0};
    // Which surfaces keep native size depends on the display buffers.
    ld_ctx.surface_epoch++;
    std::fprintf(stderr, "[live-draw] display buffer %u = loc%u:0x%08X pitch=%u %ux%u\n", id, location,
                 offset, pitch, width, height);
}

uint32_t ld_clears_done() {
    return g_clears;
}

uint32_t ld_clears_skipped() {
    return g_clears_skipped;
}
