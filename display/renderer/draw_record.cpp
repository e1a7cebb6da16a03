// Draw recording: every clear and draw of a frame becomes a record; its vertices are fetched from
// guest memory at once into the mapped half of the vertex buffers that the next replay draws
// from. No allocation and no GPU call here.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/renderer/draw_constants.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/perf.h"
#include "display/renderer/record_diag.h"
#include "display/renderer/record_vertices.h"
#include "display/renderer/renderer.h"
#include "display/renderer/vs_cache.h"
#include "rsx/gcm_flip.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Draws with more vertices than this are ignored whole, not shortened.
constexpr uint32_t kMaxVertices = 0x60000;
constexpr uint32_t kMinMicrocode = 16;
constexpr uint32_t kPrimTriangles = 5, kPrimStrip = 6, kPrimFan = 7, kPrimQuads = 8,
                   kPrimLast = 10;
constexpr uint32_t kTopoTriangles = 4;
// Indexed by RSX primitive number, giving the D3D primitive topology: triangles 5 become 4, a
// strip 6 becomes 5, and line loops and line strips share 3. Entry 0 is a filler, since host_path
// turns primitive 0 away.
constexpr uint32_t kHostTopology[kPrimLast + 1] = {0, 1, 2, 3, 3, 4, 5, 4, 4, 4, 4};
constexpr uint32_t kCullFront = 0x404, kCullBoth = 0x408, kFrontCcw = 0x901;
constexpr uint32_t kBoundaryFloor = 16;
constexpr int kSkipLines = 3, kRecordFullLines = 12, kBlendPairs = 32;
constexpr uint64_t kFeedEvery = 20000;

EnvSwitch g_feed{"RSX_LIVE_FEED_DBG", ENV_SET};
EnvSwitch g_vbfull{"VBFULL", ENV_SET};
EnvSwitch g_blend_dbg{"BLENDDBG", ENV_SET};
EnvSwitch g_record_blink{"PRISMOTE_BLINKDBG", ENV_SET};
std::atomic<int> g_array_skips{0}, g_indexed_skips{0}, g_record_full_lines{0};

int read_accum() {
    return env_int("RSX_ACCUM_FRAME");
}

// One vertex program instruction is 16 bytes, so fewer bytes of microcode mean there is no program
// to run and the draw goes to the host path.
bool vp_ready_for_arrays(const D3d12BackendState& b) {
    return b.vp_vb && b.vp_root && b.method_state && b.method_state->vp_ucode_bytes >= kMinMicrocode;
}

// Parity picks the half and the write offset counts from that half's start. d3d12_draw_constants
// uses the same parity, which keeps a frame's vertices and constants together.
uint8_t* vp_at(const D3d12BackendState& b) {
    return b.vp_vertices + uint64_t{b.vp_parity & 1} * D3D12_VP_HALF_BYTES + b.vp_write_offset;
}

// The test comes before the unsigned subtraction, which would otherwise wrap to a huge room once
// the half is overrun.
uint32_t vp_room(const D3d12BackendState& b) {
    return b.vp_write_offset >= D3D12_VP_HALF_BYTES ? 0 : (D3D12_VP_HALF_BYTES - b.vp_write_offset) / D3D12_VP_VERTEX_BYTES;
}

bool vp_fetchable(const RsxMethodState* s) { return s && vm_base && s->vertex_arrays[0].enabled; }

using VpVertex = float[RSX_ATTRIBUTES][4];

// Prints each pair of enable and key once, up to 32 pairs, and is silent after that.
void report_blend(uint32_t enable, uint32_t key) {
    static uint64_t seen[kBlendPairs];
    static int count = 0;
    uint64_t pair = uint64_t{enable} << 32 | key;
    for (int i = 0; i < count; i++)
        if (seen[i] == pair) return;
    if (count == kBlendPairs) return;
    seen[count++] = pair;
    std::printf("[BLEND] enable=%d key=0x%X%c", static_cast<int>(enable), key, '\n');
}

// Freezes the state of one draw. Records are reused between frames, hence the reset first; without
// a method state the values set before the test stand: all colour channels written and default
// blending.
void fill_vp_record(D3d12DrawRecord& r, uint32_t index, uint32_t vbofs, uint32_t n) {
    const D3d12BackendState& b = d3d12_backend;
    const RsxMethodState* s = b.method_state;
    r = {};
    r.vbofs = vbofs, r.cnt = n, r.topo = kTopoTriangles, r.textured = b.glyph.bound, r.is_vp = 1;
    r.shctl = 1, r.cmask = 15, r.blend = 1;
    if (s) {
        r.fp = s->shader_program;
        r.shctl = s->shader_control & 0x40;
        // Packs the test into one word: enable in bit 16, the function's low byte in bits 8-15,
        // the reference in bits 0-7. Enabled with function 0x204 and reference 0x80 gives 0x10480.
        r.alpha = (s->alpha_test_enable ? 1u << 16 : 0) | (s->alpha_func & 0xFF) << 8 | (s->alpha_ref & 0xFF);
        r.begin_seq = s->begin_count;
        // Bit 0 turns culling on, bit 1 is set for front or front-and-back, bit 2 says that
        // counter-clockwise is front. Culling back faces (0x405) with front face 0x901 gives 5.
        if (s->cull_face_enable)
            r.cull = 1 | (s->cull_face == kCullFront || s->cull_face == kCullBoth ? 2 : 0) |
                     (s->front_face == kFrontCcw ? 4 : 0);
        // The RSX mask has one byte per channel, from the top A, R, G, B, while the record wants
        // R, G, B, A from bit 0 up: 0x00010000 becomes 1, 0x01000000 becomes 8 and 0x01010101
        // becomes 15.
        r.cmask = ((s->color_mask >> 16) & 1) | ((s->color_mask >> 8) & 1) << 1 | (s->color_mask & 1) << 2 |
                  ((s->color_mask >> 24) & 1) << 3;
        r.blend = s->blend_enable;
        r.rt_fmt = s->surface_format;
        r.vp[0] = s->viewport_x, r.vp[1] = s->viewport_y, r.vp[2] = s->viewport_width, r.vp[3] = s->viewport_height;
    }
    r.t0 = b.tex_units[0], r.t1 = b.tex_units[1], r.t2 = b.tex_units[2], r.t3 = b.tex_units[3];
    for (int32_t& t : r.tex_rt)
        t = -1;
    // The shader index comes first: the hash is looked up with it, and append_vp passes it on to
    // the constants.
    r.vs_idx = d3d12_vs_for_draw(s);
    r.vs_hash = d3d12_vs_slot_hash(r.vs_idx);
    r.bk = d3d12_blend_key(s, r.blend);
    if (g_blend_dbg.on()) report_blend(r.blend, r.bk);
    r.rt = d3d12_rt_resolve(&r.rt_w, &r.rt_h, r.mrt, r.rt_pitch);
    // The constant slot has the record's own number, so append_vp must fill the constants under
    // the same index.
    r.cb_slot = index;
}

// Appends (or merges into the last record) a VP triangle list of n vertices written at `vbofs`.
void append_vp(uint32_t prim, uint32_t first, uint32_t count, uint32_t vbofs, uint32_t n) {
    D3d12BackendState& b = d3d12_backend;
    // Nothing written means no record, and the merge state stays as it was.
    if (!n) return;
    const RsxMethodState* s = b.method_state;
    // Consecutive triangle lists of one Begin become one draw: first 0, count 96 followed by first
    // 96, count 96 leaves one record of 192 vertices. The merged part uses the state and constants
    // frozen for the first, which is why the program and the Begin number must agree. Its bytes
    // must also start exactly where the last record's end, since a record describes one unbroken
    // range.
    if (prim == kPrimTriangles && b.merge_allowed && b.record_count && first == b.merge_end) {
        D3d12DrawRecord& last = b.records[b.record_count - 1];
        if (last.is_vp && !last.is_clear && last.topo == kTopoTriangles && last.fp == (s ? s->shader_program : 0) &&
            last.begin_seq == (s ? s->begin_count : 0) && last.vbofs + D3D12_VP_VERTEX_BYTES * last.cnt == vbofs) {
            last.cnt += n;
            b.merge_end = first + count;
            return;
        }
    }
    if (b.record_count >= D3D12_MAX_RECORDS) {
        // The vertices are already in the buffer and keep their space; just the draw is lost, and
        // counted.
        b.records_dropped++;
        return;
    }
    uint32_t index = b.record_count;
    D3d12DrawRecord& r = b.records[index];
    fill_vp_record(r, index, vbofs, n);
    d3d12_draw_constants(index, r.vs_idx, &r);
    d3d12_fp_constants(index, r.fp);
    b.record_count++;
    // Strips, fans and quads close merging, although their records are triangle lists too.
    b.merge_allowed = prim == kPrimTriangles;
    // Uses the count the game asked for, not the n written, so a shortened list still lines up
    // with the next one's first.
    b.merge_end = first + count;
}

// A triangle list of `count` vertices was asked for with `room` left: whole triangles that fit.
uint32_t cut_triangles(uint32_t count, uint32_t room) {
    D3d12BackendState& b = d3d12_backend;
    b.vp_requested += count;
    b.vp_draws++;
    if (count <= room) return count;
    b.vp_truncated++;
    if (g_vbfull.on() && report_turn(g_record_full_lines, kRecordFullLines))
        std::printf("[VBFULL] fp=0x%X wanted %u verts, room for %u%c", b.method_state ? b.method_state->shader_program : 0,
                    count, room, '\n');
    // A partial triangle at the end would shift the grouping of vertices merged in behind it. With
    // room for 100 vertices, 99 are written.
    return room / 3 * 3;
}

void host_path(uint32_t prim, uint32_t first, uint32_t count) {
    D3d12BackendState& b = d3d12_backend;
    // A host record separates the VP draws around it, so no later list may be merged across it.
    b.merge_allowed = 0;
    if (prim == 0 || prim > kPrimLast) {
        if (report_turn(g_array_skips, kSkipLines))
            std::printf("[D3D12] draw_arrays: skipping prim=%u (needs index conversion)\n", prim);
        return;
    }
    // The room is counted in whole vertices and n is limited to it, so the write offset stays
    // within the half and this subtraction cannot wrap.
    uint32_t room = (D3D12_HOST_VB_BYTES - b.host_write_offset) / D3D12_HOST_VERTEX_BYTES;
    uint32_t n = count < room ? count : room;
    if (!n) return;
    auto* out = reinterpret_cast<D3d12HostVertex*>(b.host_vertices + uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES +
                                                   b.host_write_offset);
    for (uint32_t i = 0; i < n; i++)
        d3d12_host_vertex_fetch(b.method_state, first + i, &out[i]);
    uint32_t vbofs = b.host_write_offset;
    b.host_write_offset += n * D3D12_HOST_VERTEX_BYTES;
    if (b.record_count >= D3D12_MAX_RECORDS) {
        b.records_dropped++;
        return;
    }
    D3d12DrawRecord& r = b.records[b.record_count++];
    r.vbofs = vbofs, r.cnt = n, r.topo = kHostTopology[prim], r.textured = 0, r.is_vp = 0, r.rt = 0, r.is_clear = 0;
}

void host_quads(uint32_t first, uint32_t count) {
    D3d12BackendState& b = d3d12_backend;
    // Each quad becomes two triangles, six vertices; left-over vertices are dropped. A count of 10
    // gives 2 quads and 12 vertices.
    uint32_t quads = count / 4, room = (D3D12_HOST_VB_BYTES - b.host_write_offset) / (6 * D3D12_HOST_VERTEX_BYTES);
    if (quads > room) quads = room;
    auto* out = reinterpret_cast<D3d12HostVertex*>(b.host_vertices + uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES +
                                                   b.host_write_offset);
    for (uint32_t q = 0; q < quads; q++) {
        // The four corners are gathered locally first, so a corner used by both triangles is
        // fetched from guest memory once and the output is not read back.
        D3d12HostVertex corner[4];
        for (uint32_t c = 0; c < 4; c++)
            d3d12_host_vertex_fetch(b.method_state, first + 4 * q + c, &corner[c]);
        for (uint32_t k = 0; k < 6; k++)
            out[6 * q + k] = corner[D3D12_QUAD_CORNERS[k]];
    }
    if (!quads) return;
    uint32_t vbofs = b.host_write_offset;
    b.host_write_offset += 6 * quads * D3D12_HOST_VERTEX_BYTES;
    if (b.record_count >= D3D12_MAX_RECORDS) {
        b.records_dropped++;
        return;
    }
    D3d12DrawRecord& r = b.records[b.record_count++];
    r.vbofs = vbofs, r.cnt = 6 * quads, r.topo = kTopoTriangles, r.textured = b.glyph.bound, r.is_vp = 0, r.rt = 0,
    r.is_clear = 0;
}

// The VP path of prims 5-8, arrays and indexed alike.
void vp_path(uint32_t prim, uint32_t first, uint32_t count, bool indexed) {
    D3d12BackendState& b = d3d12_backend;
    const RsxMethodState* s = b.method_state;
    // The offset is taken before any vertex is written, because writing moves vp_write_offset
    // while the record needs the start of its range.
    uint32_t vbofs = b.vp_write_offset, room = vp_room(b), n = 0;
    switch (prim) {
    case kPrimTriangles: {
        uint32_t want = cut_triangles(count, room);
        // Leaves n at 0, so append_vp makes no record, though the request has already been counted
        // by cut_triangles.
        if (!vp_fetchable(s)) break;
        d3d12_vp_attr_dump(s);
        bool perf = d3d12_perf_on();
        int64_t start = perf ? d3d12_perf_now() : 0;
        if (indexed) {
            n = d3d12_vp_indexed(s, D3D12_SHAPE_LIST, first, want); // a tail of one or two draws nothing
        } else {
            auto* out = reinterpret_cast<VpVertex*>(vp_at(b));
            for (uint32_t k = 0; k < want; k++)
                vertex_fetch_all(s, first + k, out[k]);
            b.vp_write_offset += want * D3D12_VP_VERTEX_BYTES;
            n = want;
        }
        if (perf) d3d12_perf.vtx += d3d12_perf_now() - start, d3d12_perf.vtx_vertices += n;
        break;
    }
    case kPrimStrip:
    case kPrimFan: {
        if (indexed) {
            n = d3d12_expand_strip_fan(s, first, count, prim == kPrimFan);
            break;
        }
        // The count is tested here because count - 2 below is unsigned and would wrap for 0 or 1.
        if (!vp_fetchable(s) || count < 3) break;
        uint32_t triangles = count - 2;
        // The limit is in triangles of three written vertices: a strip of 6 vertices makes 4
        // triangles and needs room for 12.
        if (triangles > room / 3) triangles = room / 3;
        n = d3d12_vp_primitives(s, false, prim == kPrimFan ? D3D12_SHAPE_FAN : D3D12_SHAPE_STRIP, first, triangles);
        break;
    }
    case kPrimQuads: {
        if (!vp_fetchable(s)) break;
        d3d12_vp_attr_dump(s);
        if (indexed) {
            n = d3d12_vp_indexed(s, D3D12_SHAPE_QUADS, first, count);
            break;
        }
        uint32_t quads = count / 4;
        // Quads take six vertices each, so 8 source vertices with room for 10 give one quad, not a
        // cut second one.
        if (quads > room / 6) quads = room / 6;
        n = d3d12_vp_primitives(s, false, D3D12_SHAPE_QUADS, first, quads);
        break;
    }
    }
    d3d12_vp_draw_diag(s, prim, first, count, indexed, vbofs, n);
    if (prim == kPrimQuads && !indexed) {
        // Array quads leave the merge state as it was.
        uint32_t end = b.merge_end, allowed = b.merge_allowed;
        append_vp(prim, first, count, vbofs, n);
        // A following triangle list can therefore still match the older end; append_vp then tests
        // it against the quads' record by program, Begin number and byte position.
        b.merge_end = end, b.merge_allowed = allowed;
        return;
    }
    append_vp(prim, first, count, vbofs, n);
}

uint64_t g_array_calls, g_indexed_calls;

// The call's number; every 20000th is reported with RSX_LIVE_FEED_DBG.
uint64_t count_call(uint64_t& calls, const char* kind, uint32_t prim, uint32_t count) {
    d3d12_backend.draws_seen++;
    // Numbers start at 0, so the first call is among those reported.
    uint64_t n = calls++;
    if (g_feed.on() && n % kFeedEvery == 0) {
        std::printf("[backend] %s callbacks=%lld (prim=%u count=%u)\n", kind, static_cast<long long>(n), prim, count);
        std::fflush(stdout);
    }
    return n;
}

} // namespace

// A clear of an off-screen target is recorded in order with the draws. An on-screen clear stores
// its colour and, when on-screen draws are waiting, is taken as the start of a new frame: the
// waiting records are replayed and the buffers start over.
void d3d12_backend_clear(const float colour[4]) {
    D3d12BackendState& b = d3d12_backend;
    uint32_t w, h, mrt[3], pitch[4];
    uint32_t rt = d3d12_rt_resolve(&w, &h, mrt, pitch);
    if (rt) {
        if (b.record_count >= D3D12_MAX_RECORDS) {
            b.records_dropped++;
            return;
        }
        D3d12DrawRecord& r = b.records[b.record_count++];
        r = {};
        // With is_clear set, append_vp will not merge a following list into this record; -1 says
        // it has no vertex shader.
        r.is_vp = 1, r.is_clear = 1, r.vs_idx = -1;
        r.rt = rt, r.rt_w = w, r.rt_h = h;
        std::memcpy(r.mrt, mrt, sizeof mrt);
        std::memcpy(r.rt_pitch, pitch, sizeof pitch);
        r.rt_fmt = b.method_state ? b.method_state->surface_format : 0;
        std::memcpy(r.cc, colour, sizeof r.cc);
        return;
    }
    std::memcpy(b.clear_color, colour, sizeof b.clear_color);
    // Without an on-screen draw the records are kept, so off-screen work done before the first
    // clear still reaches the frame.
    if (!b.record_count || !d3d12_onscreen_draw()) return;
    if (b.record_count > b.largest_frame) b.largest_frame = b.record_count;
    // Once the game has requested flips, a clear may present at most once per flip count, and a
    // small batch is not taken for a frame: with a largest frame of 400, 99 records return here
    // and 100 go on. With a count of 0 neither test applies.
    if (uint32_t flips = cellGcm_flip_request_count()) {
        if (flips == b.flips_at_clear_present) return;
        if (b.largest_frame > kBoundaryFloor && b.record_count < b.largest_frame / 4) return;
        b.flips_at_clear_present = flips;
    }
    // RSX_ACCUM_FRAME leaves before the replay and the reset, so records pile up across clears.
    if (env_cached<int, read_accum>()) return;
    // When the backend is not ready nothing is shown, but the records are still discarded below.
    if (b.ready) {
        if (g_record_blink.on()) std::printf("[CLEAR] presenting %u accumulated draws at frame boundary\n", b.record_count);
        d3d12_replay_frame();
        b.clear_presents++;
    }
    b.clears_since_present++;
    // The merge state needs no reset, because append_vp checks record_count before it looks at a
    // last record.
    b.record_count = 0;
    b.host_write_offset = 0;
    b.vp_write_offset = 0;
}

void d3d12_backend_draw_arrays(uint32_t prim, uint32_t first, uint32_t count) {
    D3d12BackendState& b = d3d12_backend;
    uint64_t n = count_call(g_array_calls, "arrays", prim, count);
    if (n < 20 || n % 1000 == 0)
        std::printf("[D3D12] draw_arrays #%llu prim=%u first=%u count=%u\n", static_cast<unsigned long long>(n), prim,
                    first, count);
    if (count < 1 || count > kMaxVertices || !b.pipeline_ready || !b.host_vb) return;
    // Quads have their own fallback because the host path has no index conversion; host_quads
    // expands them itself.
    if (prim == kPrimQuads) return b.vp_vb && b.vp_root ? vp_path(prim, first, count, false) : host_quads(first, count);
    // Primitives outside 5-8, and triangles without a loaded vertex program, fall through to the
    // host path.
    if (prim >= kPrimTriangles && prim <= kPrimFan && vp_ready_for_arrays(b)) return vp_path(prim, first, count, false);
    host_path(prim, first, count);
}

void d3d12_backend_draw_indexed(uint32_t prim, uint32_t first, uint32_t count) {
    D3d12BackendState& b = d3d12_backend;
    uint64_t n = count_call(g_indexed_calls, "indexed", prim, count);
    if (n < 8) std::printf("[D3D12] draw_indexed(prim=%u, first=%u, count=%u)\n", prim, first, count);
    // Indexed draws have no host path, so without the VP buffers they are ignored after being
    // counted.
    if (count < 1 || count > kMaxVertices || !b.pipeline_ready || !b.vp_vb || !b.vp_root) return;
    if (prim < kPrimTriangles || prim > kPrimQuads) {
        if (report_turn(g_indexed_skips, kSkipLines))
            std::printf("[D3D12] draw_indexed: skipping prim=%u (not wired)\n", prim);
        return;
    }
    vp_path(prim, first, count, true);
}
