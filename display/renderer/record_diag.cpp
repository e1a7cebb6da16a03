/*
 * Reports on VP draws just after their vertices are written, and can move the draws of one watched
 * texture or track where they land. d3d12_vp_draw_diag finds the vertices in the half being
 * recorded and hands them to each report in turn; the watched-texture step comes last because it
 * may rewrite positions, so the earlier reports show them unmoved. Its results gather in g_track
 * over a frame, until d3d12_track_frame_end prints them and clears the counts. The last tracked
 * point survives that and is what d3d12_tracked_point returns.
 */
#include "display/renderer/record_diag.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/state.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

using VpVertex = float[RSX_ATTRIBUTES][4];
constexpr uint32_t kPrimTriangles = 5, kPrimQuads = 8, kLocationBits = 3;
constexpr int kDumpDraws = 4, kIdxdbgLines = 12, kDuckDraws = 16;
constexpr uint32_t kDumpVertices = 8, kDuckVertices = 4, kTrackEvery = 20;
// kMvpLast is the highest base from which four constants still fit in the table.
constexpr int kMvpDefault = 256, kMvpLast = RSX_CONSTANTS - 4;
constexpr int kPickAll = -2;

int64_t env_hex(const char* name) {
    const char* v = env_get(name);
    return v ? static_cast<int64_t>(std::strtoul(v, nullptr, 16)) : -1;
}
int read_vtx_pos() { return env_int("VTX_POS", 0); }
int read_idx_dbg() { return env_int("IDX_DBG", 0); }
int64_t read_idxdbg() { return env_hex("IDXDBG"); }

// Settings of the watched-texture diagnostics, read from the environment by read_duck_record.
struct Duck {
    int64_t texture;  // the unit-0 offset of the draws watched, -1 none
    // A negative pick reports every watched draw; otherwise it is the draw's index among the
    // frame's watched draws, from 0.
    int track, pick;
    uint32_t mvp;  // first of the four constants that project
    // move is set when a scale or a shift was given; without either the vertices are left as
    // written.
    bool move, recenter;
    float scale, shift[2];
};
Duck read_duck_record() {
    // The values are given by position, so they must keep the order of Duck's fields.
    Duck d{env_hex("RSX_DBG_VTX"), env_int("RSX_DBG_TRACK", 0), env_int("RSX_DBG_PICK", kPickAll), kMvpDefault,
           false, env_int("RSX_DBG_RECENTER", 0) != 0, 1.0f, {0, 0}};
    int mvp = env_int("MVP_BASE", kMvpDefault);
    // A base out of range is ignored and the default stays, so project cannot read past the
    // constants.
    if (mvp >= 0 && mvp <= kMvpLast) d.mvp = static_cast<uint32_t>(mvp);
    if (const char* v = env_get("RSX_DBG_SCALE")) d.scale = static_cast<float>(std::atof(v)), d.move = true;
    double sx = 0, sy = 0;
    // Both numbers are needed: "10,5" shifts by x 10 and y 5, while "10" alone is ignored.
    if (const char* v = env_get("RSX_DBG_SHIFT"); v && std::sscanf(v, "%lf,%lf", &sx, &sy) == 2)
        d.shift[0] = static_cast<float>(sx), d.shift[1] = static_cast<float>(sy), d.move = true;
    return d;
}

EnvSwitch g_vtx_dump{"VTX_DUMP", ENV_SET};
std::atomic<int> g_vtx_pos_lines{0}, g_quad_dumps{0}, g_draw_dumps{0}, g_idxdbg_lines{0}, g_idx_lines{0},
    g_duck_draws{0};

// Tracking: the frame's tracked draws and the sum of their mean positions; the point kept.
struct Track {
    uint32_t frame_draws;  // draws of the watched texture this frame, tracked or not
    uint32_t tracked;
    double sum[2];
    // The point and the centre below outlive the frame: nothing sets their flags back to false.
    bool have_point;
    float point[2];
    bool have_center;
    float center[2];
};
Track g_track;
int64_t g_content_offset = -1; // the offset of the texture tracked by content, -1 none

// The buffer has two halves and the parity picks the one being recorded: with parity 1, offset
// 0x100 lies at D3D12_VP_HALF_BYTES + 0x100. The product is taken in 64 bits.
VpVertex* written(uint32_t vbofs) {
    D3d12BackendState& b = d3d12_backend;
    return reinterpret_cast<VpVertex*>(b.vp_vertices + uint64_t{b.vp_parity & 1} * D3D12_VP_HALF_BYTES + vbofs);
}

void vtx_pos(const RsxMethodState* s, const VpVertex* v, uint32_t n) {
    int cap = env_cached<int, read_vtx_pos>();
    const RsxVertexArray& a = s->vertex_arrays[0];
    // The vertex bound is tested first, so a line of the cap is spent only on a vertex that
    // exists.
    for (uint32_t i = 0; i < n && report_turn(g_vtx_pos_lines, cap); i++)
        std::printf("[VTXPOS] a0 off=0x%X stride=%u size=%u type=%u -> (%g, %g, %g, %g)\n", a.offset, a.stride, a.size,
                    a.type, v[i][0][0], v[i][0][1], v[i][0][2], v[i][0][3]);
}

void vtx_dump(const RsxMethodState* s, uint32_t prim, uint32_t first, uint32_t count, bool indexed, const VpVertex* v,
              uint32_t n) {
    static bool opened;
    // Quads have a counter of their own, so a run of other draws cannot use up their four dumps.
    if (!report_turn(prim == kPrimQuads ? g_quad_dumps : g_draw_dumps, kDumpDraws)) return;
    FILE* f = std::fopen("vtx_dump.txt", opened ? "a" : "w");
    if (!f) return;
    // Set only once an open has worked: the first successful one empties the file, later ones
    // append.
    opened = true;
    std::fprintf(f, "%s prim=%u first=%u count=%u indexed=%d fp=0x%X verts=%u\n", prim == kPrimQuads ? "quads" : "draw",
                 prim, first, count, indexed ? 1 : 0, s->shader_program, n);
    for (uint32_t i = 0; i < n && i < kDumpVertices; i++)
        for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++)
            if (s->vertex_arrays[a].enabled)
                std::fprintf(f, "  v%u a%u = (%g, %g, %g, %g)\n", i, a, v[i][a][0], v[i][a][1], v[i][a][2], v[i][a][3]);
    std::fclose(f);
}

// Clip-space x, y of a position through the four constants from `base`; false behind the eye.
bool project(const RsxMethodState* s, uint32_t base, const float p[4], float out[2]) {
    float clip[4];
    // Each constant is one row of the matrix, held as raw bits, and its dot product with the
    // position gives one clip component.
    for (uint32_t k = 0; k < 4; k++) {
        clip[k] = 0;
        for (uint32_t j = 0; j < 4; j++) clip[k] += std::bit_cast<float>(s->constants[base + k][j]) * p[j];
    }
    // Written as a negation so that a NaN w is refused along with zero and negative ones. A clip
    // position of (2, 4, 0, 2) gives (1, 2).
    if (!(clip[3] > 0)) return false;
    out[0] = clip[0] / clip[3], out[1] = clip[1] / clip[3];
    return true;
}

// (p - c) x scale + shift on x and y, c the draw's mean (the first draw's unless recentred).
void move(const Duck& d, VpVertex* v, uint32_t n) {
    // Without recentring, the centre of the first moved draw serves for the whole run, so movement
    // between later draws stays visible. The divisions by n rely on d3d12_vp_draw_diag having
    // turned away empty draws.
    if (!g_track.have_center || d.recenter) {
        double sum[2] = {0, 0};
        for (uint32_t i = 0; i < n; i++) sum[0] += v[i][0][0], sum[1] += v[i][0][1];
        g_track.center[0] = static_cast<float>(sum[0] / n), g_track.center[1] = static_cast<float>(sum[1] / n);
        g_track.have_center = true;
    }
    // With centre 10, scale 2 and shift 1, an x of 12 becomes (12 - 10) x 2 + 1 = 5. z and w are
    // untouched.
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t k = 0; k < 2; k++) v[i][0][k] = (v[i][0][k] - g_track.center[k]) * d.scale + d.shift[k];
}

void report(const Duck& d, const RsxMethodState* s, uint32_t prim, uint32_t first, uint32_t count, bool indexed,
            const VpVertex* v, uint32_t n) {
    // duck has already counted this draw, hence the 1 taken off to get its index.
    std::printf("[DUCKVTX] draw %u fp=0x%X prim=%u %s first=%u count=%u verts=%u\n", g_track.frame_draws - 1,
                s->shader_program, prim, indexed ? "indexed" : "arrays", first, count, n);
    // The bounds start inside out, so the first value replaces them. The raw box covers every
    // vertex, the projected one those in front of the eye; if there are none it prints as
    // infinities with a mean of 0.
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    float nlo[2] = {INFINITY, INFINITY}, nhi[2] = {-INFINITY, -INFINITY};
    double mean[2] = {0, 0};
    uint32_t front = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i < kDuckVertices)
            std::printf("[DUCKVTX]   v%u a0=(%g, %g, %g, %g)\n", i, v[i][0][0], v[i][0][1], v[i][0][2], v[i][0][3]);
        for (uint32_t k = 0; k < 3; k++) lo[k] = std::fmin(lo[k], v[i][0][k]), hi[k] = std::fmax(hi[k], v[i][0][k]);
        float ndc[2];
        if (!project(s, d.mvp, v[i][0], ndc)) continue;
        front++;
        for (uint32_t k = 0; k < 2; k++) nlo[k] = std::fmin(nlo[k], ndc[k]), nhi[k] = std::fmax(nhi[k], ndc[k]), mean[k] += ndc[k];
    }
    std::printf("[DUCKVTX]   bbox x[%g..%g] y[%g..%g] z[%g..%g]\n", lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    if (front) mean[0] /= front, mean[1] /= front;
    std::printf("[DUCKVTX]   proj c%u: ndc x[%.3f..%.3f] y[%.3f..%.3f] mean=(%.3f,%.3f) behind=%u\n", d.mvp, nlo[0],
                nhi[0], nlo[1], nhi[1], mean[0], mean[1], n - front);
}

void track(const Duck& d, const RsxMethodState* s, const VpVertex* v, uint32_t n) {
    double sum[2] = {0, 0};
    uint32_t front = 0;
    for (uint32_t i = 0; i < n; i++) {
        float ndc[2];
        if (project(s, d.mvp, v[i][0], ndc)) sum[0] += ndc[0], sum[1] += ndc[1], front++;
    }
    // A draw wholly behind the eye is left out, which also avoids a division by zero.
    if (!front) return;
    Track& t = g_track;
    t.tracked++;
    // Draws weigh the same whatever their vertex count: means of 0.2 and 0.6 give a point at 0.4.
    t.sum[0] += sum[0] / front, t.sum[1] += sum[1] / front;
    t.point[0] = static_cast<float>(t.sum[0] / t.tracked), t.point[1] = static_cast<float>(t.sum[1] / t.tracked);
    t.have_point = true;
}

void duck(const RsxMethodState* s, uint32_t prim, uint32_t first, uint32_t count, bool indexed, VpVertex* v, uint32_t n) {
    const Duck& d = env_cached<Duck, read_duck_record>();
    const D3d12TexUnit& unit = d3d12_backend.tex_units[0];
    // An offset from RSX_DBG_VTX wins over the texture tracked by content.
    int64_t watched = d.texture >= 0 ? d.texture : g_content_offset;
    if (watched < 0 || !unit.valid || unit.raw != watched) return;
    // Counted before the pick is tested, so indices stay the same whichever draw is picked.
    uint32_t index = g_track.frame_draws++;
    // Moving comes first, so the report and the tracking below see the moved positions. Draws that
    // are not indexed can be reported but are neither moved nor tracked.
    if (indexed && d.move) move(d, v, n);
    if ((d.pick < 0 || static_cast<uint32_t>(d.pick) == index) && report_turn(g_duck_draws, kDuckDraws))
        report(d, s, prim, first, count, indexed, v, n);
    if (indexed && d.track) track(d, s, v, n);
}

} // namespace

void d3d12_vp_draw_diag(const RsxMethodState* s, uint32_t prim, uint32_t first, uint32_t count, bool indexed,
                        uint32_t vbofs, uint32_t n) {
    if (!s || !n) return;
    VpVertex* v = written(vbofs);
    vtx_pos(s, v, n);
    if (g_vtx_dump.on()) vtx_dump(s, prim, first, count, indexed, v, n);
    int64_t only = env_cached<int64_t, read_idxdbg>();
    // The low two bits are dropped on both sides, so 0x1001 and 0x1002 name the same program at
    // 0x1000.
    if (prim == kPrimTriangles && only >= 0 &&
        (s->shader_program & ~kLocationBits) == (static_cast<uint32_t>(only) & ~kLocationBits) &&
        report_turn(g_idxdbg_lines, kIdxdbgLines))
        std::printf("[IDXDBG] fp=0x%X %s first=%u count=%u verts=%u vbofs=0x%X\n", s->shader_program,
                    indexed ? "indexed" : "arrays", first, count, n, vbofs);
    if (prim == kPrimTriangles && indexed && report_turn(g_idx_lines, env_cached<int, read_idx_dbg>()))
        std::printf("[IDX] first=%u count=%u array=0x%X dma=0x%X verts=%u\n", first, count, s->index_array_address,
                    s->index_array_dma, n);
    duck(s, prim, first, count, indexed, v, n);
}

void d3d12_track_content_offset(uint32_t offset) {
    g_content_offset = offset;
}

void d3d12_track_frame_end(uint64_t frame) {
    Track& t = g_track;
    // Only the printing depends on the switch; the counts are cleared below in any case. Frames
    // without a tracked draw are reported when their number is a multiple of 20, such as 40 but
    // not 41.
    if (env_cached<Duck, read_duck_record>().track) {
        if (t.tracked)
            std::fprintf(stderr, "[RSX_DBG_TRACK] frame %d: %u duck draws, ndc=(%.3f,%.3f)%c", static_cast<int>(frame),
                         t.tracked, t.sum[0] / t.tracked, t.sum[1] / t.tracked, '\n');
        else if (frame % kTrackEvery == 0)
            std::fprintf(stderr, "[RSX_DBG_TRACK] frame %d: NO duck draws%c", static_cast<int>(frame), '\n');
    }
    t.frame_draws = t.tracked = 0;
    t.sum[0] = t.sum[1] = 0;
}

bool d3d12_tracked_point(float* x, float* y) {
    // On false, x and y are left as the caller had them.
    if (!g_track.have_point) return false;
    *x = g_track.point[0], *y = g_track.point[1];
    return true;
}
