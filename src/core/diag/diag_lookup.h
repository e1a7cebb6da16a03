#pragma once
// What the diagnostic reports look up: the translated function nearest a host address or a guest
// address (straight scans of the game library's function table), and guest words read only where
// the page may be read.
#include <cstddef>
#include <cstdint>

struct DiagLifted {
    uint32_t guest;       // 0 when no row lies at or below the address
    uint64_t host_start;  // the row's host function address
};
// The row with the greatest host address at or below `host` (the first of equal rows).
DiagLifted diag_nearest_lifted(uint64_t host);
// The greatest guest function address at or below `guest`; 0 when none (or the table is empty).
uint32_t diag_guest_function_at(uint32_t guest);
bool diag_table_empty();
// The highest guest function address plus 0x10000, or 0x600000 for an empty table.
uint32_t diag_code_limit();
// Reads `bytes` of guest memory at `addr` into `out` (host order for 4 and 8 bytes) when every
// page is readable and the range lies in the guest space; the thread's page memo remembers the last
// readable page. A range past the configured guest size is reported as out of range.
bool diag_guest_read(uint32_t addr, uint32_t bytes, void* out);
bool diag_guest_word(uint32_t addr, uint32_t* out);
// Resets the calling thread's page memo (each dump starts afresh).
void diag_page_memo_reset();
// Host offset of `a` from the running program's image base.
unsigned long long diag_program_rva(const void* a);
