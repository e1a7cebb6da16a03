/*
 * Turns HLSL text into SPIR-V and validates it, stopping at the first step that refuses. The text
 * is parsed into a shader, the shader is linked into a program, and the program's intermediate
 * form becomes the words given to the validator. The prefix of the returned log names the failing
 * step, and an empty string means that all of them passed.
 */
#include "rsx/hlsl_check.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>

#include <mutex>
#include <vector>

namespace {

void init_once() {
    static std::once_flag once;
    // glslang must be initialised once per process before a TShader is built.
    std::call_once(once, [] { glslang::InitializeProcess(); });
}

} // namespace

std::string hlsl_check(const std::string& text, HlslStage stage) {
    init_once();
    const EShLanguage lang = stage == HlslStage::Pixel ? EShLangFragment : EShLangVertex;
    glslang::TShader shader(lang);
    const char* src = text.c_str();
    shader.setStrings(&src, 1);
    shader.setEntryPoint("main");
    shader.setEnvInput(glslang::EShSourceHlsl, lang, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    const auto messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
    if (!shader.parse(GetDefaultResources(), 100, false, messages))
        return std::string("compile: ") + shader.getInfoLog();
    glslang::TProgram program;
    // The program keeps a pointer to the shader, so the shader is declared first and destroyed
    // last.
    program.addShader(&shader);
    if (!program.link(messages)) return std::string("link: ") + program.getInfoLog();
    std::vector<unsigned> spirv;
    glslang::GlslangToSpv(*program.getIntermediate(lang), spirv);
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
    std::string log;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
        log += m;
        log += '\n';
    });
    if (!tools.Validate(spirv)) return "spirv-val: " + log;
    return {};
}
