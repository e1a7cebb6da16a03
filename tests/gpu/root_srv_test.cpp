// A root structured buffer read by a pixel shader at an offset into its buffer: Linux only, as
// Wine's shader compiler knows no buffer objects.
#include <cstring>

#include "gpu_fixture.h"

namespace {

const char kFullVs[] = R"(
float4 main(float2 p : POSITION) : SV_Position { return float4(p * 2 - 1, 0, 1); }
)";
const char kSrvPaintPs[] = R"(
struct Paint { float4 colour; };
StructuredBuffer<Paint> paints : register(t0);
float4 main(float4 pos : SV_Position) : SV_Target { return paints[1].colour; }
)";

constexpr uint32_t kOffset = 256; // the second binding place of the buffer

TEST_F(GpuFixture, RootStructuredBufferAtAnOffset) {
    GpuRootSignatureDesc d{};
    d.params[0] = {GPU_ROOT_SRV, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 64};
    d.param_count = 1;
    GpuTestProgram program(device, d, kFullVs, kSrvPaintPs);
    ASSERT_TRUE(program.ok()) << program.error;
    void* mapped = nullptr;
    GpuBuffer* vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 256, &mapped);
    ASSERT_NE(vertices, nullptr);
    const float square[12] = {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1};
    std::memcpy(mapped, square, sizeof square);
    GpuBuffer* paints = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 2 * kOffset, &mapped);
    ASSERT_NE(paints, nullptr);
    // Element 1 from the offset is green; element 1 from the start, and element 0, are red.
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    auto* f = static_cast<float*>(mapped);
    for (uint32_t i = 0; i < 2 * kOffset / sizeof red; i++)
        std::memcpy(f + i * 4, red, sizeof red);
    std::memcpy(f + (kOffset + sizeof green) / 4, green, sizeof green);
    GpuPipeline* p = gpu_test_pipeline(device, program.root, program.vs, program.ps, GPU_CULL_NONE);
    ASSERT_NE(p, nullptr);
    begin_triangles(program.root, p, vertices, 0, 8);
    gpu_set_root_srv(list, 0, paints, kOffset);
    gpu_draw(list, 6, 0);
    read_target();
    EXPECT_EQ(pixel(5, 5), 0xFF00FF00u);
    EXPECT_EQ(pixel(60, 60), 0xFF00FF00u);
    gpu_pipeline_destroy(p);
    gpu_buffer_destroy(paints);
    gpu_buffer_destroy(vertices);
}

} // namespace
