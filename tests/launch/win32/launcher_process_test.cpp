// The launcher program as the player meets it: copied into folders of its own with a stub
// interpreter, started, and what it started read back from the stub's record.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/launch/win32/launch_files.h"

void test_temp_dir_remember(const std::filesystem::path& dir);

namespace {

namespace fs = std::filesystem;

constexpr DWORD kWaitLimitMs = 20000;
constexpr DWORD kPollMs = 10;
const wchar_t kScriptLeaf[] = L"launcher\\qvra_launcher.pyw";
const wchar_t kBundledLeaf[] = L"python\\pythonw.exe";
const wchar_t kCaption[] = L"QVRA Online";
const wchar_t kFailureText[] =
    L"Could not start the launcher.\n\nThe folder must contain python\\pythonw.exe and "
    L"launcher\\qvra_launcher.pyw -- extract the whole zip again.";

std::string narrow(const std::wstring& w) {
    int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// What the stub wrote: its command line, its path, its working folder, its process id.
struct StubRecord {
    std::wstring command_line, path, folder;
    DWORD pid = 0;
};

bool read_record(const std::wstring& file, StubRecord* out) {
    HANDLE f = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::wstring text(GetFileSize(f, nullptr) / sizeof(wchar_t), L'\0');
    DWORD got = 0;
    bool ok = ReadFile(f, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &got, nullptr);
    CloseHandle(f);
    std::vector<std::wstring> lines;
    for (size_t at = 0, end; ok && (end = text.find(L'\n', at)) != std::wstring::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    if (lines.size() != 4) return false;
    *out = {lines[0], lines[1], lines[2], static_cast<DWORD>(std::stoul(lines[3]))};
    return true;
}

// Waits, bounded, for the stub started as `stub` to have written its record.
bool wait_record(const std::wstring& stub, StubRecord* out) {
    for (DWORD waited = 0; waited < kWaitLimitMs; waited += kPollMs) {
        if (read_record(stub + L".txt", out)) return true;
        Sleep(kPollMs);
    }
    return false;
}

std::wstring without_trailing_backslash(std::wstring path) {
    if (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return path;
}

// The environment of this process with PATH replaced, as a block for a process start.
std::wstring environment_with_path(const std::wstring& path) {
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1)
        if (_wcsnicmp(e, L"PATH=", 5) != 0) block.append(e).push_back(L'\0');
    FreeEnvironmentStringsW(env);
    block.append(L"PATH=" + path).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

struct BoxSearch {
    DWORD pid;
    HWND box;
};

BOOL CALLBACK find_box(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t caption[64] = {};
    GetWindowTextW(window, caption, 64);
    if (pid == search->pid && wcscmp(caption, kCaption) == 0) {
        search->box = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK find_text(HWND child, LPARAM param) {
    wchar_t text[512] = {};
    GetWindowTextW(child, text, 512);
    if (wcscmp(text, kFailureText) == 0) *reinterpret_cast<bool*>(param) = true;
    return TRUE;
}

struct LauncherRun {
    DWORD exit_code = STILL_ACTIVE;
    bool box_seen = false; // a message box showed (on a display; without one it returns at once)
    bool box_text = false; // with the failure text
};

// Starts the launcher at `exe` with `arguments`, from `current_folder`, and waits for its end,
// answering its message box if one shows.
LauncherRun run_launcher(const std::wstring& exe, const std::wstring& arguments,
                         const std::wstring& current_folder, const std::wstring* path = nullptr) {
    LauncherRun run;
    std::wstring line = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    std::wstring env = path ? environment_with_path(*path) : L"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                        path ? CREATE_UNICODE_ENVIRONMENT : 0, path ? env.data() : nullptr,
                        current_folder.c_str(), &startup, &process)) {
        ADD_FAILURE() << "the launcher did not start: error " << GetLastError();
        return run;
    }
    CloseHandle(process.hThread);
    for (DWORD waited = 0; waited < kWaitLimitMs; waited += kPollMs) {
        if (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_OBJECT_0) break;
        BoxSearch search{process.dwProcessId, nullptr};
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
        if (search.box && !run.box_seen) {
            run.box_seen = true;
            EnumChildWindows(search.box, find_text, reinterpret_cast<LPARAM>(&run.box_text));
            PostMessageW(search.box, WM_COMMAND, IDOK, 0);
        }
    }
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
        ADD_FAILURE() << "the launcher did not end";
    }
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hProcess);
    return run;
}

// A folder of the case's own below the temporary folder, removed at the end.
class LauncherProgram : public testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::wstring(temp) + L"qvra-launch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::wstring(info->name(), info->name() + strlen(info->name())) + L"\\";
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        fs::create_directories(root_);
        test_temp_dir_remember(root_);
    }
    void TearDown() override {
        for (HANDLE h : stubs_) {
            TerminateProcess(h, 0);
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A game folder below the case's root with the launcher, the script and, unless told
    // otherwise, the stub as python\pythonw.exe. Returns its path with a trailing backslash.
    enum class Interpreter { stub, none, directory };
    std::wstring game_folder(const std::wstring& name, Interpreter interpreter) {
        std::wstring folder = root_ + name + L"\\";
        fs::create_directories(folder + L"launcher");
        fs::create_directories(folder + L"python");
        HANDLE script =
            CreateFileW((folder + kScriptLeaf).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(script, INVALID_HANDLE_VALUE);
        CloseHandle(script);
        EXPECT_TRUE(CopyFileW(test_launcher_exe().c_str(), (folder + L"QVRA Online.exe").c_str(), FALSE))
            << narrow(test_launcher_exe());
        if (interpreter == Interpreter::stub) plant_stub(folder + kBundledLeaf);
        if (interpreter == Interpreter::directory) fs::create_directories(folder + kBundledLeaf);
        return folder;
    }
    void plant_stub(const std::wstring& at) {
        fs::create_directories(fs::path(at).parent_path());
        EXPECT_TRUE(CopyFileW(test_stub_exe().c_str(), at.c_str(), FALSE)) << narrow(test_stub_exe());
    }
    // A plain PATH: the system folder alone, which holds no interpreter.
    std::wstring system_path() {
        wchar_t system[MAX_PATH + 1];
        GetSystemDirectoryW(system, MAX_PATH + 1);
        return system;
    }
    // Starts the launcher of `folder` and reads what the stub at `stub` wrote; the launcher must
    // have started it (exit 0).
    StubRecord start(const std::wstring& folder, const std::wstring& arguments, const std::wstring& current,
                     const std::wstring& stub, const std::wstring* path = nullptr) {
        EXPECT_EQ(run_launcher(folder + L"QVRA Online.exe", arguments, current, path).exit_code, 0u);
        StubRecord r;
        EXPECT_TRUE(wait_record(stub, &r)) << "the stub never ran: " << narrow(stub);
        return r;
    }
    void keep_for_teardown(DWORD pid) {
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) stubs_.push_back(h);
    }

    std::wstring root_;
    std::vector<HANDLE> stubs_;
};

TEST_F(LauncherProgram, StartsTheFoldersInterpreterWithTheArgumentsInTheLaunchersFolder) {
    std::wstring folder = game_folder(L"plain", Interpreter::stub);
    const std::wstring arguments = L"--safe \"two words\"\tcaf\u00e9 \"\"";
    // Started from another folder: the working folder is still the launcher's.
    StubRecord r = start(folder, arguments, root_, folder + kBundledLeaf);
    EXPECT_EQ(r.command_line,
              L"\"" + folder + kBundledLeaf + L"\" \"" + folder + kScriptLeaf + L"\" " + arguments)
        << narrow(r.command_line);
    EXPECT_EQ(r.path, folder + kBundledLeaf);
    EXPECT_EQ(r.folder, without_trailing_backslash(folder)) << narrow(r.folder);
}

TEST_F(LauncherProgram, AFolderWithBlanksAndNoArguments) {
    std::wstring folder = game_folder(L"Game Folder With Blanks", Interpreter::stub);
    StubRecord r = start(folder, L"", folder, folder + kBundledLeaf);
    // Ends with the script's closing quote, no blank.
    EXPECT_EQ(r.command_line, L"\"" + folder + kBundledLeaf + L"\" \"" + folder + kScriptLeaf + L"\"")
        << narrow(r.command_line);
}

TEST_F(LauncherProgram, FallsBackToAnInterpreterOnThePath) {
    for (Interpreter interpreter : {Interpreter::none, Interpreter::directory}) {
        std::wstring name = interpreter == Interpreter::none ? L"missing" : L"directory";
        SCOPED_TRACE(narrow(name));
        std::wstring folder = game_folder(name, interpreter);
        std::wstring on_path = root_ + name + L"-path\\";
        plant_stub(on_path + L"pythonw.exe");
        std::wstring path = L";relative;" + on_path + L";" + system_path();
        StubRecord r = start(folder, L"-x", root_, on_path + L"pythonw.exe", &path);
        // The first token stays the bare name; the file started is the one found.
        EXPECT_EQ(r.command_line, L"\"pythonw.exe\" \"" + folder + kScriptLeaf + L"\" -x")
            << narrow(r.command_line);
        EXPECT_EQ(r.path, on_path + L"pythonw.exe");
        EXPECT_EQ(r.folder, without_trailing_backslash(folder));
    }
}

TEST_F(LauncherProgram, NeverStartsAnInterpreterFromTheCurrentFolder) {
    std::wstring folder = game_folder(L"game", Interpreter::none);
    std::wstring planted = root_ + L"planted\\";
    plant_stub(planted + L"pythonw.exe");
    std::wstring path = system_path();
    LauncherRun run = run_launcher(folder + L"QVRA Online.exe", L"", planted, &path);
    EXPECT_EQ(run.exit_code, 1u);
    if (run.box_seen) {
        EXPECT_TRUE(run.box_text) << "the box did not say why";
    }
    StubRecord r;
    EXPECT_FALSE(read_record(planted + L"pythonw.exe.txt", &r)) << "the planted interpreter ran";
}

TEST_F(LauncherProgram, EndsWithoutWaitingForTheScript) {
    std::wstring folder = game_folder(L"stay", Interpreter::stub);
    StubRecord r = start(folder, L"--stay", folder, folder + kBundledLeaf);
    ASSERT_NE(r.pid, 0u);
    keep_for_teardown(r.pid);
    ASSERT_EQ(stubs_.size(), 1u);
    // The launcher has ended while the interpreter stays.
    EXPECT_EQ(WaitForSingleObject(stubs_[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
