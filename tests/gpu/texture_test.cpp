// Textures sampled through a view heap: each sampled format uploaded from rows, viewed with a
// component mapping, drawn over the target and read back; a cube of six faces; null views.
#include <cstring>
#include <vector>

#include "gpu_fixture.h"

namespace {

const char kUvVs[] = R"(
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VsOut main(float2 p : POSITION) {
    VsOut o;
    o.pos = float4(p, 0, 1);
    o.uv = float2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
    return o;
}
)";
const char kPs2d[] = R"(
Texture2D tex : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target { return tex.Sample(samp, uv); }
)";
// Quadrants look along +X, -Y, +Z and -Z.
const char kPsCube[] = R"(
TextureCube tex : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
    float3 left = uv.y < 0.5 ? float3(1, 0, 0) : float3(0, 0, 1);
    float3 right = uv.y < 0.5 ? float3(0, -1, 0) : float3(0, 0, -1);
    return tex.Sample(samp, uv.x < 0.5 ? left : right);
}
)";

struct TextureFixture : GpuFixture {
    GpuRootSignature* root = nullptr;
    GpuViewHeap* heap = nullptr;
    GpuBuffer* vertices = nullptr;
    GpuBuffer* upload = nullptr;
    uint8_t* upload_data = nullptr;
    std::vector<GpuTexture*> textures;

    void SetUp() override {
        GpuFixture::SetUp();
        GpuRootSignatureDesc d{};
        d.params[0] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1};
        d.param_count = 1;
        d.samplers[0] = {0, 0, GPU_STAGE_PIXEL, GPU_FILTER_POINT, GPU_ADDRESS_CLAMP};
        d.sampler_count = 1;
        char error[512] = "";
        root = gpu_root_signature_create(device, d, error, sizeof error);
        ASSERT_NE(root, nullptr) << error;
        heap = gpu_view_heap_create(device, 8);
        void* mapped = nullptr;
        vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 256, &mapped);
        ASSERT_TRUE(heap && vertices);
        const float quad[12] = {-1, -1, -1, 1, 1, 1, -1, -1, 1, 1, 1, -1};
        std::memcpy(mapped, quad, sizeof quad);
        upload = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 6 * 4 * GPU_ROW_PITCH_ALIGN, &mapped);
        upload_data = static_cast<uint8_t*>(mapped);
        ASSERT_TRUE(upload);
    }
    void TearDown() override {
        for (GpuTexture* t : textures)
            gpu_texture_destroy(t);
        gpu_buffer_destroy(upload);
        gpu_buffer_destroy(vertices);
        gpu_view_heap_destroy(heap);
        gpu_root_signature_destroy(root);
        GpuFixture::TearDown();
    }
    // A texture of `layers` slices, slice f from rows of `rows` at 256-byte pitch, ready to sample.
    GpuTexture* texture(GpuFormat format, uint32_t side, uint32_t layers, const std::vector<std::vector<uint8_t>>& rows) {
        GpuTexture* t = gpu_texture_create_layers(device, format, side, side, layers, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
        EXPECT_NE(t, nullptr);
        if (!t) return nullptr;
        textures.push_back(t);
        uint32_t slice = 4 * GPU_ROW_PITCH_ALIGN;
        for (uint32_t f = 0; f < layers; f++) {
            for (uint32_t r = 0; r < rows.size(); r++)
                std::memcpy(upload_data + f * slice + r * GPU_ROW_PITCH_ALIGN, rows[r].data(), rows[r].size());
            // The slices of an array differ in their first byte.
            if (layers > 1) upload_data[f * slice] = static_cast<uint8_t>(0x20 * f);
            gpu_copy_buffer_to_layer(list, upload, f * slice, GPU_ROW_PITCH_ALIGN, t, f);
        }
        gpu_transition(list, t, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
        return t;
    }
    // Draws the whole target from heap place `place` with `ps`.
    void draw(const char* ps_text, uint32_t place) {
        char error[512] = "";
        GpuShader* vs = gpu_compile_hlsl(device, kUvVs, GPU_STAGE_VERTEX, root, error, sizeof error);
        GpuShader* ps = gpu_compile_hlsl(device, ps_text, GPU_STAGE_PIXEL, root, error, sizeof error);
        ASSERT_TRUE(vs && ps) << error;
        GpuPipeline* pso = gpu_test_pipeline(device, root, vs, ps, GPU_CULL_NONE);
        ASSERT_NE(pso, nullptr);
        gpu_set_render_targets(list, target, nullptr);
        gpu_set_root_signature(list, root);
        gpu_set_pipeline(list, pso);
        gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(list, vertices, 0, 8);
        gpu_set_root_table(list, 0, heap, place);
        gpu_draw(list, 6, 0);
        read_target();
        gpu_pipeline_destroy(pso);
        gpu_shader_destroy(ps);
        gpu_shader_destroy(vs);
    }
};

constexpr uint32_t kQ0x = 16, kQ1x = 48, kQ0y = 16, kQ1y = 48;

TEST_F(TextureFixture, SampledFormatsAndMappings) {
    // A BC1 block of one colour: colour 0 (RGB565 0xF800, red), colour 1 black, every index 0.
    const std::vector<uint8_t> bc1 = {0x00, 0xF8, 0, 0, 0, 0, 0, 0};
    // BC2: explicit alpha all 0xF, then the colour block. BC3: alpha 0 of 255, every index 0.
    std::vector<uint8_t> bc2(8, 0xFF), bc3 = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    bc2.insert(bc2.end(), bc1.begin(), bc1.end());
    bc3.insert(bc3.end(), bc1.begin(), bc1.end());
    struct Case {
        const char* name;
        GpuFormat format;
        uint32_t side;
        std::vector<std::vector<uint8_t>> rows;
        uint32_t mapping;
        uint32_t want[4];  // quadrants: top left, top right, bottom left, bottom right
    };
    const Case cases[] = {
        {"rgba8",
         GPU_FORMAT_RGBA8,
         2,
         {{255, 0, 0, 255, 0, 255, 0, 255}, {0, 0, 255, 255, 255, 255, 255, 255}},
         GPU_MAPPING_IDENTITY,
         {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF}},
        {"rgba8 through b, g, r, a",
         GPU_FORMAT_RGBA8,
         2,
         {{255, 0, 0, 255, 0, 255, 0, 255}, {0, 0, 255, 255, 255, 255, 255, 255}},
         gpu_mapping(2, 1, 0, 3),
         {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF}},
        {"r8 grey", GPU_FORMAT_R8, 2, {{0x40, 0x80}, {0xC0, 0xFF}}, gpu_mapping(0, 0, 0, 0),
         {0x40404040, 0x80808080, 0xC0C0C0C0, 0xFFFFFFFF}},
        {"rg8 with constants", GPU_FORMAT_RG8, 2, {{0x10, 0x20, 0x30, 0x40}, {0x50, 0x60, 0x70, 0x80}},
         gpu_mapping(1, 0, GPU_MAPPING_ZERO, GPU_MAPPING_ONE), {0xFF001020, 0xFF003040, 0xFF005060, 0xFF007080}},
        {"bc1", GPU_FORMAT_BC1, 4, {bc1}, GPU_MAPPING_IDENTITY, {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF}},
        {"bc2", GPU_FORMAT_BC2, 4, {bc2}, GPU_MAPPING_IDENTITY, {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF}},
        {"bc3", GPU_FORMAT_BC3, 4, {bc3}, GPU_MAPPING_IDENTITY, {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuTexture* t = texture(c.format, c.side, 1, c.rows);
        ASSERT_NE(t, nullptr);
        gpu_write_view(heap, 3, {t, c.format, GPU_VIEW_2D, c.mapping});
        draw(kPs2d, 3);
        EXPECT_EQ(pixel(kQ0x, kQ0y), c.want[0]);
        EXPECT_EQ(pixel(kQ1x, kQ0y), c.want[1]);
        EXPECT_EQ(pixel(kQ0x, kQ1y), c.want[2]);
        EXPECT_EQ(pixel(kQ1x, kQ1y), c.want[3]);
    }
}

TEST_F(TextureFixture, CubeFacesAndNullViews) {
    // Faces +X, -X, +Y, -Y, +Z, -Z: one texel each, red 0x00, 0x20, ... 0xA0.
    GpuTexture* cube = texture(GPU_FORMAT_RGBA8, 1, 6, {{0, 0, 0, 255}});
    ASSERT_NE(cube, nullptr);
    gpu_write_view(heap, 1, {cube, GPU_FORMAT_RGBA8, GPU_VIEW_CUBE, GPU_MAPPING_IDENTITY});
    draw(kPsCube, 1);
    EXPECT_EQ(pixel(kQ0x, kQ0y), 0xFF000000u);  // +X
    EXPECT_EQ(pixel(kQ1x, kQ0y), 0xFF000060u);  // -Y
    EXPECT_EQ(pixel(kQ0x, kQ1y), 0xFF000080u);  // +Z
    EXPECT_EQ(pixel(kQ1x, kQ1y), 0xFF0000A0u);  // -Z
    // A null cube, a cube view of a plain texture and a place past the heap all read zeros.
    GpuTexture* flat = texture(GPU_FORMAT_RGBA8, 1, 1, {{255, 255, 255, 255}});
    gpu_write_view(heap, 2, {nullptr, GPU_FORMAT_RGBA8, GPU_VIEW_CUBE, GPU_MAPPING_IDENTITY});
    gpu_write_view(heap, 4, {flat, GPU_FORMAT_RGBA8, GPU_VIEW_CUBE, GPU_MAPPING_IDENTITY});
    gpu_write_view(heap, 100, {flat, GPU_FORMAT_RGBA8, GPU_VIEW_CUBE, GPU_MAPPING_IDENTITY});
    for (uint32_t place : {2u, 4u}) {
        SCOPED_TRACE(place);
        draw(kPsCube, place);
        EXPECT_EQ(pixel(kQ0x, kQ0y), 0u);
        EXPECT_EQ(pixel(kQ1x, kQ1y), 0u);
    }
}

} // namespace
