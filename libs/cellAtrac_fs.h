#pragma once
// Where the ATRAC decoder's input came from: the file library reports every read here, so that
// the decoder can later find the file and position of a guest buffer's data.
#include <cstdint>

constexpr uint32_t CELL_ATRAC_FS_MIN_READ = 64;
constexpr int CELL_ATRAC_FS_RING = 8;
constexpr int CELL_ATRAC_FS_PATH_MAX = 511;

struct CellAtracFsRead {
    uint32_t buffer;
    int64_t position; // of the file before the read
    uint32_t count;
    char path[CELL_ATRAC_FS_PATH_MAX + 1];
};

// Records a read of at least CELL_ATRAC_FS_MIN_READ bytes from a named file in the next ring entry.
void cellAtrac_fs_read(uint32_t buffer, int64_t position, uint32_t count, const char* path);
// The latest recorded read into `buffer`; false when the ring holds none.
bool cellAtrac_fs_find(uint32_t buffer, CellAtracFsRead* out);
// The newest min(reads, CELL_ATRAC_FS_RING) records, newest first: their count. Takes the ring's
// own lock only (a file read never waits for a decode); cellAtrac calls it under its lock.
int cellAtrac_fs_snapshot(CellAtracFsRead out[CELL_ATRAC_FS_RING]);
// Forgets every record (tests).
void cellAtrac_fs_clear();
