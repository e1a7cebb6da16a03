#pragma once
// A captured frame to the recorder's 1280 x 720 NV12 picture: fitted inside keeping its aspect,
// centred on black, nearest-neighbour sampled, BT.709 limited range.
#include <cstdint>

constexpr uint32_t CLIP_PICTURE_W = 1280;
constexpr uint32_t CLIP_PICTURE_H = 720;
constexpr uint32_t CLIP_LUMA_BYTES = CLIP_PICTURE_W * CLIP_PICTURE_H;
constexpr uint32_t CLIP_NV12_BYTES = CLIP_LUMA_BYTES * 3 / 2;
constexpr uint32_t CLIP_FRAME_MAX_W = 3840;
constexpr uint32_t CLIP_FRAME_MAX_H = 2160;

struct ClipFit {
    uint32_t width, height; // the picture inside the frame, both even
    uint32_t left, top;     // its place, both even
};

// Width and height 1.. the frame limits.
ClipFit clip_fit(uint32_t width, uint32_t height);

// `pixels`: 4 bytes each, rows `pitch` bytes apart (at least 4 x width); red first, or blue first
// when `bgra`. `nv12` takes CLIP_NV12_BYTES. False (the picture untouched) for a size or pitch
// outside the limits.
bool clip_convert_nv12(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, bool bgra,
                       uint8_t* nv12);
