#pragma once
// What the stand-in plays: how a frame's SPU mix becomes a block of its sound ports, and what the
// system's mixer must make of it. The game library and the tests that read the played sound back
// share it.
#include <cstdint>
#include <cstring>

#include "title/mix_reference.h"

namespace title {

constexpr uint32_t kAudioBlockFrames = 256;
constexpr uint32_t kAudioChannels8 = 8;
// Each of the 8-channel port's channels carries its own exact multiple of a sample, over 2^18.
constexpr int32_t kAudioChannelMultiple[kAudioChannels8] = {1, -1, 2, 3, -2, 1, 4, -3};
constexpr float kAudioEightScale = 262144.0f;
// The fixed pattern of the 8-channel port beside a stereo one: one value per channel.
constexpr int32_t kAudioPattern[kAudioChannels8] = {64, -64, 32, 16, 48, -48, 8, 24};
constexpr float kAudioPatternScale = 4096.0f;

enum AudioMode : uint32_t { AUDIO_MODE_OFF, AUDIO_MODE_2, AUDIO_MODE_8, AUDIO_MODE_2_8 };

// Sample i of a mix fills frames 2i and 2i + 1. Negation happens on the integer, so silence is +0.0.
inline float audio_left(int16_t s) {
    return static_cast<float>(s) / 32768.0f;
}
inline float audio_right(int16_t s) {
    return static_cast<float>(-int32_t{s}) / 65536.0f;
}
inline float audio_eight(int16_t s, int channel) {
    return static_cast<float>(int32_t{s} * kAudioChannelMultiple[channel]) / kAudioEightScale;
}
inline float audio_pattern(int channel) {
    return static_cast<float>(kAudioPattern[channel]) / kAudioPatternScale;
}

// The system mixer's down-mix of one frame, summed left to right as it sums (no fused steps).
inline void audio_downmix(const float* c, float* left, float* right) {
    float centre = 0.707f * c[2], lfe = 0.5f * c[3];
    float l = c[0] + centre;
    l = l + lfe;
    l = l + 0.5f * c[4];
    *left = l + 0.3f * c[6];
    float r = c[1] + centre;
    r = r + lfe;
    r = r + 0.5f * c[5];
    *right = r + 0.3f * c[7];
}

} // namespace title
