#pragma once
// Translation of RSX vertex programs to HLSL vertex shaders.
//
// Binding interface of the result: cbuffer `VPConst` at b0 (`vp_c[512]`, `vp_posscale`,
// `vp_posoffset`), vertex attribute i at semantic ATTRi, vertex texture i at t(16 + i) with its
// sampler at s(i), and the `VSOutput` structure that matches the pixel-shader input.
#include <cstdint>

// Returns the number of instructions translated, or 0xFFFFFFFF on failure. vtex_mask bit i
// (i < 4) declares and samples vertex texture i; input_mode declares only the attributes of
// input_mask. Branch targets are rebased by the start slot of the calling thread; a transfer past
// the last instruction, or to one that starts no block, ends the program.
uint32_t shader_vp_to_hlsl(const uint32_t* words, uint32_t length, uint32_t vtex_mask, bool input_mode,
                           uint32_t input_mask, char* out, uint32_t capacity);
uint32_t shader_vp_to_hlsl_basic(const uint32_t* words, uint32_t length, char* out, uint32_t capacity);
uint32_t shader_vp_to_hlsl_at(const uint32_t* words, uint32_t length, uint32_t vtex_mask, char* out,
                              uint32_t capacity);
// Declares the attributes the program reads when that set is known exactly and enabled, else all.
uint32_t shader_vp_to_hlsl_inputs(const uint32_t* words, uint32_t length, uint32_t vtex_mask,
                                  uint32_t enabled_attrs, char* out, uint32_t capacity);

// Start slot (TRANSFORM_PROGRAM_START) that branch targets are rebased by. Kept per thread so
// that translations on different threads do not disturb each other; set it right before the
// translation it applies to.
void shader_vp_set_start(uint32_t start);

constexpr uint32_t kVpMaxBodyBytes = 196608;
// Branch targets and fall-through points are scanned in the first 512 instructions; a 10-bit
// target names one of 1024.
constexpr uint32_t kVpLeaderSlots = 512;
constexpr uint32_t kVpTargetSlots = 1024;
