#pragma once
// The translated game library: binding, its function table and the guest-function table that maps
// guest code addresses to the host functions implementing them.
#include <atomic>
#include <cstdint>

#include "src/core/calls/ppu_context.h"

using PpuHostFunction = void (*)(PpuContext*);

// One row of the game library's `function_table`.
struct PpuLiftedFunction {
    uint32_t guest_address;
    uint32_t pad;
    PpuHostFunction host_function;
    uint64_t game_word;  // the library's own; not read here
};
static_assert(sizeof(PpuLiftedFunction) == 24);

// What binding took from the library. Tests may fill it by hand.
struct PpuGameLibrary {
    const PpuLiftedFunction* table;
    uint64_t count;
    PpuHostFunction* (*tramp_slot)();
    void* module;  // HostModule*, null when bound by hand
    // Optional: floating-point argument register `n` (f1 is 1) of a context, which lies in the
    // library's own part of it; null when the library has no such export.
    double (*fpr)(const PpuContext* ctx, uint32_t n);
};
extern PpuGameLibrary ppu_game;

constexpr uint32_t PPU_HASH_SLOTS = 0x40000;

int ppu_game_bind();  // 0 bound, -1 not (the boot then exits 3); a processor mismatch exits 14
void ppu_recomp_register();
void ppu_function_insert(uint32_t guest_address, PpuHostFunction fn);
PpuHostFunction ppu_function_lookup(uint32_t guest_address);
uint32_t ppu_function_count();  // occupied slots

// Bumped by every insert or replacement; read on every indirect call.
extern std::atomic<uint32_t> ppu_function_generation_counter;
inline uint32_t ppu_function_generation() { return ppu_function_generation_counter.load(std::memory_order_acquire); }

// The first slot a guest address probes (before the mask).
inline uint32_t ppu_function_home_slot(uint32_t guest) { return guest * 227761u; }
uint32_t ppu_host_pc_to_guest_uncached(uint64_t host_pc);
uint32_t ppu_host_pc_to_guest(uint64_t host_pc);  // through the calling thread's cache
int sort_by_u64_key(const void* a, const void* b);

// Asks the bound library for the calling thread's tail-call slot and keeps it in `ts`.
[[gnu::noinline]] PpuHostFunction* ppu_tail_slot_ask(ThreadRuntimeState& ts);

// The calling thread's tail-call slot: asked of the library once per thread and binding.
inline PpuHostFunction* ppu_tail_slot(ThreadRuntimeState& ts) {
    if (__builtin_expect(ts.tail_slot_source != ppu_game.tramp_slot, 0)) return ppu_tail_slot_ask(ts);
    return ts.tail_slot;
}

// Runs the functions parked in `slot`, the first already there, in order on `ctx`; with
// `restore_toc`, r2 is set back to `toc` before each. Out of line: most calls park none.
[[gnu::noinline]] void ppu_run_tail_calls(PpuContext* ctx, PpuHostFunction* slot, bool restore_toc,
                                          uint64_t toc);

// Runs the functions the game library parked in its tail-call slot, in order, on `ctx`; with
// `restore_toc`, r2 is set back to `toc` before each. Inline: it follows every indirect call, and
// most leave nothing to run.
inline void ppu_drain_tail_calls(ThreadRuntimeState& ts, PpuContext* ctx, bool restore_toc = false,
                                 uint64_t toc = 0) {
    PpuHostFunction* slot = ppu_tail_slot(ts);
    if (__builtin_expect(*slot != nullptr, 0)) ppu_run_tail_calls(ctx, slot, restore_toc, toc);
}
inline void ppu_drain_tail_calls(PpuContext* ctx, bool restore_toc = false, uint64_t toc = 0) {
    ppu_drain_tail_calls(thread_state(), ctx, restore_toc, toc);
}
