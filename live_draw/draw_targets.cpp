/*
 * Resolves a draw's guest surface and texture state into the views, samplers and depth record it
 * will use. ld_choose_targets comes first, since texture binding needs its colour surface to
 * recognise a draw that samples its own target. ld_transition_sampled then brackets the draw, once
 * before and once after, using the list of sampled surfaces gathered during binding. The sampler
 * table and the statistics are shared by all draws and only grow.
 */
#include "live_draw/draw_targets.h"

#include <algorithm>
#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/draw_diag.h"
#include "live_draw/frame_number.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "live_draw/stage_blur.h"
#include "live_draw/surfaces.h"
#include "live_draw/texture_cache.h"
#include "live_draw/texture_source.h"
#include "live_draw/unit_reports.h"
#include "live_draw/vertex_textures.h"

namespace {

constexpr uint32_t kFormatRgba16f = 11;
constexpr uint32_t kTwoTargets = 0x13, kThreeTargets = 0x17, kFourTargets = 0x1F;
constexpr uint32_t kDepthFormatMask = 0x9F, kDepthFormat = 0x90;
constexpr uint32_t kDepthCompareShift = 28; // of the address word
constexpr float kLodUnit = 256.0f;
enum Address : uint32_t { kWrap = 1, kMirror = 2, kClamp = 3, kBorder = 4, kMirrorOnce = 5 };
constexpr uint32_t kFilterMinLinear = 0x10, kFilterMagLinear = 0x4, kFilterMipLinear = 0x1;

// g_keys and g_descs run in parallel: index p describes sampler place p + 1. Entries are appended
// and not replaced, so a place handed out keeps its meaning.
uint32_t g_keys[LD_SAMPLER_KEYS];
LdSamplerDesc g_descs[LD_SAMPLER_KEYS];
uint32_t g_key_count = 0;
LdSourceStats g_stats;
bool g_compare_told[LD_ZETA_ENTRIES];

uint32_t address_mode(uint32_t v) {
    switch (v) {
    case 1:
        return kWrap;
    case 2:
        return kMirror;
    case 4:
        return kBorder;
    case 6:
    case 7:
    case 8:
        return kMirrorOnce;
    default:
        return kClamp; // 3, 5 and anything else
    }
}

// The minification filter sits in bits 16-18 of the filter word.
uint32_t min_filter(const RsxTextureInfo& t) {
    return (t.filter >> 16) & 7;
}

// Keeps the first occurrence and its order. A unit adds at most one value, so the limit of 16 is
// not exceeded by ld_bind_texture_units.
void add_once(int32_t* list, uint32_t* count, int32_t v) {
    for (uint32_t i = 0; i < *count; i++)
        if (list[i] == v) return;
    if (*count < LD_UNITS) list[(*count)++] = v;
}

void add_once(uint32_t* list, uint32_t* count, uint32_t v) {
    for (uint32_t i = 0; i < *count; i++)
        if (list[i] == v) return;
    if (*count < LD_UNITS) list[(*count)++] = v;
}

// A depth record at the texture's place (not the one rendered into) whose snapshot can be read.
uint32_t depth_source(LiveDrawContext* c, const RsxTextureInfo& t, uint32_t current, int32_t color,
                      LdUnitBindings* out) {
    // The mask ignores bits 0x60 of the format: 0xB0 passes as well as 0x90.
    if ((t.format & kDepthFormatMask) != kDepthFormat) return 0;
    // Records are numbered from 1, because 0 means the shared depth target. The first record that
    // matches decides: if its snapshot fails, later ones are not tried and the caller falls
    // through to the texture cache.
    for (uint32_t n = 1; n <= ld_zeta_count(); n++) {
        const LiveZetaEntry* e = ld_zeta_entry(n);
        if (n == current || e->location != t.in_main || e->offset != t.offset) continue;
        if (!depth_snapshot_take(c, n)) {
            g_stats.reject_z++;
            return 0;
        }
        g_stats.depth_srv++;
        if ((t.address >> kDepthCompareShift) && !g_compare_told[n - 1]) {
            // Once a record: shadow maps are sampled every draw.
            g_compare_told[n - 1] = true;
            std::fprintf(stderr,
                         "[shadow] zeta #%d %u:0x%X sampled with depth compare (texture %ux%u, zeta %ux%u, "
                         "render target %d)\n",
                         static_cast<int>(n - 1), e->location, e->offset, t.width, t.height, e->backing_w,
                         e->backing_h, static_cast<int>(color));
        }
        add_once(out->depth_records, &out->depth_count, n);
        // The record number becomes a zero-based place in the heap: record 3 has view 67.
        return LD_VIEW_SNAPSHOT + (n - 1);
    }
    return 0;
}

} // namespace

uint32_t ld_color_target_count(uint32_t color_target) {
    switch (color_target) {
    case kTwoTargets:
        return 2;
    case kThreeTargets:
        return 3;
    case kFourTargets:
        return 4;
    default:
        return 1;
    }
}

bool ld_choose_targets(LiveDrawContext* c, const RsxRegisterState* s, LdDrawTargets* out) {
    *out = {};
    RsxSurfaceInfo si = rsx_state_surface(s);
    GpuFormat format = si.color_format == kFormatRgba16f ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    out->color =
        ld_surface_get(c, si.color_in_main[0], si.color_offset[0], si.clip_width, si.clip_height, format);
    // Without colour A there is nothing to draw into. Later steps index the surfaces with
    // out->color, so they need a true result.
    if (out->color < 0) return false;
    out->colors[0] = out->color;
    out->color_count = 1;
    const uint32_t want = ld_color_target_count(si.color_target);
    for (uint32_t k = 1; k < want; k++) {
        int32_t i =
            ld_surface_get(c, si.color_in_main[k], si.color_offset[k], si.clip_width, si.clip_height, format);
        // Stops at the first further target that has no surface or is colour A again. color_count
        // may then be below what COLOR_TARGET asks, and ld_translate_draw drops such a draw.
        if (i < 0 || i == out->color) break;
        out->colors[out->color_count++] = i;
    }
    // The depth target follows the scale of colour A. With no depth buffer, out->depth stays 0.
    if (c->depth_buffer)
        out->depth = zeta_track_live(c, si.zeta_in_main, si.zeta_offset, si.clip_width, si.clip_height,
                                     c->surfaces[out->color].scale);
    return true;
}

uint32_t ld_sampler_key(const RsxTextureInfo& t) {
    // Packs the minification filter in bits 0-2, magnification in 3-5, the low 12 address bits in
    // 6-17 and control0 from its bit 7 upwards above them. With control0 at 0, min 6, mag 2 and
    // address 0x101 give 0x4056.
    return ((t.address << 6) & 0x3FFC0) | ((t.filter >> 21) & 0x38) | ((t.control0 >> 7) << 18) |
           min_filter(t);
}

LdSamplerDesc ld_sampler_desc(const RsxTextureInfo& t) {
    LdSamplerDesc d{};
    const uint32_t minf = min_filter(t), magf = (t.filter >> 24) & 7;
    // Minification filters 2, 4 and 6 are linear within a level, while 5 and 6 blend between
    // levels, so 6 sets both bits.
    if (minf == 2 || minf == 4 || minf == 6) d.filter |= kFilterMinLinear;
    if (magf == 2) d.filter |= kFilterMagLinear;
    if (minf == 5 || minf == 6) d.filter |= kFilterMipLinear;
    d.address[0] = address_mode(t.address & 0xF);
    d.address[1] = address_mode((t.address >> 8) & 0xF);
    d.address[2] = address_mode((t.address >> 16) & 0xF);
    // The level limits are 12-bit fixed point in 256ths: 0x180 is 1.5.
    d.min_lod = static_cast<float>((t.control0 >> 19) & 0xFFF) / kLodUnit;
    // Filters 1 and 2 do not use mip levels, so their upper limit is 0 before the clamp below.
    float max_lod = minf > 2 ? static_cast<float>((t.control0 >> 7) & 0xFFF) / kLodUnit : 0.0f;
    // Keeps the range from inverting: a minimum of 1.5 with a maximum of 0 gives 1.5 for both.
    d.max_lod = std::max(d.min_lod, max_lod);
    return d;
}

uint32_t ld_sampler_slot(uint32_t key, const LdSamplerDesc& desc) {
    // A known key returns its place without looking at `desc`, so the first description stored for
    // a key is the one in use.
    for (uint32_t p = 0; p < g_key_count; p++)
        if (g_keys[p] == key) return p + 1;
    if (g_key_count == LD_SAMPLER_KEYS) return 0;
    g_keys[g_key_count] = key;
    g_descs[g_key_count] = desc;
    return ++g_key_count;
}

const LdSamplerDesc* ld_sampler_made(uint32_t slot) {
    // Null for place 0 and for places not made yet. write_samplers relies on this to find where
    // the table ends.
    return slot >= 1 && slot <= g_key_count ? &g_descs[slot - 1] : nullptr;
}

void ld_bind_texture_units(LiveDrawContext* c, const RsxRegisterState* s, const RsxTextureUnits& units,
                           const LdDrawTargets& targets, uint32_t binding_mask, LdUnitBindings* out) {
    *out = {};
    if (ld_units_report_on()) ld_units_report(ld_unit_reports(), stderr, s);
    const LiveSurface& color = c->surfaces[targets.color];
    for (uint32_t u = 0; u < LD_UNITS; u++) {
        if (!((units.enabled >> u) & 1)) continue;
        // A copy, since the diagnostic below may replace the offset and `units` is kept for later
        // draws.
        RsxTextureInfo t = units.unit[u];
        if (ld_draw_diag().ps1_buf0) t.offset = ld_ps1_buf0_offset(t.offset, t.in_main);
        // A unit that is enabled but not named by the mask keeps view 0 and stays out of
        // given_mask, so it cannot spoil the table layout.
        if (!((binding_mask >> u) & 1)) {
            g_stats.enabled_not_sampled++;
            continue;
        }
        out->sampler[u] = ld_sampler_slot(ld_sampler_key(t), ld_sampler_desc(t));
        // The sources are tried in a fixed order: another live surface, the draw's own target, a
        // depth record, then the texture cache. Memory that was rendered to thus wins over a
        // cached texture at the same address.
        int32_t v = ld_surface_find_sampled(c, t, targets.color);
        if (ld_alias_report_on()) ld_alias_report(ld_unit_reports(), stderr, c, t, v, targets.color);
        if (v >= 0) {
            g_stats.surface_binds++;
            out->srv[u] = LD_VIEW_SURFACE + static_cast<uint32_t>(v);
            add_once(out->sampled, &out->sampled_count, v);
        } else if (t.in_main == color.in_main && t.offset == color.offset) {
            // The draw samples what it renders into: a copy of it, never the target itself.
            g_stats.surface_binds++;
            out->srv[u] = ld_self_sample_copy(c, targets.color);
        } else if (uint32_t z = depth_source(c, t, targets.depth, targets.color, out)) {
            out->srv[u] = z;
        } else {
            // A result of 0 is counted as white. The unit still enters given_mask below, so its
            // place must line up with the others.
            out->srv[u] = ld_texture_cache_lookup(c, t);
            (out->srv[u] ? g_stats.real_binds : g_stats.white_binds)++;
        }
        out->given_mask |= 1u << u;
    }
}

void ld_bind_vertex_textures(LiveDrawContext* c, const RsxRegisterState* s, uint32_t units,
                             LdUnitBindings* out) {
    for (uint32_t u = 0; u < LD_VERTEX_TEXTURE_UNITS; u++)
        out->vertex_srv[u] = (units >> u) & 1 ? ld_vertex_texture_bind(c, s, u) : 0;
}

uint32_t ld_vertex_units_given(const LdUnitBindings& b) {
    uint32_t mask = 0;
    for (uint32_t u = 0; u < LD_VERTEX_TEXTURE_UNITS; u++)
        if (b.vertex_srv[u]) mask |= 1u << u;
    return mask;
}

void ld_transition_sampled(LiveDrawContext* c, const LdUnitBindings& b, bool before) {
    if (!b.sampled_count) return;
    const LdListCalls& calls = ld_list_calls();
    for (uint32_t i = 0; i < b.sampled_count; i++) {
        LiveSurface& s = c->surfaces[b.sampled[i]];
        GpuState from = before ? GPU_STATE_RENDER_TARGET : GPU_STATE_PS_RESOURCE;
        GpuState to = before ? GPU_STATE_PS_RESOURCE : GPU_STATE_RENDER_TARGET;
        // Only surfaces in the expected state are moved, which keeps the recorded state and the
        // barriers in step when a surface is already where it should be.
        if (s.state != from) continue;
        calls.transition(c->list, s.texture, from, to);
        s.state = to;
    }
}

void ld_implicit_depth_clear(LiveDrawContext* c, uint32_t depth) {
    if (!c->depth_buffer) return;
    // The mark is the frame number plus one, so in frame 0 a cleared_frame of 0 still counts as
    // not cleared.
    const uint32_t mark = ld_frame_number() + 1;
    if (depth == 0) {
        if (c->main_depth_cleared) return;
        ld_list_calls().clear_dsv(c->list, c->depth_buffer, 1.0f, 0);
        c->main_depth_cleared = 1;
    } else {
        const LiveZetaEntry* e = ld_zeta_entry(depth);
        // A record with no depth texture has nothing to clear. One already marked for this frame
        // must keep what was drawn into it.
        if (!e || !e->depth || e->cleared_frame == mark) return;
        ld_list_calls().clear_dsv(c->list, e->depth, 1.0f, 0);
        ld_zeta_mark_cleared(depth);
    }
    g_stats.implicit_z++;
}

LdSourceStats ld_source_stats() {
    return g_stats;
}
