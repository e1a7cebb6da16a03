// A trophy file fed any bytes: what it reads writes out and reads back the same set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_require.h"
#include "libs/trophy_file.h"

namespace {
// Bounds one run to 65536 input bytes.
constexpr size_t kInputMax = 1 << 16;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kInputMax) return 0;
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    TrophySet set{};
    trophy_stream_read(in, &set);
    std::fclose(in);
    // A locked id must carry a zero timestamp, and the flag is exactly 0 or 1.
    for (uint32_t id = 0; id < TROPHY_IDS; id++)
        require(set.unlocked[id] <= 1 && (set.unlocked[id] || set.timestamps[id] == 0));
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    if (!out) return 0;
    trophy_stream_write(out, set);
    // The close comes before the read: open_memstream settles text and length only at a flush or
    // close.
    std::fclose(out);
    std::FILE* again = fmemopen(text, length, "r");
    TrophySet back{};
    if (again) {
        trophy_stream_read(again, &back);
        std::fclose(again);
        require(std::memcmp(&back, &set, sizeof set) == 0);
    }
    // The buffer belongs to the caller, and is freed after the stream reading from it is closed.
    std::free(text);
    return 0;
}
