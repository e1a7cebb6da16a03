#pragma once
// A heap of the sound library's own outside the rollback state: its mallocs are served from a
// guest block no state region covers, so a restore cannot roll its bookkeeping back under it.
// Every other caller keeps the game's allocator.
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "src/core/calls/game_library.h"

constexpr uint32_t RB_SNDHEAP_BASE = 0x7F000000;
constexpr uint32_t RB_SNDHEAP_BYTES = 0x800000;
constexpr uint32_t RB_SNDHEAP_SHIFT = 23; // an address of the block shifted by this
constexpr uint32_t RB_SNDHEAP_TAG = RB_SNDHEAP_BASE >> RB_SNDHEAP_SHIFT;
constexpr uint32_t RB_SNDHEAP_ALIGN = 16;
// Reference addresses: the game's malloc and free, and the sound library's code.
constexpr uint32_t RB_SNDHEAP_MALLOC_US = 0x3AB2C8;
constexpr uint32_t RB_SNDHEAP_FREE_US = 0x3AAA40;
constexpr uint32_t RB_SOUND_CODE_START_US = 0x326000;
constexpr uint32_t RB_SOUND_CODE_END_US = 0x34B000;

struct SoundHeap {
    bool committed = false;
    bool enabled = false; // both detours in place
    bool init_done = false;
    std::map<uint32_t, uint32_t> free_ranges; // address -> size, never adjacent
    std::unordered_map<uint32_t, uint32_t> blocks;
    uint64_t in_use = 0, peak = 0;
    uint64_t allocations = 0, frees = 0, fallbacks = 0;
    bool no_room_logged = false;
    mutable std::shared_mutex lock;
    // The running build's addresses and the game's own functions behind the detours.
    uint32_t malloc_addr = 0, free_addr = 0, code_start = 0, code_end = 0;
    PpuHostFunction game_malloc = nullptr, game_free = nullptr;
};

// The process's heap, which the detours use.
SoundHeap& rb_sound_heap();

// A guest size as the heap hands it out: at least 16, a multiple of 16, in 64 bits so that a
// request near 4 GB cannot wrap to a small block.
uint64_t rb_sound_heap_round(uint32_t size);
// A block of the heap for `size` bytes, or 0 (counted as a fallback) when none fits.
uint32_t rb_sound_heap_alloc(SoundHeap& h, uint32_t size);
// Takes a block back; false (with its line) for an address of the block that is not a block's.
bool rb_sound_heap_release(SoundHeap& h, uint32_t address);
// "%llu KB in use (peak ...)": the statistics line.
void rb_sound_heap_stats_of(const SoundHeap& h, char* buffer, size_t size);

// Once the game library is bound: maps the addresses and installs the two detours.
void rb_sound_heap_init();
void rb_sound_malloc(PpuContext* ctx);
void rb_sound_free(PpuContext* ctx);
void rb_sound_heap_stats(char* buffer, size_t size);
