/*
 * Moves the walker on from a place it gives up: walker_get goes to the target, or to SPU-written
 * commands ending just below it, and the words passed over are searched for fences and flips so
 * that these still take effect. The search runs on a budget and keeps its place in walker.rescue,
 * so gcm_fifo_rescue may need several calls before it answers true. Landing on SPU commands
 * depends on the DMA hook having recorded their range earlier.
 */
#include "rsx/fifo_resync.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "host/vm.h"
#include "rsx/fifo_pass.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_refs.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kLandingReach = 64; // an SPU range ending this close below the target lands
constexpr uint32_t kMaxSpuPut = 0x40000;
constexpr uint32_t kHeaderTypeBits = 0xE0000000;
constexpr uint32_t kDumpBefore = 20, kDumpAfter = 2;
constexpr int kResyncLogs = 8, kDiagDumps = 2, kDiagDumpsRecdbg = 3;

std::atomic<int> g_resync_logs{0}, g_landing_logs{0}, g_fence_logs{0}, g_flip_logs{0}, g_dumps{0};
EnvSwitch g_diag_on{"PS3_GCM_FIFO_DIAG", ENV_NOT_0};
EnvSwitch g_resync_recdbg{"GCM_RECDBG", ENV_SET};

// The SPU range that ends at most 64 bytes below the target, the one ending highest (the later
// entry on a tie); the target itself when there is none.
uint32_t landing(uint32_t target) {
    GcmState& g = gcm_state;
    GcmIoRange ranges[GCM_SPU_DMA_RING];
    {
        // The ring is copied under the lock and searched after its release, so the search and the
        // print do not hold up the DMA hook.
        std::shared_lock<std::shared_mutex> hold(g.spu_dma_lock);
        std::copy(std::begin(g.spu_dma), std::end(g.spu_dma), ranges);
    }
    const GcmIoRange* best = nullptr;
    // With target 0x1040, a range from 0x0800 to 0x1000 leaves a gap of 64 and the walk lands on
    // 0x0800; a gap of 65 would pass it over. An entry that ends at 0 is unused and refused.
    for (const GcmIoRange& r : ranges)
        if (r.begin < target && r.end >= 1 && r.end <= target && target - r.end <= kLandingReach &&
            (!best || r.end >= best->end))
            best = &r;
    if (!best) return target;
    if (report_turn(g_landing_logs, kResyncLogs))
        std::printf(
            "[cellGcmSys] resync landing on SPU pushbuffer 0x%08X (put 0x%08X) instead of skipping to put\n",
            best->begin, target);
    return best->begin;
}

// Where the scan goes on after `io`, whose page has no mapping or was never touched (it reads zero:
// neither a fence nor a flip), or `io` itself when its word must be read.
uint32_t skip_unread(uint32_t io) {
    uint32_t ea = gcm_io_to_ea(io);
    if (!ea) return (io | (GCM_PAGE_SIZE - 1)) + 1;
    if (host_vm_untouched(vm_base + ea)) return (io | (HOST_VM_GRANULE - 1)) + 1;
    return io;
}

// Applies the flips the scan counted: all but the last were presented meanwhile, the last is the
// one the ticker shows next.
void finish_flips(const GcmRescue& r) {
    GcmState& g = gcm_state;
    for (uint32_t i = 0; i < r.flips; i++) {
        g.lat_walk_seq.add(1);
        uint32_t read = g.flip_stamp_read.get();
        if (read != g.flip_stamp_write.get()) g.flip_stamp_read.set(read + 1);
        g.flip_request_count.add(1);
        if (i + 1 < r.flips) {
            int32_t q = g.queued_flips.get();
            // The exchange retries when another thread changed the count, and stops at zero, so
            // the count cannot go negative here. Three rescued flips take off two at most.
            while (q > 0 && !g.queued_flips.v.compare_exchange_weak(q, q - 1)) {
            }
        }
    }
    if (!r.flips) return;
    g.current_display_buffer.set(r.flip_buffer);
    g.flip_pending.set(1);
    if (fifo_settings().vsync_flip && g.queued_flips.get() > 0) g.flip_held.set(1);
    if (report_turn(g_flip_logs, kResyncLogs))
        std::printf("[cellGcmSys] resync rescued %u flip(s) from 0x%08X..0x%08X\n", r.flips, r.from, r.end);
}

void finish(GcmRescue& r) {
    if (r.fences && report_turn(g_fence_logs, kResyncLogs))
        std::printf("[cellGcmSys] resync rescued %u fence(s) from 0x%08X..0x%08X\n", r.fences, r.from, r.end);
    finish_flips(r);
    r.active = false;
}

} // namespace

bool gcm_fifo_rescue(uint32_t& budget) {
    GcmRescue& r = gcm_state.walker.rescue;
    if (!r.active) return true;
    // Fences: a SET_REFERENCE header with its value word inside the range; flips: any word.
    while (r.next < r.end) {
        if (!budget) return false;
        budget--;
        uint32_t next = skip_unread(r.next);
        if (next != r.next) {
            // At the top of the address space the next page wraps to 0, which is smaller than
            // r.next; both that and a step past the end close the range.
            r.next = next < r.next || next > r.end ? r.end : next;
            continue;
        }
        uint32_t io = r.next, w = vm_load_raw<uint32_t>(gcm_io_to_ea(io));
        // Moved on before the word is decoded, so a scan that resumes later does not count it
        // twice.
        r.next += 4;
        if ((w & FIFO_QUEUED_FLIP_MASK) == FIFO_QUEUED_FLIP) {
            r.flips++;
            r.flip_buffer = w & 7;
        } else if (!(w & kHeaderTypeBits) && (w & FIFO_METHOD_MASK) == RSX_SET_REFERENCE && io + 8 <= r.end) {
            if (uint32_t value_ea = gcm_io_to_ea(io + 4)) {
                // Fences are pushed at once in stream order; flips are only counted, because just
                // the last one stays pending.
                gcm_fence_push(vm_load_raw<uint32_t>(value_ea), io);
                r.fences++;
            }
        }
    }
    finish(r);
    return true;
}

void gcm_fifo_resync(const char* reason, uint32_t target) {
    GcmState& g = gcm_state;
    GcmWalker& w = g.walker;
    g.pending_acquire_addr.set(0);
    // A pending return and a header cut short belong to the words given up.
    w.return_offset.set(0);
    w.resume_word = 0;
    w.circling = w.circle_steps = 0;
    if (report_turn(g_resync_logs, kResyncLogs))
        std::printf("[cellGcmSys] FIFO resync (%s) 0x%08X -> put 0x%08X\n", reason, g.walker_get.get(),
                    target);
    target = landing(target);
    uint32_t start = g.walker_get.get();
    // A target behind get leaves no forward range from get, so the scan starts at the last walked
    // word; if that is not below the target either, no scan is set up.
    if (target < start) start = w.last_walked;
    if (w.rescue.active) finish(w.rescue); // what the earlier scan found so far
    if (start < target) w.rescue = {true, start, start, target, 0, 0, 0};
    g.walker_get.set(target);
    // The answer is dropped: if the budget runs out, the rescue stays active and a later call goes
    // on with it.
    gcm_fifo_rescue(w.rescue_left);
}

void gcm_spu_dma_put_hook(uint32_t ea, uint32_t size) {
    if (size < 1 || size > kMaxSpuPut) return;
    GcmState& g = gcm_state;
    for (const GcmIoSlot& slot : g.io_slots) {
        if (!slot.used.get()) continue;
        uint32_t slot_ea = slot.ea.get(), slot_size = slot.size.get();
        // The subtraction is unsigned: an address below the slot wraps to a huge number, so one
        // compare tests both ends.
        if (ea - slot_ea >= slot_size) continue;
        if (uint64_t{ea} + size > uint64_t{slot_ea} + slot_size) return;
        uint32_t io = ea - slot_ea + slot.io.get();
        std::unique_lock<std::shared_mutex> hold(g.spu_dma_lock);
        GcmIoRange& previous = g.spu_dma[(g.spu_dma_next + GCM_SPU_DMA_RING - 1) % GCM_SPU_DMA_RING];
        // Puts that follow each other grow one range: 0x1000 to 0x1080 and then 0x1080 to 0x1100
        // become 0x1000 to 0x1100 in a single ring entry. The test for 0 keeps an empty entry from
        // matching IO offset 0.
        if (previous.end == io && previous.end != 0) {
            previous.end = io + size;
        } else {
            g.spu_dma[g.spu_dma_next] = {io, io + size};
            g.spu_dma_next = (g.spu_dma_next + 1) % GCM_SPU_DMA_RING;
        }
        return;
    }
}

void gcm_fifo_diag(uint32_t io) {
    bool on = g_diag_on.on() || g_resync_recdbg.on();
    if (!on || !report_turn(g_dumps, g_resync_recdbg.on() ? kDiagDumpsRecdbg : kDiagDumps)) return;
    const GcmWalker& w = gcm_state.walker;
    for (uint32_t i = 0; i < GCM_PUT_HISTORY; i++) {
        // The next slot to be written holds the oldest record, so starting there prints in time
        // order; a zero time marks an unused slot.
        const GcmPutRecord& r = w.put_history[(w.put_history_next + i) % GCM_PUT_HISTORY];
        if (r.ms)
            std::printf("[FIFOPUT] %llu ms: put=%08X cur=%08X get=%08X\n",
                        static_cast<unsigned long long>(r.ms), r.put, r.current, r.get);
    }
    for (uint32_t i = 0; i < GCM_STEP_RING; i++) {
        const GcmStep& s = w.steps[(w.step_next + i) % GCM_STEP_RING];
        if (s.word)
            std::printf("[FIFOSTEP] io=%08X w=%08X  type=%u method=0x%04X count=%u\n", s.io, s.word,
                        s.word >> 29, s.word & FIFO_METHOD_MASK, fifo_count(s.word));
    }
    for (int k = -static_cast<int>(kDumpBefore); k <= static_cast<int>(kDumpAfter); k++) {
        uint32_t at = io + static_cast<uint32_t>(4 * k);
        uint32_t ea = gcm_io_to_ea(at);
        if (ea)
            std::printf("[FIFODUMP] %+3d io=%08X w=%08X%s\n", k, at, vm_load_raw<uint32_t>(ea),
                        k == 0 ? "   <-- bad word" : "");
    }
}
