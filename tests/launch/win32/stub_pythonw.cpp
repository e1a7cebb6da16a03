// A stand-in for the launcher's interpreter: records how it was started in a file beside itself
// ("<its path>.txt", UTF-16: its command line, its path, its working folder and its process id,
// a line each), then ends, or with "--stay" among its arguments stays 30 s first.
#include <windows.h>

#include <string>

namespace {

constexpr DWORD kStayMs = 30000;
constexpr DWORD kPathCapacity = 32768;

std::wstring own_path() {
    std::wstring path(kPathCapacity, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), kPathCapacity));
    return path;
}

std::wstring working_folder() {
    std::wstring folder(kPathCapacity, L'\0');
    folder.resize(GetCurrentDirectoryW(kPathCapacity, folder.data()));
    return folder;
}

// Written whole under another name first: the reader never sees half a record.
bool write_record(const std::wstring& path, const std::wstring& text) {
    std::wstring part = path + L".part";
    HANDLE f =
        CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t)), written = 0;
    bool ok = WriteFile(f, text.data(), bytes, &written, nullptr) && written == bytes;
    ok = CloseHandle(f) && ok;
    return ok && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
    std::wstring self = own_path();
    std::wstring record = std::wstring(GetCommandLineW()) + L"\n" + self + L"\n" + working_folder() + L"\n" +
                          std::to_wstring(GetCurrentProcessId()) + L"\n";
    if (!write_record(self + L".txt", record)) return 1;
    if (arguments && wcsstr(arguments, L"--stay")) Sleep(kStayMs);
    return 0;
}
