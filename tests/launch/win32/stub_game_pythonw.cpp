// A stand-in for the launcher's interpreter that plays the launcher's part in a persistent game:
// given the script path and then the launcher's arguments (qvra.exe, the title, the control
// folder), it starts qvra.exe on the title with that control folder and the title's menus, sends
// "quit" through cmd.json once state.json says "idle", and waits for the game to end. What came of
// it goes to "result.txt" in the control folder: qvra's exit code, or a line saying what failed.
// qvra's own output goes to "qvra.log" there.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

constexpr DWORD kIdleWaitMs = 90000;
constexpr DWORD kExitWaitMs = 30000;
constexpr DWORD kPollMs = 50;
constexpr DWORD kStateBytes = 4096;
// Frames at the title's own rate: a bound, should the quit never arrive.
const wchar_t kGuestArgs[] = L"frames=20000;menus;hz=240";
const char kQuitCommand[] = "{\"seq\": 1, \"cmd\": \"quit\"}";

// Written whole under another name first, as the launcher writes its files.
bool write_whole(const std::wstring& path, const std::string& text) {
    std::wstring part = path + L".part";
    HANDLE f =
        CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size();
    ok = CloseHandle(f) && ok;
    return ok && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string read_text(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string text(kStateBytes, '\0');
    DWORD got = 0;
    if (!ReadFile(f, text.data(), kStateBytes, &got, nullptr)) got = 0;
    CloseHandle(f);
    text.resize(got);
    return text;
}

bool wait_for_state(const std::wstring& state_file, const char* state, HANDLE game) {
    std::string wanted = std::string("\"state\": \"") + state + "\"";
    for (DWORD waited = 0; waited < kIdleWaitMs; waited += kPollMs) {
        if (read_text(state_file).find(wanted) != std::string::npos) return true;
        if (WaitForSingleObject(game, kPollMs) == WAIT_OBJECT_0) return false;
    }
    return false;
}

int finish(const std::wstring& result_file, const std::string& text) {
    return write_whole(result_file, text + "\n") ? 0 : 1;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 5) return 2;
    std::wstring qvra = argv[2], title = argv[3], control = argv[4];
    LocalFree(argv);
    std::wstring result_file = control + L"\\result.txt";
    CreateDirectoryW(control.c_str(), nullptr);
    SetEnvironmentVariableW(L"QV_CTL_DIR", control.c_str());
    SetEnvironmentVariableW(L"PS3_ARGV", kGuestArgs);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileW((control + L"\\qvra.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nullptr;
    start.hStdOutput = log;
    start.hStdError = log;
    std::wstring line = L"\"" + qvra + L"\" \"" + title + L"\"";
    PROCESS_INFORMATION game{};
    if (!CreateProcessW(qvra.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &game))
        return finish(result_file, "qvra.exe did not start: error " + std::to_string(GetLastError()));
    CloseHandle(game.hThread);
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);

    std::string outcome;
    if (!wait_for_state(control + L"\\state.json", "idle", game.hProcess)) {
        outcome = "state.json never said idle";
    } else if (!write_whole(control + L"\\cmd.json", kQuitCommand)) {
        outcome = "cmd.json could not be written";
    }
    if (WaitForSingleObject(game.hProcess, kExitWaitMs) != WAIT_OBJECT_0) {
        TerminateProcess(game.hProcess, 1);
        WaitForSingleObject(game.hProcess, kExitWaitMs);
        if (outcome.empty()) outcome = "qvra.exe did not end after the quit";
    }
    DWORD code = 0;
    GetExitCodeProcess(game.hProcess, &code);
    CloseHandle(game.hProcess);
    if (outcome.empty()) outcome = "exit " + std::to_string(code);
    return finish(result_file, outcome);
}
