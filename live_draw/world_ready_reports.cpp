/*
 * Prints diagnostics about selected draws and saves pictures of chosen surfaces.
 * ld_a010_geom_report writes a vertex summary, the array layout, a range of constants and a
 * clip-space census for one draw. ld_a010_eager_step works on a schedule counted in executed draws
 * and hands matching surfaces to the dump function. Both are limited by counters in the
 * LdA010Reports they receive, so one object must be kept for the whole run; ld_a010_reports
 * returns the shared one.
 */
#include "live_draw/world_ready_reports.h"

#include <cmath>
#include <cstring>
#include <string>

#include "host/fs.h"
#include "live_draw/context.h"
#include "live_draw/draw_identity.h"
#include "live_draw/dumps.h"
#include "rsx/vertex_fetch.h"
#include "src/core/process/env.h"

const uint32_t LD_A010_SURFACE_OFFSETS[LD_A010_SURFACES] = {0xE40000, 0x1440000, 0x1800000, 0x2710000,
                                                            0x2D10000};

namespace {

constexpr uint32_t kLanes = 4;
constexpr char kProbeFolder[] = "a010_probe";
EnvSwitch geom_switch{"RSX_A010_GEOM", ENV_SET};
EnvSwitch eager_switch{"RSX_A010_EAGER_DUMP", ENV_SET};
LdA010Reports g_reports{0, false, 0, 0, "scratch", ld_surface_dump};

float as_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

void constant(const RsxRegisterState* s, uint32_t i, float out[kLanes]) {
    for (uint32_t k = 0; k < kLanes; k++)
        out[k] = as_float(s->vp_constants[i][k]);
}

void position(const LdGeomDraw& d, uint32_t v, float out[kLanes]) {
    // Vertex 3 with stride 32 and position_at 0 is read from byte 96. The product is widened to
    // size_t so it does not wrap at 32 bits, and memcpy copes with unaligned data.
    std::memcpy(out, d.vertices + static_cast<size_t>(v) * d.stride + d.position_at, sizeof(float) * kLanes);
}

void array_part(char* out, size_t cap, const char* name, const RsxVertexArrayInfo& a) {
    std::snprintf(out, cap, "%s(type=%u size=%u stride=%u loc=%u off=0x%X freq=%u)", name, a.type, a.size,
                  a.stride, a.location, a.offset, a.frequency);
}

void summary_line(FILE* out, uint32_t match, const LdGeomDraw& d) {
    float lo[kLanes], hi[kLanes];
    // Starting with the bounds reversed lets the first number seen set both ends.
    for (uint32_t k = 0; k < kLanes; k++)
        lo[k] = INFINITY, hi[k] = -INFINITY;
    uint32_t nan = 0;
    for (uint32_t v = 0; v < d.fetched; v++) {
        float p[kLanes];
        position(d, v, p);
        bool any_nan = false;
        for (uint32_t k = 0; k < kLanes; k++) {
            // Only the NaN component is left out of the bounds; the vertex's other components
            // still count, and the vertex adds one to nan however many it has.
            if (std::isnan(p[k])) {
                any_nan = true;
                continue;
            }
            lo[k] = std::fmin(lo[k], p[k]), hi[k] = std::fmax(hi[k], p[k]);
        }
        nan += any_nan ? 1 : 0;
    }
    // With no vertices the bounds would print as infinities, so they become 0. A component that is
    // NaN in every vertex does keep its infinite bounds.
    if (d.fetched == 0)
        for (uint32_t k = 0; k < kLanes; k++)
            lo[k] = hi[k] = 0;
    // Hashes whole vertices, not just positions, so a change in any attribute or padding byte
    // shows up.
    const uint64_t hash = ld_fnv1a(LD_FNV_BASIS, d.vertices, static_cast<size_t>(d.fetched) * d.stride);
    std::fprintf(
        out,
        "[a010-geom] match=%u frame=%u fetched=%u expanded=%u cuts=%u pos=[%.6g %.6g %.6g %.6g]-[%.6g %.6g "
        "%.6g %.6g] nan=%u decoded_hash=%016llx\n",
        match, d.frame, d.fetched, d.expanded, d.cuts, lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3],
        nan, static_cast<unsigned long long>(hash));
}

void layout_line(FILE* out, const LdGeomDraw& d) {
    const RsxRegisterState* s = d.state;
    RsxIndexArrayInfo ix = rsx_state_index_array(s);
    char a0[128], a7[128];
    array_part(a0, sizeof a0, "a0", rsx_state_vertex_array(s, 0));
    array_part(a7, sizeof a7, "a7", rsx_state_vertex_array(s, 7));
    std::fprintf(out,
                 "[a010-geom] base=0x%X base_index=%u idx(loc=%u off=0x%X u32=%u first=%u count=%u) %s %s\n",
                 rsx_state_vertex_base_offset(s), rsx_state_vertex_base_index(s), ix.location, ix.address,
                 ix.is_32bit, d.first, d.count, a0, a7);
}

void constant_lines(FILE* out, const RsxRegisterState* s) {
    float c[kLanes];
    for (uint32_t i = LD_A010_CONST_FIRST; i <= LD_A010_CONST_LAST; i++) {
        constant(s, i, c);
        const uint32_t* w = s->vp_constants[i];
        // The raw words show what six digits hide, such as NaN bits or a difference in the last
        // place.
        std::fprintf(out, "[a010-geom] c%u=(%.6g %.6g %.6g %.6g) raw=%08X/%08X/%08X/%08X\n", i, c[0], c[1],
                     c[2], c[3], w[0], w[1], w[2], w[3]);
    }
    constant(s, LD_A010_CONST_EXTRA, c);
    std::fprintf(out, "[a010-geom] c%u=(%.6g %.6g %.6g %.6g)\n", LD_A010_CONST_EXTRA, c[0], c[1], c[2], c[3]);
}

void clip_line(FILE* out, const LdGeomDraw& d) {
    float m[kLanes][kLanes];
    for (uint32_t r = 0; r < kLanes; r++)
        constant(d.state, LD_A010_CONST_FIRST + r, m[r]);
    RsxViewportInfo vp = rsx_state_viewport(d.state);
    uint32_t finite = 0, front = 0, view = 0;
    float sx_lo = INFINITY, sy_lo = INFINITY, sx_hi = -INFINITY, sy_hi = -INFINITY, w_lo = INFINITY,
          w_hi = -INFINITY;
    for (uint32_t v = 0; v < d.fetched; v++) {
        float p[kLanes], q[kLanes];
        position(d, v, p);
        bool ok = true;
        for (uint32_t r = 0; r < kLanes; r++) {
            // Each clip component is one constant row dotted with the position, so constants 108
            // to 111 give x, y, z and w in that order.
            q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3] * p[3];
            ok = ok && std::isfinite(q[r]);
        }
        if (!ok) continue;
        finite++;
        w_lo = std::fmin(w_lo, q[3]), w_hi = std::fmax(w_hi, q[3]);
        // The divide by w below makes no sense for a point at or behind the eye, so such vertices
        // count as finite and enter the w range but not the screen box.
        if (q[3] <= 0) continue;
        front++;
        if (std::fabs(q[0]) <= q[3] && std::fabs(q[1]) <= q[3]) view++;
        // Perspective divide, then viewport: x 1 with w 2 gives 0.5, and with scale 640 and offset
        // 640 lands at 960. Points outside the view still widen the box.
        const float sx = q[0] / q[3] * vp.scale[0] + vp.offset[0],
                    sy = q[1] / q[3] * vp.scale[1] + vp.offset[1];
        sx_lo = std::fmin(sx_lo, sx), sx_hi = std::fmax(sx_hi, sx);
        sy_lo = std::fmin(sy_lo, sy), sy_hi = std::fmax(sy_hi, sy);
    }
    // Replaces bounds that no vertex touched, which would otherwise print as infinities.
    if (!front) sx_lo = sy_lo = sx_hi = sy_hi = 0;
    if (!finite) w_lo = w_hi = 0;
    std::fprintf(
        out,
        "[a010-clip] frame=%u finite=%u/%u front=%u view=%u screen=[%.3f %.3f]-[%.3f %.3f] w=[%.6g %.6g] "
        "viewport=%ux%u\n",
        d.frame, finite, d.fetched, front, view, sx_lo, sy_lo, sx_hi, sy_hi, w_lo, w_hi, vp.width, vp.height);
}

bool probe_surface(uint32_t offset) {
    for (uint32_t o : LD_A010_SURFACE_OFFSETS)
        if (o == offset) return true;
    return false;
}

void eager_sample(LdA010Reports* r, FILE* out, LiveDrawContext* c, uint64_t executed) {
    const char sep = host_fs_separator();
    const std::string dir = std::string(r->root) + sep + kProbeFolder;
    // The root is created before the probe folder because the second lies inside the first.
    host_fs_mkdir(r->root);
    host_fs_mkdir(dir.c_str());
    uint32_t written = 0;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        // Slots without a texture have nothing to save, and other offsets are not among the probed
        // targets.
        if (!s.texture || !probe_surface(s.offset)) continue;
        char name[96];
        std::snprintf(name, sizeof name, "%ceager_%03u_group_%08llu_surface_%02u_off_%08X.ppm", sep,
                      r->samples, static_cast<unsigned long long>(executed), i, s.offset);
        // A negative result from the dump counts as not written; the remaining surfaces are still
        // tried.
        if (r->dump(c, (dir + name).c_str(), static_cast<int32_t>(i)) >= 0) written++;
    }
    std::fprintf(out, "[a010-eager-dump] sample=%u groups=%llu surfaces=%u\n", r->samples,
                 static_cast<unsigned long long>(executed), written);
    // Advances even if no surface was written, so the schedule moves on and the sample is not
    // retried.
    r->samples++;
}

} // namespace

bool ld_a010_geom_on() {
    return geom_switch.on();
}

bool ld_a010_eager_dump_on() {
    return eager_switch.on();
}

LdA010Reports* ld_a010_reports() {
    return &g_reports;
}

void ld_a010_geom_report(LdA010Reports* r, FILE* out, const LdGeomDraw& d) {
    // A draw without vertices returns before the counter moves, so it uses up none of the reports.
    if (r->geom_reports >= LD_A010_GEOM_REPORTS || !d.vertices) return;
    summary_line(out, ++r->geom_reports, d);
    layout_line(out, d);
    constant_lines(out, d.state);
    clip_line(out, d);
}

void ld_a010_eager_step(LdA010Reports* r, FILE* out, LiveDrawContext* c, uint64_t executed,
                        bool world_ready) {
    if (!world_ready || r->samples >= LD_A010_SAMPLES) return;
    // The count at the first call with the flag set becomes the base of the schedule; later calls
    // keep it.
    if (!r->eager_started) r->eager_started = true, r->eager_first = executed;
    // With a base of 100 and a gap of 32, samples fall due at 100, 132, 164 and 196. A call takes
    // at most one, so if the count jumps past several marks, the following calls catch up one at a
    // time.
    if (executed < r->eager_first + uint64_t{LD_A010_SAMPLE_GAP} * r->samples) return;
    eager_sample(r, out, c, executed);
}
