// Any bytes as the start of an ATRAC3plus file: the check answers a code or a header whose sums fit
// in 32 bits and whose positions are ordered.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "libs/cellAtrac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size); // exactly the input: reads past it are caught
    AtracHeaderInfo h;
    uint32_t r = atrac_check_file(bytes.data(), static_cast<uint32_t>(bytes.size()), &h);
    if (r) {
        require(r == ATRAC_E_UNKNOWN_FORMAT || r == ATRAC_E_BAD_FILE);
        return 0;
    }
    require(h.channels == 1 || h.channels == 2);
    require(h.block_align > 0);
    require(uint64_t{h.data_offset} + h.data_size <= 0xFFFFFFFFull);
    require(h.data_offset <= bytes.size());
    require(h.first_sample >= 0 && h.end_sample >= 0);
    if (h.loop_start >= 0) require(h.loop_end <= h.end_sample);
    return 0;
}
