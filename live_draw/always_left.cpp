/*
 * Decides whether a draw is the copy of the finished picture, which is mirrored, or a HUD draw,
 * which may be shifted. The vertices are run through the vertex program to get a screen box; the
 * copy is known by its full-screen shape and larger source, and later draws are judged by where
 * their box lies. Shifts are normally postponed: always_left_apply records the draw as pending,
 * and always_left_defer, called for the same draw once its constants are written, lists it or
 * moves it at once. The state remembers in which frame a copy was seen.
 */
#include "live_draw/always_left.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "live_draw/context.h"
#include "live_draw/scene_rules.h"
#include "live_draw/vp_interpret.h"
#include "rsx/fp_analysis.h"
#include "rsx/method_state.h"

AlwaysLeftState always_left_state;
HudDeferList hud_defer_list;
HudGroupTable hud_group_table;

namespace {

constexpr float kTopBand = 0.4f;
constexpr float kLowBand = -0.6666666f, kLowBandTop = -0.3888888f;
constexpr float kNarrow = 0.25f;
constexpr float kHalfScreen = 1.0f;
constexpr uint32_t kAcrossBatch = 7; // vertices from which a draw across the top is a batch of pieces
constexpr float kCornerPixels = 2.0f;
constexpr float kUDifference = 1e-6f;
constexpr uint32_t kTexcoordFirst = 7, kTexcoords = 8;
constexpr uint32_t kAllAttributes = 0xFFFF;
constexpr uint32_t kLocationShift = 32;

enum Counted { kNone, kMoved, kKept, kLeft };

// The draw's vertices as (index, base) pairs: vertex ranges then index ranges. Null outcome: gathered.
const char* gather(const AlwaysLeftDraw& d, RsxVertexRef* refs, uint32_t* n) {
    const LdDrawLists& l = *d.lists;
    *n = 0;
    for (uint32_t r = 0; r < l.arrays_count; r++)
        for (uint32_t j = 0; j < l.arrays[r].count; j++) {
            // Tested before the store: the 64th vertex fits, the 65th gives up the draw, since a
            // box from some of the vertices could be too small.
            if (*n == AL_MAX_VERTICES) return "vertices-over-64";
            refs[(*n)++] = {l.arrays[r].first + j, 0};
        }
    if (!l.index_count) return *n ? nullptr : "no-vertices";
    const RsxIndexArrayInfo ia = rsx_state_index_array(d.s);
    const uint32_t size = ia.is_32bit ? 4 : 2;
    const bool restart = rsx_state_restart_active(d.s, ia.is_32bit != 0);
    const uint32_t restart_index = rsx_state_restart_index(d.s), base = rsx_state_vertex_base_index(d.s);
    for (uint32_t r = 0; r < l.index_count; r++)
        for (uint32_t j = 0; j < l.indices[r].count; j++) {
            // Summed in 64 bits, so a large first index cannot wrap round to a low address.
            const uint64_t at = uint64_t{ia.address} + (uint64_t{l.indices[r].first} + j) * size;
            const uint8_t* p =
                at + size <= UINT32_MAX && d.resolve
                    ? d.resolve(d.resolve_context, ia.location, static_cast<uint32_t>(at), size)
                    : nullptr;
            if (!p) return "index-unavailable";
            const uint32_t value = size == 4 ? rsx_load_be32(p) : rsx_load_be16(p);
            // The restart marker is compared before the base is added, and dropped because the box
            // needs the points, not how they are joined.
            if (restart && value == restart_index) continue;
            if (*n == AL_MAX_VERTICES) return "vertices-over-64";
            refs[(*n)++] = {value, base};
        }
    return *n ? nullptr : "no-vertices";
}

struct Screen {
    AlwaysLeftBox box;
    float left_tc[kTexcoords], right_tc[kTexcoords];
    float x[AL_MAX_VERTICES], y[AL_MAX_VERTICES];
    uint32_t n;
};

// Each vertex through the fetch and the vertex program: the box and the texture coordinates at its
// leftmost and rightmost vertex. Null outcome: done.
const char* screen_box(const AlwaysLeftDraw& d, const RsxVertexRef* refs, uint32_t n, const float posscale[4],
                       const float posoffset[4], Screen* out) {
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, kAllAttributes);
    RsxVertexFetch fetch;
    rsx_vertex_fetch_setup(&fetch, d.s, &layout, d.resolve, d.resolve_context);
    if (d.lists->inline_data)
        rsx_inline_fetch_setup(&fetch, d.s, d.lists->inline_data, d.lists->inline_bytes);
    rsx_vertex_fetch_map(&fetch, refs, n);
    const uint32_t start = rsx_state_vp_start(d.s);
    if (start >= RSX_VP_INSTRUCTIONS) return "vp-start-unavailable";
    float in[RSX_ATTRIBUTES][4], o[LD_VP_OUTPUTS][4];
    out->n = n;
    for (uint32_t v = 0; v < n; v++) {
        if (!rsx_vertex_fetch_one(&fetch, refs[v], in)) return "position-unavailable";
        if (ld_vp_interpret(d.s->vp_ucode, start, in, d.s->vp_constants, o) != LD_VP_RAN)
            return "vp-unsupported";
        const float w = o[0][3];
        // Written as a negation so that a NaN is refused too.
        if (!(w > 0.0f)) return "position-w-nonpositive";
        // The offset is multiplied by w before the divide, so it is in screen units at any depth:
        // scale 1, x 2, w 4 and offset 0.5 give (2 + 2) / 4 = 1.0, which is 2 / 4 plus 0.5. This
        // is why a shift can later be added to it directly.
        const float x = (posscale[0] * o[0][0] + posoffset[0] * w) / w;
        const float y = (posscale[1] * o[0][1] + posoffset[1] * w) / w;
        if (!std::isfinite(x) || !std::isfinite(y)) return "position-nonfinite";
        out->x[v] = x, out->y[v] = y;
        AlwaysLeftBox& b = out->box;
        if (v == 0) b = {x, x, y, y};
        // Compared before the box grows below; of several vertices on the same edge, the first
        // supplies the coordinates.
        if (v == 0 || x < b.x0)
            for (uint32_t t = 0; t < kTexcoords; t++)
                out->left_tc[t] = o[kTexcoordFirst + t][0];
        if (v == 0 || x > b.x1)
            for (uint32_t t = 0; t < kTexcoords; t++)
                out->right_tc[t] = o[kTexcoordFirst + t][0];
        b.x0 = std::fmin(b.x0, x), b.x1 = std::fmax(b.x1, x);
        b.y0 = std::fmin(b.y0, y), b.y1 = std::fmax(b.y1, y);
    }
    return nullptr;
}

// Every vertex within two pixels of a corner, all four corners present.
bool full_screen_quad(const Screen& sc, float vw, float vh) {
    if (!(vw > 0.0f && vh > 0.0f) || (sc.n != 4 && sc.n != 6)) return false;
    uint32_t corners = 0;
    for (uint32_t v = 0; v < sc.n; v++) {
        const float x = sc.x[v], y = sc.y[v];
        // A screen unit is half the viewport, so the distance is scaled to pixels: at width 1280,
        // x = -0.998 is 1.28 pixels off and passes, -0.996 is 2.56 off and fails.
        if (std::fabs(std::fabs(x) - 1.0f) * vw / 2 > kCornerPixels ||
            std::fabs(std::fabs(y) - 1.0f) * vh / 2 > kCornerPixels)
            return false;
        // One bit per corner, so the repeated corners of a six-vertex quad do no harm, while a
        // missing corner leaves its bit unset.
        corners |= 1u << ((x > 0 ? 1 : 0) | (y > 0 ? 2 : 0));
    }
    return corners == 0xF;
}

// A sampled unit reads a listed surface that is not a display buffer and is larger than the view.
bool samples_larger_surface(const AlwaysLeftDraw& d, uint32_t fp_mask) {
    for (uint32_t u = 0; u < RSX_FRAGMENT_UNITS; u++) {
        if (!((fp_mask >> u) & 1)) continue;
        const RsxTextureInfo t = rsx_state_texture(d.s, u);
        if (!t.enabled) continue;
        for (uint32_t i = 0; i < d.sampled_count; i++) {
            const int32_t k = d.sampled[i];
            if (k < 0 || static_cast<uint32_t>(k) >= LD_MAX_SURFACES) continue;
            const LiveSurface& s = d.c->surfaces[k];
            if (s.in_main != t.in_main || s.offset != t.offset) continue;
            if (ld_is_display_buffer(d.c, s.in_main, s.offset)) continue;
            if (static_cast<float>(s.width) > d.vw || static_cast<float>(s.height) > d.vh) return true;
        }
    }
    return false;
}

uint64_t hash_units(const RsxRegisterState* s, uint32_t mask) {
    // Each step multiplies, so the order of the units matters. The location sits above the 32-bit
    // offset to keep equal offsets in different memories apart. With no enabled unit the result is
    // the seed.
    uint64_t h = AL_HASH_SEED;
    for (uint32_t u = 0; u < RSX_FRAGMENT_UNITS; u++) {
        if (!((mask >> u) & 1)) continue;
        const RsxTextureInfo t = rsx_state_texture(s, u);
        if (t.enabled) h = (h ^ (uint64_t{t.offset} | uint64_t{t.in_main} << kLocationShift)) * AL_HASH_PRIME;
    }
    return h;
}

void count(AlwaysLeftState* st, bool active, Counted what) {
    if (!active) return;
    AlwaysLeftStats& n = st->stats;
    switch (what) {
    case kMoved:
        n.moved++;
        break;
    case kKept:
        n.kept++;
        break;
    case kLeft:
        n.left++;
        break;
    default:
        break;
    }
}

// The first frame of a mirrored picture (or a further copy within it).
void picture_copy(AlwaysLeftState* st, uint32_t frame) {
    // A second copy in the same frame with no HUD draw between belongs to the same picture and
    // adds no frame; one after HUD draws does.
    if (st->active && st->copy_seen && st->hud_since_copy == 0 && st->copy_frame == frame) return;
    st->stats.frames++;
    if (st->stats.frames % AL_STATS_EVERY == 0) always_left_stats_lines(st, frame);
    if (!st->active) {
        always_left_switch_line(st, true, frame);
        st->active = 1;
    }
    st->copy_seen = 1, st->hud_since_copy = 0, st->copy_frame = frame;
}

void trace_start(AlwaysLeftState* st, const AlwaysLeftDraw& d) {
    AlwaysLeftTrace& t = st->trace;
    // Worked out before the trace is cleared, so the number goes on within a frame.
    const uint32_t draw = t.open && t.frame == d.frame ? t.draw + 1 : 1;
    t = {};
    t.open = d.trace;
    if (!d.trace) return;
    t.frame = d.frame, t.draw = draw, t.outcome = "not-screen", t.request = d.request ? 1 : 0;
    t.target = d.target;
    if (d.target >= 0 && static_cast<uint32_t>(d.target) < LD_MAX_SURFACES)
        t.target_location = d.c->surfaces[d.target].in_main, t.target_offset = d.c->surfaces[d.target].offset;
    t.vw = d.vw, t.vh = d.vh, t.vp_start = rsx_state_vp_start(d.s);
    t.arrays = d.lists->arrays_count, t.indices = d.lists->index_count;
}

AlwaysLeftResult finish(AlwaysLeftState* st, AlwaysLeftResult r) {
    if (st->trace.open) st->trace.outcome = r.outcome;
    return r;
}

} // namespace

// A box at x -0.9 to -0.6, y 0.7 to 0.9 is in the top band, left of the centre: code 4, shift 1.0,
// landing at 0.1 to 0.4. One at x -0.9 to -0.5, y -0.6 to -0.5 is in the low band and wider than
// 0.25: code 5, shift 1.4, landing at 0.5 to 0.9. A box that just touches the centre is not across
// it.
AlwaysLeftRule always_left_hud_rule(const AlwaysLeftBox& b, uint32_t vertex_count) {
    const bool across = b.x0 < 0 && 0 < b.x1;
    AlwaysLeftRule r{1, 0.0f};
    if (b.y0 >= kTopBand)
        r.code = across ? (vertex_count >= kAcrossBatch ? 3 : 2) : 4;
    else if (!across && !(b.y0 < kLowBand || b.y1 > kLowBandTop))
        r.code = b.x1 - b.x0 <= kNarrow ? 4 : 5;
    if (r.code == 4) r.shift = b.x0 + b.x1 < 0 ? kHalfScreen : -kHalfScreen;
    if (r.code == 5) r.shift = -(b.x0 + b.x1);
    return r;
}

uint64_t always_left_texture_hash(const RsxRegisterState* s) {
    // Takes in every unit, while always_left_apply hashes those the fragment program samples, so
    // the two may differ for one draw.
    return hash_units(s, (1u << RSX_FRAGMENT_UNITS) - 1);
}

AlwaysLeftResult always_left_apply(AlwaysLeftState* st, HudDeferList* list, const AlwaysLeftDraw& d,
                                   float posscale[4], float posoffset[4]) {
    AlwaysLeftResult r{false, 0.0f, false, "not-screen"};
    trace_start(st, d);
    bool act = d.request;
    // If the request is dropped in mid-frame, draws after a mirrored copy are still handled, so
    // picture and HUD agree until the frame ends; the first draw of another frame switches the
    // state off.
    if (!act && st->active) {
        if (st->copy_seen && st->copy_frame == d.frame) {
            act = true;
        } else {
            always_left_switch_line(st, false, d.frame);
            st->active = 0, st->copy_seen = 0, st->hud_since_copy = 0;
        }
    }
    // An open trace alone carries on to name the outcome, but changes no position and no count.
    if (!act && !d.trace) return r;
    if (!ld_is_display_view(d.c, d.target, d.vw, d.vh)) return finish(st, r);

    RsxVertexRef refs[AL_MAX_VERTICES];
    uint32_t n = 0;
    Screen sc{};
    const char* failed = gather(d, refs, &n);
    if (st->trace.open) st->trace.vertices = n;
    if (!failed) failed = screen_box(d, refs, n, posscale, posoffset, &sc);
    if (!failed && !d.fp_bytes) failed = "fp-unavailable";
    if (failed) {
        count(st, act, kLeft);
        r.outcome = failed;
        return finish(st, r);
    }
    const uint32_t fp_mask = shader_fp_texture_mask(d.fp_bytes, d.fp_length);
    HudDeferEntry e{hash_units(d.s, fp_mask), sc.box, 0, 0.0f, 0.0f};
    // The first coordinate set that differs between the two edges tells the texture's direction,
    // flipped when U falls from left to right. If none differs, both values stay 0 and uflip is 0.
    for (uint32_t t = 0; t < kTexcoords; t++)
        if (std::fabs(sc.left_tc[t] - sc.right_tc[t]) > kUDifference) {
            e.u_left = sc.left_tc[t], e.u_right = sc.right_tc[t];
            break;
        }
    e.uflip = e.u_left > e.u_right;
    if (st->trace.open) {
        AlwaysLeftTrace& t = st->trace;
        t.has_box = true, t.box = sc.box, t.hash = e.hash, t.u_left = e.u_left, t.u_right = e.u_right;
        t.uflip = e.uflip;
    }

    if (full_screen_quad(sc, d.vw, d.vh) && samples_larger_surface(d, fp_mask)) {
        r.outcome = act ? "copy-mirrored" : "copy-off";
        if (!act) return finish(st, r);
        picture_copy(st, d.frame);
        // Negating scale and offset together negates the final x: with scale 1 and offset 0.1, x
        // 0.5 went to 0.6 and now goes to -0.6.
        posscale[0] = -posscale[0], posoffset[0] = -posoffset[0];
        r.mirrored = true;
        st->stats.pictures++;
        return finish(st, r);
    }
    if (!(act && st->active && st->copy_seen)) {
        r.outcome = act ? "before-copy" : "hud-off";
        return finish(st, r);
    }
    st->hud_since_copy++;
    const AlwaysLeftRule rule = always_left_hud_rule(sc.box, n);
    if (rule.code == 3) {
        count(st, true, kLeft);
        r.outcome = "mixed-side-batch";
    } else if (rule.shift != 0.0f) {
        // There is one pending slot, so always_left_defer must run for this draw before the next
        // deferred one comes here. Nothing is moved or counted yet.
        std::lock_guard<std::mutex> hold(list->lock);
        if (list->count < AL_DEFER_MAX) {
            list->pending = e;
            list->pending_culling_off = !(d.s->regs[RSX_CULL_FACE_ENABLE / 4] & 1);
            r.deferred = true;
            r.outcome = "hud-deferred";
        } else {
            // With the list full the draw moves at once. The screen is 2 units wide, so the
            // scissor moves by vw times half the shift: 1280 and -1.0 give -640 pixels.
            posoffset[0] += rule.shift;
            r.pixel_shift = d.vw * rule.shift * 0.5f;
            count(st, true, kMoved);
            r.outcome = rule.code == 5 ? "hud-panel-swapped" : "hud-moved";
        }
    } else {
        count(st, true, kKept);
        r.outcome = rule.code == 1 ? "hud-stays-centre" : "hud-stays-across";
    }
    return finish(st, r);
}

float always_left_defer(AlwaysLeftState* st, HudDeferList* list, float* posscale_at, float scale_x,
                        float offset_x, bool scissor_covers, float vw, uint32_t frame) {
    std::lock_guard<std::mutex> hold(list->lock);
    // A scissor smaller than the viewport could clip a draw moved without it, so that draw is
    // moved now and the caller gets the distance for its scissor. Room is tested again because the
    // lock was let go after always_left_apply.
    if (scissor_covers && list->count < AL_DEFER_MAX) {
        const uint32_t i = list->count++;
        list->entries[i] = list->pending;
        list->culling_off[i] = list->pending_culling_off;
        // The address is kept, not the values, so the constant block must stay mapped until the
        // placement.
        list->posscale_at[i] = posscale_at;
        list->scale_x[i] = scale_x, list->offset_x[i] = offset_x, list->frame[i] = frame;
        return 0.0f;
    }
    // Codes 1-3 give no shift; a deferred draw is always of code 4 or 5.
    const float shift = always_left_hud_rule(list->pending.box, 0).shift;
    // Element 4 is the x of the offset. A vertex count of 0 was enough for the rule, since the
    // count separates just codes 2 and 3, and neither shifts.
    posscale_at[4] += shift;
    st->stats.moved++;
    return vw * shift * 0.5f;
}

bool ld_is_display_view(const LiveDrawContext* c, int32_t surface, float w, float h) {
    if (surface < 0 || static_cast<uint32_t>(surface) >= LD_MAX_SURFACES) return false;
    const LiveSurface& s = c->surfaces[surface];
    for (const DisplayBufferSlot& b : c->display_buffers)
        if (b.valid && b.location == s.in_main && b.offset == s.offset && static_cast<float>(b.width) == w &&
            static_cast<float>(b.height) == h)
            return true;
    return false;
}

bool picture_widen_test(const LiveDrawContext* c, int32_t target, const int32_t* sampled, uint32_t count,
                        int32_t further, float w, float h) {
    if (!ld_is_display_view(c, target, w, h)) return false;
    auto larger = [&](int32_t k) {
        if (k < 0 || static_cast<uint32_t>(k) >= LD_MAX_SURFACES) return false;
        const LiveSurface& s = c->surfaces[k];
        return static_cast<float>(s.width) > w && static_cast<float>(s.height) > h;
    };
    // A given further surface decides alone; the sampled ones are then not looked at.
    if (further != -1) return larger(further);
    // The size test comes first because it also checks the index, which the display buffer test
    // then uses unchecked.
    for (uint32_t i = 0; i < count; i++)
        if (larger(sampled[i]) &&
            !ld_is_display_buffer(c, c->surfaces[sampled[i]].in_main, c->surfaces[sampled[i]].offset))
            return true;
    return false;
}
