#pragma once
// Files by UTF-8 path: reading one the runtime is handed (the PPU executable), opened without
// blocking, refused unless it is a regular file, read at explicit offsets; and whether a path names
// anything at all.
#include <cstddef>
#include <cstdint>

struct HostFile;

// Why an open or read failed, in words for a log line: "not a regular file" or the system's text.
struct HostFileError {
    char text[256];
};

// Opens an existing regular file for reading and gives its size. A folder, FIFO, device or pipe
// is refused without waiting on it. Null on failure, with `error` filled.
HostFile* host_file_open_read(const char* path, uint64_t* size, HostFileError* error);
// Reads exactly `len` bytes at `offset` into ordinary host memory; false (with `error`) when fewer
// arrive.
bool host_file_read_at(HostFile* file, uint64_t offset, void* dst, size_t len, HostFileError* error);
void host_file_close(HostFile* file);
// The open file's last-write time stamp in the host's finest unit (nanoseconds on Linux, 100 ns
// on Windows) as it was when the file was opened; stamps only compare with each other. False when
// the host cannot tell.
bool host_file_write_time(HostFile* file, int64_t* stamp);

// True when something (a file or a folder) exists at the path.
bool host_file_exists(const char* path);
