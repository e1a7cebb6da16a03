#pragma once
// A big-endian 64-bit ELF image with program headers only, as the PPU executable loader reads it.
#include <cstdint>
#include <vector>

namespace title {

struct ElfSegment {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
    uint32_t flags;
};

struct ElfImage {
    std::vector<uint8_t> bytes;
    void put32(uint64_t at, uint32_t v);
    void put64(uint64_t at, uint64_t v);
    void put16(uint64_t at, uint16_t v);
};

constexpr uint32_t ELF_PT_LOAD = 1;
constexpr uint32_t ELF_PT_TLS = 7;
constexpr uint32_t ELF_PT_PROC_PARAM = 0x60000001;
constexpr uint32_t ELF_PHDR_OFFSET = 64;
constexpr uint32_t ELF_PHDR_SIZE = 56;

// Writes the ELF header and the program headers at the start of `image` (sized by the caller).
void elf_write_headers(ElfImage* image, uint64_t entry, const ElfSegment* segments, int count);

} // namespace title
