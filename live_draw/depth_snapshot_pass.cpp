/*
 * Supplies the three operations that depth tracking calls through a table: one-time pipeline
 * set-up, creation of a snapshot texture, and recording of a compute dispatch that copies depth
 * into it. The pipeline objects live in the context, while the entry and its views belong to the
 * caller. Set-up has to succeed and the entry's views have to be written before a dispatch, which
 * finds both views by entry number.
 */
#include "live_draw/depth_snapshot_pass.h"

#include <cstdio>

#include "live_draw/context.h"

namespace {

constexpr uint32_t kGroupSide = 8; // the shader's numthreads
constexpr uint32_t kDepthTable = 0, kSnapshotTable = 1;
constexpr uint32_t kErrorBytes = 512;
constexpr unsigned long kNoCode = 0; // the seam gives no result code for these two

const char kSnapshotCs[] = R"(
Texture2D<float> depth_source : register(t0);
RWTexture2D<float> depth_destination : register(u0);
[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    uint width, height;
    depth_destination.GetDimensions(width, height);
    if (id.x < width && id.y < height)
        depth_destination[id.xy] = depth_source.Load(int3(id.xy, 0));
}
)";

// The buffer starts as an empty string, so an empty first byte means the failed call wrote no
// text.
const char* diagnostics(const char* error) {
    return error[0] ? error : "<no diagnostics>";
}

// Each object is kept in the context as soon as it exists, so a call after a failure goes on from
// the first one still absent, and a call after success returns 0 at once.
int32_t init(LiveDrawContext* c) {
    if (c->snapshot_pipeline) return 0;
    if (!c->device) return -1;
    GpuRootSignatureDesc r{};
    r.params[kDepthTable] = {GPU_ROOT_TABLE, GPU_STAGE_ALL, GPU_REG_SRV, 0, 0, 1};
    r.params[kSnapshotTable] = {GPU_ROOT_TABLE, GPU_STAGE_ALL, GPU_REG_UAV, 0, 0, 1};
    r.param_count = 2;
    char error[kErrorBytes] = "";
    if (!c->snapshot_root) c->snapshot_root = gpu_root_signature_create(c->device, r, error, sizeof error);
    if (!c->snapshot_root) {
        std::fprintf(stderr, "[zetatrack] depth snapshot root signature failed hr=0x%08lX: %s\n", kNoCode,
                     diagnostics(error));
        return -1;
    }
    if (!c->snapshot_cs)
        c->snapshot_cs = gpu_compile_hlsl(c->device, kSnapshotCs, GPU_STAGE_COMPUTE, c->snapshot_root, error,
                                          sizeof error);
    if (!c->snapshot_cs) {
        std::fprintf(stderr, "[zetatrack] depth snapshot shader compile failed hr=0x%08lX: %s\n", kNoCode,
                     diagnostics(error));
        return -1;
    }
    uint32_t code = 0;
    c->snapshot_pipeline = gpu_compute_pipeline_create(c->device, c->snapshot_root, c->snapshot_cs, &code);
    if (!c->snapshot_pipeline) {
        std::fprintf(stderr, "[zetatrack] depth snapshot pipeline failed hr=0x%08lX\n",
                     static_cast<unsigned long>(code));
        return -1;
    }
    return 0;
}

GpuTexture* create_snapshot(LiveDrawContext* c, uint32_t w, uint32_t h) {
    // Written by the pass, sampled by the draws.
    return gpu_texture_create(c->device, GPU_FORMAT_R32F, w, h, GPU_USAGE_STORAGE | GPU_USAGE_SAMPLED,
                              GPU_STATE_UAV);
}

// Rounds up so that a partial group still covers the edge: 1280 gives 160 groups, 1281 gives 161.
// The shader's bounds test drops the texels past the side.
uint32_t groups(uint32_t side) {
    return (side + kGroupSide - 1) / kGroupSide;
}

// The checks come before any recording, so false means the list is untouched and the caller can
// leave its state flags alone.
bool dispatch(LiveDrawContext* c, uint32_t n, const LiveZetaEntry& e, uint32_t w, uint32_t h) {
    if (!c->snapshot_pipeline || !c->staging_views || !c->list) return false;
    GpuCommandList* l = c->list;
    gpu_transition(l, e.depth, GPU_STATE_DEPTH_WRITE, GPU_STATE_NPS_RESOURCE);
    // A new snapshot is already in the unordered access state, so only one that an earlier
    // dispatch left for the pixel shader needs this transition.
    if (e.snapshot_in_shader_state) gpu_transition(l, e.snapshot, GPU_STATE_PS_RESOURCE, GPU_STATE_UAV);
    gpu_set_compute_root_signature(l, c->snapshot_root);
    gpu_set_compute_pipeline(l, c->snapshot_pipeline);
    gpu_set_compute_root_table(l, kDepthTable, c->staging_views, LD_ZETA_DEPTH_VIEW_BASE + n);
    gpu_set_compute_root_table(l, kSnapshotTable, c->staging_views, LD_SNAPSHOT_UAV_BASE + n);
    gpu_dispatch(l, groups(w), groups(h), 1);
    gpu_uav_barrier(l, e.snapshot);
    gpu_transition(l, e.depth, GPU_STATE_NPS_RESOURCE, GPU_STATE_DEPTH_WRITE);
    gpu_transition(l, e.snapshot, GPU_STATE_UAV, GPU_STATE_PS_RESOURCE);
    return true;
}

} // namespace

const LdDepthSnapshotOps ld_depth_snapshot_pass = {init, create_snapshot, dispatch};
