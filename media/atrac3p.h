#pragma once
// The ATRAC3plus decoder that cellAtrac and cellAdec share: libavcodec's decoder behind four
// operations on an opaque handle. The callers hand two planes of ATRAC3P_FRAME_SAMPLES floats and
// never open more than two channels, so library channels 0 and 1 land in the planes and a mono
// decoder fills only the first.
#include <cstdint>

constexpr uint32_t ATRAC3P_FRAME_SAMPLES = 2048;
constexpr uint32_t ATRAC3P_DEFAULT_BLOCK_ALIGN = 744;

struct Atrac3pDecoder;

// Null on failure (an unsupported channel count logs the library's message). A block align of 0
// becomes ATRAC3P_DEFAULT_BLOCK_ALIGN, in the caller's variable too.
Atrac3pDecoder* atrac3p_decoder_create(uint32_t channels, uint32_t* block_align);
// Decodes one frame of `bytes`; negative for an invalid frame, else 0 with *samples per channel.
int atrac3p_decoder_decode(Atrac3pDecoder* d, float* plane0, float* plane1, uint32_t* samples,
                           const uint8_t* frame, uint32_t bytes);
// Before decoding resumes at an earlier frame: the callers decode one lead-in frame after it.
void atrac3p_decoder_reset(Atrac3pDecoder* d);
void atrac3p_decoder_release(Atrac3pDecoder* d);

// The decoder the libraries use: the real one unless a test program installs its own.
struct Atrac3pOps {
    Atrac3pDecoder* (*create)(uint32_t channels, uint32_t* block_align);
    int (*decode)(Atrac3pDecoder*, float*, float*, uint32_t*, const uint8_t*, uint32_t);
    void (*reset)(Atrac3pDecoder*);
    void (*release)(Atrac3pDecoder*);
};
extern const Atrac3pOps ATRAC3P_LIBAV_OPS;
const Atrac3pOps* atrac3p_ops();
// Test seam: null restores the real decoder. Set only while no decoder is open.
void atrac3p_set_ops(const Atrac3pOps* ops);
