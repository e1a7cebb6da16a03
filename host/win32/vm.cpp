// Guest reservation on Windows: VirtualAlloc reservations committed granule by granule from the
// fault chain, with the kernel's write watch (MEM_WRITE_WATCH) as the write-tracking mechanism.
#include "host/vm.h"

#include "host/fault.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

std::atomic<uint32_t> host_vm_protect_epoch{0};

namespace {

// Commit state is kept as one bit per granule because VirtualQuery on a large reserved run costs
// tens of microseconds under Wine (it scans to the end of the run), too slow for the fault path.
// Every granule is either wholly reserved or wholly committed: the fault commits whole granules and
// host_vm_protect commits the granules it touches before protecting.
struct Reservation {
    std::atomic<uint8_t*> base; // published last, so a reader that sees it sees the rest
    uint64_t size;
    HostWatchMode mode;
    std::atomic<uint64_t>* committed;
    std::atomic<uint64_t>* closed; // pages host_vm_protect made inaccessible
};

constexpr int MAX_RESERVATIONS = 16;
Reservation g_reservations[MAX_RESERVATIONS];
std::mutex g_table_lock;  // adding and removing reservations
std::mutex g_commit_lock; // commit and the granule's bit change together

// Lock-free: the fault path looks reservations up too.
Reservation* find_reservation(const void* addr, size_t len) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    for (Reservation& r : g_reservations) {
        uintptr_t b = reinterpret_cast<uintptr_t>(r.base.load(std::memory_order_acquire));
        if (b && a >= b && len <= r.size && a - b <= r.size - len) return &r;
    }
    return nullptr;
}

bool remember_reservation(uint8_t* base, uint64_t size, HostWatchMode mode) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    for (Reservation& r : g_reservations) {
        if (r.base.load(std::memory_order_relaxed)) continue;
        r.size = size;
        r.mode = mode;
        r.committed = new std::atomic<uint64_t>[size / HOST_VM_GRANULE / 64 + 1]();
        r.closed = new std::atomic<uint64_t>[size / HOST_WATCH_PAGE / 64 + 1]();
        r.base.store(base, std::memory_order_release);
        return true;
    }
    fprintf(stderr, "host_vm_reserve: more than %d reservations\n", MAX_RESERVATIONS);
    return false;
}

bool forget_reservation(uint8_t* base) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    for (Reservation& r : g_reservations) {
        if (r.base.load(std::memory_order_relaxed) != base) continue;
        r.base.store(nullptr, std::memory_order_release);
        delete[] r.committed;
        delete[] r.closed;
        r.committed = nullptr;
        return true;
    }
    return false;
}

bool watched_range(const void* addr, size_t len) {
    Reservation* r = find_reservation(addr, len);
    return r && r->mode != HOST_WATCH_NONE;
}

size_t granule_index(const Reservation* r, uintptr_t addr) {
    return (addr - reinterpret_cast<uintptr_t>(r->base.load(std::memory_order_relaxed))) / HOST_VM_GRANULE;
}

bool granule_committed(const Reservation* r, size_t g) {
    return r->committed[g / 64].load(std::memory_order_acquire) >> (g % 64) & 1;
}

bool commit_granule(Reservation* r, size_t g) {
    std::lock_guard<std::mutex> lock(g_commit_lock);
    if (granule_committed(r, g)) return true;
    uint8_t* p = r->base.load(std::memory_order_relaxed) + g * HOST_VM_GRANULE;
    if (!VirtualAlloc(p, HOST_VM_GRANULE, MEM_COMMIT, PAGE_READWRITE)) return false;
    r->committed[g / 64].fetch_or(uint64_t(1) << (g % 64), std::memory_order_release);
    return true;
}

// Commits the granules of [begin, end) that lie in a reservation; true when none failed.
bool commit_range(uintptr_t begin, uintptr_t end) {
    Reservation* r = find_reservation(reinterpret_cast<void*>(begin), end - begin);
    if (!r) return true;
    for (size_t g = granule_index(r, begin); g <= granule_index(r, end - 1); ++g)
        if (!commit_granule(r, g)) return false;
    return true;
}

// A granule committed by another thread between the fault and now makes the fault stale: the
// access succeeds when retried, as long as the page is read-write.
bool page_read_write(uintptr_t addr) {
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(reinterpret_cast<void*>(addr), &mbi, sizeof mbi) && mbi.State == MEM_COMMIT &&
           mbi.Protect == PAGE_READWRITE;
}

// Every reservation commits on first touch by itself, as Linux mappings do. A commit handler of
// the caller's for the same memory is harmless: whichever runs first commits.
int commit_on_touch(const HostFault* f) {
    if (f->kind != HOST_FAULT_ACCESS || !f->has_address || f->access == HOST_ACCESS_EXECUTE)
        return HOST_FAULT_CONTINUE_SEARCH;
    Reservation* r = find_reservation(reinterpret_cast<void*>(f->data_address), 1);
    if (!r) return HOST_FAULT_CONTINUE_SEARCH;
    bool resume = host_vm_commit_for_fault(r->base.load(std::memory_order_relaxed), f->data_address);
    return resume ? HOST_FAULT_RESUME : HOST_FAULT_CONTINUE_SEARCH;
}

DWORD win_protection(HostProt prot) {
    switch (prot) {
    case HOST_PROT_READ:
        return PAGE_READONLY;
    case HOST_PROT_READWRITE:
        return PAGE_READWRITE;
    default:
        return PAGE_NOACCESS;
    }
}

} // namespace

uint8_t* host_vm_reserve(uint64_t size, HostWatchMode mode) {
    // Both watch modes use the kernel's write watch: Windows has no cheaper mechanism to fall back to.
    size = (size + HOST_VM_GRANULE - 1) & ~uint64_t(HOST_VM_GRANULE - 1);
    DWORD type = MEM_RESERVE | (mode == HOST_WATCH_NONE ? 0 : MEM_WRITE_WATCH);
    void* p = VirtualAlloc(nullptr, size, type, PAGE_READWRITE);
    if (!p) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(p);
    static bool handler_added = host_fault_add(commit_on_touch, true);
    if (!handler_added || !remember_reservation(base, size, mode)) {
        VirtualFree(p, 0, MEM_RELEASE);
        return nullptr;
    }
    return base;
}

void host_vm_release(uint8_t* base) {
    if (base && forget_reservation(base)) VirtualFree(base, 0, MEM_RELEASE);
}

bool host_vm_commit_for_fault(uint8_t* base, uintptr_t fault_address) {
    Reservation* r = find_reservation(reinterpret_cast<void*>(fault_address), 1);
    if (!r || r->base.load(std::memory_order_relaxed) != base) return false;
    size_t g = granule_index(r, fault_address);
    if (granule_committed(r, g)) return page_read_write(fault_address);
    return commit_granule(r, g);
}

bool host_vm_is_committed(const void* addr) {
    if (Reservation* r = find_reservation(addr, 1))
        return granule_committed(r, granule_index(r, reinterpret_cast<uintptr_t>(addr)));
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(addr, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT;
}

bool host_vm_granule_committed(const void* granule) {
    return host_vm_is_committed(granule); // commit is by granule here
}

uint32_t host_vm_granule_pages(const void* granule) {
    constexpr uint32_t kAll = (1u << (HOST_VM_GRANULE / HOST_WATCH_PAGE)) - 1;
    return host_vm_is_committed(granule) ? kAll : 0;
}

bool host_vm_untouched(const void* addr) {
    Reservation* r = find_reservation(addr, 1);
    return r && !granule_committed(r, granule_index(r, reinterpret_cast<uintptr_t>(addr)));
}

bool host_vm_commit(void* addr, size_t len) {
    auto begin = reinterpret_cast<uintptr_t>(addr);
    return len == 0 || commit_range(begin, begin + len);
}

bool host_vm_page_readable(const void* addr) {
    Reservation* r = find_reservation(addr, 1);
    if (!r) return false;
    // A granule not committed yet is committed by the first read's fault: readable.
    if (!granule_committed(r, granule_index(r, reinterpret_cast<uintptr_t>(addr)))) return true;
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(addr, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT &&
           !(mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD));
}

bool host_vm_page_closed(const void* addr) {
    Reservation* r = find_reservation(addr, 1);
    if (!r) return false;
    size_t page = (reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(r->base.load())) / HOST_WATCH_PAGE;
    if (!((r->closed[page / 64].load(std::memory_order_relaxed) >> (page % 64)) & 1)) return false;
    // A page given back and committed again since it closed is open, whatever its mark said.
    MEMORY_BASIC_INFORMATION mbi;
    bool closed = VirtualQuery(addr, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_NOACCESS);
    if (!closed) r->closed[page / 64].fetch_and(~(uint64_t{1} << (page % 64)), std::memory_order_relaxed);
    return closed;
}

bool host_vm_granule_open(const void* granule) {
    Reservation* r = find_reservation(granule, HOST_VM_GRANULE);
    if (!r) return false;
    auto begin = reinterpret_cast<uintptr_t>(granule), end = begin + HOST_VM_GRANULE;
    if (!commit_granule(r, granule_index(r, begin))) return false;
    // Every run of pages with one protection, to the granule's end: none may be closed.
    for (uintptr_t at = begin; at < end;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
            (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
            return false;
        at = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

bool host_vm_protect(void* addr, size_t len, HostProt prot) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t(HOST_WATCH_PAGE - 1);
    uintptr_t end =
        (reinterpret_cast<uintptr_t>(addr) + len + HOST_WATCH_PAGE - 1) & ~uintptr_t(HOST_WATCH_PAGE - 1);
    if (begin == end) return true;
    // Before any page closes: a cache that saw the old epoch after this cannot see it closed.
    if (prot != HOST_PROT_READWRITE) host_vm_protect_epoch.fetch_add(1);
    // Windows cannot protect reserved pages: commit them first, so a later touch meets the
    // protection asked for rather than a commit that makes them read-write.
    if (!commit_range(begin, end)) return false;
    if (Reservation* r = find_reservation(reinterpret_cast<void*>(begin), 1)) {
        auto base = reinterpret_cast<uintptr_t>(r->base.load(std::memory_order_relaxed));
        for (uintptr_t p = begin; p < end && p - base < r->size; p += HOST_WATCH_PAGE) {
            size_t page = (p - base) / HOST_WATCH_PAGE;
            uint64_t mask = uint64_t{1} << (page % 64);
            if (prot == HOST_PROT_NONE)
                r->closed[page / 64].fetch_or(mask, std::memory_order_relaxed);
            else
                r->closed[page / 64].fetch_and(~mask, std::memory_order_relaxed);
        }
    }
    DWORD old;
    return VirtualProtect(reinterpret_cast<void*>(begin), end - begin, win_protection(prot), &old);
}

namespace {

// Clears the committed parts of [begin, end), a range inside one granule; the rest reads zero.
void zero_in_granule(Reservation* r, uintptr_t begin, uintptr_t end) {
    if (begin < end && granule_committed(r, granule_index(r, begin)))
        memset(reinterpret_cast<void*>(begin), 0, end - begin);
}

} // namespace

void host_vm_zero(void* addr, size_t len) {
    Reservation* r = find_reservation(addr, len);
    if (!r || len == 0) {
        if (len) memset(addr, 0, len);
        return;
    }
    auto begin = reinterpret_cast<uintptr_t>(addr), end = begin + len;
    uintptr_t first = (begin + HOST_VM_GRANULE - 1) & ~uintptr_t(HOST_VM_GRANULE - 1);
    uintptr_t last = end & ~uintptr_t(HOST_VM_GRANULE - 1);
    if (first >= last) {
        // Within one granule or across the border of two.
        uintptr_t border = first < end ? first : end;
        zero_in_granule(r, begin, border);
        zero_in_granule(r, border, end);
        return;
    }
    zero_in_granule(r, begin, first);
    zero_in_granule(r, last, end);
    std::lock_guard<std::mutex> lock(g_commit_lock);
    VirtualFree(reinterpret_cast<void*>(first), last - first, MEM_DECOMMIT);
    for (size_t g = granule_index(r, first); g < granule_index(r, last); ++g)
        r->committed[g / 64].fetch_and(~(uint64_t(1) << (g % 64)), std::memory_order_release);
}

const char* host_vm_watch_mechanism(const uint8_t* base) {
    Reservation* r = find_reservation(base, 0);
    if (!r || r->mode == HOST_WATCH_NONE) return "none";
    return "write-watch";
}

bool host_vm_watch_fetch(void* addr, size_t len, bool reset, void** pages, size_t* count) {
    if (!watched_range(addr, len)) return false;
    if (len == 0) {
        *count = 0;
        return true;
    }
    ULONG_PTR n = *count;
    DWORD granularity = 0;
    if (GetWriteWatch(reset ? WRITE_WATCH_FLAG_RESET : 0, addr, len, pages, &n, &granularity) != 0)
        return false;
    *count = n;
    return true;
}

bool host_vm_watch_reset(void* addr, size_t len) {
    if (!watched_range(addr, len)) return false;
    return len == 0 || ResetWriteWatch(addr, len) == 0;
}

bool host_vm_watch_open(void* addr, size_t len) {
    return watched_range(addr, len); // the kernel's write watch costs no fault per page
}
