#pragma once
// A PARAM.SFO file (little-endian key/value table) with text values only.
#include <cstdint>
#include <vector>

namespace title {

struct SfoEntry {
    const char* key;
    const char* value;
    uint32_t max_len;  // room reserved for the value, its terminating zero included
};

// Entries must be sorted by key.
std::vector<uint8_t> param_sfo_build(const SfoEntry* entries, int count);

} // namespace title
