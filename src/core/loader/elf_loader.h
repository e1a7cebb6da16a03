#pragma once
// The PPU executable: its loadable segments go to guest memory; the rest is what later layers
// need to know of it.
#include <cstddef>
#include <cstdint>

// Loaded segments beyond this many are skipped: each may copy the whole file again.
constexpr int PPU_MAX_LOADED_SEGMENTS = 64;

struct PpuLoadedRange {
    uint64_t base, end;
};

struct PpuElfInfo {
    uint64_t highest_segment_end;  // 64 bits: a segment may end exactly at the top of the 4 GB space
    uint32_t tls_vaddr, tls_filesz, tls_memsz;
    uint32_t sdk_version;
    int32_t primary_priority;
    int loaded_count;  // the segments that were copied in, for callers that must keep clear of them
    PpuLoadedRange loaded[PPU_MAX_LOADED_SEGMENTS];
};
extern PpuElfInfo ppu_elf;

constexpr uint32_t PPU_DEFAULT_SDK_VERSION = 0x00350001;
constexpr int32_t PPU_DEFAULT_PRIMARY_PRIORITY = 1001;
// True when [addr, addr + bytes) overlaps a loaded segment of the executable.
bool ppu_elf_loaded_overlap(uint64_t addr, uint64_t bytes);
// Larger files are refused, as a signed 32-bit size cannot hold them.
constexpr uint64_t PPU_MAX_ELF_SIZE = 0x7FFFFFFF;

// Both load into the guest space as it is (a segment's zero-filled tail is made to read zero
// whatever was there) and return the entry OPD address, or 0 on failure after a line that says why.
uint32_t ppu_load_elf(const char* path);
uint32_t ppu_load_elf_memory(const uint8_t* bytes, size_t size);
