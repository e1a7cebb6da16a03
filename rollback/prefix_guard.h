#pragma once
// The game's runtime prefix block in mixed-program mode: compared with the bytes the executable
// holds for it, and summarised as the 344-byte "CRT1" block that both editions produce alike.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t RB_CRT1_BYTES = 344;
constexpr uint32_t RB_PREFIX_US = 0x1008E000, RB_PREFIX_US_BYTES = 2944;
constexpr uint32_t RB_PREFIX_EU = 0x1008E840, RB_PREFIX_EU_BYTES = 2888;
constexpr uint32_t RB_ELF_READ_MAX = 0x10000;

// Where the block lies and what of it the "CRT1" block copies, per layout.
constexpr uint32_t RB_CRT1_COPIES = 4;
struct RbPrefixLayout {
    uint32_t base, length, callback; // callback: offset of the callback index word
    uint32_t copies[RB_CRT1_COPIES]; // guest addresses of the copied ranges
};
constexpr uint32_t RB_CRT1_COPY_BYTES[RB_CRT1_COPIES] = {72, 72, 72, 120};
const RbPrefixLayout& rb_prefix_layout(bool eu_online);

// Reads the executable through a caller's reader, so a fuzz target can hand it bytes.
struct RbFileReader {
    void* context;
    uint64_t size;
    // Reads `n` bytes at `offset`; false when fewer arrive.
    bool (*read)(void* context, uint64_t offset, void* out, size_t n);
};

// The bytes the loadable segments of a 64-bit big-endian ELF put at guest [address, address +
// length): zero past a segment's file image. False on any header field out of bounds or when no
// segment holds the whole range.
bool rb_elf_read_guest_bytes(const RbFileReader& file, uint32_t address, uint32_t length,
                             std::vector<uint8_t>* out);
// The same from a file on disk.
bool rb_elf_read_guest_bytes_path(const char* path, uint32_t address, uint32_t length,
                                  std::vector<uint8_t>* out);

// What the guard found and wrote.
struct RbPrefixReference {
    std::vector<uint8_t> bytes;
    bool good;
};
// The reference of the executable named first on the command line, built once.
const RbPrefixReference& rb_prefix_reference();

// Checks the live block against `ref` and writes the "CRT1" block; returns (unresolved << 32) +
// bytes written.
uint64_t rb_prefix_guard_with(const uint8_t* memory, bool eu_online, const RbPrefixReference& ref,
                              uint8_t* out, uint32_t room);
uint64_t rb_prefix_guard(const uint8_t* memory, uint8_t* out, uint32_t room);
