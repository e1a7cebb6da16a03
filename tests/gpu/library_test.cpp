// Shader bytecode out and back in, and pipelines through a pipeline library serialised and made
// again: the pipelines draw, a foreign library is refused.
#include <cstring>
#include <vector>

#include "gpu_fixture.h"

namespace {

// The output is nothing but the root constants, so a green pixel shows that the shader ran and
// that its four floats arrived through root parameter 0.
const char kRootPaintPs[] = R"(
GPU_ROOT_CONSTANTS cbuffer Paint : register(b0) { float4 paint; };
float4 main(float4 pos : SV_Position) : SV_Target { return paint; }
)";

const float kGreenRgba[4] = {0, 1, 0, 1};

// One root parameter: `constants` 32-bit values for the pixel shader at b0. The tests' program
// uses 4, enough for the float4 `paint`; 8 gives a signature that differs in this count alone.
GpuRootSignatureDesc root_desc(uint32_t constants) {
    GpuRootSignatureDesc d{};
    d.params[0] = {GPU_ROOT_CONSTANTS, GPU_STAGE_PIXEL, GPU_REG_CBV, 0, 0, constants};
    d.param_count = 1;
    return d;
}

bool vulkan() {
    return !std::strcmp(gpu_api_name(), "Vulkan");
}

// Asks twice: a null buffer yields the size, then the second call fills a buffer of that size and
// must report the same count. Both checks are non-fatal, so the bytes are returned even when one
// fails.
std::vector<uint8_t> bytecode(const GpuShader* s) {
    std::vector<uint8_t> bytes(gpu_shader_bytecode(s, nullptr, 0));
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(gpu_shader_bytecode(s, bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    return bytes;
}

// Holds the program and quad that the tests share. The pointers start null because a fatal failure
// in SetUp skips the test body but still runs TearDown, which then meets whatever was not made.
struct LibraryFixture : GpuFixture {
    GpuTestProgram* program = nullptr;
    GpuBuffer* vertices = nullptr;

    void SetUp() override {
        GpuFixture::SetUp();
        program = new GpuTestProgram(device, root_desc(4), GPU_TEST_PLACE_VS, kRootPaintPs);
        ASSERT_TRUE(program->ok()) << program->error;
        void* mapped = nullptr;
        vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 256, &mapped);
        ASSERT_NE(vertices, nullptr);
        // Two triangles in clip space, six corners of two floats, together covering the whole
        // target. At 8 bytes a corner they fill 48 of the buffer's 256 bytes.
        const float quad[12] = {-1, -1, -1, 1, 1, 1, -1, -1, 1, 1, 1, -1};
        std::memcpy(mapped, quad, sizeof quad);
    }
    void TearDown() override {
        // Reverse order of SetUp: what was made from `device` goes before the base class tears
        // down.
        gpu_buffer_destroy(vertices);
        delete program;
        GpuFixture::TearDown();
    }
    GpuPipelineDesc desc(GpuShader* vs, GpuShader* ps) const { return gpu_test_desc(program->root, vs, ps); }
    // The whole target painted green through `p`.
    void expect_draws(GpuPipeline* p) {
        // A fatal assertion leaves only this helper; the calling test carries on with its own
        // clean-up.
        ASSERT_NE(p, nullptr);
        begin_triangles(program->root, p, vertices, 0, 8);
        // The constants fill parameter 0 of the root signature handed over just before, and must
        // be set before the draw that reads them.
        gpu_set_root_constants(list, 0, kGreenRgba, 4);
        gpu_draw(list, 6, 0);
        read_target();
        EXPECT_EQ(pixel(32, 32), kGreen);
    }
};

TEST_F(LibraryFixture, BytecodeComesBackAsAShaderThatDraws) {
    std::vector<uint8_t> vs_bytes = bytecode(program->vs), ps_bytes = bytecode(program->ps);
    // Both shaders are remade against the root signature they were first compiled for; on Vulkan
    // another one is refused, as the next test shows. The pipeline uses only the remade pair, so
    // the drawing depends on the copied bytes.
    GpuShader* vs = gpu_shader_from_bytecode(device, vs_bytes.data(), static_cast<uint32_t>(vs_bytes.size()),
                                             GPU_STAGE_VERTEX, program->root);
    GpuShader* ps = gpu_shader_from_bytecode(device, ps_bytes.data(), static_cast<uint32_t>(ps_bytes.size()),
                                             GPU_STAGE_PIXEL, program->root);
    ASSERT_TRUE(vs && ps);
    uint32_t code = 0;
    GpuPipeline* p = gpu_pipeline_create(device, desc(vs, ps), &code);
    expect_draws(p);
    gpu_pipeline_destroy(p);
    gpu_shader_destroy(ps);
    gpu_shader_destroy(vs);
}

TEST_F(LibraryFixture, BytecodeThatIsNoShaderIsRefused) {
    std::vector<uint8_t> ps_bytes = bytecode(program->ps);
    auto size = static_cast<uint32_t>(ps_bytes.size());
    // Real bytecode cut off after 8 bytes: a good beginning is not enough.
    EXPECT_EQ(gpu_shader_from_bytecode(device, ps_bytes.data(), 8, GPU_STAGE_PIXEL, program->root), nullptr);
    // As long as the real shader but 0x5A throughout, so the length alone cannot give it away.
    std::vector<uint8_t> garbage(ps_bytes.size(), 0x5A);
    EXPECT_EQ(gpu_shader_from_bytecode(device, garbage.data(), size, GPU_STAGE_PIXEL, program->root),
              nullptr);
    EXPECT_EQ(gpu_shader_from_bytecode(device, nullptr, size, GPU_STAGE_PIXEL, program->root), nullptr);
    if (!vulkan()) return; // Direct3D's bytecode names neither its root signature nor, here, its stage
    EXPECT_EQ(gpu_shader_from_bytecode(device, ps_bytes.data(), size, GPU_STAGE_VERTEX, program->root),
              nullptr);
    char error[256] = "";
    // Differs from the program's signature only in holding 8 constants instead of 4.
    GpuRootSignature* other = gpu_root_signature_create(device, root_desc(8), error, sizeof error);
    ASSERT_NE(other, nullptr) << error;
    EXPECT_EQ(gpu_shader_from_bytecode(device, ps_bytes.data(), size, GPU_STAGE_PIXEL, other), nullptr)
        << "bound through another root signature";
    gpu_root_signature_destroy(other);
}

TEST_F(LibraryFixture, LibrarySerialisedAndMadeAgainGivesThePipelineBack) {
    uint32_t code = 0;
    // Null data of size 0 asks for an empty library. A null result here skips the test instead of
    // failing it.
    GpuPipelineLibrary* first = gpu_pipeline_library_create(device, nullptr, 0, &code);
    if (!first) GTEST_SKIP() << "no pipeline library on this device (code " << code << ")";
    // Starts as a hit so that the check below passes only if the call overwrites it.
    GpuLibraryHit hit = GPU_LIBRARY_HIT;
    GpuPipeline* p = gpu_pipeline_create_in(first, desc(program->vs, program->ps), "pipeline-a", &hit, &code);
    ASSERT_NE(p, nullptr) << code;
    EXPECT_NE(hit, GPU_LIBRARY_HIT) << "an empty library holds nothing";
    // The pipeline goes before the library is serialised, so the library has to keep what it needs
    // by itself.
    gpu_pipeline_destroy(p);
    // Measured after the pipeline was added, so that the buffer has room for its entry.
    std::vector<uint8_t> bytes(gpu_pipeline_library_size(first));
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(gpu_pipeline_library_serialize(first, bytes.data(), bytes.size()));
    // The same buffer is loaded below, so this refused call must also leave its contents usable.
    EXPECT_FALSE(gpu_pipeline_library_serialize(first, bytes.data(), 1)) << "too short";
    // With the first library gone, the second has only the serialised bytes to work from.
    gpu_pipeline_library_destroy(first);

    GpuPipelineLibrary* again = gpu_pipeline_library_create(device, bytes.data(), bytes.size(), &code);
    ASSERT_NE(again, nullptr) << code;
    // Same name and same description as before; a change to either would no longer ask for the
    // stored pipeline.
    p = gpu_pipeline_create_in(again, desc(program->vs, program->ps), "pipeline-a", &hit, &code);
    // Direct3D finds it by name; Vulkan says what its creation feedback says, if anything.
    if (!vulkan()) {
        EXPECT_EQ(hit, GPU_LIBRARY_HIT);
    }
    expect_draws(p);
    gpu_pipeline_destroy(p);
    gpu_pipeline_library_destroy(again);
}

TEST_F(LibraryFixture, ForeignLibraryIsRefused) {
    uint32_t code = 0;
    // A library from this very device supplies genuine bytes, which are then altered.
    GpuPipelineLibrary* probe = gpu_pipeline_library_create(device, nullptr, 0, &code);
    if (!probe) GTEST_SKIP() << "no pipeline library on this device (code " << code << ")";
    std::vector<uint8_t> bytes(gpu_pipeline_library_size(probe));
    ASSERT_TRUE(gpu_pipeline_library_serialize(probe, bytes.data(), bytes.size()));
    gpu_pipeline_library_destroy(probe);
    // Another driver's: the same bytes with their identity words changed.
    ASSERT_GE(bytes.size(), 32u);
    // XOR with a non-zero value changes every byte it touches, for example 0x00 to 0xA5. Bytes 0
    // to 7 and everything from 32 on stay as they were, so the refusal must come from the altered
    // range.
    for (size_t i = 8; i < 32; i++)
        bytes[i] ^= 0xA5;
    // Cleared so that a non-zero value afterwards comes from the refusal itself.
    code = 0;
    EXPECT_EQ(gpu_pipeline_library_create(device, bytes.data(), bytes.size(), &code), nullptr);
    EXPECT_NE(code, 0u);
    const uint8_t short_bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(gpu_pipeline_library_create(device, short_bytes, sizeof short_bytes, &code), nullptr);
}

} // namespace
