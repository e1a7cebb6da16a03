#include "host/fs.h"

#include "host/win32/wide.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <io.h>
#include <sys/stat.h>

struct HostFsDir {
    HANDLE find;
    WIN32_FIND_DATAW data;
    bool pending;  // the first entry comes with the search handle
};

namespace {

void fill(const struct _stat64& s, HostFsStat* st) {
    st->is_dir = (s.st_mode & _S_IFDIR) != 0;
    st->size = static_cast<uint64_t>(s.st_size);
    st->atime = s.st_atime;
    st->mtime = s.st_mtime;
    st->ctime = s.st_ctime;
}

std::wstring wide(const char* path) { return host_wide(path ? path : ""); }

// The C library's stat refuses a folder named with a separator at its end ("C:/x/"); a drive's
// root keeps its own ("C:/").
std::wstring without_trailing_separator(const char* path) {
    std::wstring w = wide(path);
    while (w.size() > 1 && (w.back() == L'/' || w.back() == L'\\') && !(w.size() == 3 && w[1] == L':'))
        w.pop_back();
    return w;
}

} // namespace

std::string host_fs_resolve(const char* path) { return path ? path : ""; }

bool host_fs_stat(const char* path, HostFsStat* st) {
    struct _stat64 s;
    if (_wstat64(without_trailing_separator(path).c_str(), &s) != 0) return false;
    fill(s, st);
    return true;
}

std::FILE* host_fs_open(const char* path, const char* mode, HostFsFailure* why) {
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    SetLastError(0);
    std::FILE* f = folder ? nullptr : _wfopen(wide(path).c_str(), wide(mode).c_str());
    DWORD last = GetLastError();
    int code = folder ? EISDIR : errno;
    HostFsError kind = f                                 ? HOST_FS_OK
                       : !folder && code == ENOENT       ? HOST_FS_NOT_FOUND
                       : last == ERROR_SHARING_VIOLATION ? HOST_FS_SHARING
                                                         : HOST_FS_OTHER;
    if (why) *why = {kind, f ? 0 : code, f ? "" : std::strerror(code)};
    return f;
}

bool host_fs_seek(std::FILE* f, int64_t offset, int whence) {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return whence >= 0 && whence <= 2 && _fseeki64(f, offset, kWhence[whence]) == 0;
}

int64_t host_fs_tell(std::FILE* f) { return _ftelli64(f); }

bool host_fs_set_length(std::FILE* f, uint64_t length) {
    return std::fflush(f) == 0 && length <= INT64_MAX &&
           _chsize_s(_fileno(f), static_cast<__int64>(length)) == 0;
}

bool host_fs_stat_open(std::FILE* f, HostFsStat* st) {
    struct _stat64 s;
    if (_fstat64(_fileno(f), &s) != 0) return false;
    fill(s, st);
    return true;
}

HostFsDir* host_fs_opendir(const char* path) {
    std::wstring pattern = wide(path);
    while (!pattern.empty() && (pattern.back() == L'/' || pattern.back() == L'\\'))
        pattern.pop_back();
    pattern += L"\\*";
    auto* dir = new HostFsDir{};
    dir->find = FindFirstFileW(pattern.c_str(), &dir->data);
    if (dir->find == INVALID_HANDLE_VALUE) {
        delete dir;
        return nullptr;
    }
    dir->pending = true;
    return dir;
}

bool host_fs_readdir(HostFsDir* dir, char* name, size_t cap, bool* is_dir) {
    if (!dir->pending && !FindNextFileW(dir->find, &dir->data)) return false;
    dir->pending = false;
    std::snprintf(name, cap, "%s", host_utf8(dir->data.cFileName, -1).c_str());
    *is_dir = (dir->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

void host_fs_closedir(HostFsDir* dir) {
    FindClose(dir->find);
    delete dir;
}

bool host_fs_mkdir(const char* path) { return CreateDirectoryW(wide(path).c_str(), nullptr) != 0; }

bool host_fs_rename(const char* from, const char* to, std::string* error_text) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    if (error_text) *error_text = "error " + std::to_string(GetLastError());
    return false;
}

bool host_fs_unlink(const char* path) { return DeleteFileW(wide(path).c_str()) != 0; }
bool host_fs_rmdir(const char* path) { return RemoveDirectoryW(wide(path).c_str()) != 0; }

bool host_fs_free_bytes(const char* path, uint64_t* bytes) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide(path).c_str(), &available, nullptr, nullptr)) return false;
    *bytes = available.QuadPart;
    return true;
}

HostFsHold* host_fs_hold_unshared(const char* path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<HostFsHold*>(h);
}

void host_fs_release(HostFsHold* hold) {
    if (hold) CloseHandle(reinterpret_cast<HANDLE>(hold));
}
