#pragma once
// A game library made by hand: host functions entered into the guest-function table under guest
// addresses of the test's choosing, and a tail-call slot per thread.
#include "src/core/calls/game_library.h"
#include "test_support.h"

inline PpuHostFunction* test_tail_slot() {
    static thread_local PpuHostFunction slot = nullptr;
    return &slot;
}

inline void test_game_library() {
    test_guest_memory();
    // Written once: a thread that an earlier test's Close gave up on may still be reading it.
    if (ppu_game.tramp_slot != test_tail_slot) ppu_game.tramp_slot = test_tail_slot;
}

// A guest function descriptor {code, TOC} written at `opd`.
inline void test_write_opd(uint32_t opd, uint32_t code, uint32_t toc) {
    vm_write32(opd, code);
    vm_write32(opd + 4, toc);
}
