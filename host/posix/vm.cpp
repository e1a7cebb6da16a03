// Guest reservation on Linux: one anonymous read-write mapping that the kernel commits page by
// page on first touch. Write watch uses userfaultfd's asynchronous write protection read back with
// the PAGEMAP_SCAN ioctl where the kernel offers both; otherwise page protection and the fault
// dispatcher. Never one mapping per granule: the kernel limits the number of mappings.
#include "host/vm.h"
#include "host/posix/vm_watch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<uint32_t> host_vm_protect_epoch{0};

namespace {

// Newer kernel interface than the build machine's headers carry (Linux 6.7).
constexpr uint64_t kUffdFeatureWpUnpopulated = 1ull << 13;
constexpr uint64_t kUffdFeatureWpAsync = 1ull << 15;
struct PmScanArg {
    uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
    uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
struct PageRegion {
    uint64_t start, end, categories;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PmScanArg);
constexpr uint64_t kPageIsWritten = 1ull << 1;
constexpr uint64_t kPmScanWpMatching = 1ull << 0;
constexpr uint64_t kPmScanCheckWpAsync = 1ull << 1;
#ifndef USERFAULTFD_IOC_NEW
#define USERFAULTFD_IOC_NEW _IO(0xAA, 0x00)
#endif

enum Mechanism { MECH_NONE, MECH_UFFD, MECH_MPROTECT };

struct Reservation {
    std::atomic<uint8_t*> live; // the base once the slot is filled, published last; null when free
    uint8_t* base;
    uint64_t size;
    size_t mapped; // length of the mapping actually made (alignment slack included)
    uint8_t* mapping;
    Mechanism mech;
    int uffd;
    std::atomic<uint64_t>* dirty;   // MECH_MPROTECT: one bit per watch page
    std::atomic<uint64_t>* blocked; // MECH_MPROTECT: pages made inaccessible on purpose (guards)
    std::atomic<uint64_t>* closed;  // pages host_vm_protect made inaccessible, whatever the mechanism
};

constexpr int kMaxReservations = 8;
Reservation g_res[kMaxReservations];
std::mutex g_table_lock; // filling and freeing slots; lookups go without it
int g_pagemap_fd = -1;

// Lock-free: the fault path looks reservations up too.
Reservation* find(const void* addr) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    for (Reservation& r : g_res) {
        auto b = reinterpret_cast<uintptr_t>(r.live.load(std::memory_order_acquire));
        if (b && a >= b && a - b < r.size) return &r;
    }
    return nullptr;
}

// Every field but the published base back to empty, so a freed slot is filled afresh.
void clear(Reservation& r) {
    r.base = nullptr;
    r.size = 0;
    r.mapped = 0;
    r.mapping = nullptr;
    r.mech = MECH_NONE;
    r.uffd = -1;
    r.dirty = r.blocked = r.closed = nullptr;
}

int open_uffd() {
    int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd >= 0) return fd;
    int dev = open("/dev/userfaultfd", O_RDWR | O_CLOEXEC);
    if (dev < 0) return -1;
    fd = ioctl(dev, USERFAULTFD_IOC_NEW, O_CLOEXEC | O_NONBLOCK);
    close(dev);
    return fd;
}

bool scan(Reservation& r, uint64_t start, uint64_t end, uint64_t flags, PageRegion* vec, size_t vec_len,
          uint64_t max_pages, long* regions, uint64_t* walk_end) {
    PmScanArg a{};
    a.size = sizeof a;
    a.flags = flags;
    a.start = start;
    a.end = end;
    a.vec = reinterpret_cast<uint64_t>(vec);
    a.vec_len = vec_len;
    a.max_pages = max_pages;
    a.category_mask = kPageIsWritten;
    a.return_mask = kPageIsWritten;
    long n = ioctl(g_pagemap_fd, kPagemapScan, &a);
    if (n < 0) return false;
    *regions = n;
    *walk_end = a.walk_end;
    return true;
}

bool uffd_watch(Reservation& r) {
    if (g_pagemap_fd < 0) g_pagemap_fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (g_pagemap_fd < 0) return false;
    int fd = open_uffd();
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = kUffdFeatureWpAsync | kUffdFeatureWpUnpopulated;
    uffdio_register reg{};
    reg.range = {reinterpret_cast<uint64_t>(r.base), r.size};
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    uffdio_writeprotect wp{};
    wp.range = reg.range;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    long regions;
    uint64_t walk_end;
    if (ioctl(fd, UFFDIO_API, &api) == 0 &&
        (api.features & (kUffdFeatureWpAsync | kUffdFeatureWpUnpopulated)) ==
            (kUffdFeatureWpAsync | kUffdFeatureWpUnpopulated) &&
        ioctl(fd, UFFDIO_REGISTER, &reg) == 0 && ioctl(fd, UFFDIO_WRITEPROTECT, &wp) == 0 &&
        scan(r, wp.range.start, wp.range.start + HOST_WATCH_PAGE, 0, nullptr, 0, 0, &regions, &walk_end)) {
        r.uffd = fd;
        return true;
    }
    close(fd);
    return false;
}

size_t bitmap_bytes(const Reservation& r) {
    return (r.size / HOST_WATCH_PAGE + 63) / 64 * 8;
}

constexpr int kPageMaps = 3; // dirty, blocked, closed

// The page bitmaps, touched (and so committed) only where pages are watched or protected.
bool page_maps(Reservation& r) {
    void* m = mmap(nullptr, kPageMaps * bitmap_bytes(r), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) return false;
    r.dirty = static_cast<std::atomic<uint64_t>*>(m);
    r.blocked = r.dirty + bitmap_bytes(r) / 8;
    r.closed = r.blocked + bitmap_bytes(r) / 8;
    return true;
}

bool mprotect_watch(Reservation& r) {
    return mprotect(r.base, r.size, PROT_READ) == 0;
}

bool bit(const std::atomic<uint64_t>* map, size_t page) {
    return (map[page / 64].load(std::memory_order_relaxed) >> (page % 64)) & 1;
}

void set_bit(std::atomic<uint64_t>* map, size_t page, bool on) {
    if (on)
        map[page / 64].fetch_or(1ull << (page % 64), std::memory_order_relaxed);
    else
        map[page / 64].fetch_and(~(1ull << (page % 64)), std::memory_order_relaxed);
}

// Watches the pages [first, last) again: each unblocked page back to read-only. A blocked page
// cannot be written while it is blocked, so its mark is forgotten too and it is listed once.
bool rearm(Reservation& r, size_t first, size_t last) {
    for (size_t p = first; p < last;) {
        if (bit(r.blocked, p)) {
            set_bit(r.dirty, p++, false);
            continue;
        }
        size_t run = p;
        while (run < last && !bit(r.blocked, run))
            set_bit(r.dirty, run++, false);
        if (mprotect(r.base + p * HOST_WATCH_PAGE, (run - p) * HOST_WATCH_PAGE, PROT_READ) != 0) return false;
        p = run;
    }
    return true;
}

// Sets the protection of [first, last) page by page from the written marks: a written page
// read-write (it is listed already), any other read-only. With `mark`, every page is marked
// written first. Blocked pages are left as they are.
bool open_by_marks(Reservation& r, size_t first, size_t last, bool mark) {
    for (size_t p = first; p < last;) {
        if (bit(r.blocked, p)) {
            p++;
            continue;
        }
        if (mark) set_bit(r.dirty, p, true);
        bool written = bit(r.dirty, p);
        size_t run = p + 1;
        for (; run < last && !bit(r.blocked, run); run++) {
            if (mark) set_bit(r.dirty, run, true);
            if (bit(r.dirty, run) != written) break;
        }
        int prot = written ? PROT_READ | PROT_WRITE : PROT_READ;
        if (mprotect(r.base + p * HOST_WATCH_PAGE, (run - p) * HOST_WATCH_PAGE, prot) != 0) return false;
        p = run;
    }
    return true;
}

size_t first_page(const Reservation& r, const uint8_t* a) {
    return static_cast<size_t>(a - r.base) / HOST_WATCH_PAGE;
}
size_t end_page(const Reservation& r, const uint8_t* a, size_t len) {
    return (static_cast<size_t>(a - r.base) + len + HOST_WATCH_PAGE - 1) / HOST_WATCH_PAGE;
}

bool fallback_fetch(Reservation& r, uint8_t* a, size_t len, bool reset, void** pages, size_t* count) {
    size_t cap = *count, n = 0;
    for (size_t p = first_page(r, a), last = end_page(r, a, len); p < last && n < cap; p++) {
        if (!bit(r.dirty, p)) continue;
        pages[n++] = r.base + p * HOST_WATCH_PAGE;
        if (reset && !rearm(r, p, p + 1)) return false;
    }
    *count = n;
    return true;
}

bool uffd_fetch(Reservation& r, uint8_t* a, size_t len, bool reset, void** pages, size_t* count) {
    constexpr size_t kVec = 256;
    PageRegion vec[kVec];
    size_t cap = *count, n = 0;
    uint64_t start = reinterpret_cast<uint64_t>(a), end = start + len;
    uint64_t flags = reset ? (kPmScanWpMatching | kPmScanCheckWpAsync) : 0;
    while (start < end && n < cap) {
        long regions;
        uint64_t walk_end;
        if (!scan(r, start, end, flags, vec, kVec, cap - n, &regions, &walk_end)) return false;
        for (long i = 0; i < regions; i++)
            for (uint64_t p = vec[i].start; p < vec[i].end && n < cap; p += HOST_WATCH_PAGE)
                pages[n++] = reinterpret_cast<void*>(p);
        if (walk_end <= start) break;
        start = walk_end;
    }
    *count = n;
    return true;
}

} // namespace

uint8_t* host_vm_reserve(uint64_t size, HostWatchMode mode) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    Reservation* free_slot = nullptr;
    for (Reservation& r : g_res)
        if (!free_slot && !r.live.load(std::memory_order_relaxed)) free_slot = &r;
    if (!free_slot) {
        std::fprintf(stderr, "[host] more than %d guest reservations\n", kMaxReservations);
        return nullptr;
    }
    size_t mapped = size + HOST_VM_GRANULE;
    void* m =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    Reservation& r = *free_slot;
    clear(r);
    r.mapping = static_cast<uint8_t*>(m);
    r.mapped = mapped;
    r.base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m) + HOST_VM_GRANULE - 1) &
                                        ~uintptr_t{HOST_VM_GRANULE - 1});
    r.size = size;
    // Small pages keep the commit and write-watch granularity what the guest layer expects.
    madvise(r.base, size, MADV_NOHUGEPAGE);
    bool ok = page_maps(r);
    if (ok && mode == HOST_WATCH_AUTO && uffd_watch(r))
        r.mech = MECH_UFFD;
    else if (ok && mode != HOST_WATCH_NONE) {
        r.mech = MECH_MPROTECT;
        ok = mprotect_watch(r);
    }
    if (!ok) {
        if (r.dirty) munmap(r.dirty, kPageMaps * bitmap_bytes(r));
        munmap(m, mapped);
        clear(r);
        return nullptr;
    }
    r.live.store(r.base, std::memory_order_release);
    return r.base;
}

void host_vm_release(uint8_t* base) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    Reservation* r = find(base);
    if (!r || r->base != base) return;
    // Unpublished before it is unmapped, so a lookup never finds memory that is gone; the slot is
    // then free for the next reservation.
    r->live.store(nullptr, std::memory_order_release);
    if (r->uffd >= 0) close(r->uffd);
    if (r->dirty) munmap(r->dirty, kPageMaps * bitmap_bytes(*r));
    munmap(r->mapping, r->mapped);
    clear(*r);
}

bool host_vm_commit_for_fault(uint8_t*, uintptr_t) {
    return false; // the kernel commits on touch; a fault inside the block is never about commit
}

bool host_vm_commit(void*, size_t) {
    return true; // the mapping is read-write and the kernel commits what is touched
}

void host_vm_zero(void* addr, size_t len) {
    auto begin = reinterpret_cast<uintptr_t>(addr), end = begin + len;
    uintptr_t first = (begin + HOST_WATCH_PAGE - 1) & ~uintptr_t{HOST_WATCH_PAGE - 1};
    uintptr_t last = end & ~uintptr_t{HOST_WATCH_PAGE - 1};
    // A private anonymous page that is given back reads zero when next touched.
    if (first >= last || madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
        std::memset(addr, 0, len);
        return;
    }
    std::memset(addr, 0, first - begin);
    std::memset(reinterpret_cast<void*>(last), 0, end - last);
}

bool host_vm_is_committed(const void* addr) {
    auto page = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t{HOST_WATCH_PAGE - 1};
    unsigned char v = 0;
    return mincore(reinterpret_cast<void*>(page), HOST_WATCH_PAGE, &v) == 0 && (v & 1);
}

bool host_vm_granule_committed(const void* granule) {
    constexpr size_t kPages = HOST_VM_GRANULE / HOST_WATCH_PAGE;
    unsigned char v[kPages] = {};
    if (mincore(const_cast<void*>(granule), HOST_VM_GRANULE, v) != 0) return false;
    for (unsigned char b : v)
        if (b & 1) return true;
    return false;
}

uint32_t host_vm_granule_pages(const void* granule) {
    constexpr size_t kPages = HOST_VM_GRANULE / HOST_WATCH_PAGE;
    unsigned char v[kPages] = {};
    if (mincore(const_cast<void*>(granule), HOST_VM_GRANULE, v) != 0) return 0;
    uint32_t mask = 0;
    for (size_t i = 0; i < kPages; i++)
        if (v[i] & 1) mask |= 1u << i;
    return mask;
}

// Residency says nothing about pages swapped out, and reading a page never written maps the
// shared zero page without committing memory: no page needs skipping.
bool host_vm_untouched(const void*) {
    return false;
}

bool host_vm_protect(void* addr, size_t len, HostProt prot) {
    // Before any page closes: a cache that saw the old epoch after this cannot see it closed.
    if (prot != HOST_PROT_READWRITE) host_vm_protect_epoch.fetch_add(1);
    Reservation* r = find(addr);
    if (r) {
        auto* a = static_cast<uint8_t*>(addr);
        for (size_t p = first_page(*r, a), last = end_page(*r, a, len); p < last; p++)
            set_bit(r->closed, p, prot == HOST_PROT_NONE);
    }
    if (r && r->mech == MECH_MPROTECT) {
        auto* a = static_cast<uint8_t*>(addr);
        for (size_t p = first_page(*r, a), last = end_page(*r, a, len); p < last; p++)
            set_bit(r->blocked, p, prot != HOST_PROT_READWRITE);
        // Opened pages stay under watch and keep their marks: a page written before it closed is
        // still listed at the next fetch, any other is read-only until its next write.
        if (prot == HOST_PROT_READWRITE)
            return open_by_marks(*r, first_page(*r, a), end_page(*r, a, len), false);
    }
    int p = prot == HOST_PROT_NONE ? PROT_NONE : prot == HOST_PROT_READ ? PROT_READ : PROT_READ | PROT_WRITE;
    return mprotect(addr, len, p) == 0;
}

bool host_vm_page_readable(const void* addr) {
    const Reservation* r = find(addr);
    if (!r) return false;
    size_t page = static_cast<size_t>(static_cast<const uint8_t*>(addr) - r->base) / HOST_WATCH_PAGE;
    return !bit(r->closed, page);
}

bool host_vm_page_closed(const void* addr) {
    const Reservation* r = find(addr);
    if (!r) return false;
    return bit(r->closed, static_cast<size_t>(static_cast<const uint8_t*>(addr) - r->base) / HOST_WATCH_PAGE);
}

bool host_vm_granule_open(const void* granule) {
    const Reservation* r = find(granule);
    if (!r) return false;
    // The kernel commits on touch: only a range closed on purpose keeps a copy out.
    constexpr size_t kPagesPerGranule = HOST_VM_GRANULE / HOST_WATCH_PAGE;
    size_t first = static_cast<size_t>(static_cast<const uint8_t*>(granule) - r->base) / HOST_VM_GRANULE *
                   kPagesPerGranule;
    uint64_t pages = ((uint64_t{1} << kPagesPerGranule) - 1) << (first % 64);
    return (r->closed[first / 64].load(std::memory_order_relaxed) & pages) == 0;
}

const char* host_vm_watch_mechanism(const uint8_t* base) {
    const Reservation* r = find(base);
    if (!r) return "none";
    return r->mech == MECH_UFFD ? "uffd-wp" : r->mech == MECH_MPROTECT ? "mprotect" : "none";
}

bool host_vm_watch_fetch(void* addr, size_t len, bool reset, void** pages, size_t* count) {
    Reservation* r = find(addr);
    if (!r || r->mech == MECH_NONE) return false;
    auto* a = static_cast<uint8_t*>(addr);
    if (static_cast<size_t>(a - r->base) + len > r->size) return false;
    if (r->mech == MECH_UFFD) return uffd_fetch(*r, a, len, reset, pages, count);
    return fallback_fetch(*r, a, len, reset, pages, count);
}

bool host_vm_watch_reset(void* addr, size_t len) {
    Reservation* r = find(addr);
    if (!r || r->mech == MECH_NONE) return false;
    auto* a = static_cast<uint8_t*>(addr);
    if (static_cast<size_t>(a - r->base) + len > r->size) return false;
    if (r->mech == MECH_UFFD) {
        long regions;
        uint64_t walk_end;
        uint64_t start = reinterpret_cast<uint64_t>(a);
        return scan(*r, start, start + len, kPmScanWpMatching | kPmScanCheckWpAsync, nullptr, 0, 0, &regions,
                    &walk_end);
    }
    return rearm(*r, first_page(*r, a), end_page(*r, a, len));
}

bool host_vm_watch_open(void* addr, size_t len) {
    Reservation* r = find(addr);
    if (!r || r->mech == MECH_NONE) return false;
    auto* a = static_cast<uint8_t*>(addr);
    if (static_cast<size_t>(a - r->base) + len > r->size) return false;
    if (r->mech != MECH_MPROTECT) return true; // asynchronous write protection costs no fault
    return open_by_marks(*r, first_page(*r, a), end_page(*r, a, len), true);
}

bool host_vm_watch_fault(uintptr_t address) {
    Reservation* r = find(reinterpret_cast<void*>(address));
    if (!r || r->mech != MECH_MPROTECT) return false;
    size_t page = (address - reinterpret_cast<uintptr_t>(r->base)) / HOST_WATCH_PAGE;
    if (bit(r->blocked, page)) return false;
    set_bit(r->dirty, page, true);
    return mprotect(r->base + page * HOST_WATCH_PAGE, HOST_WATCH_PAGE, PROT_READ | PROT_WRITE) == 0;
}
