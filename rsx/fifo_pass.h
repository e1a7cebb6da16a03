#pragma once
// What one walker pass carries between its loop and the method blocks (walker units only).
#include <cstdint>
#include <cstring>

#include "rsx/fifo_walker.h"
#include "rsx/gcm_io.h"
#include "rsx/method_state.h"
#include "src/core/memory/vm.h"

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
    uint32_t steps;   // the step budget the pass began with
    uint32_t draws;   // draws and clears the renderer may still be handed
    uint32_t words;   // method data words left
    uint32_t start_get;
    const char* reason;
    bool acquire_wait;  // ended at an unsatisfied acquire
    bool ended_for_flip;
    bool cut;     // a work budget ran out: the next pass goes on where this one stopped
    bool waiting; // ended at a header whose data the guest has not written up to put yet
    bool live;  // the live-draw renderer is up: every 3D word goes to it
    bool fast;  // ...and its fast walk is allowed

    // Subchannel 0 is the 3D engine, and so is 1 unless GCM_SUBCH1_2D gives it to the 2D engine.
    bool to_3d(uint32_t subchannel) const { return subchannel == 0 || (subchannel == 1 && !settings->subch1_2d); }
    // One draw or clear was handed on; the last one the budget allows ends the pass.
    void count_draw() {
        if (draws && --draws == 0) cut = true;
    }
};

// The 3D methods that make the renderer draw: what the draw budget counts.
inline bool fifo_is_draw(uint32_t m) {
    return m == RSX_DRAW_ARRAYS || m == RSX_DRAW_INDEX_ARRAY || m == RSX_CLEAR_SURFACE;
}
// Draw methods among n words from `first` (all at `first` when not incrementing).
inline uint32_t fifo_draws_in(uint32_t first, uint32_t n, bool incrementing) {
    if (!incrementing) return fifo_is_draw(first) ? n : 0;
    uint32_t last = first + 4 * (n - 1), d = 0;
    if (last < RSX_DRAW_ARRAYS || first > RSX_CLEAR_SURFACE) return 0;
    for (uint32_t m : {RSX_DRAW_ARRAYS, RSX_DRAW_INDEX_ARRAY, RSX_CLEAR_SURFACE})
        d += m >= first && m <= last;
    return d;
}

// The walker's one method state.
extern RsxMethodState fifo_method_state;

// Where a header was read: its IO offset and guest address.
struct FifoAt {
    uint32_t io, ea;
};

// Data words of the header at `at`, from word `skip` on, in runs that stay on one mapped IO page:
// fn(first method, big-endian words, count) -> false to stop. Stops at the first unmapped page,
// at a word that straddles a page end, and where the methods would run past the last register.
template <typename Fn> bool fifo_for_each_run(FifoAt at, uint32_t w, Fn&& fn, uint32_t skip = 0) {
    uint32_t method = fifo_method(w), count = fifo_count(w);
    bool incrementing = fifo_incrementing(w);
    uint32_t io = at.io + 4 + 4 * skip;
    // The first run needs no lookup.
    bool same_page = skip == 0 && (at.io & (GCM_PAGE_SIZE - 1)) < GCM_PAGE_SIZE - 4;
    for (uint32_t k = skip; k < count; same_page = false) {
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

// Each data word of the header from word `skip` on: fn(method, value) -> false to stop after it.
// Answers how many of the header's words are done: all of them unless fn stopped.
template <typename Fn> uint32_t fifo_for_each_word(FifoAt at, uint32_t w, Fn&& fn, uint32_t skip = 0) {
    bool incrementing = fifo_incrementing(w);
    uint32_t done = skip;
    bool all = fifo_for_each_run(
        at, w,
        [&](uint32_t first, const uint8_t* words, uint32_t n) {
            for (uint32_t j = 0; j < n; j++) {
                done++;
                if (!fn(incrementing ? first + 4 * j : first, fifo_load_be(words + 4 * j))) return false;
            }
            return true;
        },
        skip);
    return all ? fifo_count(w) : done;
}

// The method blocks of a header (fifo_blocks.cpp). The semaphore block answers false when an
// unsatisfied acquire ends the pass. The other two begin at data word `skip` and answer how many
// of the header's words are done: fewer than its count when a budget cut the pass short.
bool fifo_semaphore_block(FifoPass& p, FifoAt at, uint32_t w);
uint32_t fifo_word_block(FifoPass& p, FifoAt at, uint32_t w, uint32_t skip);
uint32_t fifo_fast_block(FifoPass& p, FifoAt at, uint32_t w, uint32_t skip);
// Fast walk: the plain 3D headers right after a block, fed whole while they qualify.
void fifo_header_run(FifoPass& p);
// Notes a walked command word in the step ring and the last-walked offset.
void fifo_note_step(const FifoPass& p, uint32_t io, uint32_t w);
