#pragma once
// Translation of RSX fragment programs to HLSL pixel shaders.
//
// Binding interface of the result: textures t0-t15 (`rsx_tex`), samplers s0-s15 (`rsx_samp`),
// cbuffer `PSConstants` at b1 (constant mode 1: the embedded constants in program order, then
// `fp_alpha`), outputs SV_TARGET0-3, inputs in the `PSInput` semantics.
#include <cstdint>

// Returns the number of instructions translated, or 0xFFFFFFFF on failure. shader_control is
// the SHADER_CONTROL value (bit 6: 32-bit r outputs) or 0xFFFFFFFF to choose by the program.
// cube_mask bit i marks unit i as a cube map; constant_mode 0 embeds constants as literals,
// 1 reads them from PSConstants. `capacity` counts the terminating NUL.
uint32_t shader_fp_to_hlsl(const void* ucode, uint32_t length, uint32_t shader_control, uint32_t cube_mask,
                           uint32_t constant_mode, char* out, uint32_t capacity, uint32_t* constant_count);

uint32_t shader_fp_to_hlsl_basic(const void* ucode, uint32_t length, uint32_t shader_control, char* out,
                                 uint32_t capacity);
uint32_t shader_fp_to_hlsl_cube(const void* ucode, uint32_t length, uint32_t shader_control,
                                uint32_t cube_mask, char* out, uint32_t capacity);
uint32_t shader_fp_to_hlsl_consts(const void* ucode, uint32_t length, uint32_t shader_control,
                                  uint32_t cube_mask, char* out, uint32_t capacity, uint32_t* constant_count);

// Register file size of the generated code. Register fields are six bits wide, so every index a
// program can name is declared.
constexpr uint32_t kFpRegisterCount = 64;
