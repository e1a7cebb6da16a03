/*
 * Maps memory that is readable, writable and executable at once, and opens existing code pages for
 * writing. host_code_unlock records each page's former protection in the caller's HostCodeUnlock,
 * and host_code_relock restores from that record, so it must be kept until then. host_code_flush
 * is a separate step that neither of them performs.
 */
#include "host/code.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The protection of the mapping holding `page`, as /proc/self/maps gives it; -1 when none does.
int page_protection(uintptr_t page) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    char line[512];
    int prot = -1;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long lo, hi;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (page < lo || page >= hi) continue;
        prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
        break;
    }
    std::fclose(maps);
    return prot;
}

} // namespace

size_t host_code_granularity() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void* host_code_reserve_at(uintptr_t at, size_t size) {
    // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped, while plain
    // MAP_FIXED would replace it.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (at ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE | PROT_EXEC, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // A kernel older than the flag takes the address as a hint only.
    if (at && reinterpret_cast<uintptr_t>(p) != at) {
        munmap(p, size);
        return nullptr;
    }
    return p;
}

void host_code_release(void* block, size_t size) {
    munmap(block, size);
}

bool host_code_unlock(void* at, size_t len, HostCodeUnlock* saved) {
    uintptr_t page_size = host_code_granularity();
    uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(page_size - 1);
    // The page of the last byte, not of the end: with 4096-byte pages, 4 bytes at 0x1ffe give
    // 0x1000 and 0x2000, but 2 bytes there stay within 0x1000.
    uintptr_t last = (reinterpret_cast<uintptr_t>(at) + len - 1) & ~(page_size - 1);
    saved->pages = 0;
    // Refused before any page changes, since the record holds at most HOST_CODE_UNLOCK_PAGES
    // entries.
    if (last >= first + page_size * HOST_CODE_UNLOCK_PAGES) return false;
    // Page by page: the bytes may span two mappings of different protection.
    for (uintptr_t page = first; page <= last; page += page_size) {
        int old = page_protection(page);
        if (old < 0 ||
            mprotect(reinterpret_cast<void*>(page), page_size, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
            // Puts back the pages already opened; the zeroed count then makes a later relock do
            // nothing.
            host_code_relock(saved);
            saved->pages = 0;
            return false;
        }
        saved->page[saved->pages] = page;
        saved->old[saved->pages] = static_cast<uint32_t>(old);
        saved->pages++;
    }
    return true;
}

void host_code_relock(const HostCodeUnlock* saved) {
    size_t page_size = host_code_granularity();
    for (int i = 0; i < saved->pages; i++)
        mprotect(reinterpret_cast<void*>(saved->page[i]), page_size, static_cast<int>(saved->old[i]));
}

void host_code_flush(const void* at, size_t len) {
    char* p = static_cast<char*>(const_cast<void*>(at));
    __builtin___clear_cache(p, p + len);
}
