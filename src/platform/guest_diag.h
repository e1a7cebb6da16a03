#pragma once
// Guest diagnostics the rollback layer, its tracers and the debug tools share: unchecked guest
// words, host code addresses back to translated game functions, guest-level backtraces and the
// guest thread slots.
#include <cstdint>
#include <cstring>
#include <string>

#include "host/vm.h"
#include "src/core/memory/vm.h"

// Whether `size` bytes at a guest address can be read without a fault: guest memory exists and
// neither end lies on a closed page. An address is a 32-bit guest address, so a read that runs
// past the top stays in the reservation's 64 KB tail.
inline bool game_peek_ok(uint32_t address, uint32_t size) {
    constexpr uint32_t kPage = 0x1000;
    if (!vm_base) return false;
    uint64_t last = uint64_t{address} + size - 1;
    return !host_vm_page_closed(vm_base + address) &&
           ((address & ~(kPage - 1)) == (last & ~uint64_t{kPage - 1}) ||
            !host_vm_page_closed(vm_base + last));
}
// Big-endian guest words with no watch hook and no reservation broken; a wild pointer (a closed
// page) reads 0.
inline uint32_t game_peek32(uint32_t address) {
    uint32_t be = 0;
    if (game_peek_ok(address, sizeof be)) std::memcpy(&be, vm_base + address, sizeof be);
    return __builtin_bswap32(be);
}
inline uint64_t game_peek64(uint32_t address) {
    uint64_t be = 0;
    if (game_peek_ok(address, sizeof be)) std::memcpy(&be, vm_base + address, sizeof be);
    return __builtin_bswap64(be);
}
// Guest bytes, each read modulo 2^32 from `address`; bytes of closed pages read 0.
void game_peek_bytes(uint32_t address, uint8_t* out, uint32_t size);
// A guest text of at most `max` characters; a null pointer gives "".
std::string game_peek_text(uint32_t address, uint32_t max);
inline void game_poke32(uint32_t address, uint32_t value) {
    uint32_t be = __builtin_bswap32(value);
    std::memcpy(vm_base + address, &be, sizeof be);
}

// How far above the last translated function's host start an address still counts as inside it.
constexpr uint64_t HOOK_LAST_FUNCTION_SPAN = 0x4000;
// Return addresses a backtrace captures at most.
constexpr int HOOK_BACKTRACE_MAX = 64;

// The guest function whose translated code holds `host` (0 when none), with the offset from its
// host start in `offset` when asked.
uint32_t hook_host_to_guest(uint64_t host, uint32_t* offset);
// The guest function whose translated code starts exactly at `host`; 0 otherwise.
uint32_t hook_host_fn_to_guest(uint64_t host);
// The calling thread's guest frames, innermost first: "func_%08X+0x%X" joined by " <- ".
std::string hook_guest_backtrace(int count);
// The same text for captured return addresses (the capture is the host's).
std::string hook_guest_backtrace_of(void* const* frames, int captured, int count);
// One rollback log line per live guest thread slot.
void hook_dump_threads();
// The main guest thread's id.
constexpr uint64_t HOOK_MAIN_TID = 1;
inline uint64_t hook_main_tid() {
    return HOOK_MAIN_TID;
}
// Drops the host-to-guest table so the next use builds it from the bound library again (tests).
void hook_host_to_guest_reset();
