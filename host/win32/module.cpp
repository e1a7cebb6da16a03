// Loading the game library on Windows. A HostModule* is the library's HMODULE.
#include "host/module.h"

#include "host/win32/wide.h"

#include <windows.h>

#include <cstdio>

namespace {

HostModule* to_host(HMODULE module) {
    return reinterpret_cast<HostModule*>(module);
}

// Only backslashes count: "C:\x" passes and "C:/x" does not, so the caller converts slashes first.
// The tests stop at the terminator of a short string.
bool is_full_path(const wchar_t* p) {
    bool drive = p[0] && p[1] == L':' && p[2] == L'\\';
    return drive || (p[0] == L'\\' && p[1] == L'\\');
}

void write_error(DWORD code, char* error, size_t error_len) {
    wchar_t text[512];
    // Inserts are ignored because no arguments are supplied for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             text, sizeof text / sizeof text[0], nullptr);
    // System messages end in a line break, which would split the caller's error line.
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' '))
        --n;
    if (n == 0) {
        snprintf(error, error_len, "error %lu", code);
        return;
    }
    snprintf(error, error_len, "error %lu: %s", code, host_utf8(text, static_cast<int>(n)).c_str());
}

} // namespace

const char* host_module_file_name(const char* stem, char* out, size_t out_len) {
    int n = snprintf(out, out_len, "%s.dll", stem);
    // snprintf returns the length it wanted, so a cut name gives null: "game" needs 9 bytes with
    // its terminator.
    return n >= 0 && static_cast<size_t>(n) < out_len ? out : nullptr;
}

const char* const HOST_MODULE_KIND_NAME = "Windows DLL";

HostModule* host_module_load(const char* path, HostModuleError* error) {
    std::wstring wpath = host_wide(path);
    // The altered search order (dependencies looked up beside the library) wants backslashes.
    for (wchar_t& c : wpath) {
        if (c == L'/') c = L'\\';
    }
    // The altered search is defined only for absolute paths; others use the standard search.
    DWORD flags = is_full_path(wpath.c_str()) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    // A missing dependency must come back as an error, never as a system dialog.
    DWORD old_mode = 0;
    // Set for this thread only and restored after the load, so other threads keep their mode.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    HMODULE module = LoadLibraryExW(wpath.c_str(), nullptr, flags);
    // Read at once, before restoring the mode can overwrite it.
    DWORD code = GetLastError();
    SetThreadErrorMode(old_mode, nullptr);
    if (!module && error) {
        error->code = code;
        // Windows gives this same code when a dependency is missing, so the library itself may
        // well exist.
        error->kind = code == ERROR_MOD_NOT_FOUND   ? HOST_MODULE_MISSING
                      : code == ERROR_BAD_EXE_FORMAT ? HOST_MODULE_BAD_FORMAT
                                                     : HOST_MODULE_OTHER;
        write_error(code, error->text, sizeof error->text);
    }
    return to_host(module);
}

void* host_module_symbol(HostModule* module, const char* name) {
    // Null when the library exports no such name.
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}
