#pragma once
// What one walker pass carries between its loop and the method blocks (walker units only).
#include <cstdint>
#include <cstring>

#include "rsx/fifo_walker.h"
#include "rsx/gcm_io.h"
#include "src/core/vm.h"

struct FifoSettings {
    uint32_t circle_passes;  // GCM_FIFO_CIRCLE_PASSES, 0 = no circling check
    bool sema_acquire;       // GCM_SEMA_ACQUIRE: unsatisfied acquires hold the walker
    uint64_t sema_acquire_ms;
    bool vsync_flip, block_walk, header_run, subch1_2d, get_eq_put;
};
const FifoSettings& fifo_settings();

struct FifoDiagSwitches;

struct FifoPass {
    const FifoSettings* settings;    // read once per pass, not per word
    const FifoDiagSwitches* diag;
    uint32_t put;     // the control register's put when the pass began
    uint32_t target;  // where the pass stops: put, or get while a flip is held
    uint32_t budget;  // steps left
    uint32_t start_get;
    const char* reason;
    bool acquire_wait;  // ended at an unsatisfied acquire
    bool ended_for_flip;
    bool live;  // the live-draw renderer is up: every 3D word goes to it
    bool fast;  // ...and its fast walk is allowed

    // Subchannel 0 is the 3D engine, and so is 1 unless GCM_SUBCH1_2D gives it to the 2D engine.
    bool to_3d(uint32_t subchannel) const { return subchannel == 0 || (subchannel == 1 && !settings->subch1_2d); }
};

// The walker's one method state.
extern RsxMethodState fifo_method_state;

// Where a header was read: its IO offset and guest address.
struct FifoAt {
    uint32_t io, ea;
};

// Data words of the header at `at` in runs that stay on one mapped IO page:
// fn(first method, big-endian words, count) -> false to stop. Stops at the first unmapped page,
// at a word that straddles a page end, and where the methods would run past the last register.
template <typename Fn> bool fifo_for_each_run(FifoAt at, uint32_t w, Fn&& fn) {
    uint32_t method = fifo_method(w), count = fifo_count(w);
    bool incrementing = fifo_incrementing(w);
    uint32_t io = at.io + 4;
    bool same_page = (at.io & (GCM_PAGE_SIZE - 1)) < GCM_PAGE_SIZE - 4;  // the first run needs no lookup
    for (uint32_t k = 0; k < count; same_page = false) {
        uint32_t ea = same_page ? at.ea + 4 : gcm_io_to_ea(io);
        uint32_t n = (GCM_PAGE_SIZE - (io & (GCM_PAGE_SIZE - 1))) / 4;
        if (!ea || !n) return true;
        if (n > count - k) n = count - k;
        uint32_t first = incrementing ? method + 4 * k : method;
        if (incrementing && first + 4 * (n - 1) > FIFO_METHOD_MASK) {
            if (first > FIFO_METHOD_MASK) return true;
            n = (FIFO_METHOD_MASK - first) / 4 + 1;
            count = k + n;
        }
        if (!fn(first, vm_base + ea, n)) return false;
        k += n;
        io += 4 * n;
    }
    return true;
}

inline uint32_t fifo_load_be(const uint8_t* p) {
    uint32_t be;
    std::memcpy(&be, p, 4);
    return __builtin_bswap32(be);
}

// Each data word of the header: fn(method, value) -> false to stop.
template <typename Fn> bool fifo_for_each_word(FifoAt at, uint32_t w, Fn&& fn) {
    bool incrementing = fifo_incrementing(w);
    return fifo_for_each_run(at, w, [&](uint32_t first, const uint8_t* words, uint32_t n) {
        for (uint32_t j = 0; j < n; j++)
            if (!fn(incrementing ? first + 4 * j : first, fifo_load_be(words + 4 * j))) return false;
        return true;
    });
}

// The method blocks of a header (fifo_blocks.cpp). The semaphore block answers false when an
// unsatisfied acquire ends the pass.
bool fifo_semaphore_block(FifoPass& p, FifoAt at, uint32_t w);
void fifo_word_block(FifoPass& p, FifoAt at, uint32_t w);
void fifo_fast_block(FifoPass& p, FifoAt at, uint32_t w);
// Fast walk: the plain 3D headers right after a block, fed whole while they qualify.
void fifo_header_run(FifoPass& p);
// Notes a walked command word in the step ring and the last-walked offset.
void fifo_note_step(const FifoPass& p, uint32_t io, uint32_t w);
