#pragma once
// cellVdec's picture conversion from packed NV12 (the Y plane, then interleaved U,V rows of the
// same width) into the game's formats, in fixed point. No runtime dependency: the stand-in's movie
// tool computes its expected hashes with it.
#include <cstdint>

constexpr uint32_t VDEC_FORMAT_ARGB = 0, VDEC_FORMAT_RGBA = 1, VDEC_FORMAT_UYVY = 2, VDEC_FORMAT_I420 = 3;
constexpr uint32_t VDEC_MATRIX_BT709 = 1;

// Bytes of one converted picture of even width and height.
uint64_t vdec_picture_bytes(uint32_t format, uint32_t width, uint32_t height);
void vdec_convert_picture(const uint8_t* nv12, uint32_t width, uint32_t height, uint32_t format,
                          uint32_t matrix, uint8_t alpha, uint8_t* out);
