#pragma once
// Guest address-space reservation: one block of host address space, read-write, committed on
// first touch, optionally with write watching (the host tracks which pages were written).
#include <atomic>
#include <cstddef>
#include <cstdint>

enum HostWatchMode {
    HOST_WATCH_NONE = 0,     // plain reservation
    HOST_WATCH_AUTO = 1,     // write watch by the best mechanism the host offers
    HOST_WATCH_FALLBACK = 2, // write watch by page protection and the fault handler (Linux); tests force it
};

enum HostProt { HOST_PROT_NONE = 0, HOST_PROT_READ = 1, HOST_PROT_READWRITE = 2 };

constexpr size_t HOST_VM_GRANULE = 0x10000; // commit granule and reservation alignment
constexpr size_t HOST_WATCH_PAGE = 0x1000;  // granularity of the write-watch page lists

// Reserves `size` bytes aligned to HOST_VM_GRANULE. Returns null on failure.
uint8_t* host_vm_reserve(uint64_t size, HostWatchMode mode);
// Releases a reservation made by host_vm_reserve and frees its place in the table of reservations
// (tests; the runtime keeps its block for life).
void host_vm_release(uint8_t* base);

// Called by the commit-on-first-touch fault handler for a faulting address inside a reservation:
// commits the 64 KB granule that holds it when it is not committed yet. Returns true when the
// faulting access can be retried (it committed memory), false when the fault is not about commit.
bool host_vm_commit_for_fault(uint8_t* base, uintptr_t fault_address);
// True when the 4 KB page holding `addr` is backed by memory (committed / resident).
bool host_vm_is_committed(const void* addr);
// True when any page of the HOST_VM_GRANULE granule that begins at `granule` is backed by memory:
// one question per granule for walks over the whole reservation.
bool host_vm_granule_committed(const void* granule);
// The pages of the HOST_VM_GRANULE granule that begins at `granule` that are backed by memory, one
// bit per HOST_WATCH_PAGE page from bit 0: one question for a walk that reads only those.
uint32_t host_vm_granule_pages(const void* granule);
// True only when the page holding `addr` lies in a reservation and was never committed: it reads
// zero, and reading it would commit memory. False when the host cannot tell (reading is harmless
// there), so a caller may skip only what this answers true for.
bool host_vm_untouched(const void* addr);
bool host_vm_protect(void* addr, size_t len, HostProt prot);
// Bumped by every host_vm_protect that may close pages, before it closes any: an answer of "open"
// cached under an older value must be asked again.
extern std::atomic<uint32_t> host_vm_protect_epoch;
// True when the 4 KB page holding `addr` lies in a reservation and may be read: not closed with
// host_vm_protect(HOST_PROT_NONE) or a guard. Asks the reservation's own records, never faults.
bool host_vm_page_readable(const void* addr);
// True only when the 4 KB page holding `addr` lies in a reservation and host_vm_protect closed it
// (HOST_PROT_NONE): a lock-free bit test, for reads that must not fault.
bool host_vm_page_closed(const void* addr);
// Readies the 64 KB granule that begins at `granule`, inside a reservation, for a host copy:
// commits it read-write where the host does not commit on touch. False when part of it was closed
// (host_vm_protect with HOST_PROT_NONE, or a guard), the commit fails, or it is no reservation's.
bool host_vm_granule_open(const void* granule);
// Commits [addr, addr+len) of a reservation read-write now rather than on first touch, so host
// calls that write there (file reads) find memory. False when the host refuses.
bool host_vm_commit(void* addr, size_t len);

// Makes [addr, addr+len) of a reservation read zero without touching what was never written:
// whole pages inside it go back to the host (they hold no memory and read zero until touched
// again, read-write) and only the partial pages at its two ends are cleared in place. No other
// thread may use the range meanwhile.
void host_vm_zero(void* addr, size_t len);

// The write-watch mechanism of a reservation: "none", "uffd-wp", "mprotect" or "write-watch".
const char* host_vm_watch_mechanism(const uint8_t* base);
// Lists the HOST_WATCH_PAGE pages of [addr, addr+len) written since the last reset, in address
// order. On entry *count is the capacity of `pages`, on return the number stored. With reset, the
// listed pages are watched again. Returns false when the range is not watched or on host failure.
bool host_vm_watch_fetch(void* addr, size_t len, bool reset, void** pages, size_t* count);
// Forgets all writes in [addr, addr+len): every page there counts as unwritten again.
bool host_vm_watch_reset(void* addr, size_t len);
// Readies [addr, addr+len) of a watched reservation for a host copy that rewrites it, so the copy
// takes no fault per page where the watch works by page protection: its pages count as written
// until the next reset (a caller that does not want its own writes listed resets afterwards).
bool host_vm_watch_open(void* addr, size_t len);
