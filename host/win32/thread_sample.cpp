// Thread sampling on Windows: SuspendThread and GetThreadContext, one thread at a time.
#include "host/thread_sample.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Held for a whole sample, so two threads cannot suspend each other and both stay stopped.
std::mutex g_sampler;

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

} // namespace

int host_thread_list(uint64_t* ids, int max) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    DWORD pid = GetCurrentProcessId();
    // The thread snapshot covers the whole system whatever process id it was given, so entries are
    // filtered by owner. The calling thread is listed too, and a listed thread may end before its
    // id is used.
    for (BOOL ok = Thread32First(snap, &te); ok && n < max; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) ids[n++] = te.th32ThreadID;
    CloseHandle(snap);
    return n;
}

bool host_thread_sample(uint64_t tid, void (*while_stopped)(const HostThreadRegs*, void*), void* arg) {
    // A thread that suspended itself could not reach the ResumeThread below.
    if (tid == GetCurrentThreadId()) return false;
    std::lock_guard<std::mutex> one_at_a_time(g_sampler);
    HANDLE h = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE,
                          static_cast<DWORD>(tid));
    if (!h) return false;
    // The call returns the previous suspend count, so 0 is a success and just -1 means failure.
    bool ok = SuspendThread(h) != static_cast<DWORD>(-1);
    if (ok) {
        CONTEXT c{};
        c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        // SuspendThread may return before the thread has really stopped; reading its context waits
        // until it has.
        ok = GetThreadContext(h, &c) != 0;
        if (ok) {
            HostThreadRegs regs{static_cast<uintptr_t>(c.Rip), static_cast<uintptr_t>(c.Rsp), static_cast<uintptr_t>(c.Rbp)};
            // The stopped thread may hold the heap lock or any other, so the callback must not
            // allocate or wait for a lock: the thread resumes only after the callback returns.
            while_stopped(&regs, arg);
        }
        // Also reached when the context could not be read, since the suspension must be undone
        // either way.
        ResumeThread(h);
    }
    CloseHandle(h);
    return ok;
}

const char* host_thread_name_of(uint64_t tid, char* out, size_t out_len) {
    // Needs room for at least one byte. Emptying it first means that a thread without a name, or
    // one that cannot be opened, gives an empty string.
    out[0] = 0;
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetThreadDescription")));
    HANDLE h = get ? OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid)) : nullptr;
    if (!h) return out;
    PWSTR text = nullptr;
    if (SUCCEEDED(get(h, &text)) && text) {
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(out_len), nullptr, nullptr);
        LocalFree(text);
    }
    CloseHandle(h);
    return out;
}

void host_process_map_read(HostProcessMap* map) {
    map->module_count = map->region_count = 0;
    // Stays -1 until the main executable is met in the list; callers must check it before using it
    // as an index.
    map->own = -1;
    map->own_code_lo = map->own_code_hi = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    auto self = reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
    MODULEENTRY32W me{};
    me.dwSize = sizeof me;
    for (BOOL ok = Module32FirstW(snap, &me); ok && map->module_count < HOST_MAP_MODULES; ok = Module32NextW(snap, &me)) {
        HostModuleSpan& m = map->modules[map->module_count];
        m.base = reinterpret_cast<uintptr_t>(me.modBaseAddr);
        m.end = m.base + me.modBaseSize;
        // One UTF-16 unit takes at most three bytes in UTF-8, so the converted path always fits.
        char path[MAX_PATH * 3];
        if (!WideCharToMultiByte(CP_UTF8, 0, me.szExePath, -1, path, sizeof path, nullptr, nullptr)) path[0] = 0;
        std::snprintf(m.name, sizeof m.name, "%s", base_name(path));
        // The base address identifies the main executable, so its file name does not matter.
        if (m.base == self) map->own = map->module_count;
        map->module_count++;
    }
    CloseHandle(snap);
    if (map->own < 0) return;
    const HostModuleSpan& own = map->modules[map->own];
    // The whole image is the answer unless a .text section narrows it below.
    map->own_code_lo = own.base;
    map->own_code_hi = own.end;
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(own.base);
    // The image is mapped in this process, so its headers are read straight from memory; e_lfanew
    // is the offset of the NT headers from the base.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(own.base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
    // A section name fills up to 8 bytes and may lack a terminator, which is why the comparison
    // stops at 8.
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; i++, sec++)
        if (std::strncmp(reinterpret_cast<const char*>(sec->Name), ".text", 8) == 0) {
            // Section addresses are relative to the image: base 0x140000000 and address 0x1000
            // give 0x140001000.
            map->own_code_lo = own.base + sec->VirtualAddress;
            map->own_code_hi = map->own_code_lo + sec->Misc.VirtualSize;
            break;
        }
}

// The end address is exclusive, so adjoining modules do not both claim the address between them.
// The result points into map and lives as long as it does.
const HostModuleSpan* host_process_map_module(const HostProcessMap* map, uintptr_t a) {
    for (int i = 0; i < map->module_count; i++)
        if (a >= map->modules[i].base && a < map->modules[i].end) return &map->modules[i];
    return nullptr;
}

// Asked of the system directly: VirtualQuery takes no lock a suspended thread could hold.
bool host_process_map_region(const HostProcessMap*, uintptr_t a, uintptr_t* lo, uintptr_t* hi) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof mbi) || mbi.State != MEM_COMMIT) return false;
    // The low byte holds the page's basic protection; modifiers such as PAGE_GUARD sit above it
    // and would spoil the equality tests.
    DWORD p = mbi.Protect & 0xFF;
    bool readable = p == PAGE_READONLY || p == PAGE_READWRITE || p == PAGE_EXECUTE_READ || p == PAGE_EXECUTE_READWRITE;
    // Reading a guard page raises an exception even though its basic protection allows reads, so
    // it counts as unreadable.
    if (!readable || (mbi.Protect & PAGE_GUARD)) return false;
    *lo = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
    *hi = *lo + mbi.RegionSize;
    return true;
}

bool host_module_is_system_library(const char* name) { return _stricmp(name, "ntdll.dll") == 0; }

// Windows frames keep no chain of frame pointers (the frame register points anywhere into the
// frame): the unwind tables take the walk from frame to frame, and a leaf without an entry returns
// through the word at its stack pointer. Every stack read lies in the region of the first stack
// pointer, which VirtualQuery gave.
int host_frame_walk(const HostThreadRegs* regs, const HostProcessMap* map, uintptr_t* out, int max) {
    int n = 0;
    if (max <= 0) return 0;
    uintptr_t lo, hi;
    CONTEXT c{};
    c.Rip = regs->pc;
    c.Rsp = regs->sp;
    c.Rbp = regs->fp;
    out[n++] = regs->pc;
    // With no readable stack the walk still yields one entry, the program counter.
    if (!host_process_map_region(map, regs->sp, &lo, &hi)) return n;
    while (n < max) {
        DWORD64 image = 0;
        PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(c.Rip, &image, nullptr);
        if (!f) {
            // The whole 8-byte word must lie in the region, so a stack pointer 4 bytes below hi
            // ends the walk before the read.
            if (c.Rsp < lo || c.Rsp + sizeof(uintptr_t) > hi) break;
            c.Rip = host_stack_word(c.Rsp);
            // Drops the return address just read, as the return instruction would.
            c.Rsp += sizeof(uintptr_t);
        } else {
            void* data = nullptr;
            DWORD64 frame = 0;
            // Replaces the registers in c with those of the caller, so the next pass looks up the
            // caller's function; no exception handler is asked for.
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, c.Rip, f, &c, &data, &frame, nullptr);
        }
        // A zero program counter marks the end of the stack. The range test stops a bad stack
        // pointer before the next pass relies on it.
        if (!c.Rip || c.Rsp < lo || c.Rsp >= hi) break;
        out[n++] = c.Rip;
    }
    return n;
}

uintptr_t host_function_start(uintptr_t pc) {
    DWORD64 image = 0;
    PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(pc, &image, nullptr);
    // BeginAddress is relative to the image base. Code without an unwind entry, such as a leaf
    // function, gives 0.
    return f ? static_cast<uintptr_t>(image + f->BeginAddress) : 0;
}
