// The program the player double-clicks: starts the launcher script under the folder's Python and
// ends at once, never waiting for it.
#include <windows.h>

#include <string>
#include <vector>

#include "launch/launcher_cmdline.h"

// Collects the program's own path, its arguments, the system folder and PATH, lets launcher_plan
// decide, then starts the process or shows a message box. The inputs are views into buffers held
// by launcher_main, which must stay alive and unchanged until the plan is made. The exit code
// tells a start from a failure.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");
static_assert(sizeof(STARTUPINFOW) == 104, "the start-up record of a 64-bit process");

namespace {

// The pointer is good only while the string lives unchanged.
const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string_view view(const wchar_t* text, size_t length) {
    return {reinterpret_cast<const char16_t*>(text), length};
}

ProgramFileKind probe_file(const std::u16string& path, void*) {
    DWORD attributes = GetFileAttributesW(wide(path));
    // A path that can't be queried for whatever reason counts as missing.
    if (attributes == INVALID_FILE_ATTRIBUTES) return ProgramFileKind::missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ProgramFileKind::directory : ProgramFileKind::file;
}

// The variable's text; empty when unset. It can change between the two calls, hence the loop.
std::vector<wchar_t> environment_text(const wchar_t* name) {
    std::vector<wchar_t> text(1, L'\0');
    for (;;) {
        DWORD need = GetEnvironmentVariableW(name, text.data(), static_cast<DWORD>(text.size()));
        // On success the count leaves out the terminator; when the buffer is too small it includes
        // it. A 4-character value first answers 5 against a size of 1, then 4 against 5 and is
        // returned. An unset variable answers 0 at once.
        if (need < text.size()) {
            text.resize(need);
            return text;
        }
        text.assign(need, L'\0');
    }
}

std::vector<wchar_t> system_folder() {
    std::vector<wchar_t> text(MAX_PATH, L'\0');
    for (;;) {
        UINT length = GetSystemDirectoryW(text.data(), static_cast<UINT>(text.size()));
        // The same two meanings of the count; a failure answers 0 and gives an empty folder.
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        text.assign(length, L'\0');
    }
}

int refuse() {
    // Copied into strings because wide needs terminated text, which a view doesn't promise.
    std::u16string text(kLauncherFailureText), caption(kLauncherCaption);
    MessageBoxW(nullptr, wide(text), wide(caption), MB_OK | MB_ICONERROR);
    return kLauncherExitFailed;
}

bool start(const LaunchPlan& plan) {
    std::u16string line = plan.command_line; // the call may write into its command line
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // With no application, the system takes the program from the quoted first token. The plan
    // fills it only when that token is a bare name.
    if (!CreateProcessW(plan.application.empty() ? nullptr : wide(plan.application),
                        reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, FALSE, 0, nullptr,
                        plan.folder.empty() ? nullptr : wide(plan.folder), &startup, &process))
        return false;
    // Closing the handles doesn't end the new process, it only gives up this program's hold on it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

int launcher_main(HINSTANCE instance, HINSTANCE previous, wchar_t* command_line, int show) {
    std::vector<wchar_t> own(kLauncherOwnPathCapacity, L'\0');
    DWORD own_length = GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    // A path that doesn't fit is cut and answers the full buffer size, so equality counts as
    // failure.
    if (own_length == 0 || own_length >= own.size()) return kLauncherExitNoOwnPath;

    std::vector<wchar_t> path = environment_text(L"PATH");
    std::vector<wchar_t> system = system_folder();
    LaunchInputs in{view(own.data(), own_length),
                    view(command_line, command_line ? wcslen(command_line) : 0),
                    view(system.data(), system.size()),
                    view(path.data(), path.size()),
                    probe_file,
                    nullptr};
    LaunchPlan plan = launcher_plan(in);
    if (plan.outcome != LaunchOutcome::ready) {
        int code = launcher_exit_code(plan.outcome);
        // Only a missing own path ends silently; other refusals show the message box.
        return code == kLauncherExitNoOwnPath ? code : refuse();
    }
    return start(plan) ? kLauncherExitStarted : refuse();
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
    return launcher_main(instance, previous, command_line, show);
}
