// Samplers from a shader-visible heap, sixteen a table: each addressing mode of a 2 x 1 texture
// (red, green) read past its edge with point filtering, through the sampler at s3 of the table.
#include <cstring>

#include "gpu_fixture.h"

namespace {

// Every pixel samples the same point, given by the root constants, so one pixel is enough to judge
// the result.
const char kSamplePs[] = R"(
GPU_ROOT_CONSTANTS cbuffer At : register(b0) { float4 at; };
Texture2D tex : register(t0);
SamplerState samp : register(s3);
float4 main(float4 pos : SV_Position) : SV_Target { return tex.Sample(samp, at.xy); }
)";

// All four channels zero, alpha included, which sets the border case apart from both texels.
constexpr uint32_t kNone = 0;
// A non-zero base shows that the table's offset is honoured: the first table is never written.
constexpr uint32_t kTableBase = GPU_SAMPLER_TABLE; // the second table of the heap

struct SamplerCase {
    GpuAddress address;
    float u;
    uint32_t expect;
};
class SamplerHeapTest : public GpuFixture, public ::testing::WithParamInterface<SamplerCase> {};

// Builds a three-parameter root signature, puts one sampler in the heap and draws with `c.u` as
// the coordinate. The indices 0, 1 and 2 given to `d.params` are the ones the root calls before
// the draw must use.
TEST_P(SamplerHeapTest, AddressModeOfTheHeapsSampler) {
    const SamplerCase& c = GetParam();
    GpuRootSignatureDesc d{};
    d.params[0] = {GPU_ROOT_CONSTANTS, GPU_STAGE_PIXEL, GPU_REG_CBV, 0, 0, 4};
    d.params[1] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1};
    d.params[2] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SAMPLER, 0, 0, GPU_SAMPLER_TABLE};
    d.param_count = 3;
    GpuTestProgram program(device, d, GPU_TEST_PLACE_VS, kSamplePs);
    ASSERT_TRUE(program.ok()) << program.error;
    GpuViewHeap* views = gpu_view_heap_create(device, 4);
    GpuViewHeap* samplers = gpu_sampler_heap_create(device, 2 * GPU_SAMPLER_TABLE);
    void* mapped = nullptr;
    GpuBuffer* upload = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 4096, &mapped);
    GpuTexture* tex =
        gpu_texture_create(device, GPU_FORMAT_RGBA8, 2, 1, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
    ASSERT_TRUE(views && samplers && upload && tex);
    // Texel centres lie at u = 0.25 for red and u = 0.75 for green.
    const uint32_t texels[2] = {kRed, kGreen};
    std::memcpy(mapped, texels, sizeof texels);
    const float quad[12] = {-1, -1, -1, 1, 1, 1, -1, -1, 1, 1, 1, -1};
    // One upload buffer serves twice: texels at byte 0, vertices at byte 1024, the offset passed
    // to begin_triangles.
    std::memcpy(static_cast<uint8_t*>(mapped) + 1024, quad, sizeof quad);
    gpu_copy_buffer_to_texture(list, upload, 0, GPU_ROW_PITCH_ALIGN, tex);
    // The texture was created as a copy destination, so it must change state between the copy and
    // the draw that samples it.
    gpu_transition(list, tex, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    gpu_write_view(views, 1, {tex, GPU_FORMAT_RGBA8, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    GpuSampler s{GPU_FILTER_POINT,
                 GPU_FILTER_POINT,
                 GPU_FILTER_POINT,
                 c.address,
                 c.address,
                 c.address,
                 0,
                 0,
                 0.0f,
                 0.0f,
                 0.0f};
    // Register s3 is the fourth entry counted from the bound base, so base and offset must match
    // the table set below.
    gpu_write_sampler(samplers, kTableBase + 3, s);
    GpuPipeline* p = gpu_test_pipeline(device, program.root, program.vs, program.ps, GPU_CULL_NONE);
    ASSERT_NE(p, nullptr);
    begin_triangles(program.root, p, upload, 1024, 8);
    // v stays at 0.5, inside the texture, so only u puts the addressing mode to work.
    const float at[4] = {c.u, 0.5f, 0, 0};
    gpu_set_root_constants(list, 0, at, 4);
    gpu_set_root_table(list, 1, views, 1);
    gpu_set_root_table(list, 2, samplers, kTableBase);
    gpu_draw(list, 6, 0);
    read_target();
    EXPECT_EQ(pixel(32, 32), c.expect) << std::hex << pixel(32, 32);
    gpu_pipeline_destroy(p);
    gpu_texture_destroy(tex);
    gpu_buffer_destroy(upload);
    gpu_view_heap_destroy(samplers);
    gpu_view_heap_destroy(views);
}

// Wrap takes -0.25 to 0.75, green. Clamp stops at the left edge, red. Mirror folds 1.75 back to 2
// - 1.75 = 0.25, red, where wrap or clamp would give green. Mirror once uses the absolute value,
// 0.25, red. Border reads no texel and returns zeros.
INSTANTIATE_TEST_SUITE_P(Seam, SamplerHeapTest,
                         ::testing::Values(SamplerCase{GPU_ADDRESS_WRAP, -0.25f, kGreen},
                                           SamplerCase{GPU_ADDRESS_CLAMP, -0.25f, kRed},
                                           SamplerCase{GPU_ADDRESS_MIRROR, 1.75f, kRed},
                                           SamplerCase{GPU_ADDRESS_MIRROR_ONCE, -0.25f, kRed},
                                           SamplerCase{GPU_ADDRESS_BORDER, -0.25f, kNone}));

} // namespace
