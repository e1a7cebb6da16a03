/*
 * Both conversions ask for the needed length first and then fill a string of that size; a failed
 * conversion gives an empty string.
 */
#pragma once
// UTF-8 <-> UTF-16 for the wide-character Win32 calls of the seam.
#include <windows.h>

#include <string>

inline std::wstring host_wide(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    // The input length of -1 makes n count the terminator: "ab" gives 3, and the string gets 2.
    std::wstring w(n > 1 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
    return w;
}

inline std::string host_utf8(const wchar_t* wide, int len) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, len, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, len, s.data(), n, nullptr, nullptr);
    return s;
}
