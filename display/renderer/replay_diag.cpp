// VP-pass switches for finding faults of targets and draws.
#include "display/renderer/replay_diag.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "display/renderer/pipeline_choice.h"
#include "display/renderer/state.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kTestTriangleLines = 3;
// The colour is the fourth attribute of a VP vertex, each attribute being four floats.
constexpr uint32_t kTestVertices = 3, kColourAttribute = 3;
// Clip-space corners of the test triangle, drawn white.
constexpr float kTestCorners[kTestVertices][4] = {
    {-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}};

// Lines printed so far by each report, which report_turn checks against that report's limit.
std::atomic<int> g_testtri_lines{0}, g_drawargs_lines{0};
EnvSwitch g_rebind{"RT_REBIND", ENV_SET_NOT_0};
int read_clear_dbg() {
    return env_int("RT_CLEARDBG", 0);
}
EnvSwitch g_testtri{"VP_TESTTRI", ENV_SET_NOT_0};
int read_drawargs() {
    return env_int("DRAWARGS", 0);
}

// The test triangle goes behind the frame's last vertex, so no draw of the frame is overwritten.
void test_triangle(D3d12BackendState& b) {
    uint64_t at = b.vp_write_offset;
    // A half too full for three more vertices gets no triangle; nothing is written past its end.
    if (at + uint64_t{kTestVertices} * D3D12_VP_VERTEX_BYTES > D3D12_VP_HALF_BYTES) return;
    // Must be the same half that vp_pass bound as its vertex buffer, because the draw below counts
    // its start vertex from there.
    uint8_t* half = b.vp_vertices + uint64_t{b.vp_parity & 1} * D3D12_VP_HALF_BYTES;
    for (uint32_t v = 0; v < kTestVertices; v++) {
        float attributes[D3D12_VP_VERTEX_BYTES / sizeof(float)] = {};
        std::memcpy(attributes, kTestCorners[v], sizeof kTestCorners[v]);
        // Attribute 3 starts at float 12, so floats 12 to 15 become 1, which is white; attributes
        // other than this and the position stay zero.
        for (uint32_t c = 0; c < 4; c++)
            attributes[4 * kColourAttribute + c] = 1;
        std::memcpy(half + at + uint64_t{v} * D3D12_VP_VERTEX_BYTES, attributes, sizeof attributes);
    }
    gpu_set_pipeline(b.list, d3d12_vp_default_pso());
    // Constant slot 0 of the current half is bound, whichever record filled it.
    gpu_set_root_cbv(b.list, 0, b.vp_cb,
                     uint64_t{b.vp_parity & 1} * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES);
    // The write offset is not advanced, so each rebinding in a frame writes the same three
    // vertices to the same place. The division relies on the offset being a whole number of
    // vertices.
    gpu_draw(b.list, kTestVertices, static_cast<uint32_t>(at / D3D12_VP_VERTEX_BYTES));
}

} // namespace

const float D3D12_MAGENTA[4] = {1, 0, 1, 1};

bool d3d12_rt_rebind() {
    return g_rebind.on();
}
int d3d12_rt_clear_dbg() {
    return env_cached<int, read_clear_dbg>();
}

void d3d12_offscreen_bound(int32_t slot, GpuTexture* target, bool drawable) {
    D3d12BackendState& b = d3d12_backend;
    // The magenta goes down before the triangle, so with both switches on the triangle shows on
    // top of it.
    if (d3d12_rt_clear_dbg() >= 2) gpu_clear_rtv(b.list, target, D3D12_MAGENTA);
    // When the VP pipeline is not drawable, vp_pass has set neither its root signature nor its
    // vertex buffer, and the triangle needs both.
    if (!g_testtri.on() || !drawable) return;
    test_triangle(b);
    if (report_turn(g_testtri_lines, kTestTriangleLines))
        std::fprintf(stderr, "[TESTTRI] issued on rt=%d off=0x%08X%c", slot, b.rt_slots[slot].offset, '\n');
}

void d3d12_drawargs(const D3d12DrawRecord& r, int32_t slot, const uint32_t v[4]) {
    // The value of DRAWARGS is itself the limit on lines, and unset it is 0.
    if (!report_turn(g_drawargs_lines, env_cached<int, read_drawargs>())) return;
    const D3d12BackendState& b = d3d12_backend;
    // Printed beside the record's own offset: a non-zero rec with bound 0 means that no slot was
    // found and the draw goes to the back buffer.
    uint32_t bound = slot >= 0 ? b.rt_slots[slot].offset : 0;
    std::fprintf(stderr,
                 "[DRAWARGS] verts=%u start=%u rt=%d rec=0x%08X bound=0x%08X tex0=0x%08X texrt=%d "
                 "dvp=%.0f,%.0f %.0fx%.0f%c",
                 r.cnt, r.vbofs / D3D12_VP_VERTEX_BYTES, slot, r.rt, bound, r.t0.raw, r.tex_rt[0],
                 static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                 static_cast<double>(v[3]), '\n');
}
