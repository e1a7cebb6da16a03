// The binding pass on Vulkan: the translators' texts land where the root signature puts them,
// stages link by semantic, and a register no parameter holds is refused by name.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gpu/vulkan/spirv_pass.h"
#include "gpu/vulkan/vk_internal.h"
#include "gpu_fixture.h"
#include "rsx/fp_translate.h"
#include "rsx/rsx_corpus.h"
#include "rsx/vp_translate.h"

namespace {

// Translates a corpus of vertex and pixel programs to HLSL, compiles each against one root
// signature and reads the resulting SPIR-V words to see where its resources were bound. The
// fixture builds the root signature once per test, and its compile helper passes it to the
// compiler, because the register-to-binding mapping depends on it. Smaller hand-written shaders
// check that the two stages' samplers stay apart and that a register outside the layout fails with
// its name in the error. A last test covers the normalising of semantic names.
constexpr uint32_t kTextCapacity = 256 * 1024;
// Root constant buffers are numbered within set 0 in parameter order: b0 is the first, binding 0,
// and b1 is the second, binding 1, although a table stands between them.
constexpr uint32_t kVpCbvBinding = 0, kFpCbvBinding = 1;
constexpr uint32_t kPixelSamplers = 16, kVertexSamplers = 4, kVertexTextureBase = 16;

// (set, binding) of every resource named by its binding decoration, keyed by variable id.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> bindings(const std::vector<uint32_t>& w) {
    // Walks the SPIR-V instructions after the five-word header. The first word of an instruction
    // holds its length in words in the high half and its opcode in the low half: 0x00040047 is 4
    // words of opcode 71, OpDecorate. Decoration 34 is DescriptorSet and 33 is Binding, with the
    // variable id before it and the value after it.
    std::map<uint32_t, uint32_t> set, binding;
    for (size_t at = 5; at < w.size();) {
        uint32_t n = w[at] >> 16, op = w[at] & 0xFFFF;
        if (op == 71 && n >= 4 && w[at + 2] == 34) set[w[at + 1]] = w[at + 3];
        if (op == 71 && n >= 4 && w[at + 2] == 33) binding[w[at + 1]] = w[at + 3];
        // A length of 0 would never advance, so the walk moves on by at least one word and always
        // ends.
        at += n ? n : 1;
    }
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> out;
    // Only ids with a Binding are reported; one that has no DescriptorSet is given set 0 by the
    // map's default.
    for (auto [id, b] : binding)
        out[id] = {set[id], b};
    return out;
}

bool has(const std::map<uint32_t, std::pair<uint32_t, uint32_t>>& m, uint32_t set, uint32_t binding) {
    for (const auto& [id, sb] : m)
        if (sb == std::make_pair(set, binding)) return true;
    return false;
}

// The renderer's VP layout plus the vertex textures: b0 for vertex shaders, a pixel table of 16
// textures, b1 for pixel shaders, a vertex table at t16; pixel samplers s0-s15 and vertex s0-s3.
struct TranslatorRoot : GpuFixture {
    GpuRootSignature* root = nullptr;
    void SetUp() override {
        GpuFixture::SetUp();
        GpuRootSignatureDesc d{};
        d.params[0] = {GPU_ROOT_CBV, GPU_STAGE_VERTEX, GPU_REG_CBV, 0, 0, 8448};
        d.params[1] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 16};
        d.params[2] = {GPU_ROOT_CBV, GPU_STAGE_PIXEL, GPU_REG_CBV, 1, 0, 1280};
        // The two tables become sets of their own: the pixel textures are set 1 and the vertex
        // textures set 2, counted from binding 0, so t16 is set 2, binding 0.
        d.params[3] = {GPU_ROOT_TABLE, GPU_STAGE_VERTEX, GPU_REG_SRV, kVertexTextureBase, 0, 4};
        d.param_count = 4;
        for (uint32_t i = 0; i < kPixelSamplers; i++)
            d.samplers[d.sampler_count++] = {i, 0, GPU_STAGE_PIXEL, GPU_FILTER_LINEAR, GPU_ADDRESS_WRAP};
        // Vertex samplers are added after the pixel ones and use the same registers from s0, so
        // only the stage tells them apart. Static samplers follow the two constant buffers in set
        // 0 in this order: pixel s0 is binding 2 and vertex s0 is 2 + 16 = 18.
        for (uint32_t i = 0; i < kVertexSamplers; i++)
            d.samplers[d.sampler_count++] = {i, 0, GPU_STAGE_VERTEX, GPU_FILTER_POINT, GPU_ADDRESS_CLAMP};
        char error[256] = "";
        root = gpu_root_signature_create(device, d, error, sizeof error);
        ASSERT_NE(root, nullptr) << error;
    }
    void TearDown() override {
        gpu_root_signature_destroy(root);
        GpuFixture::TearDown();
    }
    // Returns null when the text does not compile. The caller owns the shader and has to destroy
    // it; the error text is copied out on success as well, so it replaces what the string held.
    GpuShader* compile(const std::string& text, GpuStage stage, std::string* error = nullptr) {
        char e[1024] = "";
        GpuShader* s = gpu_compile_hlsl(device, text.c_str(), stage, root, e, sizeof e);
        if (error) *error = e;
        return s;
    }
};

TEST_F(TranslatorRoot, EveryTranslatedTextBindsAndValidates) {
    std::vector<char> text(kTextCapacity);
    uint32_t vertex = 0, pixel = 0;
    for (const VpCase& c : vp_corpus()) {
        SCOPED_TRACE(c.name);
        // The start address is passed through global state, so it has to be set before the
        // translation of the same case.
        shader_vp_set_start(c.start);
        // 0xFFFFFFFF means the translator produced no text for this program. Such a case is
        // skipped, since this test is about binding and not about what can be translated.
        if (shader_vp_to_hlsl_at(c.words.data(), static_cast<uint32_t>(c.words.size() * 4), c.vtex_mask, text.data(),
                                 kTextCapacity) == 0xFFFFFFFFu)
            continue;
        std::string error;
        GpuShader* s = compile(text.data(), GPU_STAGE_VERTEX, &error);
        ASSERT_NE(s, nullptr) << error;
        auto b = bindings(s->words);
        EXPECT_TRUE(has(b, 0, kVpCbvBinding)) << "vp_c at b0: set 0, the first root constant buffer";
        // Bit 0 of the mask stands for vertex texture 0, so its texture and sampler are looked for
        // only when the program was translated with that bit set.
        if (c.vtex_mask & 1) {
            EXPECT_TRUE(has(b, 2, 0)) << "vertex texture 0 at t16: the vertex table";
            EXPECT_TRUE(has(b, 0, 2 + kPixelSamplers)) << "vertex s0: the vertex stage's own static sampler";
        }
        gpu_shader_destroy(s);
        vertex++;
    }
    for (const FpCase& c : fp_corpus()) {
        SCOPED_TRACE(c.name);
        if (shader_fp_to_hlsl_basic(c.code.data(), static_cast<uint32_t>(c.code.size()), 0xFFFFFFFFu, text.data(),
                                    kTextCapacity) == 0xFFFFFFFFu)
            continue;
        std::string error;
        GpuShader* s = compile(text.data(), GPU_STAGE_PIXEL, &error);
        ASSERT_NE(s, nullptr) << error;
        // Here each binding found must lie in an allowed range, so a resource placed in the vertex
        // table's set 2 or on a vertex sampler fails too.
        for (const auto& [id, sb] : bindings(s->words)) {
            auto [set, binding] = sb;
            // Textures are the flattened t0-t15 in set 1; samplers and b1 in set 0.
            EXPECT_TRUE((set == 1 && binding < 16) || (set == 0 && (binding == kFpCbvBinding ||
                                                                    (binding >= 2 && binding < 2 + kPixelSamplers))))
                << set << "," << binding;
        }
        gpu_shader_destroy(s);
        pixel++;
    }
    // Skipped programs could otherwise leave the loops with nothing to check and the test still
    // passing.
    EXPECT_GT(vertex, 10u);
    EXPECT_GT(pixel, 10u);
}

TEST_F(TranslatorRoot, VertexAndPixelSamplerZeroDoNotClash) {
    const char vs[] = R"(
Texture2D vtex : register(t16);
SamplerState vsamp : register(s0);
float4 main(float2 p : POSITION) : SV_Position { return vtex.SampleLevel(vsamp, p, 0); }
)";
    const char ps[] = R"(
Texture2D tex[2] : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position) : SV_Target { return tex[1].Sample(samp, pos.xy); }
)";
    GpuShader* v = compile(vs, GPU_STAGE_VERTEX);
    GpuShader* p = compile(ps, GPU_STAGE_PIXEL);
    ASSERT_TRUE(v && p);
    // Both shaders name s0, yet the vertex one must land on binding 18 and the pixel one on
    // binding 2. The array at t0 is split into single textures, so tex[1] is found as set 1,
    // binding 1.
    auto vb = bindings(v->words), pb = bindings(p->words);
    EXPECT_TRUE(has(vb, 0, 2 + kPixelSamplers)) << "vertex s0";
    EXPECT_TRUE(has(pb, 0, 2)) << "pixel s0";
    EXPECT_TRUE(has(pb, 1, 1)) << "tex[1] flattened to t1";
    gpu_shader_destroy(v);
    gpu_shader_destroy(p);
}

TEST_F(TranslatorRoot, UnheldRegistersAreNamed) {
    struct Case {
        const char* name;
        const char* text;
        GpuStage stage;
        const char* named;
    };
    // The refusals differ: no parameter covers b5, b1 exists but is visible to the pixel stage
    // only, and the vertex table's four textures end at t19.
    for (const Case& c : {
             Case{"b5 held by nothing", "cbuffer X : register(b5) { float4 x; };\n"
                                        "float4 main() : SV_Target { return x; }",
                  GPU_STAGE_PIXEL, "b5"},
             Case{"b1 is the pixel stage's", "cbuffer X : register(b1) { float4 x; };\n"
                                             "float4 main() : SV_Position { return x; }",
                  GPU_STAGE_VERTEX, "b1"},
             Case{"t20 past the vertex table", "Texture2D t : register(t20); SamplerState s : register(s0);\n"
                                               "float4 main() : SV_Position { return t.SampleLevel(s, 0, 0); }",
                  GPU_STAGE_VERTEX, "t20"},
         }) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(compile(c.text, c.stage, &error), nullptr);
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

TEST(SpirvPass, SemanticKeys) {
    // Keys are upper case and carry an index, with 0 added when there is none, so COLOR in one
    // stage links with color0 in the other.
    EXPECT_EQ(spv_semantic_key("COLOR"), "COLOR0");
    EXPECT_EQ(spv_semantic_key("color1"), "COLOR1");
    EXPECT_EQ(spv_semantic_key("TexCoord7"), "TEXCOORD7");
}

} // namespace
