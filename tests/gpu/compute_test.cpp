// Compute through the seam: a depth target read by a compute shader into an R32F texture through
// an unordered-access view, as the depth snapshot does; the draws' bindings stay as they were.
#include <cstring>

#include "gpu_fixture.h"

namespace {

// Runs a compute shader that reads a depth texture, adds a constant and stores the sum in an R32F
// texture, then copies the result back for checking. The fixture creates the root signature,
// shader, pipeline, both textures and a heap holding one view of each. Each test records state
// changes, bindings and dispatches in the base fixture's command list and finishes it. One test
// puts a dispatch between two draws to see that the graphics state survives, and another
// dispatches with no pipeline set.
const char kCs[] = R"(
GPU_ROOT_CONSTANTS cbuffer Add : register(b0) { float4 add; };
Texture2D<float> depth_in : register(t0);
RWTexture2D<float> snapshot : register(u0);
[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) { snapshot[id.xy] = depth_in.Load(int3(id.xy, 0)) + add.x; }
)";

constexpr uint32_t kGroup = 8;
constexpr uint32_t kSnapSize = 20; // not a multiple of the group: the last groups run partly outside

struct ComputeFixture : GpuFixture {
    GpuRootSignature* root = nullptr;
    GpuShader* cs = nullptr;
    GpuPipeline* pipeline = nullptr;
    GpuTexture *depth = nullptr, *snapshot = nullptr;
    GpuViewHeap* heap = nullptr;

    void SetUp() override {
        GpuFixture::SetUp();
        GpuRootSignatureDesc d{};
        // The four constants are the 32-bit values of the shader's float4 at b0. The two tables
        // hold one view each, the depth at t0 and the snapshot at u0.
        d.params[0] = {GPU_ROOT_CONSTANTS, GPU_STAGE_ALL, GPU_REG_CBV, 0, 0, 4};
        d.params[1] = {GPU_ROOT_TABLE, GPU_STAGE_ALL, GPU_REG_SRV, 0, 0, 1};
        d.params[2] = {GPU_ROOT_TABLE, GPU_STAGE_COMPUTE, GPU_REG_UAV, 0, 0, 1};
        d.param_count = 3;
        char error[512] = "";
        root = gpu_root_signature_create(device, d, error, sizeof error);
        ASSERT_NE(root, nullptr) << error;
        cs = gpu_compile_hlsl(device, kCs, GPU_STAGE_COMPUTE, root, error, sizeof error);
        ASSERT_NE(cs, nullptr) << error;
        uint32_t code = 0;
        pipeline = gpu_compute_pipeline_create(device, root, cs, &code);
        ASSERT_NE(pipeline, nullptr) << code;
        // The depth texture is created both as a depth target and as something a shader can
        // sample, since the test clears it through one use and reads it through the other.
        depth = gpu_texture_create(device, GPU_FORMAT_D24S8, kSnapSize, kSnapSize,
                                   GPU_USAGE_DEPTH_STENCIL | GPU_USAGE_SAMPLED, GPU_STATE_DEPTH_WRITE);
        snapshot = gpu_texture_create(device, GPU_FORMAT_R32F, kSnapSize, kSnapSize,
                                      GPU_USAGE_STORAGE | GPU_USAGE_SAMPLED, GPU_STATE_UAV);
        heap = gpu_view_heap_create(device, 32);
        ASSERT_TRUE(depth && snapshot && heap);
        // The views sit in slots 16 and 17, not at the start of the heap, so a table that ignored
        // its slot offset would miss them. The depth is viewed as R32F so that the shader reads it
        // as a plain float.
        gpu_write_view(heap, 16, {depth, GPU_FORMAT_R32F, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
        gpu_write_uav(heap, 17, snapshot, GPU_FORMAT_R32F);
    }
    void TearDown() override {
        // Objects go in the reverse order of creation, with the base fixture and its device last.
        gpu_view_heap_destroy(heap);
        gpu_texture_destroy(snapshot);
        gpu_texture_destroy(depth);
        gpu_pipeline_destroy(pipeline);
        gpu_shader_destroy(cs);
        gpu_root_signature_destroy(root);
        GpuFixture::TearDown();
    }
    float snapped(uint32_t x, uint32_t y) const {
        float v;
        // Rows in the read-back buffer are GPU_ROW_PITCH_ALIGN bytes apart, not 20 * 4, and a
        // texel is 4 bytes. Copying the bytes reads them as a float without an aliasing cast.
        std::memcpy(&v, pixels + y * GPU_ROW_PITCH_ALIGN + x * 4, 4);
        return v;
    }
};

TEST_F(ComputeFixture, DepthReadIntoAnUnorderedAccessView) {
    gpu_set_render_targets(list, target, depth);
    gpu_clear_dsv(list, depth, 0.25f, 0);
    // The clear writes the depth and the shader reads it, so the texture has to change state
    // between the two; the state is put back after the dispatch.
    gpu_transition(list, depth, GPU_STATE_DEPTH_WRITE, GPU_STATE_NPS_RESOURCE);
    gpu_set_compute_root_signature(list, root);
    gpu_set_compute_pipeline(list, pipeline);
    const float add[4] = {0.5f, 0, 0, 0};
    gpu_set_compute_root_constants(list, 0, add, 4);
    gpu_set_compute_root_table(list, 1, heap, 16);
    gpu_set_compute_root_table(list, 2, heap, 17);
    // Rounded up, (20 + 8 - 1) / 8 = 3 groups a side, which cover 24 texels. Plain division would
    // give 2 groups and leave texels 16 to 19 unwritten.
    uint32_t groups = (kSnapSize + kGroup - 1) / kGroup;
    gpu_dispatch(list, groups, groups, 1);
    // The barrier makes the shader's writes complete before the snapshot is copied.
    gpu_uav_barrier(list, snapshot);
    gpu_transition(list, depth, GPU_STATE_NPS_RESOURCE, GPU_STATE_DEPTH_WRITE);
    gpu_transition(list, snapshot, GPU_STATE_UAV, GPU_STATE_COPY_SRC);
    gpu_copy_texture_to_buffer(list, snapshot, readback, 0, GPU_ROW_PITCH_ALIGN);
    gpu_transition(list, snapshot, GPU_STATE_COPY_SRC, GPU_STATE_UAV);
    finish();
    EXPECT_NEAR(snapped(0, 0), 0.75f, 1e-5);
    // The value is 0.25 from the clear plus 0.5 from the constant. Texel 19 belongs to the third
    // group, so this corner checks the group that runs partly outside.
    EXPECT_NEAR(snapped(kSnapSize - 1, kSnapSize - 1), 0.75f, 1e-5);
    EXPECT_NEAR(snapped(3, kSnapSize - 2), 0.75f, 1e-5);
}

// A draw after a dispatch still runs the graphics pipeline set before it (Direct3D 12 holds one
// pipeline slot for both kinds).
TEST_F(ComputeFixture, DrawsAfterADispatchKeepTheirPipeline) {
    GpuRootSignatureDesc none{};
    GpuTestProgram red(device, none, GPU_TEST_PLACE_VS,
                       "float4 main() : SV_Target { return float4(1, 0, 0, 1); }");
    ASSERT_TRUE(red.ok()) << red.error;
    GpuPipeline* p = gpu_test_pipeline(device, red.root, red.vs, red.ps, GPU_CULL_NONE);
    void* mapped = nullptr;
    // One triangle with corners (-1, -1), (-1, 3) and (3, -1) covers the whole target, so the
    // scissor alone decides which half a draw fills.
    const float cover[6] = {-1, -1, -1, 3, 3, -1};
    GpuBuffer* vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, sizeof cover, &mapped);
    ASSERT_TRUE(p && vertices && mapped);
    std::memcpy(mapped, cover, sizeof cover);
    constexpr uint32_t kHalf = GPU_TEST_SIZE / 2;
    begin_triangles(red.root, p, vertices, 0, 8);
    gpu_set_scissor(list, 0, 0, kHalf, GPU_TEST_SIZE);
    gpu_draw(list, 3, 0);
    gpu_transition(list, depth, GPU_STATE_DEPTH_WRITE, GPU_STATE_NPS_RESOURCE);
    gpu_set_compute_root_signature(list, root);
    gpu_set_compute_pipeline(list, pipeline);
    // The add constants are left unset, because the snapshot's contents are not checked here; the
    // dispatch only has to take place between the draws.
    gpu_set_compute_root_table(list, 1, heap, 16);
    gpu_set_compute_root_table(list, 2, heap, 17);
    gpu_dispatch(list, 1, 1, 1);
    gpu_transition(list, depth, GPU_STATE_NPS_RESOURCE, GPU_STATE_DEPTH_WRITE);
    // Only the scissor changes before the second draw. The root signature, pipeline and vertex
    // buffer are deliberately not set again, so the right half turns red only if the dispatch left
    // them in force.
    gpu_set_scissor(list, kHalf, 0, kHalf, GPU_TEST_SIZE);
    gpu_draw(list, 3, 0);
    read_target();
    // The first pixel lies in the half drawn before the dispatch, the second in the half drawn
    // after it.
    EXPECT_EQ(pixel(4, 4), kRed);
    EXPECT_EQ(pixel(GPU_TEST_SIZE - 4, GPU_TEST_SIZE - 4), kRed);
    gpu_buffer_destroy(vertices);
    gpu_pipeline_destroy(p);
}

TEST_F(ComputeFixture, DispatchWithoutPipelineDoesNothing) {
    // The fixture has built a pipeline, but this list is given only the root signature, so the
    // dispatch has nothing to run.
    gpu_set_compute_root_signature(list, root);
    gpu_dispatch(list, 1, 1, 1); // no pipeline set on this list: dropped, not a fault
    finish();
    SUCCEED();
}

} // namespace
