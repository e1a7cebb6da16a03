/*
 * Finds the user's videos folder, makes folders and moves files, taking and giving paths as UTF-8.
 */
#include "host/folders.h"

#include "host/win32/wide.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

std::string host_videos_folder() {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Videos, KF_FLAG_CREATE, nullptr, &path)) && path)
        out = host_utf8(path, -1);
    // Needed after a failure too; null is accepted.
    CoTaskMemFree(path);
    // The converted text carries the terminator of a -1 length.
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

bool host_make_folder(const char* path, uint32_t* error) {
    if (CreateDirectoryW(host_wide(path).c_str(), nullptr)) return true;
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS) return true;
    *error = e;
    return false;
}

// MoveFileW fails when the target exists, which keeps the existing file. `error` is written only
// on failure.
bool host_move_noreplace(const char* from, const char* to, uint32_t* error) {
    if (MoveFileW(host_wide(from).c_str(), host_wide(to).c_str())) return true;
    *error = GetLastError();
    return false;
}
