// cellAdec's PCM conversions: planar host floats to the game's big-endian interleaved samples.
#include <cstring>

#include "libs/cellAdec.h"
#include "media/atrac3p.h"

namespace {

// Any other width code selects 32-bit float.
constexpr uint32_t kWidth16 = 2, kWidth24 = 3, kWidth32 = 4;
// The largest float below 1, so float output stays under full scale.
constexpr float kFloatMost = 0.99999994f;
constexpr uint32_t kFloatMostBits = 0x3F7FFFFF;

// Clamped before the conversion: the rule's three cases (x >= 1 and x <= -1 land on the ends, the
// rest truncates) without branches, so the frame loop vectorises.
inline uint16_t s16_of(float x) {
    // 0.5 gives 16384. 1.0 gives 32768, one too many for int16_t, and is clamped to 32767; -1.0
    // gives -32768, which fits.
    float v = x * 32768.0f;
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int32_t>(v)));
}

inline uint32_t s24(float x) {
    if (x >= 1.0f) return 0x7FFFFF;
    if (x <= -1.0f) return 0x800000;
    // Masked so that be32 writes a zero top byte: -0.5 becomes 0xC00000, stored as 00 C0 00 00.
    return static_cast<uint32_t>(static_cast<int32_t>(x * 8388608.0f)) & 0xFFFFFF;
}
inline uint32_t s32(float x) {
    if (x >= 1.0f) return 0x7FFFFFFF;
    if (x <= -1.0f) return 0x80000000;
    // A double holds the product exactly. The ends are handled above because 2147483648 doesn't
    // fit in int32_t.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<double>(x) * 2147483648.0));
}
inline uint32_t f32(float x) {
    if (x >= kFloatMost) return kFloatMostBits;
    if (x <= -1.0f) x = -1.0f;
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
inline void be16(uint8_t* o, uint16_t v) {
    o[0] = static_cast<uint8_t>(v >> 8);
    o[1] = static_cast<uint8_t>(v);
}
inline void be32(uint8_t* o, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(o, &v, 4);
}

} // namespace

uint16_t adec_s16(float x) {
    return s16_of(x);
}

uint32_t adec_convert(const float* p0, const float* p1, uint32_t n, uint32_t out_channels, uint32_t bit_width,
                      uint8_t* out) {
    if (!p1) p1 = p0;
    const uint32_t bytes = bit_width == kWidth16 ? 2 : 4;
    const uint32_t frame = out_channels * bytes;
    // Both channels are written for each sample, so this path needs no clearing first.
    if (bit_width == kWidth16 && out_channels == 2) {
        // The common case, straight into a host array: a loop the compiler vectorises.
        uint16_t be[2 * ATRAC3P_FRAME_SAMPLES];
        // Keeps the loop inside the stack array; the returned byte count uses the capped value
        // too.
        const uint32_t m = n < ATRAC3P_FRAME_SAMPLES ? n : ATRAC3P_FRAME_SAMPLES;
        for (uint32_t i = 0; i < m; i++) {
            be[2 * i] = __builtin_bswap16(s16_of(p0[i]));
            be[2 * i + 1] = __builtin_bswap16(s16_of(p1[i]));
        }
        std::memcpy(out, be, size_t{m} * 4);
        return m * frame;
    }
    // Channels beyond the second are not written below and keep these zeros.
    std::memset(out, 0, size_t{n} * frame);
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t c = 0; c < out_channels && c < 2; c++) {
            float x = c == 0 ? p0[i] : p1[i];
            // With six float channels a frame is 24 bytes, so sample 1 of channel 1 goes to 24 + 4
            // = 28.
            uint8_t* o = out + i * frame + c * bytes;
            switch (bit_width) {
            case kWidth16:
                be16(o, s16_of(x));
                break;
            case kWidth24:
                be32(o, s24(x));
                break;
            case kWidth32:
                be32(o, s32(x));
                break;
            default:
                be32(o, f32(x));
                break;
            }
        }
    }
    return n * frame;
}
