#pragma once
// The stand-in title's mixer SPU program: its code, its data, its ELF, and what a run of it must
// leave behind.
#include <cstdint>
#include <vector>

namespace title {

int16_t mixer_volume(int voice);
int16_t mixer_sample(int voice, uint32_t index);
std::vector<uint32_t> mixer_code();  // the words from kMixStart
std::vector<uint8_t> mixer_elf();

// What the program computes for a kick of `count` samples and a gain: each mixed sample, and
// the checksum it reports.
struct MixResult {
    std::vector<int16_t> out;
    uint32_t checksum;
};
MixResult mixer_expected(uint32_t count, uint32_t gain);

} // namespace title
