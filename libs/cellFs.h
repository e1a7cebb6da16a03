#pragma once
// cellFs, the console's file library, served by the runtime: guest paths mapped below the file
// roots, host streams and folder listings behind small descriptors (3 to 255).
#include <cstdint>

#include "src/core/calls/ppu_context.h"
#include "src/core/hle/hle_registry.h"

constexpr int CELLFS_DESCRIPTORS = 256;
constexpr int CELLFS_FIRST_DESCRIPTOR = 3;
constexpr uint32_t CELLFS_PATH_MAX = 1023;  // guest path text copied from guest memory
constexpr uint32_t CELLFS_STAT_SIZE = 52;
constexpr uint32_t CELLFS_DIRENT_SIZE = 258;
constexpr uint32_t CELLFS_NAME_MAX = 255;
constexpr uint32_t CELLFS_MODE_FOLDER = 0x41FF;
constexpr uint32_t CELLFS_MODE_FILE = 0x81B6;
constexpr uint32_t CELLFS_STAT_BLOCK = 512;
constexpr uint64_t CELLFS_DEFAULT_BLOCK_SIZE = 4096;

// Open flags.
constexpr uint32_t CELLFS_O_ACCMODE = 3, CELLFS_O_WRONLY = 1, CELLFS_O_RDWR = 2;
constexpr uint32_t CELLFS_O_CREAT = 0x40, CELLFS_O_TRUNC = 0x200, CELLFS_O_APPEND = 0x400;

// Offsets of the asynchronous read request.
constexpr uint32_t CELLFS_AIO_FD = 0, CELLFS_AIO_OFFSET = 8, CELLFS_AIO_BUFFER = 16, CELLFS_AIO_SIZE = 24;

// Boot step, after the generated table: registers the library's context handlers.
void hle_register_cellfs();

// The handlers: guest registers in, r3 out (see each's registration for its arguments).
void cellFsOpen(PpuContext* ctx);
void cellFsClose(PpuContext* ctx);
void cellFsRead(PpuContext* ctx);
void cellFsWrite(PpuContext* ctx);
void cellFsLseek(PpuContext* ctx);
void cellFsFGetBlockSize(PpuContext* ctx);
void cellFsGetBlockSize(PpuContext* ctx);
void cellFsStat(PpuContext* ctx);
void cellFsFstat(PpuContext* ctx);
void cellFsFsync(PpuContext* ctx);
void cellFsAioRead(PpuContext* ctx);
void cellFsOpendir(PpuContext* ctx);
void cellFsReaddir(PpuContext* ctx);
void cellFsClosedir(PpuContext* ctx);
void cellFsMkdir(PpuContext* ctx);
void cellFsUnlink(PpuContext* ctx);
void cellFsRmdir(PpuContext* ctx);

// The generated table's rows this library supplies (guest registers r3 to r10 in, r3 out): path
// functions and file utilities, mapped as the open maps; the host-string rows refuse a guest call.
uint64_t cellFsTruncate(HLE_ARGS);
uint64_t cellFsFtruncate(HLE_ARGS);
uint64_t cellFsGetFreeSize(HLE_ARGS);
uint64_t cellFsChmod(HLE_ARGS);
uint64_t cellFsRename(HLE_ARGS);
uint64_t cellFsUtilMkdirAll(HLE_ARGS);
uint64_t cellFsUtilGetFileSize(HLE_ARGS);
uint64_t cellFsUtilReadFile(HLE_ARGS);
uint64_t cellFsUtilWriteFile(HLE_ARGS);
uint64_t cellFsUtilCopyFile(HLE_ARGS);
uint64_t cellFsUtilExists(HLE_ARGS);
uint64_t cellFs_host_only_row(HLE_ARGS);

// Sleeps as PS3_TEST_FS_DELAY ("fixed ms:ms per MB") asks for a transfer of `bytes`.
void fs_test_delay(uint64_t bytes);
