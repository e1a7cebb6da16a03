// Draw state of the seam drawn and read back with fixed shaders: indexed strips cut at the
// restart index, scissor, stencil marks and their reference, the blend factor and the min/max
// equations, depth functions.
#include <cstring>
#include <vector>

#include "gpu_fixture.h"

namespace {

// Root constants: float4 (unused, unused, depth, unused), then the colour.
const char kPlaceVs[] = R"(
GPU_ROOT_CONSTANTS cbuffer Draw : register(b0) { float4 place; float4 colour; };
float4 main(float2 p : POSITION) : SV_Position { return float4(p, place.z, 1); }
)";
// Both stages read the same b0 block, the vertex shader its depth and this one its colour, which
// is why the root parameter is visible to all stages.
const char kColourPs[] = R"(
GPU_ROOT_CONSTANTS cbuffer Draw : register(b0) { float4 place; float4 colour; };
float4 main(float4 pos : SV_Position) : SV_Target { return colour; }
)";

// The highest vertex written is kRestartProbe + 1 = 65536, which needs 65537 entries.
constexpr uint32_t kMostVertices = 65537; // 16-bit indices reach vertex 65535; one more for a base of 1
constexpr uint32_t kRestartProbe = 65535;

// Tests built on this call begin() first, then set the state under test, then draw and read the
// target. Vertices 0 to 5 hold a quad over the whole target until a test overwrites them.
struct StateFixture : GpuFixture {
    GpuTestProgram* program = nullptr;
    GpuBuffer *vertices = nullptr, *indices = nullptr;
    float* vertex_data = nullptr;
    uint8_t* index_data = nullptr;
    GpuTexture* depth = nullptr;

    void SetUp() override {
        GpuFixture::SetUp();
        GpuRootSignatureDesc d{};
        // The last number counts 32-bit values: two float4 make 8, the same count that constants()
        // sends.
        d.params[0] = {GPU_ROOT_CONSTANTS, GPU_STAGE_ALL, GPU_REG_CBV, 0, 0, 8};
        d.param_count = 1;
        program = new GpuTestProgram(device, d, kPlaceVs, kColourPs);
        ASSERT_TRUE(program->ok()) << program->error;
        void* mapped = nullptr;
        // One vertex is a float2, hence 8 bytes each and the stride of 8 in begin().
        vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 8ull * kMostVertices, &mapped);
        vertex_data = static_cast<float*>(mapped);
        indices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 4096, &mapped);
        index_data = static_cast<uint8_t*>(mapped);
        depth = gpu_texture_create(device, GPU_FORMAT_D24S8, GPU_TEST_SIZE, GPU_TEST_SIZE,
                                   GPU_USAGE_DEPTH_STENCIL, GPU_STATE_DEPTH_WRITE);
        ASSERT_TRUE(vertices && indices && depth);
        // Two triangles covering clip space from -1 to 1, which quad() draws as vertices 0 to 5.
        const float quad[12] = {-1, -1, -1, 1, 1, 1, -1, -1, 1, 1, 1, -1};
        std::memcpy(vertex_data, quad, sizeof quad);
    }
    void TearDown() override {
        // Everything made from the device is released before the base TearDown destroys it.
        gpu_texture_destroy(depth);
        gpu_buffer_destroy(indices);
        gpu_buffer_destroy(vertices);
        delete program;
        GpuFixture::TearDown();
    }
    GpuPipelineDesc desc() const { return gpu_test_desc(program->root, program->vs, program->ps); }
    GpuPipeline* make(const GpuPipelineDesc& p) {
        uint32_t code = 0;
        // A failed creation is recorded with its code but does not end the test, so callers assert
        // on the returned pointer themselves.
        GpuPipeline* made = gpu_pipeline_create(device, p, &code);
        EXPECT_NE(made, nullptr) << code;
        return made;
    }
    // Clears the target to `rgba` (and the depth-stencil when bound) and binds it.
    void begin(const float rgba[4], bool with_depth, float clear_depth = 1.0f) {
        gpu_clear_rtv(list, target, rgba);
        // Stencil is cleared to 0 along with the depth, the value StencilTest expects wherever no
        // mark was drawn.
        if (with_depth) gpu_clear_dsv(list, depth, clear_depth, 0);
        gpu_set_render_targets(list, target, with_depth ? depth : nullptr);
        // The root signature has to be bound before constants() can fill its parameter 0.
        gpu_set_root_signature(list, program->root);
        gpu_set_vertex_buffer(list, vertices, 0, 8);
    }
    void constants(float z, const float colour[4]) {
        // Index 2 is place.z and indices 4 to 7 are the colour, in the order of the shader's
        // cbuffer.
        const float values[8] = {0, 0, z, 0, colour[0], colour[1], colour[2], colour[3]};
        gpu_set_root_constants(list, 0, values, 8);
    }
    void quad(GpuPipeline* p, float z, const float colour[4]) {
        // Only the pipeline, topology and constants are set here; scissor, stencil reference and
        // blend factor stay as the test left them, so those must be set before this call.
        gpu_set_pipeline(list, p);
        gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
        constants(z, colour);
        gpu_draw(list, 6, 0);
    }
};

const float kBlackRgba[4] = {0, 0, 0, 1};
const float kRedRgba[4] = {1, 0, 0, 1};

// Channel 0 is red and 3 is alpha: for 0xFF0000FF, channel 0 gives 255 and channel 1 gives 0.
uint32_t channel(uint32_t pixel, uint32_t i) {
    return pixel >> (8 * i) & 0xFF;
}

// Two squares in one strip, top left and bottom right, with the restart index between them; the
// vertex that index names when it is no cut lies at the top right, so a strip that runs on
// through it paints the top right quadrant's upper half.
struct RestartCase {
    // `first` counts indices to skip in the index buffer, while `base` is added to each index to
    // find its vertex. `bridge` tells whether the strip is expected to run on through the restart
    // value.
    GpuIndexFormat format;
    uint32_t strip_cut;
    uint32_t first, base;
    bool bridge;
};
class RestartTest : public StateFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, StripsCutAtTheRestartIndexOnly) {
    const RestartCase& c = GetParam();
    // The first four corners span pixels 0 to 31 on both axes, the last four pixels 32 to 63.
    const float squares[8][2] = {{-1, 1}, {-1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, -1}, {1, 0}, {1, -1}};
    // Vertices are shifted up by `base` and the draw adds it back, so index 0 with base 1 reads
    // vertex 1. A draw that dropped the base would miss the squares' places.
    for (uint32_t i = 0; i < 8; i++)
        std::memcpy(vertex_data + 2 * (i + c.base), squares[i], 8);
    const float probe[2] = {1, 1};
    // With base 1 the probe lands at vertex 65536, the last one in the buffer.
    std::memcpy(vertex_data + 2 * (kRestartProbe + c.base), probe, 8);
    const uint32_t restart = c.format == GPU_INDEX_16 ? 0xFFFF : 0xFFFFFFFF;
    const uint32_t strip[9] = {0, 1, 2, 3, restart, 4, 5, 6, 7};
    uint32_t bytes = c.format == GPU_INDEX_16 ? 2 : 4;
    // A draw that ignored `first` would begin with index 0x5A5A, or 23130 in 16 bits, instead of
    // the strip.
    std::memset(index_data, 0x5A, 4096); // indices before `first` are never read
    for (uint32_t i = 0; i < 9; i++) {
        if (bytes == 2) {
            auto v = static_cast<uint16_t>(strip[i]);
            std::memcpy(index_data + (c.first + i) * 2, &v, 2);
        } else {
            std::memcpy(index_data + (c.first + i) * 4, &strip[i], 4);
        }
    }
    GpuPipelineDesc d = desc();
    d.strip_cut = c.strip_cut;
    GpuPipeline* p = make(d);
    ASSERT_NE(p, nullptr);
    begin(kBlackRgba, false);
    gpu_set_pipeline(list, p);
    gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_STRIP);
    constants(0, kRedRgba);
    gpu_set_index_buffer(list, indices, 0, c.format);
    // Nine indices: four corners, the restart value, four corners.
    gpu_draw_indexed(list, 9, c.first, static_cast<int32_t>(c.base));
    read_target();
    EXPECT_EQ(pixel(16, 16), kRed) << "first square";
    EXPECT_EQ(pixel(48, 48), kRed) << "second square";
    // Uncut, the strip forms a triangle from (0, 1), (0, 0) and the probe at (1, 1). Pixel (40, 8)
    // lies at about (0.27, 0.73), above that triangle's diagonal and so inside it. With the cut,
    // nothing reaches this quadrant.
    EXPECT_EQ(pixel(40, 8), c.bridge ? kRed : kBlack) << "past the restart index";
    gpu_pipeline_destroy(p);
}

// The first two cases differ only in strip_cut: with 0, the index 0xFFFF is an ordinary vertex
// number and the squares are bridged. The last two add a skipped start and a base, so the cut must
// be recognised on the raw index, before the base is added.
INSTANTIATE_TEST_SUITE_P(Seam, RestartTest,
                         ::testing::Values(RestartCase{GPU_INDEX_16, 0xFFFF, 0, 0, false},
                                           RestartCase{GPU_INDEX_16, 0, 0, 0, true},
                                           RestartCase{GPU_INDEX_16, 0xFFFF, 3, 1, false},
                                           RestartCase{GPU_INDEX_32, 0xFFFFFFFF, 2, 1, false}));

TEST_F(StateFixture, ScissorNarrowsTheDraw) {
    GpuPipeline* p = make(desc());
    ASSERT_NE(p, nullptr);
    begin(kBlackRgba, false);
    // The clear in begin() comes before the scissor, so the black outside the rectangle covers the
    // whole target. Origin 8 plus size 16 ends at 24, which is exclusive: pixel 23 is drawn and 24
    // is not.
    gpu_set_scissor(list, 8, 8, 16, 16);
    quad(p, 0, kRedRgba);
    read_target();
    EXPECT_EQ(pixel(8, 8), kRed);
    EXPECT_EQ(pixel(23, 23), kRed);
    EXPECT_EQ(pixel(7, 8), kBlack);
    EXPECT_EQ(pixel(24, 23), kBlack);
    EXPECT_EQ(pixel(40, 40), kBlack);
    gpu_pipeline_destroy(p);
}

// The left half is marked 5 through a pipeline that writes no colour; then a full quad tests
// against the reference.
struct StencilCase {
    // `left` is the colour expected where the stencil holds 5, `right` where it still holds the
    // cleared 0.
    uint32_t func, ref;
    uint8_t read_mask;
    uint32_t left, right;
};
class StencilTest : public StateFixture, public ::testing::WithParamInterface<StencilCase> {};

TEST_P(StencilTest, MarksAndReferenceDecide) {
    const StencilCase& c = GetParam();
    const float left_half[12] = {-1, -1, -1, 1, 0, 1, -1, -1, 0, 1, 0, -1};
    // Twelve floats in is vertex 6, just past the full quad, so both shapes stay available to the
    // two draws.
    std::memcpy(vertex_data + 12, left_half, sizeof left_half);
    GpuPipelineDesc mark = desc();
    // Depth testing stays off in both pipelines; has_depth is set because a depth-stencil target
    // is bound.
    mark.has_depth = true;
    // With colour writes off, red in the left half can only come from the second draw.
    mark.blend.write_mask = 0;
    mark.stencil = {
        true, 0xFF, 0xFF, {GPU_STENCIL_KEEP, GPU_STENCIL_KEEP, GPU_STENCIL_REPLACE, GPU_COMPARE_ALWAYS}, {}};
    // Both faces get the same operations, so the winding of the triangles does not affect the
    // result.
    mark.stencil.back = mark.stencil.front;
    GpuPipelineDesc test = desc();
    test.has_depth = true;
    // Every operation keeps the stored value and the third field is 0, so testing leaves the marks
    // unchanged.
    test.stencil = {true, c.read_mask, 0, {GPU_STENCIL_KEEP, GPU_STENCIL_KEEP, GPU_STENCIL_KEEP, c.func}, {}};
    test.stencil.back = test.stencil.front;
    GpuPipeline* pm = make(mark);
    GpuPipeline* pt = make(test);
    ASSERT_TRUE(pm && pt);
    begin(kBlackRgba, true);
    gpu_set_pipeline(list, pm);
    gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
    constants(0, kRedRgba);
    // The replace operation stores the current reference, so this 5 is what gets written into the
    // left half.
    gpu_set_stencil_ref(list, 5);
    gpu_draw(list, 6, 6);
    // Changing the reference now affects only the draw that follows; the marks were recorded with
    // 5.
    gpu_set_stencil_ref(list, c.ref);
    quad(pt, 0, kRedRgba);
    read_target();
    EXPECT_EQ(pixel(16, 32), c.left);
    EXPECT_EQ(pixel(48, 32), c.right);
    gpu_pipeline_destroy(pt);
    gpu_pipeline_destroy(pm);
}

constexpr uint32_t kEqual = 3, kNotEqual = 6;
// With mask 0x04, reference 7 and mark 5 both reduce to 4 and match, while the unmarked 0 does
// not. Reference 6 under the full mask equals neither 5 nor 0, so both halves stay black.
INSTANTIATE_TEST_SUITE_P(Seam, StencilTest,
                         ::testing::Values(StencilCase{kEqual, 5, 0xFF, kRed, kBlack},
                                           StencilCase{kEqual, 6, 0xFF, kBlack, kBlack},
                                           StencilCase{kEqual, 7, 0x04, kRed, kBlack}, // only bit 2 compared
                                           StencilCase{kNotEqual, 5, 0xFF, kBlack, kRed}));

// Over a target cleared to 0.5 grey.
struct BlendCase {
    // `red` and `green` are expected bytes, not fractions; blue and alpha are not compared.
    uint32_t src, dst, op;
    float colour[4];
    float factor[4];
    uint32_t red, green;
};
class BlendTest : public StateFixture, public ::testing::WithParamInterface<BlendCase> {};

constexpr uint32_t kZero = 1, kOne = 2, kBlendFactor = 14, kInvBlendFactor = 15;
constexpr uint32_t kAdd = 1, kMin = 4, kMax = 5;

TEST_P(BlendTest, FactorAndEquation) {
    const BlendCase& c = GetParam();
    GpuPipelineDesc d = desc();
    // Colour and alpha share the same factors and equation; the final 15 writes all four channels.
    d.blend = {true, c.src, c.dst, c.op, c.src, c.dst, c.op, 15};
    GpuPipeline* p = make(d);
    ASSERT_NE(p, nullptr);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    begin(grey, false);
    gpu_set_blend_factor(list, c.factor);
    quad(p, 0, c.colour);
    read_target();
    uint32_t got = pixel(32, 32);
    // A tolerance of one step allows for rounding: 0.5 * 255 is 127.5 and may be stored as 127 or
    // 128.
    EXPECT_NEAR(channel(got, 0), c.red, 1.0) << std::hex << got;
    EXPECT_NEAR(channel(got, 1), c.green, 1.0) << std::hex << got;
    gpu_pipeline_destroy(p);
}

// The second case gives red 1 * 0.25 + 0.5 * 0.75 = 0.625, about 160, and green 0.5 * 0.75 =
// 0.375, about 96. Min keeps 0.25 and the grey 0.5, or 64 and 128; max keeps 0.5 and 0.75, or 128
// and 191.
INSTANTIATE_TEST_SUITE_P(
    Seam, BlendTest,
    ::testing::Values(BlendCase{kBlendFactor, kZero, kAdd, {1, 1, 1, 1}, {0.25f, 0.75f, 0, 0}, 64, 191},
                      BlendCase{
                          kBlendFactor, kInvBlendFactor, kAdd, {1, 0, 0, 1}, {0.25f, 0.25f, 0, 0}, 160, 96},
                      BlendCase{kOne, kOne, kMin, {0.25f, 0.75f, 0, 1}, {0, 0, 0, 0}, 64, 128},
                      BlendCase{kOne, kOne, kMax, {0.25f, 0.75f, 0, 1}, {0, 0, 0, 0}, 128, 191}));

// Over depth cleared to 0.5.
struct DepthCase {
    // The comparison reads as the quad's z against the stored 0.5, so LESS draws 0.3 and rejects
    // 0.7.
    uint32_t func;
    float z;
    bool drawn;
};
class DepthTest : public StateFixture, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(DepthTest, FunctionDecides) {
    const DepthCase& c = GetParam();
    GpuPipelineDesc d = desc();
    d.has_depth = d.depth_test = true;
    d.depth_func = c.func;
    GpuPipeline* p = make(d);
    ASSERT_NE(p, nullptr);
    begin(kBlackRgba, true, 0.5f);
    quad(p, c.z, kRedRgba);
    read_target();
    EXPECT_EQ(pixel(32, 32), c.drawn ? kRed : kBlack);
    gpu_pipeline_destroy(p);
}

constexpr uint32_t kGreater = 5;
// Never is tried at 0.3 and always at 0.7, where less would give the opposite answer, so a
// fallback to less cannot pass unnoticed. The two cases with function 0 expect exactly the results
// of less, the behaviour of a description that leaves depth_func unset.
INSTANTIATE_TEST_SUITE_P(Seam, DepthTest,
                         ::testing::Values(DepthCase{GPU_COMPARE_LESS, 0.7f, false},
                                           DepthCase{GPU_COMPARE_LESS, 0.3f, true},
                                           DepthCase{kGreater, 0.7f, true}, DepthCase{kGreater, 0.3f, false},
                                           DepthCase{GPU_COMPARE_NEVER, 0.3f, false},
                                           DepthCase{GPU_COMPARE_ALWAYS, 0.7f, true},
                                           DepthCase{0, 0.3f, true}, DepthCase{0, 0.7f, false}));

} // namespace
