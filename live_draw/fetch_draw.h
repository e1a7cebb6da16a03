#pragma once
// One draw's fetch into the frame set's vertex and index rings: the path chosen once (jobs on the
// "rsx-vertex" workers, or the synchronous fetch), the reservations sized from the draw's counts
// and an early submission when a ring has no room left (never an overwrite). A reservation is
// taken from the ring when it is made, so a queued job's space is never another draw's.
#include <cstdint>

#include "live_draw/fetch.h"

struct LiveDrawContext;

constexpr uint32_t LD_FETCH_COMPACT = 4; // the vertex-features bit: hoist and legacy fetch the full layout

// The choice made at the first draw, from the vertex mode and the variables.
struct LdFetchSettings {
    bool async;        // jobs wanted (the compact bit, RSX_VERTEX_ASYNC, no diagnostic switch)
    int32_t workers;   // sched_worker_count or RSX_VERTEX_THREADS, at most 16
    int32_t spin;      // sched_idle_spin_us or RSX_VERTEX_SPIN
    bool no_restart;   // RSX_NO_RESTART set
    uint32_t features; // bit 0 hoist, 1 mask, 2 compact
};
struct LdFetchEnv {
    const char* async;      // RSX_VERTEX_ASYNC
    const char* threads;    // RSX_VERTEX_THREADS
    const char* spin;       // RSX_VERTEX_SPIN
    const char* no_restart; // RSX_NO_RESTART
    bool diagnostics;       // RSX_DRAW_CSV, RSX_A010_GEOM, LD_TRACE_PSO or LD_FORCE_VA set
};
LdFetchSettings ld_fetch_settings(uint32_t features, const LdFetchEnv& env, int32_t sched_workers,
                                  int32_t sched_spin);
// The settings in use (chosen at the first draw that reaches the fetch), and a test's own choice.
const LdFetchSettings& ld_fetch_settings_in_use();
void ld_fetch_settings_set_for_test(const LdFetchSettings& s);

enum LdFetchDrop : uint32_t {
    LD_DRAWN = 0,
    LD_NOT_DRAWN = 1,          // nothing to draw, or its fetch failed
    LD_NOT_TRIANGLES = 2,      // points, lines, quad strips, polygons
    LD_DROP_OVERSIZE = 3,      // "drop_vbring_oversize"
    LD_DROP_PAYLOAD = 4,       // a job payload above the arena
    LD_DROP_SUBMIT_FAILED = 5, // the early submission failed
};
const char* ld_fetch_drop_name(LdFetchDrop d);

struct LdDrawFetch {
    LdFetchDrop drop;
    bool job;     // queued: the GPU reads it after the submission's drain
    bool indexed; // else draw vertex_count vertices in order
    uint32_t stride;
    uint64_t vertex_offset, index_offset; // in the frame set's vertex and index rings
    uint32_t vertex_count, index_count;
    uint32_t source_count; // a primitive not drawn: its vertices before the dedupe, for its note
};
// The draw whose ranges are in `lists` (primitive of its BEGIN_END) with `layout`, through the
// context's resolver and the current frame set's rings.
LdDrawFetch ld_fetch_draw(LiveDrawContext* c, const RsxRegisterState* state, const LdDrawLists& lists,
                          uint32_t primitive, const RsxVertexLayout* layout);
// The vertex ring offset rounded up to a multiple of `stride` when ring views are on; 0 nothing.
void ld_ring_align_vertex(LiveDrawContext* c, uint32_t stride, bool ring_views);
// After the draw translator returns from a draw: clears the draw's job-queued mark (counted).
void ld_vertex_keep_skipped(LiveDrawContext* c);

struct LdFetchStats {
    uint64_t draws, jobs, sync, not_drawn, oversize, ring_wraps, kept_skipped, not_triangles;
};
LdFetchStats ld_fetch_stats();
// The synchronous fetch's last draw: its list, dedupe, vertices and description (the draw CSV
// reads them again).
const LdFetchScratch& ld_fetch_sync_scratch();
// The resolver of the context in the fetch's shape (context: the LiveDrawContext).
const uint8_t* ld_fetch_resolve(void* context, uint32_t location, uint32_t offset, uint32_t length);
