#pragma once
// ATRAC3plus frames and files of our own making: no encoder exists in the libraries we use and no
// recording may be brought in, so frames carry only the fields the decoder reads (start bit,
// channel unit, mute flag, word lengths, window and gain flags, at most one tone in channel 0,
// terminator). Used by the disc-tree generator and by the tests.
#include <cstdint>
#include <vector>

struct Atrac3pFrameShape {
    uint32_t channels = 2;   // 1 or 2
    bool muted = false;      // all channels decode to zeros
    bool tone = true;        // one tone in channel 0 (ignored when muted)
    uint32_t tone_freq = 40; // 0..1023 inside the lowest band
    uint32_t tone_amp = 50;  // 0..63, the decoder's amplitude scale index
    uint32_t tone_phase = 0; // 0..31
    bool broken = false;     // start bit set: the decoder refuses the frame
};

// One frame of `block_align` bytes.
std::vector<uint8_t> atrac3p_frame(const Atrac3pFrameShape& shape, uint32_t block_align);

struct Atrac3pFileShape {
    uint32_t channels = 2;
    uint32_t block_align = 384;
    uint32_t frames = 48;
    int32_t loop_begin = -1; // frame of the loop's first sample, -1 for none
    int32_t loop_end = -1;   // frame one past the loop
    int32_t broken_frame = -1;
    bool fact = true;
    uint32_t delay = 0; // the fact chunk's delay
};

// The frame k of a file: one tone whose pitch steps with k, or the broken frame.
Atrac3pFrameShape atrac3p_file_frame(const Atrac3pFileShape& shape, uint32_t k);
// A whole RIFF WAVE file: extensible fmt (ATRAC3plus subformat), fact, smpl when looped, data.
std::vector<uint8_t> atrac3p_file(const Atrac3pFileShape& shape);
// Offset of frame 0 in atrac3p_file's output.
uint32_t atrac3p_file_data_offset(const Atrac3pFileShape& shape);
