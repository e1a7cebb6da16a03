/*
 * Gives code in one guest address range its own 8 MB heap and leaves other callers on the game's
 * allocator. The malloc detour chooses by return address, the free detour by the block's address,
 * so a block goes back to the heap it came from whoever frees it. Free ranges and block sizes are
 * kept in host containers, not in the guest block, and change only under the exclusive lock.
 * rb_sound_heap_init must run once detours are ready; the memory itself is committed at the first
 * allocation.
 */
#include "rollback/sound_heap.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/platform/detour.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"

namespace {

// Never destroyed: the game's sound thread may still allocate while the process ends.
SoundHeap& g_heap = *new SoundHeap;
constexpr uint32_t kKB = 1024, kMB = 1024 * 1024;

// Under the exclusive lock: the block committed and its free range set on first use.
bool ready_locked(SoundHeap& h) {
    if (h.committed) return true;
    // A failed commit leaves committed false: this request falls back, and the next one tries
    // again.
    if (!vm_base || !host_vm_commit(vm_base + RB_SNDHEAP_BASE, RB_SNDHEAP_BYTES)) return false;
    h.committed = true;
    h.free_ranges.clear();
    h.free_ranges[RB_SNDHEAP_BASE] = RB_SNDHEAP_BYTES;
    return true;
}

} // namespace

SoundHeap& rb_sound_heap() {
    return g_heap;
}

// Size 0 gives 0 + 1 + 15 = 16, and 17 gives 32. 0xFFFFFFFF gives 0x100000000, which no free range
// can hold, so the request fails instead of wrapping.
uint64_t rb_sound_heap_round(uint32_t size) {
    uint64_t n = uint64_t{size} + (size == 0 ? 1 : 0) + (RB_SNDHEAP_ALIGN - 1);
    return n & ~uint64_t{RB_SNDHEAP_ALIGN - 1};
}

uint32_t rb_sound_heap_alloc(SoundHeap& h, uint32_t size) {
    uint64_t rounded = rb_sound_heap_round(size);
    uint32_t result = 0;
    bool log_no_room = false;
    uint64_t in_use = 0;
    {
        std::unique_lock<std::shared_mutex> hold(h.lock);
        if (ready_locked(h)) {
            // First fit by lowest address, since the map is ordered by address.
            auto fit = std::find_if(h.free_ranges.begin(), h.free_ranges.end(),
                                    [&](const auto& r) { return r.second >= rounded; });
            if (fit != h.free_ranges.end()) {
                result = fit->first;
                // The cast loses nothing, because rounded is no larger than the 32-bit range
                // found. A request for 100 bytes takes 0x70 from a fresh heap: it returns
                // 0x7F000000 and leaves 0x7FFF90 bytes at 0x7F000070. An exact fit leaves no empty
                // range behind.
                uint32_t rest = fit->second - static_cast<uint32_t>(rounded);
                h.free_ranges.erase(fit);
                if (rest) h.free_ranges[result + static_cast<uint32_t>(rounded)] = rest;
                h.blocks[result] = static_cast<uint32_t>(rounded);
                ++h.allocations;
                h.in_use += rounded;
                h.peak = std::max(h.peak, h.in_use);
            }
        }
        if (!result) {
            ++h.fallbacks;
            // Decided under the lock so that only one thread logs the first failure; later ones
            // are just counted. The log call itself waits until the lock is released.
            log_no_room = !h.no_room_logged;
            h.no_room_logged = true;
            in_use = h.in_use;
        }
    }
    if (log_no_room)
        rb_log("sound heap: no room for 0x%X bytes (%" PRIu64
               " KB in use) -- this block and any other that does not "
               "fit come from the C library heap",
               size, in_use / kKB);
    return result;
}

bool rb_sound_heap_release(SoundHeap& h, uint32_t address) {
    {
        std::unique_lock<std::shared_mutex> hold(h.lock);
        auto b = h.blocks.find(address);
        if (b != h.blocks.end()) {
            uint32_t start = address, n = b->second;
            h.blocks.erase(b);
            h.in_use -= n;
            ++h.frees;
            // Merging with both neighbours keeps free ranges from ever being adjacent; otherwise
            // freed space would stay in pieces too small for larger requests. Freeing 16 bytes at
            // 0x7F000010 between free ranges of 16 at 0x7F000000 and 32 at 0x7F000020 leaves one
            // range of 64 at 0x7F000000.
            auto next = h.free_ranges.find(start + n);
            if (next != h.free_ranges.end()) {
                n += next->second;
                h.free_ranges.erase(next);
            }
            auto after = h.free_ranges.lower_bound(start);
            if (after != h.free_ranges.begin()) {
                auto before = std::prev(after);
                if (before->first + before->second == start) {
                    start = before->first;
                    n += before->second;
                    h.free_ranges.erase(before);
                }
            }
            h.free_ranges[start] = n;
            return true;
        }
    }
    rb_log("sound heap: free of %08X, which is not a block of it -- ignored", address);
    return false;
}

void rb_sound_heap_stats_of(const SoundHeap& h, char* buffer, size_t size) {
    std::shared_lock<std::shared_mutex> hold(h.lock);
    std::snprintf(buffer, size,
                  "%" PRIu64 " KB in use (peak %" PRIu64 " KB) in %zu blocks, %" PRIu64
                  " allocations, %" PRIu64 " frees, %" PRIu64 " from the C library heap for want of room",
                  h.in_use / kKB, h.peak / kKB, h.blocks.size(), h.allocations, h.frees, h.fallbacks);
}

void rb_sound_heap_init() {
    SoundHeap& h = g_heap;
    if (h.init_done || !hook_detours_ready()) return;
    h.init_done = true;
    h.malloc_addr = game_addr(RB_SNDHEAP_MALLOC_US, 1);
    h.free_addr = game_addr(RB_SNDHEAP_FREE_US, 1);
    h.code_start = game_addr(RB_SOUND_CODE_START_US, 1);
    // The last address inside the range is mapped and 1 added, so the exclusive end follows the
    // library's own last byte.
    h.code_end = game_addr(RB_SOUND_CODE_END_US - 1, 1) + 1;
    const char* off = env_get("QV_RB_SNDHEAP");
    if (off && off[0] == '0') {
        rb_log("sound heap: off (QV_RB_SNDHEAP=0) -- the sound library allocates from the C library heap");
        return;
    }
    // free is detoured first. Should malloc then fail, no block of this heap exists and the free
    // detour merely passes calls on; in the other order, heap blocks could reach the game's free.
    if (!hook_detour(h.free_addr, rb_sound_free, &h.game_free)) {
        rb_log("sound heap: free 0x%06X not detourable -- off", h.free_addr);
        return;
    }
    if (!hook_detour(h.malloc_addr, rb_sound_malloc, &h.game_malloc)) {
        rb_log("sound heap: malloc 0x%06X not detourable -- only frees are routed", h.malloc_addr);
        return;
    }
    h.enabled = true;
    rb_log(
        "sound heap: the sound library's blocks come from guest 0x%08X (%u MB, outside the rollback state)",
        RB_SNDHEAP_BASE, RB_SNDHEAP_BYTES / kMB);
}

void rb_sound_malloc(PpuContext* ctx) {
    SoundHeap& h = g_heap;
    uint32_t lr = static_cast<uint32_t>(ctx->lr);
    // The link register holds the return address, so this asks whether the call came from the
    // sound library's code.
    if (h.enabled && lr >= h.code_start && lr < h.code_end) {
        uint32_t block = rb_sound_heap_alloc(h, static_cast<uint32_t>(ctx->gpr[3]));
        if (block) {
            ctx->gpr[3] = block;
            return;
        }
    }
    // After a failed allocation r3 still holds the requested size, so the game's malloc can serve
    // the call unchanged.
    h.game_malloc(ctx);
}

void rb_sound_free(PpuContext* ctx) {
    SoundHeap& h = g_heap;
    uint32_t address = static_cast<uint32_t>(ctx->gpr[3]);
    // The base is a multiple of the 8 MB size, so one shift covers the whole block: 0x7F000000 to
    // 0x7F7FFFFF all give 0xFE. Null gives 0 and goes to the game's free.
    if (address >> RB_SNDHEAP_SHIFT != RB_SNDHEAP_TAG) {
        h.game_free(ctx);
        return;
    }
    rb_sound_heap_release(h, address);
    ctx->gpr[3] = 0;
}

void rb_sound_heap_stats(char* buffer, size_t size) {
    rb_sound_heap_stats_of(g_heap, buffer, size);
}
