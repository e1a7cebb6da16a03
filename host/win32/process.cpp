// Process, thread and environment services on Windows, in UTF-8 over the wide-character API.
#include "host/process.h"

#include "host/win32/wide.h"

#include <windows.h>

#include <psapi.h>
#include <timeapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// host_getenv hands out pointers that must outlive later changes of the variable, so each
// distinct (name, value) pair read is kept for the process's life.
struct EnvEntry {
    char* name;
    char* value;
};
constexpr int MAX_ENV_ENTRIES = 64;
EnvEntry g_env[MAX_ENV_ENTRIES];
int g_env_count;
std::mutex g_env_lock;

// Past the table's limit values are still kept (leaked), only no longer shared between calls.
const char* keep_env_value(const char* name, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_env_lock);
    for (int i = 0; i < g_env_count; ++i) {
        if (strcmp(g_env[i].name, name) == 0 && value == g_env[i].value) return g_env[i].value;
    }
    char* copy = strdup(value.c_str());
    if (g_env_count == MAX_ENV_ENTRIES) {
        static bool logged;
        if (!logged)
            fprintf(stderr, "host_getenv: more than %d values read, no longer cached\n", MAX_ENV_ENTRIES);
        logged = true;
        return copy;
    }
    g_env[g_env_count++] = EnvEntry{strdup(name), copy};
    return copy;
}

} // namespace

const char* host_getenv(const char* name) {
    std::wstring wname = host_wide(name);
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0); // counts the terminator
    if (size == 0) return nullptr;
    std::wstring value;
    // The variable may change between the size query and the read: retry until it fits.
    for (;;) {
        value.resize(size);
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
        if (n == 0 && GetLastError() != ERROR_SUCCESS) return nullptr; // removed meanwhile
        if (n < size) {
            value.resize(n);
            break;
        }
        size = n;
    }
    return keep_env_value(name, host_utf8(value.c_str(), static_cast<int>(value.size())));
}

void host_setenv(const char* name, const char* value) {
    std::wstring wname = host_wide(name);
    std::wstring wvalue = value ? host_wide(value) : std::wstring();
    // The CRT keeps its own copy of the environment for getenv: update both.
    _wputenv_s(wname.c_str(), wvalue.c_str());
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

// The environment block is read afresh for each entry: the console asks rarely.
const char* host_environment_entry(int i) {
    static char entry[32768];
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return nullptr;
    const wchar_t* e = block;
    for (int k = 0; k < i && *e; k++) e += wcslen(e) + 1;
    const char* result = nullptr;
    if (*e && WideCharToMultiByte(CP_UTF8, 0, e, -1, entry, sizeof entry, nullptr, nullptr) > 0) result = entry;
    FreeEnvironmentStringsW(block);
    return result;
}

uint64_t host_process_id() {
    return GetCurrentProcessId();
}

uint64_t host_thread_id() {
    return GetCurrentThreadId();
}

bool host_cpu_split(HostCpuSplit* out) {
    FILETIME created, exited, pk, pu, tk, tu;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &pk, &pu) ||
        !GetThreadTimes(GetCurrentThread(), &created, &exited, &tk, &tu))
        return false;
    auto ticks = [](const FILETIME& f) { return static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime; };
    *out = {ticks(pk), ticks(pu), ticks(tk), ticks(tu)};
    return true;
}

void host_timer_resolution_1ms() {
    timeBeginPeriod(1);
}

namespace {
void message_box(const char* caption, const char* text, UINT icon) {
    MessageBoxW(nullptr, host_wide(text).c_str(), host_wide(caption).c_str(),
                MB_OK | icon | MB_SETFOREGROUND | MB_TOPMOST);
}
} // namespace

void host_message_box_error(const char* caption, const char* text) { message_box(caption, text, MB_ICONERROR); }
void host_message_box_warning(const char* caption, const char* text) {
    message_box(caption, text, MB_ICONWARNING);
}

[[noreturn]] void host_exit_now(int code) {
    host_run_exit_quiesce();
    fflush(stdout);
    fflush(stderr);
    // ExitProcess would still run the CRT's atexit table (static destructors) from its DLL
    // detach; terminating skips every handler.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code)); // not reached: terminating the own process does not return
}

[[noreturn]] void host_exit(int code) {
    host_run_exit_quiesce();
    host_run_at_exit();
    fflush(nullptr);
    host_exit_now(code);
}

const char* host_program_path() {
    static const std::string path = [] {
        std::wstring buf(32768, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        return host_utf8(buf.c_str(), static_cast<int>(n));
    }();
    return path.c_str();
}

int host_backtrace(void** frames, int max) {
    if (max <= 0) return 0;
    // Skip this function's own frame: the first address is in the caller.
    return RtlCaptureStackBackTrace(1, static_cast<DWORD>(max), frames, nullptr);
}

uintptr_t host_module_base_of(const void* addr) {
    HMODULE module = nullptr;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, static_cast<LPCWSTR>(addr), &module)) return 0;
    return reinterpret_cast<uintptr_t>(module);
}

const char* host_module_file_of(const void* addr, char* out, size_t out_len) {
    HMODULE module = nullptr;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleHandleExW(flags, static_cast<LPCWSTR>(addr), &module)
                  ? GetModuleFileNameW(module, path, MAX_PATH)
                  : 0;
    std::string name = host_utf8(path, static_cast<int>(n < MAX_PATH ? n : 0));
    size_t slash = name.find_last_of("\\/");
    std::snprintf(out, out_len, "%s", slash == std::string::npos ? name.c_str() : name.c_str() + slash + 1);
    return out;
}

uintptr_t host_program_base() {
    return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
}

uint64_t host_resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize
                                                                                    : 0;
}

bool host_stderr_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
