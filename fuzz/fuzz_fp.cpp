// Fragment programs from arbitrary bytes: the analysis functions, the translator in the mode
// and with the cube units the input asks for, then all four HLSL patches chained, in an order the
// input picks. A patch that fails on translator output with room to spare is a fault, as is a
// constant count the translator and the extraction disagree on. One input in 64 is also compiled
// with glslang, before and after the patches.
//
// Input: an 8-byte header, then the microcode.
//   [0] bit 0 constants from PSConstants, bit 1 choose the output registers by the program,
//       else bit 2 picks the 32-bit ones
//   [1..2] cube units; [3] patch order (of 24); [4..5] units to patch
//   [6] compare functions and sizes; [7] alpha function (0x200 + [7] % 8)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rsx/fp_analysis.h"
#include "rsx/fp_decode.h"
#include "rsx/fp_patches.h"
#include "rsx/fp_translate.h"
#include "rsx/hlsl_check.h"
#include "rsx/shader_types.h"

namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kTextCapacity = 64 * 1024;
// Room the patches can never outgrow on a text of kTextCapacity.
constexpr uint32_t kPatchCapacity = 1024 * 1024;
constexpr uint32_t kCompileOneIn = 64;

[[noreturn]] void fault(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_fp: %s\n%s\n", what, text.c_str());
    std::abort();
}

struct PatchInput {
    bool uniform;
    uint32_t cube, units, alpha;
    uint32_t compare[16];
    uint32_t size[16][2];
};

int apply(int patch, char* text, const PatchInput& p) {
    switch (patch) {
    case 0:
        return p.uniform ? shader_fp_alpha_test_uniform(text, kPatchCapacity, p.alpha)
                         : shader_fp_alpha_test_const(text, kPatchCapacity, p.alpha, 0.5f);
    case 1:
        return shader_fp_patch_unnormalized(text, kPatchCapacity, p.units, p.size, p.cube);
    case 2:
        return shader_fp_patch_shadow(text, kPatchCapacity, p.units, p.compare, p.units >> 1, p.cube);
    default:
        return shader_fp_patch_taps(text, kPatchCapacity, p.units, p.cube);
    }
}

void analyse(const uint8_t* code, uint32_t len) {
    float fpk[16][4];
    shader_fp_length(code, len);
    shader_fp_texture_mask(code, len);
    shader_fp_texture_reuse_mask(code, len);
    shader_fp_hash64(code, len, 0x31535046);
    shader_fp_hash32(code, len);
    shader_fp_extract_fpk(code, len, fpk, 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t* h = data;
    const std::vector<uint8_t> code(data + kHeader, data + size); // exactly the program's bytes
    const uint32_t len = uint32_t(code.size());
    analyse(code.data(), len);

    PatchInput p;
    p.uniform = h[0] & 1;
    const uint32_t control = (h[0] & 2) ? 0xFFFFFFFFu : (h[0] & 4) ? 0x40 : 0;
    p.cube = uint32_t(h[1]) | uint32_t(h[2]) << 8;
    p.units = uint32_t(h[4]) | uint32_t(h[5]) << 8;
    p.alpha = 0x200 + h[7] % 8;
    for (uint32_t u = 0; u < 16; u++) {
        p.compare[u] = (h[6] + u) & 31;
        p.size[u][0] = (h[6] & 1) ? 0 : 1u << (u % 12);
        p.size[u][1] = 1 + h[6] * u;
    }

    std::vector<char> text(kPatchCapacity);
    uint32_t counted = 0;
    const uint32_t n =
        shader_fp_to_hlsl(code.data(), len, control, p.cube, p.uniform, text.data(), kTextCapacity, &counted);
    if (n == kShaderFail) return 0;
    if (p.uniform && counted != shader_fp_constants(code.data(), len, nullptr))
        fault("constant counts differ", text.data());
    const bool compile = shader_fp_hash32(data, uint32_t(size)) % kCompileOneIn == 0;
    if (compile) {
        const std::string log = hlsl_check(text.data(), HlslStage::Pixel);
        if (!log.empty()) fault(log.c_str(), text.data());
    }

    // Patch order: the h[3] % 24th permutation of alpha, unnormalised, shadow, taps.
    int order[4] = {0, 1, 2, 3};
    for (int i = 0, k = h[3] % 24; i < 4; k /= 4 - i, i++)
        std::swap(order[i], order[i + k % (4 - i)]);
    for (int patch : order)
        if (apply(patch, text.data(), p) < 0) fault("a patch failed on translator output", text.data());
    if (compile) {
        const std::string log = hlsl_check(text.data(), HlslStage::Pixel);
        if (!log.empty()) fault(log.c_str(), text.data());
    }
    return 0;
}
