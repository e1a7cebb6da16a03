/*
 * Turns the current RSX method state into what a draw has to keep until the frame is replayed.
 * Blend factors and equations go through two lookup tables into one packed key word. The vertex
 * constants are copied into a slot picked by frame parity and draw number; the depth transform, a
 * debug zoom and, where the projection looks unset, a fixed perspective are then written on top,
 * so the order of those steps matters. Environment switches control the zoom, the projection
 * override and the report lines.
 */
#include "display/renderer/draw_constants.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/record_diag.h"
#include "display/renderer/state.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// The numbers are those of D3D12_BLEND, and the largest, 15, fits the five bits a factor gets in
// the key.
enum D3dBlend : uint32_t {
    BLEND_ZERO = 1,
    BLEND_ONE = 2,
    BLEND_SRC_COLOR = 3,
    BLEND_INV_SRC_COLOR = 4,
    BLEND_SRC_ALPHA = 5,
    BLEND_INV_SRC_ALPHA = 6,
    BLEND_DEST_ALPHA = 7,
    BLEND_INV_DEST_ALPHA = 8,
    BLEND_DEST_COLOR = 9,
    BLEND_INV_DEST_COLOR = 10,
    BLEND_SRC_ALPHA_SAT = 11,
    BLEND_FACTOR = 14,
    BLEND_INV_FACTOR = 15,
};
enum D3dBlendOp : uint32_t { OP_ADD = 1, OP_SUBTRACT = 2, OP_REV_SUBTRACT = 3, OP_MIN = 4, OP_MAX = 5 };

// D3D12 does not accept colour factors in the alpha slots, hence the second column: 0x0300 is
// SRC_COLOR for colour but SRC_ALPHA for alpha.
struct FactorRow {
    uint16_t rsx;
    uint8_t colour, alpha;
};
// RSX factors in the GL numbering; anything else is ONE.
constexpr FactorRow kFactors[] = {
    {0x0000, BLEND_ZERO, BLEND_ZERO},
    {0x0300, BLEND_SRC_COLOR, BLEND_SRC_ALPHA},
    {0x0301, BLEND_INV_SRC_COLOR, BLEND_INV_SRC_ALPHA},
    {0x0302, BLEND_SRC_ALPHA, BLEND_SRC_ALPHA},
    {0x0303, BLEND_INV_SRC_ALPHA, BLEND_INV_SRC_ALPHA},
    {0x0304, BLEND_DEST_ALPHA, BLEND_DEST_ALPHA},
    {0x0305, BLEND_INV_DEST_ALPHA, BLEND_INV_DEST_ALPHA},
    {0x0306, BLEND_DEST_COLOR, BLEND_DEST_ALPHA},
    {0x0307, BLEND_INV_DEST_COLOR, BLEND_INV_DEST_ALPHA},
    {0x0308, BLEND_SRC_ALPHA_SAT, BLEND_SRC_ALPHA_SAT},
    {0x8001, BLEND_FACTOR, BLEND_FACTOR},
    {0x8002, BLEND_INV_FACTOR, BLEND_INV_FACTOR},
    {0x8003, BLEND_FACTOR, BLEND_FACTOR},
    {0x8004, BLEND_INV_FACTOR, BLEND_INV_FACTOR},
};

struct EquationRow {
    uint16_t rsx;
    uint8_t op;
};
// Anything else, FUNC_ADD (0x8006) included, is ADD.
constexpr EquationRow kEquations[] = {{0x8007, OP_MIN}, {0x8008, OP_MAX}, {0x8009, OP_ADD}, {0x800A, OP_SUBTRACT},
                                      {0x800B, OP_REV_SUBTRACT}};

uint32_t factor(uint32_t rsx, bool alpha) {
    for (const FactorRow& r : kFactors)
        if (r.rsx == rsx) return alpha ? r.alpha : r.colour;
    // The GL value of ONE itself, 1, has no row and ends here too.
    return BLEND_ONE;
}

uint32_t equation(uint32_t rsx) {
    for (const EquationRow& r : kEquations)
        if (r.rsx == rsx) return r.op;
    return OP_ADD;
}

constexpr int kBlendSeen = 32;
uint32_t g_blend_seen[kBlendSeen];
int g_blend_seen_count;
EnvSwitch g_blend_dbg{"BLENDDBG", ENV_SET};

void tell_blend(const RsxMethodState* s, uint32_t enable) {
    if (!g_blend_dbg.on() || !s || g_blend_seen_count >= kBlendSeen) return;
    // Built from the enable's lowest bit and the colour half of sfactor, so states that differ
    // elsewhere share one line.
    uint32_t key = enable << 31 | (s->blend_sfactor & 0xFFFF);
    for (int i = 0; i < g_blend_seen_count; i++)
        if (g_blend_seen[i] == key) return;
    g_blend_seen[g_blend_seen_count++] = key;
    std::fprintf(stderr, "[BLEND] enable=%d sfactor=0x%X dfactor=0x%X%c", static_cast<int>(enable), s->blend_sfactor,
                 s->blend_dfactor, '\n');
}

// The fixed perspective of draws whose projection looks unset.
constexpr uint32_t kFallbackProjection[4][4] = {
    {0x3FADD2F2, 0, 0, 0},           // 1.358
    {0, 0x401A7EFA, 0, 0},           // 2.414
    {0, 0, 0x3C257EB5, 0x3F800000},  // 1/99, 1
    {0, 0, 0xBC257EB5, 0},           // -1/99
};
constexpr float kProjectionLow = 0.0f, kProjectionHigh = 8.0f;
constexpr int kFallbackLines = 6;
constexpr uint32_t kMvpFirst = 260, kMvpSecond = 467;
constexpr float kNonZero = 1e-9f;
constexpr uint32_t kDuckFirst = 256, kDuckConstants = 4;
constexpr int kDuckLines = 4;

EnvSwitch g_no_fix{"VP_NOFIXPROJ", ENV_SET};
EnvSwitch g_fix{"VP_FIXPROJ", ENV_SET};
std::atomic<int> g_fallback_lines{0}, g_duck_lines{0}, g_mvp_lines{0};

struct Zoom {
    float z, cx, cy;
    bool lock;  // centred on the tracked point once there is one
};
Zoom read_zoom() {
    const char* z = env_get("DBG_ZOOM");
    const char* c = env_get("DBG_CENTER");
    const char* lock = env_get("DBG_LOCK");
    double cx = 0, cy = 0;
    // With a single number sscanf has already stored cx, so both are put back to 0 and half a
    // centre is not used.
    if (c && std::sscanf(c, "%lf,%lf", &cx, &cy) != 2) cx = cy = 0;
    return {z ? static_cast<float>(std::atof(z)) : 0.0f, static_cast<float>(cx), static_cast<float>(cy),
            lock && std::atoi(lock) != 0};
}
int read_mvp() {
    return env_int("VP_MVP");
}
// -1 means unset, which leaves 0 usable as a value to match; hence the 64-bit type.
int64_t read_duck() {
    const char* v = env_get("RSX_DBG_CB");
    return v ? static_cast<int64_t>(std::strtoul(v, nullptr, 16)) : -1;
}

// VP_MVP is handed to report_turn as the line limit. lastNZ is the highest constant with a
// component above 1e-9 in magnitude, or -1 if there is none.
void tell_mvp(uint32_t slot, const D3d12VpConstants& c) {
    if (!report_turn(g_mvp_lines, env_cached<int, read_mvp>())) return;
    int last = -1;
    for (int i = 0; i < 512; i++)
        for (float v : c.vp_c[i])
            if (std::fabs(v) > kNonZero) last = i;
    const float* a = c.vp_c[kMvpFirst];
    const float* b = c.vp_c[kMvpSecond];
    std::printf("[VPMVP] slot=%u lastNZ=c%d  c260=(%g %g %g %g) c467=(%g %g %g %g)\n", slot, last, a[0], a[1], a[2],
                a[3], b[0], b[1], b[2], b[3]);
}

void tell_duck(uint32_t slot, int32_t vs_idx, const D3d12DrawRecord* record, const D3d12VpConstants& c) {
    int64_t raw = env_cached<int64_t, read_duck>();
    if (raw < 0 || !record || record->t0.raw != raw || !report_turn(g_duck_lines, kDuckLines)) return;
    const float *s = c.vp_posscale, *o = c.vp_posoffset;
    std::printf("[DUCKCB] slot=%u vs_idx=%d posscale=(%g %g %g) posoffset=(%g %g %g)%c", slot, vs_idx, s[0], s[1], s[2],
                o[0], o[1], o[2], '\n');
    for (uint32_t i = kDuckFirst; i < kDuckFirst + kDuckConstants; i++)
        std::printf("[DUCKCB]   c%d=(%g %g %g %g)%c", static_cast<int>(i), c.vp_c[i][0], c.vp_c[i][1], c.vp_c[i][2],
                    c.vp_c[i][3], '\n');
}

} // namespace

// Bit 0 is the enable, then come five bits each for colour source, colour destination, alpha
// source and alpha destination, and three bits each for the colour and alpha operations. The low
// half of a state word is colour, the high half alpha. For example sfactor 0x00010302, dfactor
// 0x03030303 and equation 0x80068006 give 1 | 5<<1 | 6<<6 | 2<<11 | 6<<16 | 1<<21 | 1<<24 =
// 0x0126118B, the default key.
uint32_t d3d12_blend_key(const RsxMethodState* s, uint32_t enable) {
    tell_blend(s, enable);
    if (!enable) return 0;
    // Two zero factor words are taken as factors that were not set, not as ZERO/ZERO, and get the
    // default key.
    if (!s || (!s->blend_sfactor && !s->blend_dfactor)) return D3D12_BLEND_KEY_DEFAULT;
    uint32_t src = s->blend_sfactor, dst = s->blend_dfactor, eq = s->blend_equation;
    return 1 | factor(src & 0xFFFF, false) << 1 | factor(dst & 0xFFFF, false) << 6 | factor(src >> 16, true) << 11 |
           factor(dst >> 16, true) << 16 | equation(eq & 0xFFFF) << 21 | equation(eq >> 16) << 24;
}

// No vertex-shader cache yet: every draw answers with the fallback shader's flag.
uint32_t d3d12_vs_reads_c0_3(int32_t vs_idx) {
    // An index inside the cache answers with that entry's own flag. The sign is tested before the
    // cast, so -1 takes the fallback's flag.
    const D3d12VsCache& c = d3d12_backend.vs;
    return vs_idx >= 0 && static_cast<uint32_t>(vs_idx) < c.count ? c.entries[vs_idx].reads_c0_3
                                                                  : d3d12_backend.vp_fallback_reads_c0_3;
}

void d3d12_draw_constants(uint32_t slot, int32_t vs_idx, const D3d12DrawRecord* record) {
    D3d12BackendState& b = d3d12_backend;
    const RsxMethodState* s = b.method_state;
    if (slot >= D3D12_MAX_RECORDS || !b.vp_constants || !s) return;
    // The buffer holds two sets of D3D12_MAX_RECORDS slots, one per parity: slot 5 is element 5 at
    // parity 0 and D3D12_MAX_RECORDS + 5 at parity 1.
    uint64_t index = uint64_t{b.vp_parity & 1} * D3D12_MAX_RECORDS + slot;
    auto* c = reinterpret_cast<D3d12VpConstants*>(b.vp_constants + index * D3D12_VP_CONST_SLOT_BYTES);
    // The library's copy, not an inlined string move: the method state's constants are only
    // 4-byte aligned, which string moves take slowly.
    size_t bytes = sizeof c->vp_c;
    // An empty statement that claims to change the size: the compiler can no longer treat it as a
    // constant and expand the copy in place.
    asm("" : "+r"(bytes));
    std::memcpy(c->vp_c, s->constants, bytes);
    tell_mvp(slot, *c);
    tell_duck(slot, vs_idx, record, *c);
    float sz = s->viewport_scale[2], oz = s->viewport_offset[2];
    // A z scale of 0 would flatten every depth to the offset, so it is replaced by the identity.
    // The viewport's x and y are not applied here; the draw record carries its rectangle.
    if (sz == 0.0f) sz = 1.0f, oz = 0.0f;
    const float scale[4] = {1, 1, sz, 1}, offset[4] = {0, 0, oz, 0};
    std::memcpy(c->vp_posscale, scale, sizeof scale);
    std::memcpy(c->vp_posoffset, offset, sizeof offset);
    const Zoom& zoom = env_cached<Zoom, read_zoom>();
    if (zoom.z > 0) {
        float cx = zoom.cx, cy = zoom.cy;
        if (zoom.lock) d3d12_tracked_point(&cx, &cy);
        c->vp_posscale[0] = c->vp_posscale[1] = zoom.z;
        // The offset is minus the centre times the zoom, which brings the centre to 0: with zoom 4
        // and centre 0.5, 0.5 * 4 - 2 = 0.
        c->vp_posoffset[0] = -cx * zoom.z;
        c->vp_posoffset[1] = -cy * zoom.z;
    }
    float c00 = c->vp_c[0][0];
    // The bounds are exclusive: 1.358 counts as set, while 0, -1.358 and 8 count as unset.
    bool unset = !(c00 > kProjectionLow && c00 < kProjectionHigh);  // NaN counts as unset
    // The automatic replacement needs a shader that reads c0-c3, because for another one c0 says
    // nothing about a projection. VP_NOFIXPROJ turns off that automatic part alone; VP_FIXPROJ
    // forces the replacement on every draw and wins when both are set.
    if (!((!g_no_fix.on() && unset && d3d12_vs_reads_c0_3(vs_idx)) || g_fix.on())) return;
    if (report_turn(g_fallback_lines, kFallbackLines))
        std::printf("[VPFB] fallback proj on draw slot %u (c00=%g vs_idx=%d)\n", slot, c00, vs_idx);
    // Replaces c0-c3 and leaves c4 onwards as the game set them. The viewport's depth scale and
    // offset went with the old projection, so z returns to 1 and 0; a zoom in x and y stays.
    std::memcpy(c->vp_c, kFallbackProjection, sizeof kFallbackProjection);
    c->vp_posscale[2] = 1.0f;
    c->vp_posoffset[2] = 0.0f;
}
