/*
 * Reads guest vertex arrays and turns them into vertices for a draw. One path fills a single small
 * vertex with position, colour and texture coordinate; the other writes full attribute vertices
 * into the half of the VP buffer that vp_parity selects. Indexed shapes are split into runs at
 * restart indices, each run is cut to the room left, and its primitives are written at
 * vp_write_offset, which then moves on so that the next run begins where this one ended. The
 * remaining functions print attribute layouts and values to stdout when environment switches ask
 * for them.
 */
#include "display/renderer/record_vertices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/state.h"
#include "rsx/gcm_io.h"
#include "rsx/vertex_fetch.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kPosition = 0, kColour = 3;
// The low 31 bits of an array's offset are the offset itself; bit 31 set selects main memory,
// clear local memory.
constexpr uint32_t kVertexOffsetMask = 0x7FFFFFFF, kVertexMainBit = 31;
constexpr float kWrapLimit = 2.0f;
using VpVertex = float[RSX_ATTRIBUTES][4];
constexpr int kAttrSets = 16;

uint32_t components(const RsxVertexArray& a) { return a.size < 4 ? a.size : 4; }

// The bytes of vertex `index` of an attribute array, or null when they lie outside guest memory.
const uint8_t* element(const RsxVertexArray& a, uint32_t index, uint32_t bytes) {
    // Computed in 64 bits, so a large index times the stride reaches the range check whole instead
    // of wrapping to a low address.
    uint64_t offset = uint64_t{a.offset & kVertexOffsetMask} + uint64_t{index} * a.stride;
    return rsx_guest_bytes(!(a.offset >> kVertexMainBit), offset, bytes, "host vertex");
}

// Needs a float array of at least two components, which the caller checks, as x and y are read
// unconditionally. When the bytes can't be read, out keeps its defaults.
void host_position(const RsxVertexArray& a, uint32_t index, D3d12HostVertex* out) {
    uint32_t n = components(a);
    const uint8_t* p = element(a, index, 4 * n);
    if (!p) return;
    float x = be_read_f32(p), y = be_read_f32(p + 4), z = n >= 3 ? be_read_f32(p + 8) : 0.0f;
    if (std::fabs(x) > kWrapLimit || std::fabs(y) > kWrapLimit) {
        // Positions in pixels of a texture page: folded into the unit square.
        x = 2 * (x - std::floor(x)) - 1;
        y = 1 - 2 * (y - std::floor(y));
        z = 0;
        if (n == 4) out->uv[0] = be_read_f32(p + 8), out->uv[1] = be_read_f32(p + 12);
    }
    out->pos[0] = x, out->pos[1] = y, out->pos[2] = z;
}

// Three components leave alpha at its default 1, and types other than F and UB leave the colour
// white. A byte of 51 becomes 0.2.
void host_colour(const RsxVertexArray& a, uint32_t index, D3d12HostVertex* out) {
    uint32_t n = components(a);
    if (a.type == RSX_VERTEX_F) {
        const uint8_t* p = element(a, index, 4 * n);
        if (!p) return;
        for (uint32_t c = 0; c < n; c++)
            out->color[c] = be_read_f32(p + 4 * c);
    } else if (a.type == RSX_VERTEX_UB) {
        const uint8_t* p = element(a, index, n);
        if (!p) return;
        for (uint32_t c = 0; c < n; c++)
            out->color[c] = p[c] / 255.0f;
    }
}

// The element positions of primitive k of each shape.
void list_order(uint32_t first, uint32_t k, uint64_t out[6]) {
    for (uint32_t c = 0; c < 3; c++)
        out[c] = uint64_t{first} + 3 * k + c;
}
void strip_order(uint32_t first, uint32_t k, uint64_t out[6]) {
    // Odd triangles swap their last two corners, so culling sees one winding.
    out[0] = uint64_t{first} + k;
    // For first 0, triangle 0 is 0, 1, 2 and triangle 1 is 1, 3, 2.
    out[1] = uint64_t{first} + k + 1 + (k & 1);
    out[2] = uint64_t{first} + k + 2 - (k & 1);
}
void fan_order(uint32_t first, uint32_t k, uint64_t out[6]) {
    out[0] = first, out[1] = uint64_t{first} + k + 1, out[2] = uint64_t{first} + k + 2;
}
void quad_order(uint32_t first, uint32_t k, uint64_t out[6]) {
    for (uint32_t c = 0; c < 6; c++)
        out[c] = uint64_t{first} + 4 * k + D3D12_QUAD_CORNERS[c];
}
// Indexed by D3d12VpShape, so the entries must stay in the order of that enum.
void (*const kOrders[])(uint32_t, uint32_t, uint64_t[6]) = {list_order, strip_order, fan_order, quad_order};

// The whole primitives of a shape in a run of `elements` elements.
uint32_t run_primitives(D3d12VpShape shape, uint64_t elements) {
    // A run of 7 elements holds 2 list triangles, 1 quad, or 5 strip or fan triangles. The test
    // for fewer than 3 is needed because elements - 2 would wrap to a huge count.
    uint64_t n = shape == D3D12_SHAPE_LIST    ? elements / 3
                 : shape == D3D12_SHAPE_QUADS ? elements / 4
                 : elements < 3               ? 0
                                              : elements - 2;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

struct AttrReport {
    uint32_t seen[kAttrSets];
    int count;
};
AttrReport g_attr_report;
EnvSwitch g_attrs{"VP_ATTRS", ENV_SET};
// 64 bits wide so that -1, which lets every program through, can't equal a 32-bit program value.
// Base 0 takes decimal and 0x forms.
int64_t read_attrs_fp() {
    const char* v = env_get("VP_ATTRS_FP");
    return v ? static_cast<int64_t>(std::strtoul(v, nullptr, 0)) : -1;
}

// VP_ATTRS_DUMP "a:n": attribute and vertex count; a is -1 when unset or not a number.
constexpr uint32_t kDumpDefaultVertices = 8, kDumpMaxVertices = 1u << 16;
struct DumpRequest {
    int attr;
    uint32_t vertices;
};
// "3:20" asks for 20 vertices of attribute 3; "3" and "3:0" keep the default 8, and larger counts
// stop at 65536. An attribute out of range leaves attr at -1, which d3d12_vp_attr_values turns
// away.
DumpRequest read_attrs_dump() {
    DumpRequest r{-1, kDumpDefaultVertices};
    const char* v = env_get("VP_ATTRS_DUMP");
    int a = 0, n = 0;
    int got = v ? std::sscanf(v, "%d:%d", &a, &n) : 0;
    if (got < 1 || a < 0 || a >= static_cast<int>(RSX_ATTRIBUTES)) return r;
    r.attr = a;
    if (got == 2 && n > 0) r.vertices = static_cast<uint32_t>(n) < kDumpMaxVertices ? n : kDumpMaxVertices;
    return r;
}

// Three floats at a guest address, or false when they would pass the guest space. The dump reads
// quietly: a diagnostic's guesses are no refused draw reads.
bool dump_read3(uint64_t address, float out[3]) {
    if (!vm_base || address + 12 > VM_GUEST_SPACE) return false;
    for (int c = 0; c < 3; c++) out[c] = be_read_f32(vm_base + address + 4 * c);
    return true;
}

void dump_first(int a, const char* how, uint64_t address) {
    float v[3];
    if (dump_read3(address, v))
        std::printf("[VPDUMP] a%d first vertex as %s: (%g, %g, %g)\n", a, how, v[0], v[1], v[2]);
    else
        std::printf("[VPDUMP] a%d first vertex as %s: outside guest memory\n", a, how);
}

struct DumpTally {
    uint32_t zero, near_back, differ, finite, not_finite;
    float first[3], lo[3], hi[3];
};

void dump_tally(DumpTally* t, const float v[3], uint32_t i) {
    if (i == 0) std::memcpy(t->first, v, sizeof t->first);
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) t->zero++;
    constexpr float kNear = 1e-3f;
    if (std::fabs(v[0]) < kNear && std::fabs(v[1]) < kNear && std::fabs(v[2] + 1) < kNear) t->near_back++;
    if (std::memcmp(v, t->first, sizeof t->first) != 0) t->differ++;
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
        t->not_finite++;
        return;
    }
    for (int c = 0; c < 3; c++) {
        // The first finite entry sets both bounds of all three axes, which is why finite must not
        // be raised until after the loop.
        if (!t->finite || v[c] < t->lo[c]) t->lo[c] = v[c];
        if (!t->finite || v[c] > t->hi[c]) t->hi[c] = v[c];
    }
    t->finite++;
}

} // namespace

void d3d12_host_vertex_fetch(const RsxMethodState* s, uint32_t index, D3d12HostVertex* out) {
    *out = {{0, 0, 0}, {1, 1, 1, 1}, {0, 0}};
    if (!s || !vm_base) return;
    const RsxVertexArray& pos = s->vertex_arrays[kPosition];
    if (pos.enabled && pos.type == RSX_VERTEX_F && pos.size >= 2) host_position(pos, index, out);
    const RsxVertexArray& col = s->vertex_arrays[kColour];
    if (col.enabled && col.size >= 3) host_colour(col, index, out);
}

// No room check is made here: the caller must ensure that 3 vertices per primitive, or 6 for
// quads, fit behind vp_write_offset, as d3d12_vp_indexed does.
uint32_t d3d12_vp_primitives(const RsxMethodState* s, bool indexed, D3d12VpShape shape, uint32_t first,
                             uint32_t primitives) {
    D3d12BackendState& b = d3d12_backend;
    uint32_t per = shape == D3D12_SHAPE_QUADS ? 6 : 3;
    auto* out = reinterpret_cast<VpVertex*>(b.vp_vertices + uint64_t{b.vp_parity & 1} * D3D12_VP_HALF_BYTES +
                                            b.vp_write_offset);
    uint32_t written = 0;
    for (uint32_t k = 0; k < primitives; k++) {
        uint64_t pos[6];
        kOrders[shape](first, k, pos);
        bool ok = true;
        for (uint32_t c = 0; c < per && ok; c++) {
            uint32_t index = static_cast<uint32_t>(pos[c]);
            ok = !indexed || rsx_index_fetch(s, pos[c], &index);
            if (ok) vertex_fetch_all(s, index, out[written + c]);
        }
        // written moves on just for a complete primitive, so the next one overwrites the corners
        // of a failed one and no gap is left.
        if (ok)
            written += per;
        else
            b.vertices_dropped += per;
    }
    b.vp_write_offset += written * D3D12_VP_VERTEX_BYTES;
    return written;
}

uint32_t d3d12_vp_indexed(const RsxMethodState* s, D3d12VpShape shape, uint32_t first, uint32_t count) {
    const D3d12BackendState& b = d3d12_backend;
    uint32_t per = shape == D3D12_SHAPE_QUADS ? 6 : 3, written = 0;
    bool restart = rsx_index_restart_active(s);
    uint64_t end = uint64_t{first} + count, start = first;
    // p runs to end inclusive, as the end closes the last run without an index being fetched
    // there. For a strip of 8 elements with a restart at element 4, runs 0..3 and 5..7 give 2 + 1
    // triangles, 9 vertices. start must fit 32 bits because it is passed on as such.
    for (uint64_t p = first; p <= end && start <= UINT32_MAX; p++) {
        uint32_t index = 0;
        bool cut = p == end || (restart && rsx_index_fetch(s, p, &index) && index == s->restart_index);
        if (!cut) continue;
        // Worked out anew for each run, since the call below moves vp_write_offset. The comparison
        // keeps the subtraction from wrapping; 2000 bytes left hold 7 vertices, so 2 triangles or
        // 1 quad.
        uint32_t room = b.vp_write_offset >= D3D12_VP_HALF_BYTES
                            ? 0
                            : (D3D12_VP_HALF_BYTES - b.vp_write_offset) / D3D12_VP_VERTEX_BYTES / per;
        uint32_t primitives = std::min(run_primitives(shape, p - start), room);
        if (primitives)
            written += d3d12_vp_primitives(s, true, shape, static_cast<uint32_t>(start), primitives);
        start = p + 1;
    }
    return written;
}

uint32_t d3d12_expand_strip_fan(const RsxMethodState* s, uint32_t first, uint32_t count, uint32_t fan) {
    D3d12BackendState& b = d3d12_backend;
    if (!s || !vm_base || !b.vp_vertices || !s->vertex_arrays[kPosition].enabled || count < 3) return 0;
    if (b.vp_write_offset > D3D12_VP_HALF_BYTES) return 0;
    return d3d12_vp_indexed(s, fan ? D3D12_SHAPE_FAN : D3D12_SHAPE_STRIP, first, count);
}

void d3d12_vp_attr_values(const RsxMethodState* s, int a, uint32_t vertices) {
    if (!s || a < 0 || a >= static_cast<int>(RSX_ATTRIBUTES)) return;
    const RsxVertexArray& v = s->vertex_arrays[a];
    if (!v.enabled || !v.stride) return;
    uint32_t offset = v.offset & kVertexOffsetMask;
    dump_first(a, "local memory", cellGcmResolveLocated64(1, offset));
    dump_first(a, "main memory", cellGcmResolveLocated64(0, offset));
    dump_first(a, "raw offset", v.offset);
    constexpr uint32_t kShown = 12;
    DumpTally t{};
    uint32_t read = 0;
    // Stops at the first entry outside guest memory, so the totals below are over read, which can
    // be less than vertices.
    for (uint32_t i = 0; i < vertices; i++) {
        float value[3];
        if (!dump_read3(cellGcmResolveLocated64(!(v.offset >> kVertexMainBit), offset) + uint64_t{i} * v.stride, value)) break;
        if (i < kShown) std::printf("[VPDUMP] a%d[%d] = (%g, %g, %g)%c", a, static_cast<int>(i), value[0], value[1], value[2], '\n');
        dump_tally(&t, value, i);
        read++;
    }
    std::printf("[VPDUMP] a%d over %d verts: %u zero, %u near (0,0,-1)%c", a, static_cast<int>(read), t.zero, t.near_back, '\n');
    std::printf("[VPDUMP] a%d: %u/%d entries differ from entry 0 (%g,%g,%g)%c", a, t.differ, static_cast<int>(read),
                t.first[0], t.first[1], t.first[2], '\n');
    std::printf("[VPDUMP] a%d extent x[%g..%g] y[%g..%g] z[%g..%g]  finite=%u nan/inf=%u%c", a, t.lo[0], t.hi[0], t.lo[1],
                t.hi[1], t.lo[2], t.hi[2], t.finite, t.not_finite, '\n');
}

void d3d12_vp_attr_dump(const RsxMethodState* s) {
    if (!s || !g_attrs.on()) return;
    int64_t only = env_cached<int64_t, read_attrs_fp>();
    if (only >= 0 && s->shader_program != only) return;
    // One bit per enabled array: arrays 0 and 3 give 0x9. This mask alone decides what is new, so
    // a second program with the same arrays prints nothing, and after 16 masks the reports stop.
    uint32_t mask = 0;
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++)
        mask |= uint32_t{s->vertex_arrays[a].enabled != 0} << a;
    AttrReport& r = g_attr_report;
    if (r.count >= kAttrSets) return;
    for (int i = 0; i < r.count; i++)
        if (r.seen[i] == mask) return;
    r.seen[r.count++] = mask;
    std::printf("[VPATTR] --- fp=0x%X ---%c", s->shader_program, '\n');
    std::printf("[VPATTR] divider_op=0x%08X\n", s->frequency_divider_op);
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        const RsxVertexArray& v = s->vertex_arrays[a];
        if (v.enabled)
            std::printf("[VPATTR] a%d off=0x%X stride=%u size=%u type=%u freq=%u fmt=0x%08X\n", static_cast<int>(a),
                        v.offset, v.stride, v.size, v.type, v.frequency, v.format_raw);
    }
    const DumpRequest& dump = env_cached<DumpRequest, read_attrs_dump>();
    d3d12_vp_attr_values(s, dump.attr, dump.vertices);
}
