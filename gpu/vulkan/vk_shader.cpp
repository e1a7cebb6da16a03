// HLSL to SPIR-V with glslang in process, resources bound through the root signature.
#define ENABLE_HLSL
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gpu/vulkan/spirv_pass.h"
#include "gpu/vulkan/vk_internal.h"

namespace {

// The translators' texts declare their root constants with this macro; D3DCompile sees it empty.
constexpr char kPreamble[] = "#define GPU_ROOT_CONSTANTS [[vk::push_constant]]\n";

// The library's process-wide state has to exist before the first TShader is built. The once flag
// lets several threads compile at the same time: one initialises and the others wait for it.
void glslang_once() {
    static std::once_flag once;
    std::call_once(once, [] { glslang::InitializeProcess(); });
}

// Direct3D's "all" holds compute shaders too.
bool visible(uint32_t visibility, GpuStage stage) {
    // Visibility is a bit mask, so any shared bit is enough. Compute has a second way in, by exact
    // equality with GPU_STAGE_ALL: a mask that lists only some graphics stages does not admit it.
    return (visibility & stage) != 0 || (stage == GPU_STAGE_COMPUTE && visibility == GPU_STAGE_ALL);
}

// The bytecode's header: what it was compiled as and bound through.
struct SpvBytecodeHeader {
    uint32_t magic;
    uint32_t stage;
    // The three fields pack into 16 bytes without padding, which is the offset of the first SPIR-V
    // word. They are copied in native byte order.
    uint64_t root_key;
};
constexpr uint32_t kBytecodeMagic = 0x56505351; // "QSPV"
constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr uint32_t kSpirvHeaderWords = 5;

// Direct3D's rule: the first parameter visible to the stage whose range holds the register.
bool resolve(const void* context, GpuStage stage, GpuRegisterClass cls, uint32_t space, uint32_t reg,
             SpvSlot* out) {
    const auto* root = static_cast<const GpuRootSignature*>(context);
    const GpuRootSignatureDesc& d = root->desc;
    // Counts the table parameters passed so far; descriptor set 0 belongs to root buffers and
    // static samplers, so the first table is set 1.
    uint32_t table = 0;
    for (uint32_t i = 0; i < d.param_count; i++) {
        const GpuRootParam& p = d.params[i];
        bool holds = visible(p.visibility, stage) && p.space == space;
        switch (p.kind) {
        case GPU_ROOT_CONSTANTS:
            if (holds && cls == GPU_REG_CBV && reg == p.reg) return *out = {true, 0, 0}, true;
            break;
        case GPU_ROOT_CBV:
            // Root buffers are matched on one exact register, not a range, and their binding in
            // set 0 was assigned per parameter index. Root SRVs read the same array.
            if (holds && cls == GPU_REG_CBV && reg == p.reg)
                return *out = {false, 0, root->cbv_binding[i]}, true;
            break;
        case GPU_ROOT_SRV:
            if (holds && cls == GPU_REG_SRV && reg == p.reg)
                return *out = {false, 0, root->cbv_binding[i]}, true;
            break;
        case GPU_ROOT_TABLE:
            // Testing reg >= p.reg first keeps the subtraction from wrapping, and comparing the
            // difference avoids overflow in p.reg + p.count. With p.reg 4 and count 3, register 6
            // gives offset 2; after one earlier table the set is 2.
            if (holds && cls == p.reg_class && reg >= p.reg && reg - p.reg < p.count)
                return *out = {false, 1 + table, reg - p.reg}, true;
            // Counted even when the table is hidden from this stage or does not match, because
            // vk_bind_tables numbers sets over all tables of the signature. Skipping one here
            // would shift every later set.
            table++;
            break;
        }
    }
    // Static samplers are tried only after the parameters, and sit in set 0 behind the root
    // buffers: with cbv_count 2, sampler 1 gets binding 3.
    for (uint32_t i = 0; i < d.sampler_count; i++) {
        const GpuStaticSampler& s = d.samplers[i];
        if (cls == GPU_REG_SAMPLER && s.reg == reg && s.space == space && visible(s.visibility, stage))
            return *out = {false, 0, root->cbv_count + i}, true;
    }
    return false;
}

void copy_error(char* error, uint32_t size, const std::string& text) {
    // A long message is cut to fit and still terminated; a null or zero-sized buffer drops it.
    if (error && size) std::snprintf(error, size, "%s", text.c_str());
}

} // namespace

// Parses, links, generates SPIR-V and then rewrites its bindings through resolve. The caller owns
// the result and frees it with gpu_shader_destroy; on failure it gets null and a message. The root
// signature is read without a null test, so one must be given.
GpuShader* gpu_compile_hlsl(GpuDevice*, const char* text, GpuStage stage, GpuRootSignature* root, char* error,
                            uint32_t error_size) {
    glslang_once();
    // Every stage other than pixel and compute is compiled as a vertex shader.
    const EShLanguage lang = stage == GPU_STAGE_PIXEL     ? EShLangFragment
                             : stage == GPU_STAGE_COMPUTE ? EShLangCompute
                                                          : EShLangVertex;
    glslang::TShader shader(lang);
    const char* parts[] = {kPreamble, text};
    // glslang keeps these pointers instead of copying the strings, so both must stay alive until
    // parse has run.
    shader.setStrings(parts, 2);
    shader.setEntryPoint("main");
    shader.setSourceEntryPoint("main");
    shader.setEnvInput(glslang::EShSourceHlsl, lang, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    shader.setEnvTargetHlslFunctionality1();
    shader.setHlslIoMapping(true);
    shader.setFlattenUniformArrays(true);
    // Direct3D gives a pixel shader w in the position input where Vulkan gives 1/w; this makes
    // glslang invert it.
    shader.setDxPositionW(stage == GPU_STAGE_PIXEL);
    // HLSL numbers each register class separately, so b0, t0 and s0 would all land on binding 0. A
    // distinct shift per class keeps them apart until spv_bind_resources assigns the final slots.
    shader.setShiftBinding(glslang::EResUbo, GPU_REG_CBV * SPV_CLASS_SHIFT);
    shader.setShiftBinding(glslang::EResTexture, GPU_REG_SRV * SPV_CLASS_SHIFT);
    shader.setShiftBinding(glslang::EResSampler, GPU_REG_SAMPLER * SPV_CLASS_SHIFT);
    shader.setShiftBinding(glslang::EResUav, GPU_REG_UAV * SPV_CLASS_SHIFT);
    // Storage images and other unordered-access resources share the u registers, hence the same
    // shift.
    shader.setShiftBinding(glslang::EResImage, GPU_REG_UAV * SPV_CLASS_SHIFT);
    const auto messages =
        EShMessages(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl | EShMsgHlslOffsets);
    if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
        copy_error(error, error_size, std::string("compile: ") + shader.getInfoLog());
        return nullptr;
    }
    // Declared after the shader so that it is destroyed first, as glslang requires of a program
    // that links it.
    glslang::TProgram program;
    program.addShader(&shader);
    // mapIO works on the linked program and is what applies the register shifts, so it must follow
    // link and precede code generation.
    if (!program.link(messages) || !program.mapIO()) {
        copy_error(error, error_size, std::string("link: ") + program.getInfoLog());
        return nullptr;
    }
    auto* s = new GpuShader{stage, {}, root->key};
    // Structured buffers as SPIR-V 1.6 has them: the StorageBuffer class, not BufferBlock.
    program.getIntermediate(lang)->setUseStorageBuffer();
    glslang::GlslangToSpv(*program.getIntermediate(lang), s->words);
    // Empty text means success. On failure the words may not be used, so the half-made shader is
    // deleted.
    std::string failed = spv_bind_resources(s->words, stage, resolve, root);
    if (!failed.empty()) {
        copy_error(error, error_size, failed);
        delete s;
        return nullptr;
    }
    return s;
}

void gpu_shader_destroy(GpuShader* s) {
    delete s;
}

uint32_t gpu_shader_bytecode(const GpuShader* s, void* out, uint32_t size) {
    // Computed in 64 bits so the sum cannot wrap before the range test; 100 words need 16 + 400 =
    // 416 bytes.
    uint64_t need = sizeof(SpvBytecodeHeader) + 4 * uint64_t{s->words.size()};
    if (need > UINT32_MAX) return 0;
    // The needed size is returned either way, so a caller can ask with a null buffer first and
    // then call again. A buffer that is too small is left untouched.
    if (out && size >= need) {
        // The root signature's key is in it so the words are never bound through another one.
        SpvBytecodeHeader h{kBytecodeMagic, s->stage, s->root_key};
        std::memcpy(out, &h, sizeof h);
        std::memcpy(static_cast<uint8_t*>(out) + sizeof h, s->words.data(), 4 * s->words.size());
    }
    return static_cast<uint32_t>(need);
}

GpuShader* gpu_shader_from_bytecode(GpuDevice*, const void* bytes, uint32_t size, GpuStage stage,
                                    GpuRootSignature* root) {
    SpvBytecodeHeader h{};
    // The smallest accepted input is 16 + 20 = 36 bytes, and what follows the header must be whole
    // words. The size test comes first because the subtraction and the copies below rely on it.
    if (!bytes || !root || size < sizeof h + 4 * kSpirvHeaderWords || (size - sizeof h) % 4) return nullptr;
    // Copied out because the caller's bytes need not be aligned for the struct.
    std::memcpy(&h, bytes, sizeof h);
    uint32_t first = 0;
    std::memcpy(&first, static_cast<const uint8_t*>(bytes) + sizeof h, 4);
    if (h.magic != kBytecodeMagic || h.stage != stage || h.root_key != root->key || first != kSpirvMagic)
        return nullptr;
    auto* s = new GpuShader{stage, std::vector<uint32_t>((size - sizeof h) / 4), h.root_key};
    std::memcpy(s->words.data(), static_cast<const uint8_t*>(bytes) + sizeof h, size - sizeof h);
    return s;
}
