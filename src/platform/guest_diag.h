#pragma once
// Guest diagnostics the rollback layer, its tracers and the debug tools share: unchecked guest
// words, host code addresses back to translated game functions, guest-level backtraces and the
// guest thread slots.
#include <cstdint>
#include <cstring>
#include <string>

#include "src/core/memory/vm.h"

// Big-endian guest words with no check, no watch hook and no reservation broken.
inline uint32_t game_peek32(uint32_t address) {
    uint32_t be;
    std::memcpy(&be, vm_base + address, sizeof be);
    return __builtin_bswap32(be);
}
inline uint64_t game_peek64(uint32_t address) {
    uint64_t be;
    std::memcpy(&be, vm_base + address, sizeof be);
    return __builtin_bswap64(be);
}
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
