// Any file as the executable the prefix reference is read from: every header field is bounded,
// and what is read back has the length asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_require.h"
#include "rollback/prefix_guard.h"

namespace {

struct Bytes {
    const uint8_t* data;
    size_t size;
};

bool read_bytes(void* context, uint64_t offset, void* out, size_t n) {
    const Bytes& b = *static_cast<const Bytes*>(context);
    if (offset > b.size || n > b.size - offset) return false;
    std::memcpy(out, b.data + offset, n);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes b = {data, size};
    RbFileReader file = {&b, size, read_bytes};
    const struct {
        uint32_t address, length;
    } asks[] = {{RB_PREFIX_US, RB_PREFIX_US_BYTES},
                {RB_PREFIX_EU, RB_PREFIX_EU_BYTES},
                {0x10000, 64},
                {0, RB_ELF_READ_MAX}};
    for (const auto& a : asks) {
        std::vector<uint8_t> out;
        if (rb_elf_read_guest_bytes(file, a.address, a.length, &out)) require(out.size() == a.length);
    }
    return 0;
}
