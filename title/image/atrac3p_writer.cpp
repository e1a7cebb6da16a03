#include "title/image/atrac3p_writer.h"

#include <cstring>

namespace {

struct BitWriter {
    std::vector<uint8_t>& out;
    uint32_t bit = 0;
    void put(uint32_t value, uint32_t bits) {
        for (uint32_t i = bits; i-- > 0;) {
            if ((value >> i) & 1) out[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
            bit++;
        }
    }
};

constexpr uint32_t kUnitTerminator = 3;
constexpr uint32_t kLowestBandQuantUnits = 1;
constexpr uint32_t kLastEnvelopeSlot = 31;

void le16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void le32(std::vector<uint8_t>& v, uint32_t x) {
    le16(v, x & 0xFFFF);
    le16(v, x >> 16);
}
void tag(std::vector<uint8_t>& v, const char* t) {
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(t[i]));
}

constexpr uint8_t kSubformat[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                    0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};
constexpr uint32_t kFmtBytes = 52, kFactBytes = 12, kSmplBytes = 60;

} // namespace

std::vector<uint8_t> atrac3p_frame(const Atrac3pFrameShape& shape, uint32_t block_align) {
    std::vector<uint8_t> out(block_align, 0);
    BitWriter w{out};
    const uint32_t ch = shape.channels == 1 ? 1 : 2;
    w.put(shape.broken ? 1 : 0, 1);
    w.put(ch - 1, 2);                    // channel unit: mono or stereo
    w.put(kLowestBandQuantUnits - 1, 5); // quant units - 1
    w.put(shape.muted ? 1 : 0, 1);
    for (uint32_t c = 0; c < ch; c++) {
        w.put(0, 2);                         // word lengths: fixed-length coding
        w.put(0, 3 * kLowestBandQuantUnits); // all zero: no spectrum
    }
    if (ch == 2) {
        w.put(0, 1); // no swapped subbands
        w.put(0, 1); // no negated subbands
    }
    for (uint32_t c = 0; c < ch; c++)
        w.put(0, 1); // window shapes all zero
    for (uint32_t c = 0; c < ch; c++)
        w.put(0, 1); // no gain control
    const bool tone = shape.tone && !shape.muted;
    w.put(tone ? 1 : 0, 1);
    if (tone) {
        w.put(1, 1); // amplitude per wave
        w.put(0, 1); // one tone band (the shortest code)
        if (ch == 2) {
            w.put(0, 1); // no tone sharing
            w.put(0, 1); // no master swap
            w.put(0, 1); // no phase inversion
        }
        // Channel 0's wave stops at the end of its own frame, so no frame's sound reaches into the
        // next: one lead-in frame then restores a decoder exactly.
        w.put(0, 1); // no start point
        w.put(1, 1); // a stop point
        w.put(kLastEnvelopeSlot, 5);
        w.put(0, 1); // fixed-length wave count
        w.put(1, 4); // one wave
        w.put(shape.tone_freq & 0x3FF, 10);
        w.put(0, 1); // fixed-length amplitude
        w.put(shape.tone_amp & 0x3F, 6);
        w.put(shape.tone_phase & 0x1F, 5);
        if (ch == 2) {
            w.put(0, 1); // channel 1: own envelope
            w.put(0, 2);
            w.put(0, 2); // fixed-length wave count
            w.put(0, 4); // no waves
            w.put(0, 1); // own frequencies (none)
            w.put(0, 2); // fixed-length amplitudes (none)
        }
    }
    w.put(0, 1); // no noise
    w.put(kUnitTerminator, 2);
    return out;
}

Atrac3pFrameShape atrac3p_file_frame(const Atrac3pFileShape& shape, uint32_t k) {
    Atrac3pFrameShape f;
    f.channels = shape.channels;
    f.tone_freq = 24 + 8 * (k % 32);
    f.broken = static_cast<int32_t>(k) == shape.broken_frame;
    return f;
}

uint32_t atrac3p_file_data_offset(const Atrac3pFileShape& shape) {
    uint32_t offset = 12 + 8 + kFmtBytes;
    if (shape.fact) offset += 8 + kFactBytes;
    if (shape.loop_begin >= 0) offset += 8 + kSmplBytes;
    return offset + 8;
}

std::vector<uint8_t> atrac3p_file(const Atrac3pFileShape& shape) {
    std::vector<uint8_t> v;
    tag(v, "RIFF");
    le32(v, 0); // patched below
    tag(v, "WAVE");
    tag(v, "fmt ");
    le32(v, kFmtBytes);
    le16(v, 0xFFFE);
    le16(v, shape.channels);
    le32(v, 44100);
    le32(v, shape.block_align * 44100 / 2048);
    le16(v, shape.block_align);
    le16(v, 0);  // bits per sample
    le16(v, 34); // extension size
    le16(v, 2048);
    le32(v, shape.channels == 1 ? 4 : 3); // channel mask
    v.insert(v.end(), kSubformat, kSubformat + 16);
    while (v.size() < 12 + 8 + kFmtBytes)
        v.push_back(0);
    if (shape.fact) {
        tag(v, "fact");
        le32(v, kFactBytes);
        le32(v, shape.frames * 2048 - shape.delay - 368);
        le32(v, shape.delay);
        le32(v, shape.delay);
    }
    if (shape.loop_begin >= 0) {
        tag(v, "smpl");
        le32(v, kSmplBytes);
        for (int i = 0; i < 7; i++)
            le32(v, 0);
        le32(v, 1); // loops
        le32(v, 0);
        le32(v, 0); // cue id
        le32(v, 0); // type
        le32(v, static_cast<uint32_t>(shape.loop_begin) * 2048 + shape.delay);
        le32(v, static_cast<uint32_t>(shape.loop_end) * 2048 - 1 + shape.delay);
        le32(v, 0);
        le32(v, 0);
    }
    tag(v, "data");
    le32(v, shape.frames * shape.block_align);
    for (uint32_t k = 0; k < shape.frames; k++) {
        std::vector<uint8_t> f = atrac3p_frame(atrac3p_file_frame(shape, k), shape.block_align);
        v.insert(v.end(), f.begin(), f.end());
    }
    uint32_t riff = static_cast<uint32_t>(v.size() - 8);
    std::memcpy(&v[4], &riff, 4); // both targets are little-endian
    return v;
}
