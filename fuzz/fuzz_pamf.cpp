// One movie header of any shape through every cellPamf call, with the attribute, the file size,
// the indexes and the times taken from the input; the reader record and the iterator are the
// game's, so they are damaged between calls too. Nothing reads or writes outside guest memory, and
// the out-records stay inside their own bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_guest.h"
#include "fuzz/fuzz_require.h"
#include "libs/cellPamf.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kRecords = 0x20000000, kHeader = 0x20100000, kHeaderMost = 0x40000, kGuard = 64;
constexpr uint32_t kReader = kRecords, kIterator = kRecords + 0x100, kEp = kRecords + 0x200,
                   kTime = kRecords + 0x300, kOut = kRecords + 0x400;
constexpr uint8_t kMark = 0xA5;

void guard(uint32_t at) {
    std::memset(vm_base + at, kMark, kGuard);
}
bool intact(uint32_t at) {
    for (uint32_t i = 0; i < kGuard; i++)
        if (vm_base[at + i] != kMark) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzz_guest_memory(), true);
    (void)once;
    FuzzBytes in{data, size};
    const uint32_t attr = in.take(1) & 3;
    const uint32_t size_rule = in.take(1);
    const uint32_t index = in.take(1), type = in.take(1), channel = in.take(1);
    const int32_t steps = static_cast<int8_t>(in.take(1));
    const uint32_t t_hi = in.take(2), t_lo = in.take(4);
    const uint32_t n = static_cast<uint32_t>(in.left < kHeaderMost ? in.left : kHeaderMost);
    std::memset(vm_base + kHeader, 0, kHeaderMost);
    std::memcpy(vm_base + kHeader, in.p, n);
    const uint64_t file = size_rule & 1 ? 0 : uint64_t{n} + (size_rule >> 1) * PAMF_UNIT;
    std::memset(vm_base + kRecords, 0, 0x800);
    for (uint32_t at : {kReader + PAMF_READER_BYTES, kIterator + 16, kEp + 24, kTime + 8, kOut + 32})
        guard(at);
    pamf_verify_header(kHeader, file, attr);
    pamf_get_stream_offset_and_size(kHeader, file, kOut, kOut + 8);
    pamf_get_header_size2(kHeader, file, attr, kOut + 16);
    pamf_stream_type_to_es_filter_id(type, channel, kOut);
    // A reader that failed to initialise is still called: the game may not test the answer.
    pamf_reader_initialize(kReader, kHeader, file, attr);
    {
        pamf_reader_get_time(kReader, kTime, false);
        pamf_reader_get_time(kReader, kTime, true);
        pamf_reader_get_mux_rate_bound(kReader);
        const uint32_t streams = pamf_reader_get_number_of_streams(kReader);
        pamf_reader_get_number_of_specific_streams(kReader, type);
        pamf_reader_set_stream_with_type_and_channel(kReader, type % 8, channel);
        pamf_reader_set_stream_with_type_and_index(kReader, type, index);
        for (uint32_t s = 0; s < streams + 1 && s < 8; s++) {
            pamf_reader_set_stream_with_index(kReader, s);
            pamf_reader_get_stream_index(kReader);
            pamf_reader_get_stream_type_and_channel(kReader, kOut, kOut + 1);
            pamf_reader_get_es_filter_id(kReader, kOut);
            pamf_reader_get_stream_info(kReader, kOut, 32);
            const uint32_t eps = pamf_reader_get_number_of_ep(kReader);
            pamf_reader_get_ep_iterator_with_index(kReader, eps ? index % eps : index, kIterator);
            pamf_ep_iterator_get_ep(kIterator, kEp);
            pamf_ep_iterator_move(kIterator, steps, kEp);
            hle_store_be32(kTime, t_hi);
            hle_store_be32(kTime + 4, t_lo);
            pamf_reader_get_ep_iterator_with_time_stamp(kReader, kTime, kIterator);
            pamf_ep_iterator_move(kIterator, -steps, 0);
        }
        // The game damages its own record: the reads stay inside the header or refuse.
        vm_base[kReader + 52 + (index & 3)] ^= static_cast<uint8_t>(t_lo);
        vm_base[kIterator + 12 + (index & 3)] ^= static_cast<uint8_t>(t_lo >> 8);
        pamf_reader_get_stream_info(kReader, kOut, 32);
        pamf_reader_get_es_filter_id(kReader, kOut);
        pamf_ep_iterator_get_ep(kIterator, kEp);
        pamf_ep_iterator_move(kIterator, steps, kEp);
    }
    for (uint32_t at : {kReader + PAMF_READER_BYTES, kIterator + 16, kEp + 24, kTime + 8, kOut + 32})
        require(intact(at));
    return 0;
}
