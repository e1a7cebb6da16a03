#pragma once
// A device with one list, one fence and an off-screen target read back at 256-byte rows, under
// the debug layer where the host has one: a case fails on any message it has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "gpu/gpu.h"

constexpr uint32_t GPU_TEST_SIZE = 64;

// Read-back pixels, R8G8B8A8 as one little-endian word.
constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000, kWhite = 0xFFFFFFFF,
                   kBlack = 0xFF000000;

// A vertex shader that places float2 positions as they are.
inline constexpr char GPU_TEST_PLACE_VS[] = R"(
float4 main(float2 p : POSITION) : SV_Position { return float4(p, 0, 1); }
)";

// A triangle pipeline's description over float2 positions at slot 0, writing every channel.
inline GpuPipelineDesc gpu_test_desc(GpuRootSignature* root, GpuShader* vs, GpuShader* ps) {
    GpuPipelineDesc p{};
    p.root = root, p.vs = vs, p.ps = ps;
    p.inputs[0] = {"POSITION", GPU_VERTEX_FLOAT2, 0};
    p.input_count = 1;
    p.stride = 8;
    p.topology_class = GPU_CLASS_TRIANGLE;
    p.blend.write_mask = 15;
    return p;
}

// The same as a pipeline, with a depth test and writes when asked; null on failure.
inline GpuPipeline* gpu_test_pipeline(GpuDevice* device, GpuRootSignature* root, GpuShader* vs, GpuShader* ps,
                                      GpuCull cull, bool depth = false) {
    GpuPipelineDesc p = gpu_test_desc(root, vs, ps);
    p.cull = cull;
    p.depth_test = p.depth_write = p.has_depth = depth;
    uint32_t code = 0;
    GpuPipeline* made = gpu_pipeline_create(device, p, &code);
    EXPECT_NE(made, nullptr) << code;
    return made;
}

// A root signature with its two shaders, released at the end; null members where creation
// failed, `error` saying why.
struct GpuTestProgram {
    GpuRootSignature* root = nullptr;
    GpuShader* vs = nullptr;
    GpuShader* ps = nullptr;
    char error[512] = "";
    GpuTestProgram(GpuDevice* device, const GpuRootSignatureDesc& desc, const char* vs_text,
                   const char* ps_text) {
        root = gpu_root_signature_create(device, desc, error, sizeof error);
        if (root) vs = gpu_compile_hlsl(device, vs_text, GPU_STAGE_VERTEX, root, error, sizeof error);
        if (vs) ps = gpu_compile_hlsl(device, ps_text, GPU_STAGE_PIXEL, root, error, sizeof error);
    }
    ~GpuTestProgram() {
        gpu_shader_destroy(ps);
        gpu_shader_destroy(vs);
        gpu_root_signature_destroy(root);
    }
    bool ok() const { return root && vs && ps; }
};

struct GpuFixture : ::testing::Test {
    GpuFactory* factory = nullptr;
    GpuDevice* device = nullptr;
    GpuCommandList* list = nullptr;
    GpuFence* fence = nullptr;
    GpuTexture* target = nullptr;
    GpuBuffer* readback = nullptr;
    uint8_t* pixels = nullptr;
    uint64_t fence_value = 0;
    bool debug = true;

    void SetUp() override {
        uint32_t code = 0;
        factory = gpu_factory_create(debug, nullptr, &code);
        ASSERT_NE(factory, nullptr) << code;
        device = gpu_device_create(factory, -1, false, &code);
        ASSERT_NE(device, nullptr) << code;
        list = gpu_list_create(device, 2);
        fence = gpu_fence_create(device, 0);
        target = gpu_texture_create(device, GPU_FORMAT_RGBA8, GPU_TEST_SIZE, GPU_TEST_SIZE,
                                    GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED, GPU_STATE_RENDER_TARGET);
        void* mapped = nullptr;
        readback = gpu_buffer_create(device, GPU_HEAP_READBACK, GPU_ROW_PITCH_ALIGN * GPU_TEST_SIZE, &mapped);
        pixels = static_cast<uint8_t*>(mapped);
        ASSERT_TRUE(list && fence && target && readback && pixels);
        ASSERT_TRUE(gpu_list_reset(list, 0));
    }
    void TearDown() override {
        auto print = [](void*, const char* line) { std::fprintf(stderr, "[debug layer] %s\n", line); };
        if (device) {
            EXPECT_EQ(gpu_device_messages(device, print, nullptr), 0u);
        }
        gpu_buffer_destroy(readback);
        gpu_texture_destroy(target);
        gpu_fence_destroy(fence);
        gpu_list_destroy(list);
        gpu_device_destroy(device);
    }
    // Closes, submits and waits for the list, then opens it again.
    void finish() {
        ASSERT_TRUE(gpu_list_close(list));
        ASSERT_TRUE(gpu_list_execute(device, list));
        ASSERT_TRUE(gpu_fence_signal(device, fence, ++fence_value));
        ASSERT_EQ(gpu_fence_wait(fence, fence_value, 10000), GPU_WAIT_DONE);
        ASSERT_TRUE(gpu_list_reset(list, 0));
    }
    // The target cleared to black and bound for triangle lists of `pipeline`, with `vertices` at slot 0.
    void begin_triangles(GpuRootSignature* root, GpuPipeline* pipeline, GpuBuffer* vertices, uint64_t offset,
                         uint32_t stride) {
        const float black[4] = {0, 0, 0, 1};
        gpu_clear_rtv(list, target, black);
        gpu_set_render_targets(list, target, nullptr);
        gpu_set_root_signature(list, root);
        gpu_set_pipeline(list, pipeline);
        gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(list, vertices, offset, stride);
    }
    // The target into the readback buffer, then waited for.
    void read_target() {
        gpu_transition(list, target, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(list, target, readback, 0, GPU_ROW_PITCH_ALIGN);
        gpu_transition(list, target, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
        finish();
    }
    uint32_t pixel(uint32_t x, uint32_t y) const {
        uint32_t p;
        std::memcpy(&p, pixels + y * GPU_ROW_PITCH_ALIGN + x * 4, 4);
        return p; // bytes R, G, B, A from the low end
    }
};
