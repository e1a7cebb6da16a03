/*
 * Copies guest 2D blits between live surfaces on the GPU, so that the result keeps the internal
 * scale. A blit's guest addresses are first turned into surfaces and pixel positions, then into
 * host rectangles, each by its own surface's scale. Surfaces of equal scale get a plain texture
 * copy; otherwise a filtered draw stretches the source, if its pipeline and views exist. The slot
 * functions at the end run the same work on the global context. The entry points do nothing before
 * the context is ready, and start recording before they look for surfaces.
 */
#include "live_draw/copies.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/present_pass.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "live_draw/surfaces.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kBytesPerPixel = 4;
constexpr uint32_t kStepOne = 0x100000; // 1.0 in 12.20 fixed point
constexpr uint32_t kStepShift = 20;
constexpr uint32_t kTriangle = 3;
constexpr uint32_t kErrorBytes = 512;
constexpr int kBlitReports = 16, kResolveReports = 8, kScaledReports = 8;

std::atomic<int> g_blit_reports{0}, g_resolve_reports{0}, g_scaled_reports{0};

// The source unchanged, sampled once.
const char kCopyPs[] = R"(
Texture2D source : register(t0);
SamplerState smp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
    return source.SampleLevel(smp, uv, 0);
}
)";

// Rounds one edge to host pixels and keeps a non-zero edge from becoming 0. Scaling edges rather
// than sizes makes neighbouring rectangles meet: at 1.5 the edges 0, 5 and 10 become 0, 8 and 15,
// with no gap or overlap at 8.
uint32_t scaled_edge(uint32_t v, float k) {
    if (k == 1.0f) return v;
    auto r = static_cast<uint32_t>(std::lround(static_cast<double>(v) * k));
    return r == 0 && v != 0 ? 1 : r;
}

bool ready(const LiveDrawContext* c) {
    return c->ready.load(std::memory_order_acquire) != 0;
}

// Copies without filtering, so the extent is the source rectangle's and only the corner comes from
// the destination's. Both textures go back to the state their surface records; the state fields
// are not changed, so leaving this out would make later transitions start from a wrong state.
void plain_copy(LiveDrawContext* c, LiveSurface& s, LiveSurface& d, const LdHostRect& sr,
                const LdHostRect& dr) {
    const LdListCalls& calls = ld_list_calls();
    calls.transition(c->list, s.texture, s.state, GPU_STATE_COPY_SRC);
    calls.transition(c->list, d.texture, d.state, GPU_STATE_COPY_DST);
    calls.copy_texture_box(c->list, d.texture, dr.x0, dr.y0, s.texture, sr.x0, sr.y0, sr.x1 - sr.x0,
                           sr.y1 - sr.y0);
    calls.transition(c->list, s.texture, GPU_STATE_COPY_SRC, s.state);
    calls.transition(c->list, d.texture, GPU_STATE_COPY_DST, d.state);
}

} // namespace

// Gives the next free place in the copy heap, or UINT32_MAX if the submission fails or the
// renderer stops being ready. It may submit the current list and open a new one, so callers must
// take the place before they record anything that relies on bindings.
uint32_t ld_copy_view_take(LiveDrawContext* c) {
    // A changed opening count means the list was opened again since the last place was taken, so
    // this set's places start over.
    if (c->copy_views_list != c->list_opens) c->copy_views_list = c->list_opens, c->copy_views_used = 0;
    if (c->copy_views_used == LD_COPY_VIEWS) {
        // The frame set's views are spent: the GPU finishes them before they are written again.
        if (!ld_submit_frame(c, LD_SUBMIT_VIEWS_SPENT) || !ready(c)) return UINT32_MAX;
        ld_begin_recording(c);
        c->copy_views_list = c->list_opens, c->copy_views_used = 0;
    }
    // Each frame set owns its own stretch of LD_COPY_VIEWS places: set 1 with 3 already taken gets
    // 64 + 3 = 67. The set is read here because a submission above may have changed it.
    return c->set * LD_COPY_VIEWS + c->copy_views_used++;
}

namespace {

bool draw_copy(LiveDrawContext* c, int32_t src, int32_t dst, const LdHostRect& sr, const LdHostRect& dr) {
    // Taken first, as this can replace the open list; bindings set earlier would be lost with the
    // old one.
    uint32_t place = ld_copy_view_take(c);
    if (place == UINT32_MAX) return false;
    LiveSurface& s = c->surfaces[src];
    LiveSurface& d = c->surfaces[dst];
    const LdListCalls& calls = ld_list_calls();
    calls.write_view(c->list, c->copy_heap, place, {s.texture, s.format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    calls.transition(c->list, s.texture, s.state, GPU_STATE_PS_RESOURCE);
    // A destination already in the render-target state needs no transition, here or after the
    // draw.
    if (d.state != GPU_STATE_RENDER_TARGET)
        calls.transition(c->list, d.texture, d.state, GPU_STATE_RENDER_TARGET);
    calls.set_render_targets(c->list, &d.texture, 1, nullptr);
    calls.set_root_signature(c->list, c->copy.root);
    calls.set_root_table(c->list, 0, c->copy_heap, place);
    // The pipeline must match the destination's format, since that is the target drawn into.
    calls.set_pipeline(c->list, ld_pass_pipeline_for(c->copy, d.format));
    // The whole source over a viewport that lands the source rectangle on the destination's.
    float kx = static_cast<float>(dr.x1 - dr.x0) / static_cast<float>(sr.x1 - sr.x0);
    float ky = static_cast<float>(dr.y1 - dr.y0) / static_cast<float>(sr.y1 - sr.y0);
    // With a source rectangle from 100 to 200 in a 1280-wide texture and a destination from 300 to
    // 500, kx is 2, so the viewport starts at 300 - 200 = 100 and is 2560 wide. Source column 100
    // then lands at 100 + 200 = 300.
    calls.set_viewport(c->list, static_cast<float>(dr.x0) - static_cast<float>(sr.x0) * kx,
                       static_cast<float>(dr.y0) - static_cast<float>(sr.y0) * ky,
                       static_cast<float>(s.host_w) * kx, static_cast<float>(s.host_h) * ky);
    // The viewport spreads the whole source, so the scissor is what keeps the draw from writing
    // outside the destination rectangle.
    calls.set_scissor(c->list, static_cast<int32_t>(dr.x0), static_cast<int32_t>(dr.y0), dr.x1 - dr.x0,
                      dr.y1 - dr.y0);
    calls.set_topology(c->list, GPU_TOPOLOGY_TRIANGLE_LIST);
    calls.draw(c->list, kTriangle, 0);
    calls.transition(c->list, s.texture, GPU_STATE_PS_RESOURCE, s.state);
    if (d.state != GPU_STATE_RENDER_TARGET)
        calls.transition(c->list, d.texture, GPU_STATE_RENDER_TARGET, d.state);
    if (report_turn(g_scaled_reports, kScaledReports))
        std::fprintf(stderr, "[res] scaled copy surface %d (x%.3g) -> %d (x%.3g), guest %ux%u\n", src,
                     static_cast<double>(s.scale), dst, static_cast<double>(d.scale), dr.x1 - dr.x0,
                     dr.y1 - dr.y0);
    return true;
}

} // namespace

// Maps a guest rectangle to host pixels and cuts it at the texture's right and bottom edges. False
// means nothing is left, though the output is written all the same. At scale 1.5 and host width
// 1920, a guest span from 1200 to 1400 becomes 1800 to 2100 and is cut to 1920.
bool ld_host_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, float scale, uint32_t host_w,
                  uint32_t host_h, LdHostRect* out) {
    // Summed in 64 bits and clamped below, so a huge width cannot wrap round to a small right
    // edge.
    uint64_t x1 = uint64_t{x} + w, y1 = uint64_t{y} + h;
    LdHostRect r{scaled_edge(x, scale), scaled_edge(y, scale),
                 scaled_edge(static_cast<uint32_t>(std::min<uint64_t>(x1, UINT32_MAX)), scale),
                 scaled_edge(static_cast<uint32_t>(std::min<uint64_t>(y1, UINT32_MAX)), scale)};
    r.x1 = std::min(r.x1, host_w), r.y1 = std::min(r.y1, host_h);
    *out = r;
    return r.x0 < r.x1 && r.y0 < r.y1;
}

// Returns the first surface, in index order, that holds the whole rectangle, with the rectangle's
// position in it, or -1. The position is written only on success.
int32_t ld_blit_find_surface(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t pitch,
                             uint32_t w, uint32_t h, uint32_t* x, uint32_t* y) {
    if (pitch == 0) return -1;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        if (!s.texture || s.in_main != in_main || s.offset > offset) continue;
        uint32_t rel = offset - s.offset;
        // The distance from the surface's start is split by the pitch: 10256 bytes at pitch 5120
        // are 2 rows and 16 bytes, so x is 4 and y is 2.
        uint32_t sx = (rel % pitch) / kBytesPerPixel, sy = rel / pitch;
        if (uint64_t{sx} + w <= s.width && uint64_t{sy} + h <= s.height) {
            *x = sx, *y = sy;
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Builds the filtered copy's pipeline and view heap. Failure is not fatal: without them
// ld_scaled_copy falls back to the plain copy.
bool ld_copy_pipeline_init(LiveDrawContext* c) {
    GpuRootSignatureDesc r{};
    // One pixel-stage texture and one clamped linear sampler, matching registers t0 and s0 in
    // kCopyPs.
    r.params[0] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1};
    r.param_count = 1;
    r.samplers[0] = {0, 0, GPU_STAGE_PIXEL, GPU_FILTER_LINEAR, GPU_ADDRESS_CLAMP};
    r.sampler_count = 1;
    char error[kErrorBytes] = "";
    uint32_t code = 0;
    bool ok = ld_pass_pipeline_build(c->device, r, ld_full_screen_vs, kCopyPs, &c->copy, error, sizeof error, &code);
    if (ok)
        ok = (c->copy_heap = gpu_view_heap_create(c->device, LD_COPY_VIEWS * LD_MAX_FRAMES_IN_FLIGHT)) !=
             nullptr;
    if (!ok) {
        std::fprintf(stderr, "[res] scaled-copy pipeline failed hr=0x%08lX %s\n",
                     static_cast<unsigned long>(code), error);
        ld_pass_pipeline_destroy(&c->copy);
    }
    return ok;
}

// Copies a guest rectangle of w by h between two surfaces, and returns 1 if the copy was recorded,
// 0 if not. The guest size is shared but the host sizes may differ: 640 wide is 640 host pixels at
// scale 1 and 1280 at scale 2. A rectangle that lies wholly outside either texture gives 0.
int32_t ld_scaled_copy(LiveDrawContext* c, int32_t src, uint32_t sx, uint32_t sy, int32_t dst, uint32_t dx,
                       uint32_t dy, uint32_t w, uint32_t h) {
    LiveSurface& s = c->surfaces[src];
    LiveSurface& d = c->surfaces[dst];
    LdHostRect sr{}, dr{};
    if (!ld_host_rect(sx, sy, w, h, s.scale, s.host_w, s.host_h, &sr) ||
        !ld_host_rect(dx, dy, w, h, d.scale, d.host_w, d.host_h, &dr))
        return 0;
    gpu_pass_record(c, LD_PASS_SCALED_COPY, d.offset, s.offset, dr.x1 - dr.x0, dr.y1 - dr.y0,
                    d.format == GPU_FORMAT_RGBA16F, 0);
    // Equal scales need no filtering. The other two tests catch a missing heap or a destination
    // format that has no pipeline.
    if (s.scale == d.scale || !c->copy_heap || !ld_pass_pipeline_for(c->copy, d.format)) {
        plain_copy(c, s, d, sr, dr);
        return 1;
    }
    return draw_copy(c, src, dst, sr, dr) ? 1 : 0;
}

// Carries out an unscaled guest blit whose source is a live surface, and tells by its result why a
// copy was not made. A destination that is not yet known is made on the spot.
int32_t ld_blit_from_live_surface(LiveDrawContext* c, uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                  uint32_t dst_main, uint32_t dst, uint32_t dst_pitch, uint32_t w,
                                  uint32_t h) {
    if (!ready(c)) return LD_BLIT_NOT_COPIED;
    ld_begin_recording(c);
    // Zero pitches are refused here because the pitch is used as a divisor further on.
    if (!w || !h || !src_pitch || !dst_pitch) return LD_BLIT_NOT_COPIED;
    uint32_t sx = 0, sy = 0, dx = 0, dy = 0;
    int32_t si = ld_blit_find_surface(c, src_main, src, src_pitch, w, h, &sx, &sy);
    if (si < 0) return LD_BLIT_NO_SOURCE;
    int32_t result = LD_BLIT_COPIED;
    int32_t di = ld_blit_find_surface(c, dst_main, dst, dst_pitch, w, h, &dx, &dy);
    if (di < 0) {
        // The new surface begins at the destination address, so dx and dy stay 0. Its width comes
        // from the pitch, 5120 bytes giving 1280 pixels, and its format from the source, which the
        // format test below needs. The surface returned can still be smaller than the blit, hence
        // the size test.
        di = ld_surface_get(c, dst_main, dst, dst_pitch / kBytesPerPixel, h, c->surfaces[si].format);
        if (di < 0)
            result = LD_BLIT_NO_DESTINATION;
        else if (c->surfaces[di].width < w || c->surfaces[di].height < h)
            result = LD_BLIT_DESTINATION_SMALL;
    }
    if (result == LD_BLIT_COPIED && di == si) result = LD_BLIT_SAME_SURFACE;
    if (result == LD_BLIT_COPIED && c->surfaces[di].format != c->surfaces[si].format)
        result = LD_BLIT_FORMATS_DIFFER;
    if (result == LD_BLIT_COPIED) {
        // The content is noted only once the copy is recorded, so a failed one does not mark the
        // destination as copied.
        if (ld_scaled_copy(c, si, sx, sy, di, dx, dy, w, h))
            ld_surface_note_content(c, di, LD_CONTENT_COPIED);
        else
            result = LD_BLIT_COPY_FAILED;
    }
    if (report_turn(g_blit_reports, kBlitReports))
        std::fprintf(stderr, "[res] 2D blit from a live surface %u:0x%X -> %u:0x%X %ux%u: %s (%d)\n",
                     src_main, src, dst_main, dst, w, h,
                     result == LD_BLIT_COPIED ? "copied on the GPU" : "not copied", result);
    return result;
}

// Handles a blit that shrinks a live surface into a display buffer. Instead of shrinking pixels it
// copies the matching part of the source surface to the surface that stands for the buffer.
// Returns 1 if copied, and 0 for whatever it cannot handle.
int32_t ld_blit_resolve_to_display(LiveDrawContext* c, uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                   uint32_t ds_dx, uint32_t dt_dy, uint32_t dst_main, uint32_t dst,
                                   uint32_t dst_pitch, uint32_t out_x, uint32_t out_y, uint32_t out_w,
                                   uint32_t out_h) {
    // The steps are source pixels per output pixel in 12.20 fixed point. Only equal steps of at
    // least 1.0 are taken, which also keeps the divisor below from being 0.
    if (!dst_pitch || !src_pitch || !ready(c) || ds_dx != dt_dy || ds_dx < kStepOne) return 0;
    ld_begin_recording(c);
    // The source: the surface nearest below the source offset that reaches it within twice its height.
    int32_t si = -1;
    uint32_t u = 0, v = 0;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        if (!s.texture || s.in_main != src_main || s.offset > src) continue;
        uint32_t rel = src - s.offset;
        // Up to twice the height is let through because v still counts stepped source rows, which
        // are divided by the step later. The 64-bit factor keeps the doubling from overflowing.
        if (rel / src_pitch >= 2ull * s.height) continue;
        // Keeps the candidate with the highest offset; of two at the same offset, the later one
        // wins.
        if (si >= 0 && c->surfaces[si].offset > s.offset) continue;
        si = static_cast<int32_t>(i), u = (rel % src_pitch) / kBytesPerPixel, v = rel / src_pitch;
    }
    if (si < 0) return 0;
    int32_t bi = -1;
    for (uint32_t i = 0; i < LD_DISPLAY_BUFFERS && bi < 0; i++) {
        const DisplayBufferSlot& b = c->display_buffers[i];
        // The destination may lie anywhere inside the buffer, not just at its start; the first
        // buffer that contains it is used.
        if (b.valid && b.location == dst_main && dst >= b.offset &&
            dst - b.offset < uint64_t{b.pitch} * b.height)
            bi = static_cast<int32_t>(i);
    }
    if (bi < 0) return 0;
    const DisplayBufferSlot& b = c->display_buffers[bi];
    // The surface is asked for at the buffer's own start and size, not the blit's, so separate
    // blits into one buffer share it.
    int32_t di = ld_surface_get(c, dst_main, b.offset, b.width, b.height, c->surfaces[si].format);
    if (di < 0 || di == si || c->surfaces[di].format != c->surfaces[si].format) return 0;
    const LiveSurface& s = c->surfaces[si];
    const LiveSurface& d = c->surfaces[di];
    uint32_t rel = dst - b.offset;
    // The address inside the buffer adds to the output position: 51280 bytes past the start at
    // pitch 5120 are 20 pixels across and 10 rows down. The 64-bit sums cannot wrap past the
    // bounds test.
    uint64_t dx = uint64_t{out_x} + (b.pitch ? (rel % b.pitch) / kBytesPerPixel : 0);
    uint64_t dy = uint64_t{out_y} + (b.pitch ? rel / b.pitch : 0);
    if (dx >= d.width || dy >= d.height) return 0;
    uint32_t step = ds_dx >> kStepShift;
    // Turns the stepped position into one on the surface: with a step of 0x200000, which is 2, u
    // 640 and v 360 become 320 and 180.
    uint32_t sx = u / step, sy = v / step;
    if (sx >= s.width || sy >= s.height) return 0;
    // Cuts the size to what both surfaces hold. The bounds tests above keep these subtractions
    // from going below zero.
    uint32_t w = std::min({out_w, d.width - static_cast<uint32_t>(dx), s.width - sx});
    uint32_t h = std::min({out_h, d.height - static_cast<uint32_t>(dy), s.height - sy});
    if (!ld_scaled_copy(c, si, sx, sy, di, static_cast<uint32_t>(dx), static_cast<uint32_t>(dy), w, h))
        return 0;
    ld_surface_note_content(c, di, LD_CONTENT_COPIED);
    if (report_turn(g_resolve_reports, kResolveReports))
        std::fprintf(stderr, "[res] scaled 2D blit (resolve) %u:0x%X -> display buffer %d, %ux%u\n", src_main,
                     src, bi, w, h);
    return 1;
}

// Notes which live surface a display buffer is resolved from. Only the first valid buffer at
// exactly this address is considered, and if no surface starts at the source address its earlier
// link stays.
void ld_display_buffer_track_surface(LiveDrawContext* c, uint32_t src_main, uint32_t src, uint32_t dst_main,
                                     uint32_t dst) {
    if (!ready(c)) return;
    ld_begin_recording(c);
    for (uint32_t i = 0; i < LD_DISPLAY_BUFFERS; i++) {
        DisplayBufferSlot& b = c->display_buffers[i];
        if (!b.valid || b.location != dst_main || b.offset != dst) continue;
        for (uint32_t k = 0; k < c->surface_count; k++) {
            const LiveSurface& s = c->surfaces[k];
            if (!s.texture || s.in_main != src_main || s.offset != src) continue;
            // Stored as index + 1 because 0 means no source; a repeated link is not logged again.
            if (b.resolve_source != k + 1)
                std::fprintf(stderr, "[live-draw] display buffer %u resolves from surface %u (0x%X)\n", i, k,
                             src);
            b.resolve_source = k + 1;
            return;
        }
        return;
    }
}

// The blit's result code is dropped here, so a caller of this form cannot tell whether a copy was
// made.
void ld_blit_from_live_surface_slot(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t dst_main,
                                    uint32_t dst, uint32_t dst_pitch, uint32_t w, uint32_t h) {
    ld_blit_from_live_surface(&ld_ctx, src_main, src, src_pitch, dst_main, dst, dst_pitch, w, h);
}

// Passes on 1 if the resolve was copied on the GPU and 0 if not.
int ld_blit_resolve_slot(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                         uint32_t dst_main, uint32_t dst, uint32_t dst_pitch, uint32_t x, uint32_t y,
                         uint32_t w, uint32_t h) {
    return ld_blit_resolve_to_display(&ld_ctx, src_main, src, src_pitch, ds_dx, dt_dy, dst_main, dst,
                                      dst_pitch, x, y, w, h);
}

void ld_track_surface_slot(uint32_t src_main, uint32_t src, uint32_t dst_main, uint32_t dst) {
    ld_display_buffer_track_surface(&ld_ctx, src_main, src, dst_main, dst);
}
