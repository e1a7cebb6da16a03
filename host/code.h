#pragma once
// Code the runtime writes: executable blocks placed near a module's code, the protection of a few
// code bytes while they are patched, instruction-cache flushes, and the one-step store of a patch.
#include <cstddef>
#include <cstdint>

// The step at which executable blocks can be placed (Windows: the allocation granularity; Linux:
// the page size).
size_t host_code_granularity();
// Reserves and commits `size` bytes read-write-execute exactly at `at` (a multiple of the
// granularity); null when that place is taken. With `at` 0 the system picks the place.
void* host_code_reserve_at(uintptr_t at, size_t size);
void host_code_release(void* block, size_t size);

// The pages of a few code bytes made writable, with what they were.
constexpr int HOST_CODE_UNLOCK_PAGES = 2;
struct HostCodeUnlock {
    uintptr_t page[HOST_CODE_UNLOCK_PAGES];
    uint32_t old[HOST_CODE_UNLOCK_PAGES]; // the system's own protection values
    int pages;
};
// Makes [at, at+len) read-write-execute page by page (len may span two pages at most), keeping
// each page's old protection. False when the system refuses; nothing is left changed then.
bool host_code_unlock(void* at, size_t len, HostCodeUnlock* saved);
// Puts the old protection of each page back.
void host_code_relock(const HostCodeUnlock* saved);
void host_code_flush(const void* at, size_t len);

// One locked 8-byte compare-and-exchange at `at`, which need not be aligned but must not cross a
// 64-byte line (the processor makes such an exchange atomic). True when `at` held `expect` and
// now holds `value`.
constexpr uintptr_t HOST_CODE_LINE = 64;
bool host_code_exchange8(void* at, uint64_t expect, uint64_t value);
