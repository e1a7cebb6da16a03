#pragma once
// What the file libraries and the file system calls share when they move bytes between host
// files and guest memory: counts bounded by the guest space, pages committed before a host call
// fills them, and the big-endian stat record.
#include <cstdint>

#include "host/fs.h"

// `count` cut so that [buffer, buffer + count) stays inside guest memory; 64-bit throughout.
uint64_t fs_guest_clamp(uint32_t buffer, uint64_t count);
// Commits the guest pages of [buffer, buffer + count) (inside guest memory) for a host write.
void fs_guest_touch(uint32_t buffer, uint64_t count);
// Reads up to `count` bytes from the stream's position into guest memory at `buffer` (clamped,
// each part committed before it is filled); the count read.
uint64_t fs_guest_read(std::FILE* f, uint32_t buffer, uint64_t count);
// Writes up to `count` bytes from guest memory at `buffer` (clamped) to the stream; the count written.
uint64_t fs_guest_write(std::FILE* f, uint32_t buffer, uint64_t count);

// The 52-byte stat record at `out` (0: none): mode, user and group 0, the three times from `st`
// (zeros without it), the size and the block size.
void fs_guest_stat_record(uint32_t out, uint32_t mode, uint64_t size, const HostFsStat* st, uint64_t block);
// A folder entry at `entry` (0: none): type (1 folder, 2 file), name length, the name and a NUL;
// nothing when it would pass the top of the guest space.
void fs_guest_dirent(uint32_t entry, const char* name, bool is_dir);
