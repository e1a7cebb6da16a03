#pragma once
// The launcher's Windows tests: where the built programs lie, and a few file helpers.
#include <windows.h>

#include <string>

// Folder of the running test program, with its trailing backslash.
inline std::wstring test_program_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.rfind(L'\\') + 1);
}

// The built launcher and stub interpreter, by their places relative to the test program.
inline std::wstring test_launcher_exe() {
    return test_program_folder() + QVRA_LAUNCHER_FROM_TEST;
}
inline std::wstring test_stub_exe() {
    return test_program_folder() + QVRA_STUB_FROM_TEST;
}
