/*
 * Finds the first sequence parameter set in an access unit and works out the cropped picture size
 * from it. h264_sps_size locates the set and strips its emulation bytes, then parse reads the
 * fields strictly in order, many of them only to reach the ones behind them. A failed read sets a
 * flag that stays set, so parse can check it once after the last field. The output is written only
 * on success.
 */
#include "media/h264_sps.h"

#include <cstddef>
#include <vector>

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint32_t kMaxMbs = 512; // 8192 pixels a side
constexpr uint32_t kMaxUe = 0xFFFF;

// Exp-Golomb reads over the parameter set's bytes with the emulation bytes removed; a read past
// the end fails the set.
struct Bits {
    const std::vector<uint8_t>& b;
    size_t pos = 0;
    bool bad = false;
    uint32_t bit() {
        if (pos >= b.size() * 8) {
            bad = true;
            return 0;
        }
        const uint32_t v = (b[pos / 8] >> (7 - pos % 8)) & 1;
        pos++;
        return v;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n-- > 0)
            v = v << 1 | bit();
        return v;
    }
    // Counts leading zeros, then reads that many more bits: 00101 has two, so the value is 3 + 1 =
    // 4. The limit of 31 zeros keeps the shift within 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (!bad && bit() == 0)
            if (++zeros > 31) bad = true;
        if (bad) return 0;
        const uint32_t v = (1u << zeros) - 1 + bits(zeros);
        if (v > kMaxUe) bad = true;
        return v;
    }
    int32_t se() {
        const uint32_t v = ue();
        // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
        return (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    }
};

void skip_scaling_list(Bits& r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !r.bad; j++) {
        // Once `next` is 0 the rest of the list has no bits in the stream, so nothing more is
        // read.
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool parse(const std::vector<uint8_t>& rbsp, H264SpsSize* out) {
    Bits r{rbsp};
    const uint32_t profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue();     // id
    uint32_t chroma = 1;
    bool separate = false;
    static constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (uint32_t p : kHigh)
        if (profile == p) {
            chroma = r.ue();
            if (chroma > 3) return false;
            if (chroma == 3) separate = r.bit();
            r.ue(), r.ue(); // bit depths
            r.bit();        // transform bypass
            if (r.bit())
                for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.bad; i++)
                    if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
            break;
        }
    r.ue(); // log2 max frame num
    const uint32_t poc = r.ue();
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.bit();
        r.se(), r.se();
        const uint32_t n = r.ue();
        if (n > 255) return false;
        for (uint32_t i = 0; i < n && !r.bad; i++)
            r.se();
    } else if (poc != 2) {
        return false;
    }
    r.ue();  // reference frames
    r.bit(); // gaps allowed
    const uint32_t w_mbs = r.ue() + 1, h_units = r.ue() + 1;
    const uint32_t frame_only = r.bit();
    if (!frame_only) r.bit();
    r.bit(); // direct 8x8
    uint32_t crop[4] = {};
    if (r.bit())
        for (uint32_t& c : crop)
            c = r.ue();
    if (r.bad || w_mbs > kMaxMbs || h_units > kMaxMbs) return false;
    const uint32_t sub_w = chroma == 1 || chroma == 2 ? 2 : 1, sub_h = chroma == 1 ? 2 : 1;
    const uint32_t cx = separate || chroma == 0 ? 1 : sub_w;
    // For 1080 rows of 4:2:0 frames, 68 units of 16 make 1088 and `cy` is 2, so a bottom crop of 4
    // removes 8. With `frame_only` 0 the units are 34, doubled below, and `cy` is 4.
    const uint32_t cy = (separate || chroma == 0 ? 1 : sub_h) * (2 - frame_only);
    const uint64_t w = uint64_t{w_mbs} * 16, h = uint64_t{h_units} * 16 * (2 - frame_only);
    const uint64_t cw = uint64_t{cx} * (crop[0] + crop[1]), chh = uint64_t{cy} * (crop[2] + crop[3]);
    // Also keeps the unsigned subtractions below from wrapping.
    if (cw >= w || chh >= h) return false;
    out->width = static_cast<uint32_t>(w - cw);
    out->height = static_cast<uint32_t>(h - chh);
    return true;
}

} // namespace

bool h264_sps_size(const uint8_t* au, uint32_t size, H264SpsSize* out) {
    for (uint32_t i = 0; i + 3 < size; i++) {
        // A four-byte start code matches too, from its second byte.
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
        if ((au[i + 3] & 0x1F) != kNalSps) continue;
        std::vector<uint8_t> rbsp;
        uint32_t zeros = 0;
        for (uint32_t k = i + 4; k < size; k++) {
            // 00 00 03 01 in the stream stands for 00 00 01 in the set.
            if (zeros >= 2 && au[k] == 3) {
                zeros = 0;
                continue;
            }
            if (zeros >= 2 && au[k] <= 1) break; // the next start code
            zeros = au[k] == 0 ? zeros + 1 : 0;
            rbsp.push_back(au[k]);
        }
        // Only the first set counts: if it does not parse, later ones are not looked at.
        return parse(rbsp, out);
    }
    return false;
}
