#pragma once
// The rollback state store: a shadow copy of the state regions as of the last commit, the pages
// the game wrote since (the host's write watch), an undo ring of their pre-images by frame, plain
// and lazy restores, and a page hash per page with an incremental state hash. Main guest thread
// only, between frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rollback/state_regions.h"

constexpr uint32_t RB_UNDO_SLOTS = 0x6000;
constexpr uint32_t RB_UNDO_FRAME_MAX = RB_UNDO_SLOTS - 2; // pages one frame may record
constexpr uint32_t RB_FRAME_RING = 64;
constexpr uint32_t RB_WATCH_CHUNK = 0x4000000; // bytes per write-watch query
constexpr uint32_t RB_WATCH_BUFFER = 0x10000;  // pages one query may report
constexpr uint32_t RB_GCM_HOLD_MS = 100;
constexpr uint32_t RB_GCM_FAIL_LINES = 5;

struct RbUndoRecord {
    uint32_t page;
    uint64_t hash;
};
struct RbFrameEntry {
    uint32_t frame; // 0: empty
    uint32_t first;
    uint32_t count;
};

struct RbStoreStats {
    uint64_t commits, pages_committed;
    double watch_ms, copy_ms;
    uint64_t region_dirty[RB_REGION_COUNT];
    uint64_t fifo_dirty, draw_dirty, scratch_dirty;
    uint64_t restores, restored_draw, restored_scratch, restored_rest;
};

// Where the store's big blocks come from: null on failure. Tests pass one that fails.
using RbAllocFn = void* (*)(size_t bytes);
using RbFreeFn = void (*)(void* block);

struct RbStoreOptions {
    uint8_t* memory = nullptr; // guest memory base; null: vm_base
    RbAllocFn alloc = nullptr; // null: page-aligned operator new
    RbFreeFn release = nullptr;
    bool use_job_bitmap = true;    // QV_RB_JOB_PAGES != "keep"
    bool render_drop = false;      // QV_RB_RENDER_STATE == "drop"
    const char* exclude = nullptr; // QV_RB_EXCLUDE
    uint32_t restore_dump = 0;     // QV_RB_RESTORE_DUMP
};

struct RbStore {
    uint8_t* mem = nullptr;
    RbAllocFn alloc = nullptr;
    RbFreeFn release = nullptr;
    uint8_t* shadow = nullptr;
    uint64_t* page_hash = nullptr;
    uint64_t state_hash = 0;
    RbUndoRecord* undo_records = nullptr;
    uint8_t* undo_pages = nullptr;
    uint32_t undo_head = 0;
    RbFrameEntry frame_ring[RB_FRAME_RING] = {};
    uint32_t newest_frame = 0, oldest_frame = 0;
    std::vector<void*> watch_buffer;
    bool initialised = false;
    bool hash_on_commit = true;
    bool render_drop = false;
    const uint64_t* job_bitmap = nullptr;
    uint32_t job_base = 0, job_page_count = 0;
    bool jobs_out = false;
    bool fight_decided_latch = false;
    std::vector<RbRange> exclude_extra, hash_exclude_extra, zero_extra;
    std::vector<uint64_t> restore_bits;
    std::vector<uint32_t> restore_list;
    uint32_t restore_dump_left = 0;
    uint32_t fight_over_lines = 0;
    RbStoreStats stats = {};
};

// The process's store.
extern RbStore rb_store;
// GCM-hold failures of every copy path in the process.
uint64_t rb_gcm_hold_failures();

// Called per committed page: address, new page hash, state-hash delta.
using RbPageCallback = void (*)(uint32_t page, uint64_t hash, uint64_t delta);

// The settings as the environment gives them (read by the process's init).
RbStoreOptions rb_store_options_from_env();
// Parses a QV_RB_EXCLUDE text into `out` (whole pages, no pair twice); prints one line per pair added.
void rb_parse_exclude(const char* text, std::vector<RbRange>* out);

// Instance operations; the rb_state_* functions below run them on rb_store.
bool rb_store_init(RbStore& s, const RbStoreOptions& o);
void rb_store_free(RbStore& s); // tests: gives the blocks back, uninitialised again
uint32_t rb_store_commit(RbStore& s, uint32_t frame, RbPageCallback cb, double* ms);
bool rb_store_restore(RbStore& s, uint32_t target, uint32_t* pages, double* ms, bool lazy);
bool rb_store_can_restore(const RbStore& s, uint32_t target);
uint32_t rb_store_oldest_target(const RbStore& s);
void rb_store_reset(RbStore& s);
void rb_store_barrier(RbStore& s);
bool rb_store_exclude(RbStore& s, uint32_t address, uint32_t length);
bool rb_store_is_excluded(const RbStore& s, uint32_t address);
bool rb_store_is_hash_excluded(const RbStore& s, uint32_t address);
uint32_t rb_store_job_pages(const RbStore& s);
uint64_t rb_store_page_hash(const RbStore& s, uint32_t page); // computed from guest memory now
void rb_store_rehash(RbStore& s);
// Copies the regions into the shadow and resets their write watch (init, capsule load).
void rb_store_rebuild_shadow(RbStore& s);
// After guest memory was replaced whole (a capsule load): no history, no fight exclusion, the
// shadow and the hashes from guest memory. The caller holds the GCM hold.
void rb_store_restart_history(RbStore& s);
// The guest memory the store works on.
uint8_t* rb_store_memory(const RbStore& s);
// Puts a page image into guest memory except the kept-live bytes.
void rb_store_write_page(const RbStore& s, uint32_t page, const uint8_t* image);
// The statistics lines of the commits and of the restores.
int rb_store_commit_stats(const RbStore& s, char* buffer, size_t size);
int rb_store_restore_stats(const RbStore& s, char* buffer, size_t size);

void rb_state_init();
bool rb_state_ready();
void rb_state_set_commit_hash(bool on);
uint32_t rb_state_commit(uint32_t frame, RbPageCallback cb, double* ms);
uint32_t rb_state_rebase(double* ms);
bool rb_state_restore(uint32_t target, uint32_t* pages, double* ms, bool lazy);
bool rb_state_restore_plain(uint32_t target, uint32_t* pages, double* ms);
bool rb_state_restore_lazy(uint32_t target, uint32_t* pages, double* ms);
bool rb_state_can_restore(uint32_t target);
uint32_t rb_state_oldest_target();
void rb_state_reset();
void rb_state_barrier();
bool rb_state_exclude(uint32_t address, uint32_t length);
// QV_RB_EXCLUDE's pairs into the run-time exclusions without the rest of the store's set-up: a
// capsule taken outside a rollback mode leaves out what the rollback state leaves out.
void rb_state_exclude_configured();
void rb_hash_exclude(uint32_t address, uint32_t length);
void rb_hash_zero_range(uint32_t address, uint32_t length);
bool rb_state_is_excluded(uint32_t address);
bool rb_hash_is_excluded(uint32_t address);
uint32_t rb_job_pages_count();
uint64_t rb_state_hash();
uint64_t rb_page_hash_of(uint32_t address);
uint64_t rb_page_hash(uint32_t page);
void rb_state_rehash();
void rb_gcm_hold(int* held);
void rb_commit_stats_text(char* buffer, size_t size, bool reset);
int rb_restore_stats_text(char* buffer, size_t size, bool reset);

// The store's part of the start-up list: the fixed tiers and the sync tables for the running
// build, then the GCM semaphore rule.
void rb_state_startup();
