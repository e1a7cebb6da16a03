// Reads back what the stand-in played.
// audio_check MODE MIXES TORN MIX_FILE [DEVICE_FILE DISK_FILE [OPENS]]: the non-silent blocks of
// MIX_FILE (the system mixer's blocks, host floats) are, in order, exactly the title's mixes
// 1..MIXES as the mixer must make them for MODE (2, 8 or 2+8), but for at most two blocks of no mix
// for each of the TORN blocks the mixer took while the title wrote them (that block, and the slot's
// next lap when the title came to it late, holding the rest); the non-silent frames of DISK_FILE
// (what the device played) are a prefix of DEVICE_FILE's (what was sent to it). With OPENS above 1
// (the device was lost and opened again, as a stalled one is on a loaded machine) the frames queued
// at the loss were never played: what was played is then, in order, a part of what was sent,
// nothing made up and nothing out of order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "title/audio_reference.h"

namespace {

constexpr size_t kBlockValues = 2 * title::kAudioBlockFrames;
using Block = std::vector<float>;

std::vector<float> read_floats(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

float clamp1(float v) {
    return v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
}

// The block the mixer makes of a mix (null: a block without one) in this mode.
Block expected_block(const std::string& mode, const std::vector<int16_t>* mix) {
    Block b(kBlockValues);
    for (uint32_t f = 0; f < title::kAudioBlockFrames; f++) {
        int16_t s = mix ? (*mix)[f / 2] : 0;
        float left = 0.0f, right = 0.0f;
        if (mode != "8") {
            left = left + title::audio_left(s);
            right = right + title::audio_right(s);
        }
        if (mode != "2") {
            float c[title::kAudioChannels8], l, r;
            for (int k = 0; k < static_cast<int>(title::kAudioChannels8); k++)
                c[k] = mode == "8" ? title::audio_eight(s, k) : title::audio_pattern(k);
            title::audio_downmix(c, &l, &r);
            left = left + l;
            right = right + r;
        }
        b[2 * f] = clamp1(left);
        b[2 * f + 1] = clamp1(right);
    }
    return b;
}

bool same(const float* a, const Block& b) {
    return std::memcmp(a, b.data(), kBlockValues * sizeof(float)) == 0;
}

int check_mixes(const std::string& mode, uint32_t mixes, uint32_t torn, const char* path) {
    std::vector<float> played = read_floats(path);
    Block quiet = expected_block(mode, nullptr);
    uint32_t next = 1, blocks = static_cast<uint32_t>(played.size() / kBlockValues), spoilt = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        const float* block = played.data() + size_t{i} * kBlockValues;
        bool zero = std::all_of(block, block + kBlockValues, [](float v) { return v == 0.0f; });
        if (zero || same(block, quiet)) continue;
        auto mix = title::mixer_expected(title::kMixLength, title::mix_gain_of(next),
                                         title::mix_first_sample_of(next));
        Block want = expected_block(mode, &mix.out);
        bool match = next <= mixes && same(block, want);
        if (!match && spoilt < 2 * torn) {
            spoilt++;
            continue;
        }
        if (next > mixes) {
            std::printf("%s: block %u holds sound after mix %u, the last played\n", path, i, mixes);
            return 1;
        }
        if (!match) {
            size_t k = 0;
            while (k < kBlockValues && block[k] == want[k])
                k++;
            std::printf("%s: block %u is not mix %u (value %zu is %.9g, not %.9g)\n", path, i, next, k,
                        static_cast<double>(block[k]), static_cast<double>(want[k]));
            return 1;
        }
        next++;
    }
    if (next != mixes + 1) {
        std::printf("%s: mixes 1..%u found, 1..%u played\n", path, next - 1, mixes);
        return 1;
    }
    std::printf("%s: mixes 1..%u in order, %u blocks, %u spoilt by torn writes\n", path, mixes, blocks,
                spoilt);
    return 0;
}

std::vector<uint64_t> sounding_frames(const char* path) {
    std::vector<float> v = read_floats(path);
    std::vector<uint64_t> out;
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
        if (v[i] == 0.0f && v[i + 1] == 0.0f) continue;
        uint64_t bits;
        std::memcpy(&bits, &v[i], sizeof bits);
        out.push_back(bits);
    }
    return out;
}

// Whether `part` is `whole` with frames left out, in order (the earliest match of each is as good as
// any other for the rest).
bool in_order_part(const std::vector<uint64_t>& part, const std::vector<uint64_t>& whole) {
    size_t at = 0;
    for (uint64_t f : part) {
        while (at < whole.size() && whole[at] != f)
            at++;
        if (at++ == whole.size()) return false;
    }
    return true;
}

int check_played(const char* device, const char* disk, uint32_t opens) {
    std::vector<uint64_t> sent = sounding_frames(device), heard = sounding_frames(disk);
    bool prefix = heard.size() <= sent.size() && std::equal(heard.begin(), heard.end(), sent.begin());
    bool ok = !heard.empty() && (prefix || (opens > 1 && in_order_part(heard, sent)));
    const char* what = opens > 1 ? "in order, a part" : "a prefix";
    if (!ok) {
        std::printf("%s: its %zu sounding frames are not %s of the %zu of %s (device opened %u times)\n",
                    disk, heard.size(), what, sent.size(), device, opens);
        return 1;
    }
    std::printf("%s: %zu sounding frames, %s of %s\n", disk, heard.size(), prefix ? "a prefix" : what,
                device);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::printf("usage: audio_check 2|8|2+8 MIXES TORN MIX_FILE [DEVICE_FILE DISK_FILE [OPENS]]\n");
        return 2;
    }
    auto mixes = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    auto torn = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    int failed = check_mixes(argv[1], mixes, torn, argv[4]);
    uint32_t opens = argc > 7 ? static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10)) : 1;
    if (argc > 6) failed |= check_played(argv[5], argv[6], opens);
    return failed;
}
