#pragma once
// Hand-assembled RSX programs that together cover the translators' opcodes, modifiers,
// condition codes, flow control, texture kinds and register bounds.
#include <cstdint>
#include <string>
#include <vector>

struct FpCase {
    std::string name;
    std::vector<uint8_t> code;
    uint32_t cube_mask = 0; // units translated as cube maps by the cube variant
};

struct VpCase {
    std::string name;
    std::vector<uint32_t> words;
    uint32_t start = 0;     // start slot
    uint32_t vtex_mask = 0; // vertex textures declared
};

const std::vector<FpCase>& fp_corpus();
const std::vector<VpCase>& vp_corpus();
// The case of that name (fails the calling test when there is none).
const FpCase& fp_case(const std::string& name);
const VpCase& vp_case(const std::string& name);
