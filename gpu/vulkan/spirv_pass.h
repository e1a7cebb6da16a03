#pragma once
// The binding pass: rewrites the SPIR-V that glslang makes of HLSL so that its resources land
// where the root signature puts them, and links stages by HLSL semantic as Direct3D does.
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu.h"

// glslang's binding shifts per register class: binding = shift + register, set = space.
constexpr uint32_t SPV_CLASS_SHIFT = 1000;

// Where a register lands: push constants, or a (set, binding).
struct SpvSlot {
    bool push_constant;
    uint32_t set, binding;
};
// False when no root parameter holds the register for that stage.
using SpvResolve = bool (*)(const void* context, GpuStage stage, GpuRegisterClass cls, uint32_t space, uint32_t reg,
                            SpvSlot* out);

// Rewrites every resource's set and binding; empty, or the reason it failed.
std::string spv_bind_resources(std::vector<uint32_t>& words, GpuStage stage, SpvResolve resolve, const void* context);

struct SpvVarying {
    std::string semantic;  // upper case, index appended: "TEXCOORD0"
    uint32_t location;
};
// Semantics of a stage's user inputs or outputs (storage class Input or Output, not built in).
std::vector<SpvVarying> spv_varyings(const std::vector<uint32_t>& words, bool outputs);
// Sets each user input's location to that of the entry in `map` with its semantic; empty, or
// the first semantic the map lacks.
std::string spv_place_inputs(std::vector<uint32_t>& words, const std::vector<SpvVarying>& map);
// Adds a PointSize output of 1.0 to a vertex shader that writes none.
void spv_write_point_size(std::vector<uint32_t>& words);
// Drops the decorations and extensions that only carry HLSL facts.
void spv_strip_hlsl(std::vector<uint32_t>& words);
// "COLOR" and "color0" both become "COLOR0".
std::string spv_semantic_key(const char* semantic);
