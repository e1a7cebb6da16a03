/*
 * Finds a program file and starts it with a pipe as its standard input, giving the caller a stream
 * to write into. A bare name is searched for using this program's own folder, the system folder
 * and PATH. The resulting path goes to CreateProcessW as the exact file to run, so the system
 * makes no search of its own. The child's output and errors go to this process's standard handles.
 */
#include "host/spawn.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/program_search.h"
#include "host/win32/wide.h"

namespace {

// wchar_t is a UTF-16 unit on Windows, so units copy one for one, surrogate pairs included.
std::u16string u16(const std::wstring& w) {
    return std::u16string(w.begin(), w.end());
}

ProgramFileKind probe(const std::u16string& path, void*) {
    DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()));
    if (attributes == INVALID_FILE_ATTRIBUTES) return ProgramFileKind::missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ProgramFileKind::directory : ProgramFileKind::file;
}

std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result that fills the buffer means the path was cut short, so it is dropped and not used
    // in part.
    path.resize(n < path.size() ? n : 0);
    size_t cut = path.find_last_of(L"\\/");
    // The separator stays on, so a file name can be appended directly.
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

} // namespace

std::string host_spawn_find(const char* name) {
    std::string n = name ? name : "";
    if (n.empty()) return {};
    // A name with a separator is taken as a path and returned as it stands, without a check that
    // the file exists.
    if (n.find_first_of("/\\") != std::string::npos) return n;
    if (n.find('.') == std::string::npos) n += ".exe";
    std::u16string own = u16(own_folder());
    wchar_t system[MAX_PATH] = L"";
    UINT sl = GetSystemDirectoryW(system, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, so a result of MAX_PATH or
    // more means there is no text to use.
    std::u16string sys = sl < MAX_PATH ? u16(std::wstring(system, sl)) : std::u16string();
    std::wstring path(32767, L'\0');
    DWORD pl = GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
    path.resize(pl < path.size() ? pl : 0);
    std::u16string path_text = u16(path);
    ProgramSearch search{own, sys, path_text, 32767};
    std::u16string found;
    if (!program_search(search, u16(host_wide(n.c_str())), probe, nullptr, &found)) return {};
    std::wstring w(found.begin(), found.end());
    return host_utf8(w.c_str(), static_cast<int>(w.size()));
}

std::FILE* host_spawn_piped(const std::vector<std::string>& argv) {
    if (argv.empty()) return nullptr;
    std::string program = host_spawn_find(argv[0].c_str());
    if (program.empty()) return nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return nullptr;
    // The pipe was created with both ends inheritable. If the child inherited the writing end of
    // its own input, it would not see end of file when the caller closes the stream.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring app = host_wide(program.c_str());
    // CreateProcessW may write into the command line, so it needs a modifiable string of its own.
    std::wstring line = host_wide(host_spawn_command_line(argv).c_str());
    PROCESS_INFORMATION process{};
    BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                             &process);
    // The child holds its own copy. Keeping this one open would let writes fill the pipe and block
    // after the child has ended, instead of failing.
    CloseHandle(read_end);
    if (!ok) {
        CloseHandle(write_end);
        return nullptr;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // On success the descriptor owns the handle, so later cleanup goes through _close or the
    // stream and no longer through CloseHandle.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(write_end);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}
