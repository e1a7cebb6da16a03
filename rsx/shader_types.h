// Types shared by the RSX program translators and their callers (the renderers).
#pragma once

#include <cstdint>
#include <string>

namespace qvra::rsx {}

// What a renderer keeps per translated program.
struct TranslatedShader {
    std::string hlsl;    // the NUL-terminated text the translator wrote, without the NUL
    uint32_t result = 0; // what the translator returned (instruction count or 0xFFFFFFFF)
    uint64_t key = 0;    // program key (shader_fp_hash64 for fragment programs)
};

constexpr uint32_t kShaderFail = 0xFFFFFFFFu;

// Embedded fragment-program constants, in program order.
constexpr uint32_t kFpMaxConstants = 2048;
struct FpConstantTable {
    uint32_t count;
    float values[kFpMaxConstants][4];
};
