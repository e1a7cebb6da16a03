#pragma once
// Facts about a fragment program before translation: its length, texture units, embedded
// constants and cache keys; and constant-buffer range helpers.
#include <cstdint>

uint32_t shader_fp_texture_mask(const void* ucode, uint32_t length);
uint32_t shader_fp_texture_reuse_mask(const void* ucode, uint32_t length);
// Bytes up to and including the end instruction and its constant; 0 without an end instruction.
uint32_t shader_fp_length(const void* ucode, uint32_t length);
// 0 for null, a length below 16, no end instruction, a constant past the length or more than
// 2048 constants. Embedded constants do not take part, so programs that differ only in them
// share a key.
uint64_t shader_fp_hash64(const void* ucode, uint32_t length, uint64_t seed);
uint32_t shader_fp_hash32(const void* ucode, uint32_t length);
// Stores up to `capacity` sanitised constants; returns the number stored. With FP_KDBG set
// to a non-zero number the first three calls log every constant counted, stored or not.
uint32_t shader_fp_extract_fpk(const void* ucode, uint32_t length, float (*out)[4], uint32_t capacity);
float shader_fp_const_to_float(uint32_t value, uint32_t format);

int shader_cb_range_round256(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset,
                             uint32_t* out_size);
int shader_cb_range_check256(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset);
