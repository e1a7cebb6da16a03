#pragma once
// The stand-in title's SPU programs: their code, their data and their ELFs.
#include <cstdint>
#include <vector>

#include "title/mix_reference.h"

namespace title {

std::vector<uint32_t> mixer_code();  // the words from kMixStart
std::vector<uint8_t> mixer_elf();
std::vector<uint8_t> mixer_list_elf();  // the copy with the list driver, entered there
uint32_t mixer_label(const char* name);  // a label's address, 0xFFFFFFFF when it has none
std::vector<uint8_t> clip_code();   // the clip routine, as it lies in guest memory
std::vector<uint8_t> table_elf();  // the voice-table builder
std::vector<uint8_t> raw_elf();    // the raw SPU's program

} // namespace title
