/*
 * Opens regular files for reading at given offsets, and reports failures as text in the caller's
 * HostFileError. A HostFile is the system handle itself under another type, so nothing is
 * allocated for it and `host_file_close` just closes the handle.
 */
#include "host/file.h"

#include "host/win32/long_path.h"
#include "host/win32/wide.h"

#include <windows.h>

#include <cstdio>

namespace {

void say(HostFileError* error, const char* text) {
    std::snprintf(error->text, sizeof error->text, "%s", text);
}

// The system's own words for the calling thread's last error, without the line break it ends with.
void say_last_error(HostFileError* error) {
    // Taken first, before another system call can replace it.
    DWORD code = GetLastError();
    wchar_t text[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             text, sizeof text / sizeof text[0], nullptr);
    while (n && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' '))
        n--;
    // Codes without a system message are reported by number.
    if (!n) {
        std::snprintf(error->text, sizeof error->text, "error %lu", static_cast<unsigned long>(code));
        return;
    }
    say(error, host_utf8(text, static_cast<int>(n)).c_str());
}

} // namespace

HostFile* host_file_open_read(const char* path, uint64_t* size, HostFileError* error) {
    // Backup semantics let a folder open too, so that it is refused as what it is.
    HANDLE h = CreateFileW(host_long_path(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        say_last_error(error);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER bytes;
    // The disk test turns away pipes and consoles, the attribute test folders, which the open
    // flags let in.
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!regular || !GetFileSizeEx(h, &bytes)) {
        if (regular)
            say_last_error(error);
        else
            say(error, "not a regular file");
        CloseHandle(h);
        return nullptr;
    }
    *size = static_cast<uint64_t>(bytes.QuadPart);
    return static_cast<HostFile*>(h);
}

bool host_file_read_at(HostFile* file, uint64_t offset, void* dst, size_t len, HostFileError* error) {
    auto* out = static_cast<char*>(dst);
    while (len) {
        // The offset goes with each read, so the result does not depend on the file pointer. It is
        // split in halves: 0x120000000 becomes OffsetHigh 1 and Offset 0x20000000.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // ReadFile takes a 32-bit count, so long reads go in pieces of at most 1 GB: 2.5 GB takes
        // at least three rounds.
        DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len), got = 0;
        // Reading at the end of the file with an offset fails with ERROR_HANDLE_EOF. That is let
        // through with `got` at 0, to be reported below as a short file.
        if (!ReadFile(static_cast<HANDLE>(file), out, want, &got, &at) &&
            GetLastError() != ERROR_HANDLE_EOF) {
            say_last_error(error);
            return false;
        }
        if (got == 0) {
            say(error, "the file ends early");
            return false;
        }
        out += got;
        offset += got;
        len -= got;
    }
    return true;
}

bool host_file_write_time(HostFile* file, int64_t* stamp) {
    FILETIME written;
    // The last write time, in 100 ns units since 1601, joined from its two 32-bit halves.
    if (!GetFileTime(static_cast<HANDLE>(file), nullptr, nullptr, &written)) return false;
    *stamp = static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    return true;
}

void host_file_close(HostFile* file) {
    CloseHandle(static_cast<HANDLE>(file));
}

// True for folders too; false for a null path or when the attributes cannot be read.
bool host_file_exists(const char* path) {
    return path && GetFileAttributesW(host_long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
