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
    wchar_t wide[64];
    int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
    if (n > 0) SetThreadDescription(h, wide);
    CloseHandle(h);
    return true;
}

void host_flush_process_write_buffers() { FlushProcessWriteBuffers(); }
