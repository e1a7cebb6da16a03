#pragma once
// The 2D objects of subchannels 2 to 7: a surface, an image-from-CPU object that writes pixels
// given inline in the stream, a swizzled surface and a scaled-image object that copies a rectangle
// between surfaces. Their words record state; two of them write guest memory.
#include <cstdint>

// One data word of a 2D subchannel (the walker's thread, under the walker lock).
void gcm_2d_method(uint32_t subchannel, uint32_t method, uint32_t value);
// The scaled-image copy, started when the input point is written; it copies what the pass's pixel
// budget allows and leaves the rest pending.
void gcm_nv3089_blit();
// A blit is pending: the walker runs no further word until it is done.
bool gcm_2d_busy();
// Copies on with this pass's budget; true when no blit is pending any more.
bool gcm_2d_resume();
// Work units (pixels and rows) this pass's blits have used.
uint32_t gcm_2d_pass_pixels();
// Index of texel (row i, column j) in a swizzled surface of 2^log2_w x 2^log2_h texels.
uint32_t gcm_swizzle_index(uint32_t i, uint32_t j, uint32_t log2_w, uint32_t log2_h);
// A walker pass begins: the blits' pixel budget is full again (gcm_state.pass_pixels).
void gcm_2d_new_pass();
// Back to the state at load (tests).
void gcm_2d_reset();
