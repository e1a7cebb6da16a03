#pragma once
// Per-pass GPU timestamps (RSX_GPU_PASSES): a timestamp before each pass of a list (a target, a
// clear, a copy, the present, a draw's pipeline with "2"), the time to the next one charged to it
// and folded into a table once the list's fence is done. Bounded: 4096 a list, 64 lists in flight.
#include <cstdint>

#include "live_draw/timestamp_heap.h"

constexpr uint32_t LD_GPU_PASS_QUERIES = 16384;
constexpr uint32_t LD_GPU_PASS_LIST_LIMIT = 4096; // timestamps one list may write
constexpr uint32_t LD_GPU_PASS_LISTS = 64;        // lists whose timestamps may be outstanding
constexpr uint32_t LD_GPU_PASS_SPAN = 16382;      // how far ahead of the oldest outstanding list
constexpr uint32_t LD_GPU_PASS_TABLE = 512;       // distinct passes folded; the last takes the rest
constexpr uint32_t LD_GPU_PASS_NO_DEPTH = 0xFFFFFFFF;

// What a timestamp starts; key3 is words 2 and 3.
enum LdGpuPassKind : uint8_t {
    LD_PASS_FRAME_START = 0,
    LD_PASS_TARGET = 1,
    LD_PASS_COLOR_CLEAR = 2,
    LD_PASS_DEPTH_CLEAR = 3,
    LD_PASS_DEPTH_SNAPSHOT = 4,
    LD_PASS_SELF_SAMPLE = 5,
    LD_PASS_SCALED_COPY = 6,
    LD_PASS_GUEST_VIEW = 7,
    LD_PASS_PRESENT = 8,
    LD_PASS_FRAME_END = 11,
    LD_PASS_PIPELINE = 12,
};

struct LdGpuPassRecord {
    uint8_t kind, flag_a, flag_b, pad;
    uint32_t key1, key2, key3_lo, key3_hi;
};
static_assert(sizeof(LdGpuPassRecord) == 20);

struct LdGpuPassEntry {
    LdGpuPassRecord key;
    uint64_t ticks, count;
    double draws;
};
static_assert(sizeof(LdGpuPassEntry) == 48);

struct LdGpuPassList {
    uint64_t first; // timestamp counter at its first timestamp
    uint32_t count;
    uint64_t fence; // 0 until submitted
};

struct LdGpuPasses {
    bool on, per_draw;
    LdTimestampHeap stamps; // no heap: timestamps are only counted (tests)
    uint64_t counter;       // timestamps written; query = counter mod 16384
    LdGpuPassRecord records[LD_GPU_PASS_QUERIES];
    float draws[LD_GPU_PASS_QUERIES]; // draws made after each timestamp
    LdGpuPassList lists[LD_GPU_PASS_LISTS];
    uint64_t lists_written, lists_read;
    bool timed, ended; // the open list is timed; its timestamps were resolved
    uint64_t list_first;
    bool has_last;
    uint32_t last;
    bool has_target;
    uint32_t target_key;
    LdGpuPassEntry table[LD_GPU_PASS_TABLE];
    uint32_t table_count;
    uint64_t total_ticks, lists_folded;
};

struct LiveDrawContext;
// Whether one more timestamp fits the open list.
bool ld_gpu_pass_room(const LdGpuPasses& p);
// A timestamp of `r` on `c`'s list (none with no heap); false when it does not fit. Any kind but
// a target or a pipeline ends the run of draws under the last target.
bool ld_gpu_pass_write(LdGpuPasses* p, LiveDrawContext* c, const LdGpuPassRecord& r);
// A list opened: folds what finished, then times the list when fewer than 64 are outstanding.
void ld_gpu_pass_list_open(LdGpuPasses* p, LiveDrawContext* c, uint64_t completed_fence);
// Before the list closes: its end timestamp and the resolve of its range.
void ld_gpu_pass_list_close(LdGpuPasses* p, LiveDrawContext* c);
// The submission that signals `fence` carries the list just closed.
void ld_gpu_pass_list_submitted(LdGpuPasses* p, uint64_t fence);
// Every outstanding list done by `completed_fence`, oldest first, folded into the table with the
// values in `ticks` (query order, 16384 of them).
void ld_gpu_pass_fold(LdGpuPasses* p, uint64_t completed_fence, const uint64_t* ticks);
// A draw made under the last timestamp.
void ld_gpu_pass_draw(LdGpuPasses* p);
// The key of a target binding; an equal key in a row writes one record.
uint32_t ld_gpu_pass_target_key(uint32_t surface, uint32_t depth, uint32_t count);

// The renderer's own state and the calls the passes are named at.
LdGpuPasses& ld_gpu_passes();
// First call: RSX_GPU_PASSES read, the heap made and the line said; then as list_open.
void ld_gpu_passes_frame_start(LiveDrawContext* c);
// Folds what the GPU finished.
void ld_gpu_passes_collect(LiveDrawContext* c);
void gpu_pass_record(LiveDrawContext* c, uint8_t kind, uint32_t word0, uint32_t word1, uint32_t word2,
                     uint32_t word3, uint8_t flag_a, uint8_t flag_b);
// Target surface `surface`, depth record `depth` (0: the shared depth buffer, or none), `count`
// colour targets.
void gpu_pass_target(LiveDrawContext* c, int32_t surface, uint32_t depth, uint32_t count);
// With per-draw timing by pipeline: the draw's programs and state on `surface`.
void gpu_pass_fingerprint(LiveDrawContext* c, int32_t surface, uint64_t fingerprint);
