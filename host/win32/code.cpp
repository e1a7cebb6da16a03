/*
 * Reserves executable memory and opens existing code pages for patching. A patch goes in order:
 * unlock the pages, write, relock them from the saved record, and flush the instruction cache.
 */
#include "host/code.h"

#include <windows.h>

size_t host_code_granularity() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

void* host_code_reserve_at(uintptr_t at, size_t size) {
    return VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
}

void host_code_release(void* block, size_t) {
    VirtualFree(block, 0, MEM_RELEASE);
}

bool host_code_unlock(void* at, size_t len, HostCodeUnlock* saved) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    uintptr_t page_size = info.dwPageSize;
    uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(page_size - 1);
    // Page of the last byte, inclusive: with 4 KB pages, 8 bytes at 0x1FFE give first 0x1000 and
    // last 0x2000, so two pages.
    uintptr_t last = (reinterpret_cast<uintptr_t>(at) + len - 1) & ~(page_size - 1);
    saved->pages = 0;
    if (last >= first + page_size * HOST_CODE_UNLOCK_PAGES) return false;
    for (uintptr_t page = first; page <= last; page += page_size) {
        DWORD old;
        // One page per call, since VirtualProtect reports the old protection of only the first
        // page in a range.
        if (!VirtualProtect(reinterpret_cast<void*>(page), 1, PAGE_EXECUTE_READWRITE, &old)) {
            // Puts back the pages opened so far, so a failure leaves none of them writable.
            host_code_relock(saved);
            saved->pages = 0;
            return false;
        }
        saved->page[saved->pages] = page;
        saved->old[saved->pages] = old;
        saved->pages++;
    }
    return true;
}

void host_code_relock(const HostCodeUnlock* saved) {
    for (int i = 0; i < saved->pages; i++) {
        DWORD ignored;
        VirtualProtect(reinterpret_cast<void*>(saved->page[i]), 1, saved->old[i], &ignored);
    }
}

void host_code_flush(const void* at, size_t len) {
    FlushInstructionCache(GetCurrentProcess(), at, len);
}
