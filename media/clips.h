#pragma once
// Gameplay clips: the recorder that keeps the last seconds of picture and sound and saves them as
// an MP4 on request. Producers (the renderers, the mixer) never wait: what arrives while the
// worker is busy is refused or dropped.
#include <cstdint>

// The first call starts the recorder when the switches ask for it; true while it runs.
bool clip_enabled();
// The time base of frames and blocks, in 100-ns units.
int64_t clip_clock_100ns();
// Offers a frame of 4-byte pixels, red first (`bgra`: blue first). 1 when taken: the recorder
// then calls release(context) exactly once; 0 when refused (the frame stays with the caller).
int32_t clip_submit_frame(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                          int64_t time, void (*release)(void*), void* context);
int32_t clip_submit_frame_ordered(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                                  bool bgra, int64_t time, void (*release)(void*), void* context);
// Copies one block of interleaved stereo float frames (up to 2048), or drops it.
void clip_push_audio(const float* samples, uint32_t frames, int64_t time);
void clip_request_save();
