#include "host/win32/long_path.h"

#include "host/win32/wide.h"

#include <windows.h>

#include <vector>

namespace {

const std::wstring kLiteral = L"\\\\?\\";

bool starts_with(const std::wstring& s, const std::wstring& prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool drive_absolute(const std::wstring& w) {
    return w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
}

std::wstring current_folder() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring w(n, L'\0');
    w.resize(GetCurrentDirectoryW(n, w.data()));
    return w;
}

// An absolute form of `w` (backslashes only): drive ("C:\x"), share ("\\server\share\x") or literal.
std::wstring absolute(const std::wstring& w) {
    if (starts_with(w, L"\\\\") || drive_absolute(w)) return w;
    if (w.size() >= 2 && w[1] == L':') {
        // Relative to a drive's own current folder, which only the system knows. No guest path
        // reaches this form: the runtime's roots are plain folders.
        DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
        std::wstring full(n, L'\0');
        full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
        return full;
    }
    std::wstring cwd = current_folder();
    if (!w.empty() && w[0] == L'\\') {
        // Rooted on the current folder's drive or share.
        size_t end = starts_with(cwd, L"\\\\") ? cwd.find(L'\\', cwd.find(L'\\', 2) + 1) : 2;
        return cwd.substr(0, end) + w;
    }
    return cwd + L"\\" + w;
}

} // namespace

std::wstring host_long_path(const char* utf8) {
    std::wstring w = host_wide(utf8 ? utf8 : "");
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    if (starts_with(w, kLiteral) || starts_with(w, L"\\\\.\\")) return w;
    std::wstring full = absolute(w);
    if (starts_with(full, kLiteral)) return full;
    // The part ".." never climbs above: the drive, or the server and share.
    std::wstring top;
    size_t at;
    if (starts_with(full, L"\\\\")) {
        size_t share = full.find(L'\\', 2);
        at = share == std::wstring::npos ? full.size() : full.find(L'\\', share + 1);
        if (at == std::wstring::npos) at = full.size();
        top = kLiteral + L"UNC" + full.substr(1, at - 1);
    } else {
        at = 2;
        top = kLiteral + full.substr(0, 2);
    }
    std::vector<std::wstring> parts;
    while (at < full.size()) {
        size_t end = full.find(L'\\', at);
        if (end == std::wstring::npos) end = full.size();
        std::wstring part = full.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring out = top;
    for (const std::wstring& p : parts)
        out += L"\\" + p;
    if (parts.empty()) out += L"\\";
    return out;
}
