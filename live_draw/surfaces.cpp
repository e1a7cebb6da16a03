/*
 * Keeps a table of colour targets and hands out the slot for a guest address, size and format,
 * making or rescaling its texture as needed. A request goes through match, then the scale choice,
 * then make, which swaps the texture in and retires the old one. Retired textures wait in a shared
 * list, under a lock, until the fence of the frame that could last use them has passed. Slots are
 * not removed or moved here, so an index stays valid as the surface's name and as its offset among
 * the staging views.
 */
#include "live_draw/surfaces.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "live_draw/bring_up_settings.h"
#include "live_draw/context.h"
#include "live_draw/draw_targets.h"
#include "live_draw/render_thread.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kRetired = 64;
constexpr int kGuardReports = 32, kFullReports = 8, kNewReports = 24, kFailReports = 32;

// A texture out of use and the fence value that must complete before it may be destroyed.
struct Retired {
    GpuTexture* texture;
    uint64_t fence;
};
Retired g_retired[kRetired];
uint32_t g_retired_count = 0;
// The translation thread retires, the render thread's frame end releases.
std::mutex g_retired_lock;
uint32_t g_refusals = 0;
std::atomic<int> g_guard_reports{0}, g_full_reports{0}, g_new_reports{0}, g_fail_reports{0};

void release_done(LiveDrawContext* c);

} // namespace

void ld_texture_retire(LiveDrawContext* c, GpuTexture* t) {
    if (!t) return;
    std::lock_guard<std::mutex> hold(g_retired_lock);
    if (g_retired_count == kRetired) {
        // No room to wait for: the GPU finishes first.
        gpu_fence_wait(c->fence, c->fence_value, UINT32_MAX);
        release_done(c);
    }
    // Still full: all of them belong to the frame being recorded; this one outlives the run.
    if (g_retired_count == kRetired) return;
    // The frame being recorded will signal the next value: with fence_value at 7 the texture waits
    // for 8.
    g_retired[g_retired_count++] = {t, c->fence_value + 1};
}

namespace {

bool small_native() {
    // Worked out at the first call and kept, so a later change of the variable or of the power
    // mode has no effect.
    static const bool native =
        ld_small_targets_native(env_get("RSX_SMALL_TARGETS_NATIVE"), sched_power_saving());
    return native;
}

// Creates slot i's texture at `scale`; the slot keeps its previous texture when that fails.
bool make(LiveDrawContext* c, int32_t i, uint32_t w, uint32_t h, GpuFormat format, float scale) {
    LiveSurface& s = c->surfaces[i];
    uint32_t hw = ld_surface_host_size(w, scale), hh = ld_surface_host_size(h, scale);
    GpuTexture* t = gpu_texture_create(c->device, format, hw, hh, GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED,
                                       GPU_STATE_RENDER_TARGET);
    if (!t) {
        if (report_turn(g_fail_reports, kFailReports))
            std::fprintf(
                stderr, "[surface-fail] color %u:0x%X %ux%u hr=0x%08lX removed=0x%08lX slot=%d count=%u\n",
                s.in_main, s.offset, w, h, 0ul,
                static_cast<unsigned long>(gpu_device_removed_reason(c->device)), i, c->surface_count);
        return false;
    }
    // The old texture is given up only now that its replacement exists, and through the list
    // because submitted frames may still read it.
    ld_texture_retire(c, s.texture);
    s.texture = t;
    // Draws that sample the surface read it through its place among the staging views.
    if (c->staging_views) {
        ld_direct_enter();
        gpu_write_view(c->staging_views, LD_VIEW_SURFACE + static_cast<uint32_t>(i),
                       {t, format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
        ld_direct_leave();
    }
    s.width = w, s.height = h, s.format = format;
    s.host_w = hw, s.host_h = hh;
    s.scale = scale;
    s.epoch = c->surface_epoch;
    s.state = GPU_STATE_RENDER_TARGET;
    s.cleared = 0;
    ld_surface_note_content(c, i, LD_CONTENT_CREATED);
    return true;
}

int32_t match(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h,
              GpuFormat format) {
    // Format counts as well, so one address and size can own several slots. The texture is not
    // looked at; the caller tests it.
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        if (s.in_main == in_main && s.offset == offset && s.width == w && s.height == h && s.format == format)
            return static_cast<int32_t>(i);
    }
    return -1;
}

} // namespace

bool ld_small_targets_native(const char* value, bool power_saving) {
    if (value && *value) return value[0] != '0';
    return power_saving;
}

uint32_t ld_surface_host_size(uint32_t guest, float scale) {
    if (scale == 1.0f) return guest;
    // 1280 at 1.5 gives 1920; 1 at 0.25 rounds to 0 and is raised to 1 below.
    auto v = static_cast<uint32_t>(std::lround(static_cast<double>(guest) * scale));
    return v == 0 && guest != 0 ? 1 : v;
}

float ld_surface_scale(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h) {
    float s = c->scale;
    // One short side is enough: 1280 x 360 is small on a 1280 x 720 display.
    bool small = w < c->guest_w || h < c->guest_h;
    if (s > 1 && small && small_native()) return 1;
    if (s >= 1) return s;
    if (small) return 1;
    // Below 1 a full-size target shrinks unless it is itself a display buffer: at 0.5 a 1280 x 720
    // offscreen target becomes 640 x 360, while the displayed one keeps its size.
    for (const DisplayBufferSlot& d : c->display_buffers)
        if (d.valid && d.location == in_main && d.offset == offset && d.width == w && d.height == h) return 1;
    return s;
}

int32_t ld_surface_find(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h) {
    int32_t any = -1;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        if (!s.texture || s.offset != offset || s.in_main != in_main) continue;
        if (s.width == w && s.height == h) return static_cast<int32_t>(i);
        // The first live slot is the fallback. Sizes of 0 end here too, since no stored surface
        // has a zero side.
        if (any < 0) any = static_cast<int32_t>(i);
    }
    return any;
}

int32_t ld_surface_find_sampled(const LiveDrawContext* c, const RsxTextureInfo& t, int32_t target) {
    int32_t newest = -1;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& v = c->surfaces[i];
        if (static_cast<int32_t>(i) == target || !v.texture || v.in_main != t.in_main || v.offset != t.offset)
            continue;
        if (v.width == t.width && v.height == t.height) return static_cast<int32_t>(i);
        if (newest < 0 || v.serial > c->surfaces[newest].serial) newest = static_cast<int32_t>(i);
    }
    return newest;
}

void ld_surface_note_content(LiveDrawContext* c, int32_t i, uint32_t kind) {
    // All surfaces draw from one counter, so serials order writes across different surfaces, as
    // ld_surface_find_sampled needs.
    c->surfaces[i].serial = ++c->content_serial;
    c->surfaces[i].content_kind = kind;
}

int32_t ld_surface_get(LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h,
                       GpuFormat format) {
    // Zero sides take the display's size before the match, so both spellings find the same slot.
    if (w == 0) w = c->guest_w;
    if (h == 0) h = c->guest_h;
    int32_t i = match(c, in_main, offset, w, h, format);
    if (w == 0 || h == 0 || w > LD_MAX_SURFACE_SIDE || h > LD_MAX_SURFACE_SIDE) {
        if (report_turn(g_guard_reports, kGuardReports))
            std::fprintf(stderr,
                         "[surface-guard] rejected implausible surface 0x%X %ux%u; preserving slot=%s\n",
                         offset, w, h, i >= 0 ? "existing" : "none");
        g_refusals++;
        return i;
    }
    if (i >= 0) {
        LiveSurface& s = c->surfaces[i];
        // Within one epoch the scale is settled, so the common case ends here without working it
        // out again.
        if (s.epoch == c->surface_epoch && s.texture) return i;
        float scale = ld_surface_scale(c, in_main, offset, w, h);
        if (scale == s.scale && s.texture) {
            s.epoch = c->surface_epoch;
            return i;
        }
        std::fprintf(stderr, "[res] surface %u:0x%X %ux%u re-sized x%.3g -> x%.3g\n", in_main, offset, w, h,
                     static_cast<double>(s.scale), static_cast<double>(scale));
        if (make(c, i, w, h, format, scale)) return i;
        g_refusals++;
        // The failed slot keeps its old epoch, so the next request tries again; until then the old
        // texture serves.
        return s.texture ? i : -1;
    }
    if (c->surface_count == LD_MAX_SURFACES) {
        if (report_turn(g_full_reports, kFullReports))
            std::fprintf(stderr, "[surfsz] surface table full (%u); dropping %u:0x%X %ux%u\n",
                         LD_MAX_SURFACES, in_main, offset, w, h);
        g_refusals++;
        return -1;
    }
    i = static_cast<int32_t>(c->surface_count);
    LiveSurface& s = c->surfaces[i];
    s = {};
    s.offset = offset, s.in_main = in_main;
    float scale = ld_surface_scale(c, in_main, offset, w, h);
    if (report_turn(g_new_reports, kNewReports))
        std::fprintf(stderr, "[surfsz] new live surface %u:0x%X %ux%u (slot %d) host %ux%u\n", in_main,
                     offset, w, h, i, ld_surface_host_size(w, scale), ld_surface_host_size(h, scale));
    if (!make(c, i, w, h, format, scale)) {
        g_refusals++;
        return -1;
    }
    // Counted only once the texture exists, so a failed attempt leaves the slot free for the next
    // new surface.
    c->surface_count++;
    return i;
}

void ld_surfaces_retire(LiveDrawContext* c) {
    std::lock_guard<std::mutex> hold(g_retired_lock);
    release_done(c);
}

namespace {

// The caller holds g_retired_lock; locking here would deadlock ld_texture_retire. Survivors slide
// to the front: fences 5, 6 and 7 with 6 completed leave 7 in place 0.
void release_done(LiveDrawContext* c) {
    uint64_t done = gpu_fence_completed(c->fence);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_retired_count; i++) {
        if (g_retired[i].fence <= done)
            gpu_texture_destroy(g_retired[i].texture);
        else
            g_retired[kept++] = g_retired[i];
    }
    g_retired_count = kept;
}

} // namespace

uint32_t ld_surface_refusals() {
    return g_refusals;
}
