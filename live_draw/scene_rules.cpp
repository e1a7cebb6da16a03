#include "live_draw/scene_rules.h"

#include <algorithm>
#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/draw_targets.h"
#include "live_draw/stage_blur.h"
#include "live_draw/surfaces.h"
#include "rsx/method_state.h"

LdSceneRules ld_scene_rules;

namespace {

constexpr uint32_t kEnabledBit = 0x80000000u;
constexpr uint32_t kTriangleStrip = 6;

uint32_t reg(const RsxRegisterState* s, uint32_t method) {
    return s->regs[method / 4];
}

bool smaller_than_display(const LiveDrawContext* c, uint32_t w, uint32_t h) {
    return w < c->guest_w || h < c->guest_h;
}

bool valid_surface(const LiveDrawContext* c, int32_t i) {
    return i >= 0 && static_cast<uint32_t>(i) < c->surface_count && c->surfaces[i].texture;
}

} // namespace

bool ld_skip_shadow_draw(LdSceneRules* r, const LiveDrawContext* c, const RsxRegisterState* s,
                         uint32_t frame) {
    if (c->shadows || r->note_count == 0) return false;
    RsxSurfaceInfo si = rsx_state_surface(s);
    if (!smaller_than_display(c, si.clip_width, si.clip_height)) return false;
    for (uint32_t i = 0; i < r->note_count; i++) {
        const LdShadowNote& n = r->notes[i];
        if (n.location != si.zeta_in_main || n.offset != si.zeta_offset ||
            frame - n.frame > LD_SHADOW_NOTE_FRAMES)
            continue;
        if (!(reg(s, RSX_DEPTH_MASK) & 1)) return false;
        if (r->shadow_skips++ == 0)
            std::fprintf(stderr, "[shadows] off: draws into the shadow map are skipped (frame %u)\n", frame);
        return true;
    }
    return false;
}

bool ld_is_display_buffer(const LiveDrawContext* c, uint32_t location, uint32_t offset) {
    for (const DisplayBufferSlot& d : c->display_buffers)
        if (d.valid && d.location == location && d.offset == offset) return true;
    return false;
}

bool ld_is_see_through_effect(const LiveDrawContext* c, const RsxRegisterState* s) {
    if (!(reg(s, RSX_BLEND_ENABLE) & 1) || (reg(s, RSX_DEPTH_MASK) & 1) ||
        !(reg(s, RSX_DEPTH_TEST_ENABLE) & 1))
        return false;
    RsxSurfaceInfo si = rsx_state_surface(s);
    if (smaller_than_display(c, si.clip_width, si.clip_height)) return false;
    return !ld_is_display_buffer(c, si.color_in_main[0], si.color_offset[0]);
}

bool ld_skip_effect_draw(LdSceneRules* r, const LiveDrawContext* c, const RsxRegisterState* s,
                         uint32_t frame) {
    if (c->effects || !ld_is_see_through_effect(c, s)) return false;
    if (r->effect_skips++ == 0)
        std::fprintf(stderr, "[effects] off: see-through effects of the 3D scene are skipped (frame %u)\n",
                     frame);
    return true;
}

void ld_shadow_map_note(LdSceneRules* r, const RsxTextureInfo& t, uint32_t frame) {
    for (uint32_t i = 0; i < r->note_count; i++) {
        if (r->notes[i].location == t.in_main && r->notes[i].offset == t.offset) {
            r->notes[i].frame = frame;
            return;
        }
    }
    uint32_t at = std::min(r->note_count, LD_SHADOW_NOTES - 1);
    r->notes[at] = {t.in_main, t.offset, frame};
    r->note_count = std::min(r->note_count + 1, LD_SHADOW_NOTES);
    std::fprintf(stderr, "[shadows] off: shadow map %u:0x%X (%ux%u) is not read, its draws are skipped\n",
                 t.in_main, t.offset, t.width, t.height);
}

bool ld_any_blur_target(const LiveDrawContext* c) {
    for (uint32_t i = 0; i < c->surface_count; i++)
        if (c->surfaces[i].texture && c->surfaces[i].blur_target) return true;
    return false;
}

bool ld_skip_glow_draw(LdSceneRules* r, const LiveDrawContext* c, const RsxRegisterState* s, int32_t color,
                       uint32_t sampled, uint64_t key) {
    if (c->stage_blur || !(reg(s, RSX_BLEND_ENABLE) & 1) || !valid_surface(c, color)) return false;
    const LiveSurface& w = c->surfaces[color];
    if (smaller_than_display(c, w.width, w.height) || !ld_any_blur_target(c)) return false;
    for (uint32_t u = 0; u < 16; u++) {
        if (!((sampled >> u) & 1)) continue;
        RsxTextureInfo t = rsx_state_texture(s, u);
        if (!(t.control0 & kEnabledBit)) continue;
        int32_t v = ld_surface_find_sampled(c, t, color);
        if (v < 0 || !c->surfaces[v].blur_target) continue;
        const LiveSurface& src = c->surfaces[v];
        if (r->glow_skips++ < LD_GLOW_SKIP_LINES)
            std::fprintf(stderr,
                         "[stage-blur] off: glow composite pso %016llx (0x%X %ux%u onto 0x%X) not drawn\n",
                         static_cast<unsigned long long>(key), src.offset, src.width, src.height, w.offset);
        return true;
    }
    return false;
}

namespace {

// What a filter unit reading surface `vi` is bound to (its place in `srv` replaced by the
// guest-size view when one is made), as its note says.
const char* filter_source(LiveDrawContext* c, int32_t vi, uint32_t* srv) {
    if (!c->stage_blur) return "one tap (stage blur off)";
    const LiveSurface& v = c->surfaces[vi];
    if (!(v.scale > 1 || (v.scale == 1 && ld_kernel_edge_limit(v)))) return "as is";
    if (*srv == LD_VIEW_SURFACE + static_cast<uint32_t>(vi)) {
        if (uint32_t view = stage_blur_guest_view(c, vi)) {
            *srv = view;
            return "guest-size view";
        }
    }
    return v.scale > 1 ? "scaled target (no view)" : "as is";
}

void filter_note(LdSceneRules* r, const LiveDrawContext* c, uint32_t unit, int32_t vi, int32_t wi, uint64_t key,
                 const char* text) {
    const LiveSurface& v = c->surfaces[vi];
    const LiveSurface& w = c->surfaces[wi];
    for (uint32_t i = 0; i < r->filter_count; i++)
        if (r->filters[i].key == key && r->filters[i].source == v.offset && r->filters[i].target == w.offset)
            return;
    if (r->filter_count == LD_FILTER_NOTES) return;
    r->filters[r->filter_count++] = {key, v.offset, w.offset};
    std::fprintf(stderr,
                 "[stage-blur] filter pso %016llx: unit %u reads 0x%X %ux%u (x%.3g) into 0x%X %ux%u: %s\n",
                 static_cast<unsigned long long>(key), unit, v.offset, v.width, v.height,
                 static_cast<double>(v.scale), w.offset, w.width, w.height, text);
}

} // namespace

bool ld_filter_reads(LdSceneRules* r, LiveDrawContext* c, const RsxRegisterState* s, int32_t color,
                     uint32_t multi_tap, uint64_t key, uint32_t* srv) {
    bool any = false;
    for (uint32_t u = 0; u < 16 && multi_tap; u++) {
        if (!((multi_tap >> u) & 1)) continue;
        RsxTextureInfo t = rsx_state_texture(s, u);
        if (!t.enabled) continue;
        int32_t v = ld_surface_find_sampled(c, t, color);
        if (v < 0) continue;
        any = true;
        const char* text = filter_source(c, v, &srv[u]);
        if (valid_surface(c, color)) filter_note(r, c, u, v, color, key, text);
    }
    return any;
}

void ld_note_blur_target(LiveDrawContext* c, int32_t color, bool filter_read) {
    if (!valid_surface(c, color)) return;
    LiveSurface& w = c->surfaces[color];
    w.blur_target = filter_read && smaller_than_display(c, w.width, w.height);
}

bool ld_world_ready_candidate(uint32_t primitive, uint32_t count) {
    return primitive == kTriangleStrip && count == LD_WORLD_READY_COUNT;
}

bool ld_world_ready_draw(uint32_t surface_offset, uint64_t fingerprint) {
    return surface_offset == LD_WORLD_READY_SURFACE && fingerprint == LD_WORLD_READY_FINGERPRINT;
}

bool ld_world_ready_note(LdSceneRules* r, uint32_t surface_offset, uint64_t fingerprint, uint32_t frame) {
    if (!ld_world_ready_draw(surface_offset, fingerprint)) return false;
    uint32_t expected = 0;
    if (!r->world_ready.compare_exchange_strong(expected, 1)) return false;
    std::fprintf(stderr, "[a010-world-ready] frame=%u surface=0x%X pso=%016llx vertices=%u\n", frame,
                 LD_WORLD_READY_SURFACE, static_cast<unsigned long long>(fingerprint), LD_WORLD_READY_COUNT);
    std::fflush(stderr);
    return true;
}
