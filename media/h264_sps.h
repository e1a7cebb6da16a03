#pragma once
// The picture size an H.264 access unit's first sequence parameter set names, with its cropping:
// what the movie library's black pictures take before the decoder has shown one.
#include <cstdint>

struct H264SpsSize {
    uint32_t width, height;
};

// False when the bytes hold no sequence parameter set that reads whole and sane.
bool h264_sps_size(const uint8_t* au, uint32_t size, H264SpsSize* out);
