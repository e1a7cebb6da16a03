#include "host/thread.h"
#include "host/process.h"

#include <windows.h>

#include <cstring>

namespace {
struct Start {
    void (*fn)(void*);
    void* arg;
};
DWORD WINAPI trampoline(LPVOID p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    s.fn(s.arg);
    return 0;
}
} // namespace

bool host_thread_start_detached(void (*fn)(void*), void* arg, size_t stack_size, const char* name) {
    auto* s = new Start{fn, arg};
    HANDLE h = CreateThread(nullptr, stack_size, trampoline, s, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h) {
        delete s;
        return false;
    }
    // Thread descriptions exist from Windows 10 1607 on and mingw-w64 does not declare them.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    wchar_t wide[64];
    if (set_description && MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64) > 0) set_description(h, wide);
    CloseHandle(h);
    return true;
}

void host_flush_process_write_buffers() { FlushProcessWriteBuffers(); }

uint64_t host_thread_cpu_clock_self() {
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                         THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return 0;
    return reinterpret_cast<uint64_t>(h);
}

int64_t host_thread_cpu_time_us(uint64_t clock) {
    FILETIME created, exited, kernel, user;
    if (!clock || !GetThreadTimes(reinterpret_cast<HANDLE>(clock), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](FILETIME f) { return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) / 10;
}

void host_thread_cpu_clock_release(uint64_t clock) {
    if (clock) CloseHandle(reinterpret_cast<HANDLE>(clock));
}

uint64_t host_thread_cycles_self() {
    ULONG64 cycles = 0;
    return QueryThreadCycleTime(GetCurrentThread(), &cycles) ? cycles : 0;
}
