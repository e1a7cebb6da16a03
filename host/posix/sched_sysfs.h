#pragma once
// Readers of the kernel's text files. Every file may be missing, empty or garbled: a reader that
// finds no number says so and the caller falls back.
#include <cstddef>
#include <cstdint>

// The file's first line, without its newline; false when it cannot be read or is empty.
bool sysfs_read_line(const char* path, char* out, size_t cap);
// A decimal number at the start of the text; false when none.
bool sysfs_parse_u64(const char* text, uint64_t* out);
// A size as the cache files write it ("32768K", "32M", "512"): kilobytes; false when none.
bool sysfs_parse_size_kb(const char* text, uint64_t* out);
// A processor list ("0-3,8,10-11") into a bit set of processors 0 to 255; false when garbled.
constexpr int SYSFS_CPUS = 256;
struct SysfsCpuSet {
    uint64_t word[SYSFS_CPUS / 64];
    bool has(unsigned cpu) const { return cpu < SYSFS_CPUS && (word[cpu / 64] >> (cpu % 64) & 1); }
};
bool sysfs_parse_cpu_list(const char* text, SysfsCpuSet* set);
