// Several colour targets at once: a pipeline built for the count, one draw writing a different
// colour to each target, and a later single-target draw that leaves the others as they were.
#include <vector>

#include "gpu_fixture.h"

namespace {

// Draws with pixel shaders that have one, two or four outputs and reads back the centre pixel of
// each target. The fixture adds further textures to the base fixture's target, so index 0 means
// that target and higher indices mean the added ones. A draw builds a pipeline for the given
// number of targets, binds that many and finishes the list before the pipeline is destroyed.
// Targets rest in the render target state between steps, which clears, draws and the read-back
// rely on.
const char kFourOutputsPs[] = R"(
struct Out { float4 t0 : SV_Target0; float4 t1 : SV_Target1; float4 t2 : SV_Target2; float4 t3 : SV_Target3; };
Out main(float4 pos : SV_Position) {
    Out o;
    o.t0 = float4(1, 0, 0, 1);
    o.t1 = float4(0, 1, 0, 1);
    o.t2 = float4(0, 0, 1, 1);
    o.t3 = float4(1, 1, 1, 1);
    return o;
}
)";
const char kTwoOutputsPs[] = R"(
struct Out { float4 t0 : SV_Target0; float4 t1 : SV_Target1; };
Out main(float4 pos : SV_Position) {
    Out o;
    o.t0 = float4(1, 0, 0, 1);
    o.t1 = float4(0, 1, 0, 1);
    return o;
}
)";
const char kOneOutputPs[] = R"(
float4 main(float4 pos : SV_Position) : SV_Target { return float4(0, 0, 0, 1); }
)";

struct ColourTargets : GpuFixture {
    GpuBuffer* vertices = nullptr;
    std::vector<GpuTexture*> more; // targets 1 onwards; the fixture's target is 0

    void SetUp() override {
        GpuFixture::SetUp();
        void* mapped = nullptr;
        // Six vertices of two floats take 6 * 2 * 4 = 48 bytes, and the 8 passed when the buffer
        // is bound is the size of one vertex. The two triangles share the diagonal from (-1, -1)
        // to (1, 1) and fill the target.
        vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 48, &mapped);
        ASSERT_TRUE(vertices);
        const float quad[12] = {-1, -1, -1, 1, 1, 1, -1, -1, 1, 1, 1, -1};
        std::memcpy(mapped, quad, sizeof quad);
        for (uint32_t i = 1; i < GPU_MAX_TARGETS; i++) {
            more.push_back(gpu_texture_create(device, GPU_FORMAT_RGBA8, GPU_TEST_SIZE, GPU_TEST_SIZE,
                                              GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED,
                                              GPU_STATE_RENDER_TARGET));
            ASSERT_TRUE(more.back());
        }
    }
    void TearDown() override {
        // The base fixture's teardown comes last, because the textures and the buffer were created
        // on its device.
        for (GpuTexture* t : more)
            gpu_texture_destroy(t);
        gpu_buffer_destroy(vertices);
        GpuFixture::TearDown();
    }
    GpuTexture* colour(uint32_t i) const { return i ? more[i - 1] : target; }
    // A full-target quad of `ps` into the first `count` targets.
    void draw(const char* ps, uint32_t count) {
        GpuRootSignatureDesc d{};
        GpuTestProgram program(device, d, GPU_TEST_PLACE_VS, ps);
        ASSERT_TRUE(program.ok()) << program.error;
        GpuPipelineDesc p = gpu_test_desc(program.root, program.vs, program.ps);
        // The pipeline's target count has to agree with the number of targets bound below, so both
        // come from the same argument.
        p.color_count = count;
        uint32_t code = 0;
        GpuPipeline* pipeline = gpu_pipeline_create(device, p, &code);
        ASSERT_NE(pipeline, nullptr) << code;
        GpuTexture* colours[GPU_MAX_TARGETS];
        for (uint32_t i = 0; i < count; i++)
            colours[i] = colour(i);
        gpu_set_render_targets_n(list, colours, count, nullptr);
        gpu_set_root_signature(list, program.root);
        gpu_set_pipeline(list, pipeline);
        gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(list, vertices, 0, 8);
        gpu_draw(list, 6, 0);
        // The recorded commands refer to the pipeline, so the list is finished before the pipeline
        // is destroyed.
        finish();
        gpu_pipeline_destroy(pipeline);
    }
    uint32_t centre_of(uint32_t i) {
        GpuTexture* t = colour(i);
        // The texture goes to the copy source state for the copy and back again afterwards, so the
        // next clear or draw finds it as a render target.
        gpu_transition(list, t, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(list, t, readback, 0, GPU_ROW_PITCH_ALIGN);
        gpu_transition(list, t, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
        finish();
        // One read-back buffer serves all the targets, so the pixel is taken before another copy
        // overwrites it.
        return pixel(GPU_TEST_SIZE / 2, GPU_TEST_SIZE / 2);
    }
};

TEST_F(ColourTargets, EachTargetTakesItsOutput) {
    struct Row {
        const char* ps;
        uint32_t count;
        // With two outputs, targets 2 and 3 are not bound and must keep the blue they were cleared
        // to. In the four-output row the shader writes blue to target 2 itself, so there the other
        // three targets show that the draw happened.
        uint32_t expect[GPU_MAX_TARGETS]; // kBlue where the draw leaves the clear
    };
    const Row rows[] = {
        {kTwoOutputsPs, 2, {kRed, kGreen, kBlue, kBlue}},
        {kFourOutputsPs, 4, {kRed, kGreen, kBlue, kWhite}},
    };
    const float blue[4] = {0, 0, 1, 1};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        // Clearing before each row removes the colours of the row before, which would otherwise
        // show in targets that the new draw leaves alone.
        for (uint32_t i = 0; i < GPU_MAX_TARGETS; i++)
            gpu_clear_rtv(list, colour(i), blue);
        draw(row.ps, row.count);
        for (uint32_t i = 0; i < GPU_MAX_TARGETS; i++)
            EXPECT_EQ(centre_of(i), row.expect[i]) << "target " << i;
    }
}

TEST_F(ColourTargets, ALaterSingleTargetDrawWritesTheFirstOnly) {
    // No clear is needed, because the first quad covers all four targets. The second draw then
    // turns target 0 from red to black, while green, blue and white must survive in the others.
    draw(kFourOutputsPs, 4);
    draw(kOneOutputPs, 1);
    const uint32_t expect[GPU_MAX_TARGETS] = {kBlack, kGreen, kBlue, kWhite};
    for (uint32_t i = 0; i < GPU_MAX_TARGETS; i++)
        EXPECT_EQ(centre_of(i), expect[i]) << "target " << i;
}

} // namespace
