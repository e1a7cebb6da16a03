/*
 * Implements the host file calls over Win32 and the C runtime. Paths arrive as narrow strings and
 * pass through wide(), which yields the absolute long-path form, before they reach the system.
 * Calls on an open stream instead go to the descriptor or handle beneath it, so they must deal
 * with the stream's own buffer first where that matters. Directory listing keeps its state in a
 * HostFsDir from open to close.
 */
#include "host/fs.h"

#include "host/win32/long_path.h"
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

// A null path counts as empty and so resolves to the current folder; the result is never empty.
std::wstring wide(const char* path) {
    return host_long_path(path);
}

// Rounds toward zero to whole seconds: 10000000 ticks past the epoch give 1. Times before 1970
// come out negative, and an unset FILETIME of 0 gives -11644473600.
int64_t unix_seconds(const FILETIME& t) {
    constexpr int64_t kUnixEpoch = 116444736000000000LL; // 1970 in 100 ns steps since 1601
    int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - kUnixEpoch) / 10000000;
}

// The identity of the file a path names: its volume and its index there.
bool file_identity(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
    // Access 0 asks for metadata only, which does not conflict with another opener's share mode.
    // Backup semantics are needed to open a folder.
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

} // namespace

std::string host_fs_resolve(const char* path) { return path ? path : ""; }

bool host_fs_stat(const char* path, HostFsStat* st) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &a)) return false;
    st->is_dir = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size comes in two halves: high 1 and low 5 make 4294967301.
    st->size = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    st->atime = unix_seconds(a.ftLastAccessTime);
    st->mtime = unix_seconds(a.ftLastWriteTime);
    // This is the creation time, which is why host_fs_birth_time can return it.
    st->ctime = unix_seconds(a.ftCreationTime);
    return true;
}

// A failed lookup gives 0, the same value as a file created at the epoch.
int64_t host_fs_birth_time(const char* path) {
    HostFsStat st;
    return host_fs_stat(path, &st) ? st.ctime : 0;
}

std::FILE* host_fs_open(const char* path, const char* mode, HostFsFailure* why) {
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    // Folders are caught beforehand because _wfopen would only report a permission error for them;
    // this way the caller gets EISDIR.
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Cleared so that the value read after the open cannot be left over from an earlier call.
    SetLastError(0);
    std::FILE* f = folder ? nullptr : _wfopen(wide(path).c_str(), host_wide(mode).c_str());
    DWORD last = GetLastError();
    int code = folder ? EISDIR : errno;
    // The sharing case is told by the Win32 error, since errno has no separate value for it. A
    // folder leaves that error at 0 and ends as HOST_FS_OTHER.
    HostFsError kind = f                                 ? HOST_FS_OK
                       : !folder && code == ENOENT       ? HOST_FS_NOT_FOUND
                       : last == ERROR_SHARING_VIOLATION ? HOST_FS_SHARING
                                                         : HOST_FS_OTHER;
    if (why) *why = {kind, f ? 0 : code, f ? "" : std::strerror(code)};
    return f;
}

bool host_fs_seek(std::FILE* f, int64_t offset, int whence) {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // The range check comes first, as whence indexes the table.
    return whence >= 0 && whence <= 2 && _fseeki64(f, offset, kWhence[whence]) == 0;
}

int64_t host_fs_tell(std::FILE* f) { return _ftelli64(f); }

// The end of file is moved on the handle, not with _chsize_s: that writes every zero of a
// lengthening itself, so a large length took minutes and the disk space of the whole hole.
bool host_fs_set_length(std::FILE* f, uint64_t length) {
    // Buffered bytes must reach the file before its end moves. The bound keeps the cast to a
    // signed 64-bit offset from turning negative.
    if (std::fflush(f) != 0 || length > INT64_MAX) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER was{}, to{};
    to.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts or extends at the current position, so that position is saved here and put
    // back below, even when the change fails.
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &was, FILE_CURRENT)) return false;
    bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
    return ok;
}

// Bytes still in the stream's buffer are not in the reported size.
bool host_fs_stat_open(std::FILE* f, HostFsStat* st) {
    struct _stat64 s;
    if (_fstat64(_fileno(f), &s) != 0) return false;
    st->is_dir = (s.st_mode & _S_IFDIR) != 0;
    st->size = static_cast<uint64_t>(s.st_size);
    st->atime = s.st_atime;
    st->mtime = s.st_mtime;
    st->ctime = s.st_ctime;
    return true;
}

bool host_fs_sync(std::FILE* f) {
    // Two stages: fflush hands the stream's buffer to the system, then FlushFileBuffers pushes the
    // system's cache to the disk.
    return std::fflush(f) == 0 && FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))));
}

bool host_fs_same_file(const char* a, const char* b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    // An index is unique only within its volume, so the serial number is compared too. Two hard
    // links to one file match; a path that cannot be opened matches nothing.
    return file_identity(a, &ia) && file_identity(b, &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

HostFsDir* host_fs_opendir(const char* path) {
    std::wstring pattern = wide(path);
    // A drive root already ends in a backslash, other folders do not.
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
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
    // The first call hands out the entry FindFirstFileW already fetched; later calls advance the
    // search. The entries "." and ".." are passed on as well.
    if (!dir->pending && !FindNextFileW(dir->find, &dir->data)) return false;
    dir->pending = false;
    // A name longer than the buffer is cut to cap - 1 bytes plus the terminator.
    std::snprintf(name, cap, "%s", host_utf8(dir->data.cFileName, -1).c_str());
    *is_dir = (dir->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

void host_fs_closedir(HostFsDir* dir) {
    // A search handle needs FindClose, not CloseHandle.
    FindClose(dir->find);
    delete dir;
}

char host_fs_separator() { return '\\'; }

bool host_fs_mkdir(const char* path) { return CreateDirectoryW(wide(path).c_str(), nullptr) != 0; }

bool host_fs_rename(const char* from, const char* to, std::string* error_text) {
    // An existing target file is replaced. Copying is not allowed by the flags, so a move to
    // another volume fails.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error_text) *error_text = "error " + std::to_string(GetLastError());
    return false;
}

bool host_fs_unlink(const char* path) { return DeleteFileW(wide(path).c_str()) != 0; }
bool host_fs_rmdir(const char* path) { return RemoveDirectoryW(wide(path).c_str()) != 0; }

bool host_fs_free_bytes(const char* path, uint64_t* bytes) {
    // Free space for the calling user, which a quota can make smaller than the volume's total.
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide(path).c_str(), &available, nullptr, nullptr)) return false;
    *bytes = available.QuadPart;
    return true;
}

HostFsHold* host_fs_hold_unshared(const char* path) {
    // Share mode 0 fails if the file is already open for reading or writing elsewhere, and while
    // held makes other such opens fail; host_fs_open reports that as HOST_FS_SHARING.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<HostFsHold*>(h);
}

void host_fs_release(HostFsHold* hold) {
    // Null is accepted, so the result of a failed hold can be released too.
    if (hold) CloseHandle(reinterpret_cast<HANDLE>(hold));
}
