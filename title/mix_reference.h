#pragma once
// What the mixer SPU program must produce: its voices and volumes, and the mix and checksum of a
// kick. The image generator, the game library's own checks and the tests share it.
#include <cstdint>
#include <vector>

#include "title/title_layout.h"

namespace title {

// The mixer's frames: each frame's gain and first sample.
inline uint32_t mix_gain_of(uint32_t frame) {
    return 0x100 + (frame * 7) % 0x80;
}
inline uint32_t mix_first_sample_of(uint32_t frame) {
    return frame * 3;
}

inline int16_t mixer_volume(int voice) { return static_cast<int16_t>(0x20 + 0x18 * voice); }

// Saw waves of different pitch and phase, loud enough that their sum saturates.
inline int16_t mixer_sample(int voice, uint32_t index) {
    uint32_t v = static_cast<uint32_t>(voice);
    return static_cast<int16_t>((index * (v + 1) * 977 + v * 4099) % 65536 - 32768);
}

// The mix of `count` samples from sample `first` of every voice with a gain, saturated and then
// clipped; the checksum the program reports and its peak sample.
struct MixResult {
    std::vector<int16_t> out;
    uint32_t checksum;
    int32_t peak;
};
inline MixResult mixer_expected(uint32_t count, uint32_t gain, uint32_t first = 0) {
    MixResult r{{}, 0, -32768};
    for (uint32_t i = 0; i < count; i++) {
        uint32_t sum = 0;  // wraps as the SPU's word add does
        for (int v = 0; v < kMixVoiceCount; v++) {
            int32_t scaled_volume = (mixer_volume(v) * static_cast<int16_t>(gain)) >> 8;
            sum += static_cast<uint32_t>(mixer_sample(v, first + i) * static_cast<int16_t>(scaled_volume));
        }
        int32_t acc = static_cast<int32_t>(sum) >> 8;
        acc = acc > 32767 ? 32767 : acc < -32768 ? -32768 : acc;
        auto s = static_cast<int16_t>(acc > kClipLimit ? kClipLimit : acc < -kClipLimit ? -kClipLimit : acc);
        if (s > r.peak) r.peak = s;
        r.out.push_back(s);
        r.checksum = r.checksum * 31 + static_cast<uint16_t>(s);
    }
    return r;
}

} // namespace title
