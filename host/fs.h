#pragma once
// Files and folders by UTF-8 path, for the guest's file libraries: buffered streams, 64-bit
// sizes and positions, folder listings and the folder operations. Paths come from the guest path
// mappers as they are: either separator is accepted. Where the exact path is missing, Linux looks
// it up without regard to ASCII case, one component at a time (an exact match wins, else the
// first match in byte order), as Windows does natively; a path that still names nothing keeps
// the rest as given, so a created file keeps its own leaf name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

struct HostFsStat {
    bool is_dir;
    uint64_t size;
    int64_t atime, mtime, ctime;  // seconds since 1970
};

// Why an open failed.
enum HostFsError {
    HOST_FS_OK,
    HOST_FS_NOT_FOUND,
    HOST_FS_SHARING,  // another program holds the file without sharing it (Windows only)
    HOST_FS_OTHER,
};

// The path the host calls below use for `path`: separators made the host's, case resolved.
std::string host_fs_resolve(const char* path);

bool host_fs_stat(const char* path, HostFsStat* st);
// When the file or folder was created, in seconds since 1970; 0 where the file system keeps no
// such time (Linux without a birth time in statx).
int64_t host_fs_birth_time(const char* path);
struct HostFsFailure {
    HostFsError kind;
    int code;          // the C library's error number
    std::string text;  // the host's words
};

// A buffered stream in a C mode ("rb", "r+b", "wb", "w+b", "ab", "a+b"), never of a folder.
// Null on failure, with `why` (may be null) filled.
std::FILE* host_fs_open(const char* path, const char* mode, HostFsFailure* why = nullptr);
// 64-bit positions: whence 0 from the start, 1 from the current position, 2 from the end.
bool host_fs_seek(std::FILE* f, int64_t offset, int whence);
int64_t host_fs_tell(std::FILE* f);
// Flushes the stream and sets its file's length (growing with zeros or cutting).
bool host_fs_set_length(std::FILE* f, uint64_t length);
bool host_fs_stat_open(std::FILE* f, HostFsStat* st);
// Flushes the stream, then the file to the device, so that what was written survives a power loss.
bool host_fs_sync(std::FILE* f);
// True when both paths name one existing file however they are spelled: the same device and inode
// (Linux), the same volume serial and file index (Windows).
bool host_fs_same_file(const char* a, const char* b);

struct HostFsDir;
// A folder listing, "." and ".." included as the host gives them. Null when it cannot be read.
HostFsDir* host_fs_opendir(const char* path);
// The next entry: false at the end. The name is cut to `cap` - 1 bytes.
bool host_fs_readdir(HostFsDir* dir, char* name, size_t cap, bool* is_dir);
void host_fs_closedir(HostFsDir* dir);

bool host_fs_mkdir(const char* path);  // one level; false when it exists already
// The host's own folder separator, for paths the runtime joins itself.
char host_fs_separator();
// Replaces an existing target file, durably: the move is written through (Windows), the folder
// that holds the target is flushed to the device after it (Linux).
bool host_fs_rename(const char* from, const char* to, std::string* error_text = nullptr);
// Replaces the file at `path` whole: `write` fills a temporary file beside it, which is flushed to
// the device and renamed over `path`, tried `rename_tries` times (another program may hold the
// target for a moment). False, with `path` as it was and no temporary file left, when any step fails.
bool host_fs_replace(const char* path, const std::function<bool(std::FILE*)>& write, int rename_tries);
bool host_fs_unlink(const char* path);
bool host_fs_rmdir(const char* path);
// Bytes the caller may still write on the volume that holds the path.
bool host_fs_free_bytes(const char* path, uint64_t* bytes);

// Holds the file open without sharing it, as another program may (Windows); null where the host
// has no such thing (Linux).
struct HostFsHold;
HostFsHold* host_fs_hold_unshared(const char* path);
void host_fs_release(HostFsHold* hold);
