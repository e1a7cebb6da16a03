// The method blocks of the FIFO walker: semaphores, the per-word walk to the method processor and
// the fast walk that feeds whole blocks to the live-draw renderer.
#include <atomic>
#include <cstdio>

#include "rsx/display_slots.h"
#include "rsx/fifo_diag.h"
#include "rsx/fifo_pass.h"
#include "rsx/gcm_2d.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_refs.h"
#include "rsx/gcm_tables.h"
#include "rsx/sys_rsx.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_time_units.h"

namespace {

constexpr uint32_t kLabelWindow = 0xFFFF;
// A report word holds the index in bits 4 to 23 and the type in bits 24 to 31: 0x01000020 is type
// 1, index 2.
constexpr uint32_t kReportIndexShift = 4, kReportIndexMask = 0xFFFFF, kReportTypeShift = 24;
constexpr uint32_t kZpassReport = 1, kZpassAllPassed = 0xFFFF;
constexpr uint32_t kHeaderRunRejects = 0xA000E003;  // jump, call, stray bits, subchannel, low bits
// Dropping the low three bits lets one compare match the acquire and the register 4 bytes above
// it.
constexpr uint32_t kSemaphoreRunMask = 0x1FF8;
constexpr int kReportLogs = 6, kGiveUpLogs = 12;
// Methods the command processor owns: a block that holds one is never fed whole.
constexpr uint32_t kOwnedMethods[] = {RSX_SEMAPHORE_OFFSET, RSX_BACKEND_RELEASE, RSX_TEXTURE_RELEASE,
                                      RSX_SET_REFERENCE, RSX_GET_REPORT};

std::atomic<int> g_report_logs{0}, g_give_up_logs{0}, g_acquire_said{0};

bool owns_any(uint32_t first, uint32_t last) {
    for (uint32_t m : kOwnedMethods)
        if (m >= first && m <= last) return true;
    return false;
}

void user_command(uint32_t v) {
    if (gcm_state.user_opd.get())
        gcm_queue_user_command(v);
    else
        rsx_user_command(v);
}

// The report is stamped with the current time in nanoseconds. Its value is fixed by type, 0xFFFF
// for type 1 and 0 for the rest, so no samples are counted here. The fast walk passes log as
// false.
void report(uint32_t v, bool log) {
    uint32_t index = (v >> kReportIndexShift) & kReportIndexMask, type = v >> kReportTypeShift;
    if (log && report_turn(g_report_logs, kReportLogs))
        std::fprintf(stderr, "[GET_REPORT] type=%u idx=%u%c", type, index, '\n');
    gcm_report_write(index, gcm_time_ns(), type == kZpassReport ? kZpassAllPassed : 0);
}

// Inline: the per-word walk runs through it for every 3D word.
[[gnu::always_inline]] inline void three_d_word(uint32_t m, uint32_t v) {
    // The processor takes the word first: the fence below pushes rsx_ref_value as it stands after
    // this call.
    rsx_process_method(&fifo_method_state, m, v);
    if (m == RSX_GET_REPORT)
        report(v, true);
    else if (m == RSX_SET_REFERENCE)
        gcm_fence_push(rsx_ref_value, gcm_state.walker_get.get());
}

// Charges the draw budget after the word is handed on, so the draw that empties the budget is
// still carried out before p.cut stops the block.
void three_d(FifoPass& p, uint32_t m, uint32_t v) {
    three_d_word(m, v);
    if (fifo_is_draw(m)) p.count_draw();
}

// A 2D word; a blit that the pixel budget cut short ends the pass.
void two_d(FifoPass& p, uint32_t s, uint32_t m, uint32_t v) {
    gcm_2d_method(s, m, v);
    if (gcm_2d_busy()) p.cut = true;
}

inline void walk_word(FifoPass& p, uint32_t s, uint32_t m, uint32_t v) {
    if (s == 7 && m == FIFO_USER_COMMAND) return user_command(v);
    if (p.diag->word) fifo_diag_word(s, m, v);
    if (p.live) {
        rsx_ld_feed_method(s << FIFO_SUBCHANNEL_SHIFT | m, v);
        if (p.diag->feed) fifo_diag_feed(m);
    }
    // Without the low three bits two neighbouring registers share a key, so either one of the pair
    // matches.
    uint32_t key = s << FIFO_SUBCHANNEL_SHIFT | (m & ~7u);
    if (key == FIFO_FLIP_KEY)
        gcm_make_flip(v & 7, 0);
    else if (key == FIFO_USER_KEY)
        gcm_queue_user_command(v);
    else if (!p.to_3d(s))
        two_d(p, s, m, v);
    else
        three_d(p, m, v);
}

// A word of the fast walk: the renderer has it already; only the processor's own methods remain.
void fast_word(FifoPass& p, uint32_t s, uint32_t m, uint32_t v) {
    if (s == 7 && m == FIFO_USER_COMMAND) return user_command(v);
    uint32_t key = s << FIFO_SUBCHANNEL_SHIFT | m;
    // Fed before the dispatch, so the branches below must not hand the same word to the renderer
    // again; a draw is merely counted.
    rsx_ld_feed_method(key, v);
    if (p.diag->feed) fifo_diag_feed(m);
    if (key == (FIFO_USER_KEY | 4)) {
        gcm_queue_user_command(v);
    } else if ((key & ~7u) == FIFO_FLIP_KEY) {
        gcm_make_flip(v & 7, 0);
    } else if (!p.to_3d(s)) {
        two_d(p, s, m, v);
    } else if (m == RSX_SEMAPHORE_OFFSET || m == RSX_BACKEND_RELEASE || m == RSX_TEXTURE_RELEASE) {
        rsx_process_method(&fifo_method_state, m, v);
    } else if (m == RSX_SET_REFERENCE) {
        three_d(p, m, v);
    } else if (m == RSX_GET_REPORT) {
        report(v, false);
    } else if (fifo_is_draw(m)) {
        p.count_draw();
    }
}

void say_acquire_mode() {
    if (!report_turn(g_acquire_said, 1)) return;
    const FifoSettings& s = fifo_settings();
    bool geq = gcm_state.acquire_geq.get() != 0;
    std::printf("[cellGcmSys] semaphore ACQUIRE: the walker %s (GCM_SEMA_ACQUIRE=%d)%s%c",
                s.sema_acquire ? "waits for the label, as the RSX does" : "passes it", s.sema_acquire ? 1 : 0,
                geq ? "; the title's label counts up: at or past the value" : "", '\n');
}

// True when the walk goes on past the acquire.
bool acquire(uint32_t value) {
    // Compares the label with the value on each visit without blocking. When acquires are set to
    // wait, an unmet one leaves its offset, value and start time in the walker and answers false,
    // which ends the block; the next visit to the same acquire carries on that wait until the
    // label matches or the time limit passes.
    GcmState& g = gcm_state;
    GcmWalker& w = g.walker;
    uint32_t offset = w.semaphore_offset, at = gcm_inject(offset & kLabelWindow);
    uint32_t label = vm_load_raw<uint32_t>(at);
    // The counting mode takes the signed difference, so it holds across a wrap: label 1 against
    // value 0xFFFFFFFF gives 2 and is met, label 3 against 5 gives -2 and is not.
    bool met = g.acquire_geq.get() ? static_cast<int32_t>(label - value) >= 0 : label == value;
    if (met) {
        g.pending_acquire_addr.set(0);
        w.acquire_running = false;
        return true;
    }
    say_acquire_mode();
    const FifoSettings& s = fifo_settings();
    if (!s.sema_acquire) return true;
    uint64_t now = gcm_time_ms();
    // The clock restarts only for a different offset or value, or after a finished wait; a repeat
    // of the same acquire keeps its start time, or the limit would never be reached.
    if (!w.acquire_running || w.acquire_offset != offset || w.acquire_value != value) {
        w.acquire_running = true;
        w.acquire_start_ms = now;
        w.acquire_offset = offset;
        w.acquire_value = value;
    }
    uint64_t waited = now - w.acquire_start_ms;
    if (s.sema_acquire_ms == 0 || waited < s.sema_acquire_ms) {
        g.pending_acquire_value.set(value);
        g.pending_acquire_addr.set(at);
        gcm_pump_wanted();
        return false;
    }
    if (report_turn(g_give_up_logs, kGiveUpLogs))
        std::fprintf(stderr, "[SEMA] acquire off=0x%X == 0x%08X gave up after %u ms (label 0x%08X)\n", offset, value,
                     static_cast<unsigned>(waited), label);
    w.acquire_running = false;
    g.pending_acquire_addr.set(0);
    return true;
}

} // namespace

// The offset lives in the walker, so one header may set it and a later one release or acquire
// through it. An unmet acquire stops the loop at once, and the words after it are left alone.
bool fifo_semaphore_block(FifoPass&, FifoAt at, uint32_t w) {
    GcmWalker& walker = gcm_state.walker;
    bool met = true;
    fifo_for_each_word(at, w, [&](uint32_t m, uint32_t v) {
        fifo_diag_semaphore(m, v, walker.semaphore_offset);
        if (m == RSX_FIFO_SEMAPHORE_OFFSET) walker.semaphore_offset = v;
        if (m == RSX_FIFO_SEMAPHORE_RELEASE)
            hle_store_be32(gcm_inject(walker.semaphore_offset & kLabelWindow), v);
        met = m != RSX_FIFO_SEMAPHORE_ACQUIRE || acquire(v);
        return met;
    });
    return met;
}

uint32_t fifo_word_block(FifoPass& p, FifoAt at, uint32_t w, uint32_t skip) {
    uint32_t s = fifo_subchannel(w);
    // The common block: 3D words that only the method processor takes. The draw budget is
    // counted per run, so that a run it outlasts goes word by word without a check.
    if (p.to_3d(s) && !p.live && !p.diag->word) {
        bool incrementing = fifo_incrementing(w);
        uint32_t done = skip;
        bool all = fifo_for_each_run(
            at, w,
            [&](uint32_t first, const uint8_t* words, uint32_t n) {
                uint32_t draws = fifo_draws_in(first, n, incrementing);
                // Strictly less, because the draw that takes the budget to zero has to end the
                // pass. With 3 left, a run of 2 draws goes through whole and leaves 1; a run of 3
                // goes word by word and is cut at the third.
                if (draws < p.draws) {
                    p.draws -= draws;
                    done += n;
                    for (uint32_t j = 0; j < n; j++)
                        three_d_word(incrementing ? first + 4 * j : first, fifo_load_be(words + 4 * j));
                    return true;
                }
                for (uint32_t j = 0; j < n; j++) {
                    done++;
                    three_d(p, incrementing ? first + 4 * j : first, fifo_load_be(words + 4 * j));
                    if (p.cut) return false;
                }
                return true;
            },
            skip);
        // A walk that ends at an unmapped page also answers true, so such a header counts as done
        // and is not resumed.
        return all ? fifo_count(w) : done;
    }
    return fifo_for_each_word(
        at, w,
        [&](uint32_t m, uint32_t v) {
            walk_word(p, s, m, v);
            return !p.cut;
        },
        skip);
}

uint32_t fifo_fast_block(FifoPass& p, FifoAt at, uint32_t w, uint32_t skip) {
    uint32_t s = fifo_subchannel(w);
    bool incrementing = fifo_incrementing(w), whole = p.settings->block_walk && p.to_3d(s);
    uint32_t done = skip;
    bool all = fifo_for_each_run(
        at, w,
        [&](uint32_t first, const uint8_t* words, uint32_t n) {
            uint32_t last = incrementing ? first + 4 * (n - 1) : first;
            uint32_t draws = whole ? fifo_draws_in(first, n, incrementing) : 0;
            // Whole while the draw budget outlasts the run; word by word where it may run out.
            if (whole && draws < p.draws && !owns_any(first, last) &&
                reinterpret_cast<uintptr_t>(words) % 4 == 0) {
                // The words go over as they lie in guest memory, still big-endian; the cast to a
                // 32-bit pointer is why the run's address must be a multiple of 4.
                rsx_ld_feed_methods(s << FIFO_SUBCHANNEL_SHIFT | first, incrementing,
                                    reinterpret_cast<const uint32_t*>(words), n);
                p.draws -= draws;
                done += n;
                return true;
            }
            for (uint32_t j = 0; j < n; j++) {
                done++;
                fast_word(p, s, incrementing ? first + 4 * j : first, fifo_load_be(words + 4 * j));
                if (p.cut) return false;
            }
            return true;
        },
        skip);
    return all ? fifo_count(w) : done;
}

// Each test that fails returns before anything is charged or moved, so walker_get still points at
// the refused header and the main loop can take it the usual way.
void fifo_header_run(FifoPass& p) {
    GcmState& g = gcm_state;
    while (p.budget) {
        uint32_t get = g.walker_get.get();
        uint32_t ea = gcm_io_to_ea(get);
        // The run stops at put: words past it are not the guest's yet.
        if (get == p.target || !ea || ea % 4) return;
        uint32_t w = vm_load_raw<uint32_t>(ea), m = fifo_method(w), count = fifo_count(w);
        if ((w & kHeaderRunRejects) || (m & kSemaphoreRunMask) == RSX_FIFO_SEMAPHORE_ACQUIRE ||
            m == RSX_FIFO_SEMAPHORE_OFFSET || !count)
            return;
        uint32_t bytes = 4 + 4 * count;
        uint32_t last = fifo_incrementing(w) ? m + 4 * (count - 1) : m;
        // The data is read through a single address, so header and words must fit on one IO page.
        // The methods may not run past the last register or touch one the processor owns.
        if ((get & (GCM_PAGE_SIZE - 1)) + bytes > GCM_PAGE_SIZE || last > FIFO_METHOD_MASK || owns_any(m, last))
            return;
        // Data past put, and a block the budgets may not take whole, go back to the main loop.
        uint32_t draws = fifo_draws_in(m, count, fifo_incrementing(w));
        // The put test applies only while get is below target, and adds in 64 bits so that the sum
        // cannot wrap. Draws must leave at least one in the budget; words may use it up exactly.
        if ((get < p.target && uint64_t{get} + bytes > p.target) || draws >= p.draws || count > p.words)
            return;
        p.budget--;
        p.draws -= draws;
        p.words -= count;
        fifo_note_step(p, get, w);
        // No subchannel is added to the method: the reject mask let only subchannel 0 through.
        rsx_ld_feed_methods(m, fifo_incrementing(w), reinterpret_cast<const uint32_t*>(vm_base + ea + 4),
                            count);
        g.walker_get.set(get + bytes);
    }
}
