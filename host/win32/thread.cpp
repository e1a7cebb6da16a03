#include "host/thread.h"
#include "host/cpu.h"
#include "host/fault.h"
#include "host/process.h"
#include "host/thread_exit.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace {
struct Start {
    void (*fn)(void*);
    void* arg;
};
DWORD WINAPI trampoline(LPVOID p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    host_thread_fault_stack(HOST_FAULT_STACK_BYTES);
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

namespace {
// A TLS index of the system's own: the tool chain's thread_local storage is freed by its own detach
// callback, whose destructors this one replaces.
std::atomic<DWORD> g_exit_slot{TLS_OUT_OF_INDEXES};

DWORD exit_slot() {
    DWORD slot = g_exit_slot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) return slot;
    DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    if (g_exit_slot.compare_exchange_strong(slot, made)) return made;
    TlsFree(made); // another thread's index won
    return slot;
}

// Every thread's end passes here, whoever started it: the image's TLS callbacks run at each thread
// detach, before the system frees the thread.
void NTAPI exit_callback(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) return;
    DWORD slot = g_exit_slot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return;
    void* head = TlsGetValue(slot);
    if (!head) return;
    TlsSetValue(slot, nullptr);
    host_thread_exit_run(head);
}
} // namespace

extern "C" {
extern const PIMAGE_TLS_CALLBACK qvra_thread_exit_callback;
__attribute__((section(".CRT$XLE"), used)) const PIMAGE_TLS_CALLBACK qvra_thread_exit_callback =
    exit_callback;
}

void* host_thread_exit_slot_get() {
    DWORD slot = g_exit_slot.load(std::memory_order_acquire);
    return slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
}

bool host_thread_exit_slot_set(void* head) {
    DWORD slot = exit_slot();
    return slot != TLS_OUT_OF_INDEXES && TlsSetValue(slot, head);
}

void host_flush_process_write_buffers() {
    FlushProcessWriteBuffers();
}

uint64_t host_thread_cpu_clock_self() {
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                         THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return 0;
    return reinterpret_cast<uint64_t>(h);
}

namespace {
constexpr int64_t kTimeUnitsPerUs = 10; // GetThreadTimes counts 100 ns units

// Kernel plus user time of a thread in 100 ns units; -1 when it cannot be read.
int64_t thread_time_units(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
    auto units = [](FILETIME f) { return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return units(kernel) + units(user);
}
} // namespace

int64_t host_thread_cpu_time_us(uint64_t clock) {
    int64_t units = clock ? thread_time_units(reinterpret_cast<HANDLE>(clock)) : -1;
    return units < 0 ? 0 : units / kTimeUnitsPerUs;
}

void host_thread_cpu_clock_release(uint64_t clock) {
    if (clock) CloseHandle(reinterpret_cast<HANDLE>(clock));
}

void host_thread_precise_timers() {}

// Where the system keeps no count (it answers 0, as Wine does), the thread's processor time at the
// counter's rate stands in.
uint64_t host_thread_cycles_self() {
    ULONG64 cycles = 0;
    if (QueryThreadCycleTime(GetCurrentThread(), &cycles) && cycles != 0) return cycles;
    static const double hz = host_tsc_hz();
    int64_t units = thread_time_units(GetCurrentThread());
    if (hz <= 0 || units < 0) return 0;
    return static_cast<uint64_t>(static_cast<double>(units) / (kTimeUnitsPerUs * 1e6) * hz);
}

// No count of the thread's switches is readable here: the thread's cycles are read at both ends.
HostThreadStretch host_thread_stretch_begin() {
    return {host_tsc_now(), host_thread_cycles_self(), 1};
}

void host_thread_stretch_end(const HostThreadStretch& start, uint64_t* ticks, uint64_t* cycles) {
    *ticks = host_tsc_now() - start.tsc;
    uint64_t now = host_thread_cycles_self();
    *cycles = now > start.cycles ? now - start.cycles : 0;
}
