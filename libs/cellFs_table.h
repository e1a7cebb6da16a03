#pragma once
// cellFs's descriptor table and what its handlers share. A slot holds a reference to its open
// object; a handler holds another for as long as it works, so a close racing a read on the same
// descriptor never frees a stream in use.
#include <cstdio>
#include <memory>
#include <mutex>

#include "host/fs.h"
#include "libs/cellFs.h"

constexpr size_t CELLFS_HOST_PATH_MAX = 511;  // of a file; a folder keeps 1023

struct FsOpen {
    std::FILE* file = nullptr;
    HostFsDir* dir = nullptr;
    bool movie = false;
    char guest_path[192] = {};
    char host_path[1024] = {};
    std::mutex lock;  // a folder's listing; a file's seek-and-read pairs
    ~FsOpen();
};
using FsRef = std::shared_ptr<FsOpen>;

// The lowest free descriptor from 3 with `open` in it; -1 when the table is full.
int cellfs_slot_take(FsRef open);
// The open file (or folder) of a descriptor; null for a bad descriptor.
FsRef cellfs_slot_file(uint64_t fd);
FsRef cellfs_slot_dir(uint64_t fd);
// Empties the descriptor's slot when it holds a file (or folder); the object lives on while used.
void cellfs_slot_release_file(uint64_t fd);
void cellfs_slot_release_dir(uint64_t fd);

// The guest text at `address` (at most CELLFS_PATH_MAX bytes) mapped to a host path: 0, or the
// answer to a refused path (said on standard error) for a call that looks up or `creates` a file.
uint32_t cellfs_guest_path(uint32_t address, bool creates, char* guest, char* host);
bool cellfs_log_on();  // PS3_FSLOG

// The library's traces (see cellFs_trace.cpp), each switched by its environment variable.
struct FsReadTrace {
    uint64_t fd, raw, asked;  // the count as given and as clamped
    size_t got;
    int64_t before;  // the position before the read
    uint32_t buffer;
};
void cellfs_trace_open(const PpuContext* ctx, const FsOpen& o, int fd);
void cellfs_trace_close(const PpuContext* ctx, uint64_t fd, const FsOpen& o);
void cellfs_trace_lseek(uint64_t fd, int64_t offset, uint32_t whence);
// The count the read reports (a PS3_FSLOG_EOF cut may make it 0), after its trace lines.
uint64_t cellfs_trace_read(const PpuContext* ctx, const FsOpen& o, const FsReadTrace& r);
void cellfs_trace_write(const PpuContext* ctx, uint32_t buffer, uint64_t count);
// The size fstat reports (FS_FSTAT_CAP may lower it), after its trace lines.
int64_t cellfs_trace_fstat(uint64_t fd, const FsOpen& o, int64_t size);
void cellfs_trace_stat(const char* guest, bool found, uint64_t size);
