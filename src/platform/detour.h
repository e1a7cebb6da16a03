#pragma once
// Detours of translated game functions: the first bytes of a function in the game library become
// a jump to a host callback, which can still run the game's own function through a trampoline.
// Every way into the function is caught, direct calls and indirect guest calls alike. Permanent.
#include <cstddef>
#include <cstdint>

#include "src/core/calls/game_library.h"

// The trampoline pool: one block near the game library's code, never freed.
constexpr size_t HOOK_POOL_BYTES = 0x10000;
constexpr size_t HOOK_POOL_ALIGN = 16;
// Every byte of the pool must be reachable from a detoured function by a 32-bit displacement.
constexpr uint64_t HOOK_POOL_REACH = 0x7FFF0000;
// How far from the first detoured function the pool is searched for, and the search's step: each
// probe is a system call, and the game library's neighbourhood is hundreds of megabytes of mappings.
constexpr uint64_t HOOK_POOL_SEARCH = 0x40000000;
constexpr uint64_t HOOK_POOL_SEARCH_STEP = 0x100000;
constexpr size_t HOOK_STUB_BYTES = 16;
constexpr size_t HOOK_JUMP_BYTES = 5;  // E9 and a 32-bit displacement
constexpr size_t HOOK_PATCH_BYTES = 8; // written in one step
constexpr size_t HOOK_PROTECT_BYTES = 16;
constexpr size_t HOOK_PROLOGUE_MAX = 14;

// True once the game library is bound: its function table and row count are non-zero.
bool hook_detours_ready();
// Puts `callback` in place of the translated function at guest address `guest` (of the running
// build). The trampoline's address is stored in `trampoline` (may be null) before the jump is
// written. False, with one rollback log line, when the detour cannot be made; the function is then
// left as it was.
bool hook_detour(uint32_t guest, PpuHostFunction callback, PpuHostFunction* trampoline);
// A 16-byte-aligned block of `size` bytes of the pool, which is placed near `near` on first use;
// null when the pool is full, cannot be placed, or lies out of reach of `near`.
void* hook_trampoline_alloc(const void* near, size_t size);

// Length of the whole prologue instruction at `code`, 0 when it is none of the accepted forms.
size_t hook_prologue_insn_length(const uint8_t* code);
// Places `size` bytes read-write-execute as near `near` as the search allows (within 1 GB, at
// steps of 1 MB or the system's granularity if coarser, below before above); null when nothing is
// free.
void* hook_code_reserve_near(const void* near, size_t size);
// Bytes of the pool handed out so far (tests and the benchmarks).
size_t hook_trampoline_pool_used();
