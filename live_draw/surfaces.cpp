#include "live_draw/surfaces.h"

#include <cstdio>
#include <mutex>

#include "live_draw/bring_up_settings.h"
#include "live_draw/context.h"

namespace {

constexpr uint32_t kRetired = 64;

struct Retired {
    GpuTexture* texture;
    uint64_t fence;
};
Retired g_retired[kRetired];
uint32_t g_retired_count = 0;
// The translation thread retires, the render thread's frame end releases.
std::mutex g_retired_lock;
uint32_t g_refusals = 0;
bool g_full_reported = false;

void release_done(LiveDrawContext* c);

void retire(LiveDrawContext* c, GpuTexture* t) {
    if (!t) return;
    std::lock_guard<std::mutex> hold(g_retired_lock);
    if (g_retired_count == kRetired) {
        // No room to wait for: the GPU finishes first.
        gpu_fence_wait(c->fence, c->fence_value, UINT32_MAX);
        release_done(c);
    }
    // Still full: all of them belong to the frame being recorded; this one outlives the run.
    if (g_retired_count == kRetired) return;
    g_retired[g_retired_count++] = {t, c->fence_value + 1};
}

bool make(LiveDrawContext* c, LiveSurface& s, uint32_t w, uint32_t h, GpuFormat format) {
    retire(c, s.texture);
    s.width = w, s.height = h, s.format = format;
    s.host_w = ld_scaled_size(w, c->scale), s.host_h = ld_scaled_size(h, c->scale);
    s.texture = gpu_texture_create(c->device, format, s.host_w, s.host_h,
                                   GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED, GPU_STATE_RENDER_TARGET);
    s.state = GPU_STATE_RENDER_TARGET;
    s.serial++;
    s.cleared = 0;
    return s.texture != nullptr;
}

} // namespace

int32_t ld_surface_find(const LiveDrawContext* c, uint32_t in_main, uint32_t offset) {
    for (uint32_t i = 0; i < c->surface_count; i++)
        if (c->surfaces[i].texture && c->surfaces[i].offset == offset && c->surfaces[i].in_main == in_main)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t ld_surface_get(LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h,
                       GpuFormat format) {
    if (w == 0 || h == 0 || w > LD_MAX_SURFACE_SIDE || h > LD_MAX_SURFACE_SIDE) {
        g_refusals++;
        return -1;
    }
    int32_t i = ld_surface_find(c, in_main, offset);
    if (i >= 0) {
        LiveSurface& s = c->surfaces[i];
        if (s.width == w && s.height == h && s.format == format) return i;
        return make(c, s, w, h, format) ? i : -1;
    }
    if (c->surface_count == LD_MAX_SURFACES) {
        if (!g_full_reported)
            std::fprintf(stderr, "[live-draw] surface table full (%u surfaces); further targets skipped\n",
                         LD_MAX_SURFACES);
        g_full_reported = true;
        g_refusals++;
        return -1;
    }
    LiveSurface& s = c->surfaces[c->surface_count];
    s = {};
    s.offset = offset, s.in_main = in_main;
    if (!make(c, s, w, h, format)) {
        g_refusals++;
        return -1;
    }
    return static_cast<int32_t>(c->surface_count++);
}

void ld_surfaces_retire(LiveDrawContext* c) {
    std::lock_guard<std::mutex> hold(g_retired_lock);
    release_done(c);
}

namespace {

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
