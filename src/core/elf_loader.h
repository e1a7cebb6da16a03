#pragma once
// The PPU executable: its loadable segments go to guest memory; the rest is what later layers
// need to know of it.
#include <cstdint>

struct PpuElfInfo {
    uint32_t highest_segment_end;
    uint32_t tls_vaddr, tls_filesz, tls_memsz;
    uint32_t sdk_version;
    int32_t primary_priority;
};
extern PpuElfInfo ppu_elf;

constexpr uint32_t PPU_DEFAULT_SDK_VERSION = 0x00350001;
constexpr int32_t PPU_DEFAULT_PRIMARY_PRIORITY = 1001;

uint32_t ppu_load_elf(const char* path);  // entry OPD address, 0 on failure
