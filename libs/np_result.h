#pragma once
// A result of the NP libraries built in the guest's big-endian layout in a host buffer: every
// pointer field holds its target's offset (0 none) and is listed, so a copy to guest address A
// adds A to each non-zero one.
#include <cstdint>
#include <vector>

struct NpResult {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> pointers;

    // Room for `size` zero bytes at the next `align` boundary; its offset.
    uint32_t place(uint32_t size, uint32_t align);
    void put8(uint32_t at, uint8_t v) { bytes[at] = v; }
    void put32(uint32_t at, uint32_t v);
    void put64(uint32_t at, uint64_t v);
    void put_bytes(uint32_t at, const void* data, uint32_t size);
    // A pointer field at `at` naming offset `target`.
    void point(uint32_t at, uint32_t target);
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
    // Copies to guest memory at `guest` with every pointer relocated; false when it does not fit there.
    bool copy_to(uint32_t guest) const;
};
