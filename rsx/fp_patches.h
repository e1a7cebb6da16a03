#pragma once
// Edits of translated fragment-program HLSL for render state the microcode does not carry:
// alpha test, depth-compare sampling, unnormalised coordinates and multi-tap collapse. Each
// works in place on the caller's NUL-terminated text; `capacity` counts the NUL. On failure
// (-1) the text is left unchanged.
//
// The patches chain in any order, each reading the others' output: a shadow sample keeps the
// unnormalised scale whichever came first (the same text either way), a tap collapse finds the
// samples of either texture spelling and leaves shadow samples alone, and a shadow patch leaves
// a collapsed tap a plain sample (its depth reference is gone).
#include <cstdint>

// Alpha functions 0x200-0x206 (never, less, equal, lequal, greater, notequal, gequal) append a
// discard test on output 0's alpha; others return 0 and change nothing, as does a text that
// already has a test. 1 when patched.
int shader_fp_alpha_test_const(char* text, uint32_t capacity, uint32_t alpha_func, float reference);
// As above with the reference read from fp_alpha.x (constant mode 1 text).
int shader_fp_alpha_test_uniform(char* text, uint32_t capacity, uint32_t alpha_func);

// Replaces the samples of the listed 2D units by depth comparisons; returns the number of calls
// replaced. compare[u]: compare function (bits 0-2), saturate reference (8), constant (16).
int shader_fp_patch_shadow(char* text, uint32_t capacity, uint32_t unit_mask, const uint32_t compare[16],
                           uint32_t linear_mask, uint32_t cube_mask);
// Scales the coordinates of the listed 2D units by 1/size; returns the number of calls patched.
int shader_fp_patch_unnormalized(char* text, uint32_t capacity, uint32_t unit_mask,
                                 const uint32_t size[16][2], uint32_t cube_mask);
// Collapses several taps of one unit at different input coordinates to one coordinate; returns
// the number of units patched.
int shader_fp_patch_taps(char* text, uint32_t capacity, uint32_t unit_mask, uint32_t cube_mask);
