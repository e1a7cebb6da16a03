// Vertex programs from arbitrary bytes: the analysis functions and the translator in all its
// modes (plain, with vertex textures, with the inputs the program reads), rebased by the start
// slot the input names. One input in 64 is also compiled with glslang.
//
// Input: an 8-byte header, then the microcode as little-endian 32-bit words.
//   [0..1] start slot (low ten bits); [2] vertex textures (low four bits); [3..4] enabled
//   attributes; [5..7] unused
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rsx/hlsl_check.h"
#include "rsx/shader_types.h"
#include "rsx/vp_decode.h"
#include "rsx/vp_translate.h"

namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kTextCapacity = 256 * 1024;
constexpr uint32_t kCompileOneIn = 64;

[[noreturn]] void fault(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_vp: %s\n%s\n", what, text.c_str());
    std::abort();
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t* h = data;
    std::vector<uint32_t> words((size - kHeader) / 4);
    for (size_t i = 0; i < words.size(); i++)
        words[i] = uint32_t(data[kHeader + 4 * i]) | uint32_t(data[kHeader + 4 * i + 1]) << 8 |
                   uint32_t(data[kHeader + 4 * i + 2]) << 16 | uint32_t(data[kHeader + 4 * i + 3]) << 24;
    const uint32_t len = uint32_t(words.size() * 4);
    const uint32_t start = (uint32_t(h[0]) | uint32_t(h[1]) << 8) & 0x3FF;
    const uint32_t vtex = h[2] & 15, enabled = uint32_t(h[3]) | uint32_t(h[4]) << 8;

    uint64_t mask = 0, constants[8];
    shader_vp_length(words.data(), len);
    shader_vp_input_mask(words.data(), len, &mask);
    shader_vp_const_mask(words.data(), len, constants);

    const bool compile = fnv1a(data, size) % kCompileOneIn == 0;
    std::vector<char> text(kTextCapacity);
    for (int mode = 0; mode < 3; mode++) {
        shader_vp_set_start(start);
        const uint32_t n =
            mode == 0 ? shader_vp_to_hlsl_basic(words.data(), len, text.data(), kTextCapacity)
            : mode == 1
                ? shader_vp_to_hlsl_at(words.data(), len, vtex, text.data(), kTextCapacity)
                : shader_vp_to_hlsl_inputs(words.data(), len, vtex, enabled, text.data(), kTextCapacity);
        if (n == kShaderFail || !compile) continue;
        const std::string log = hlsl_check(text.data(), HlslStage::Vertex);
        if (!log.empty()) fault(log.c_str(), text.data());
    }
    return 0;
}
