/*
 * Turns one draw into vertices and indices in the current frame set's rings, by one of two paths
 * picked on first use and then kept. The asynchronous path sizes its space from the raw counts,
 * queues a job that writes there and returns without waiting; the synchronous path fetches into a
 * scratch first and copies exact sizes. Both drop a draw that even an empty ring could not take,
 * then make room, then move the ring offsets on. Settings, counters, scratch and job mark are
 * plain globals without a lock, so draws must come from one thread at a time.
 */
#include "live_draw/fetch_draw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "live_draw/context.h"
#include "live_draw/recording.h"
#include "live_draw/state_cache.h"
#include "live_draw/vertex_jobs.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kIndexBytes = 4;

LdFetchSettings g_settings;
bool g_settings_chosen = false;
LdFetchStats g_stats;
LdFetchScratch g_sync; // the translating thread's synchronous fetch

// A draw whose job was queued and not yet told ended.
bool g_job_queued = false;

// An unset variable (null) does not count as 0, so it leaves the async fetch on; "0", "00" and
// "0x1" all turn it off.
bool starts_with_0(const char* v) {
    return v && v[0] == '0';
}

LdFetchSettings read_settings() {
    LdFetchEnv env{};
    env.async = env_get("RSX_VERTEX_ASYNC");
    env.threads = env_get("RSX_VERTEX_THREADS");
    env.spin = env_get("RSX_VERTEX_SPIN");
    env.no_restart = env_get("RSX_NO_RESTART");
    // Presence alone counts: a diagnostic variable set to 0 still selects the synchronous fetch,
    // whose results stay readable in g_sync after the draw.
    env.diagnostics = env_get("RSX_DRAW_CSV") || env_get("RSX_A010_GEOM") || env_get("LD_TRACE_PSO") ||
                      env_get("LD_FORCE_VA");
    return ld_fetch_settings(ld_ctx.vertex_features, env, sched_worker_count(SCHED_ROLE_VERTEX),
                             sched_idle_spin_us());
}

// The flag is set before the workers are started, so a failed start is not tried again: async is
// cleared and later draws take the synchronous path.
void choose() {
    if (g_settings_chosen) return;
    g_settings = read_settings();
    g_settings_chosen = true;
    if (!g_settings.async || g_settings.workers <= 0) {
        g_settings.async = false;
        return;
    }
    if (!ld_vertex_jobs_init(static_cast<uint32_t>(g_settings.workers), g_settings.spin) ||
        ld_vertex_jobs.workers == 0) {
        g_settings.async = false;
        return;
    }
    std::fprintf(
        stderr,
        "[rsx-vertex] async fetch: %d worker thread(s) (%d logical processors%s; RSX_VERTEX_THREADS), "
        "idle spin %d (RSX_VERTEX_SPIN)\n",
        static_cast<int>(ld_vertex_jobs.workers), static_cast<int>(sched_cpu_budget()),
        sched_power_saving() ? ", power saving" : "", static_cast<int>(g_settings.spin));
}

LdUploadRing& ring(LiveDrawContext* c, LdRing r) {
    return c->frame_sets[c->set].rings[r];
}

// Room for both reservations from the rings' offsets, submitting the list early when there is
// none (the offsets then start again at 0). False when the submission failed.
bool make_room(LiveDrawContext* c, uint64_t vertex_bytes, uint64_t index_bytes, uint32_t stride,
               bool ring_views) {
    // Aligning comes first so that its padding is part of the room test. No second alignment is
    // needed after a submission, since offset 0 is a multiple of any stride. Callers must have
    // checked each size against its whole ring, or an emptied ring could still be too small.
    ld_ring_align_vertex(c, stride, ring_views);
    LdUploadRing* v = &ring(c, LD_RING_VERTEX);
    LdUploadRing* x = &ring(c, LD_RING_INDEX);
    if (v->offset + vertex_bytes <= v->size && x->offset + index_bytes <= x->size) return true;
    g_stats.ring_wraps++;
    if (!ld_submit_frame(c, LD_SUBMIT_RINGS_FULL)) return false;
    ld_begin_recording(c);
    // The set is looked up again through c->set, because v and x were taken before the submission
    // and may belong to another set.
    for (LdUploadRing& r : c->frame_sets[c->set].rings)
        r.offset = 0;
    return true;
}

LdFetchInput input_of(LiveDrawContext* c, const RsxRegisterState* state, const LdDrawLists& lists,
                      uint32_t primitive) {
    // max_entries is left at 0 here; each path must set its own limit before the input is used.
    LdFetchInput in{};
    in.primitive = primitive;
    in.arrays = lists.arrays, in.array_count = lists.arrays_count;
    in.indices = lists.indices, in.index_count = lists.index_count;
    ld_fetch_input_from_state(&in, state, g_settings.no_restart);
    // The adapter is passed only when the context has a resolver, so the fetch sees a null
    // resolver instead of one that fails on each call.
    in.resolve = c->resolve ? ld_fetch_resolve : nullptr;
    in.resolve_context = c;
    return in;
}

LdDrawFetch fetch_async(LiveDrawContext* c, const RsxRegisterState* state, const LdDrawLists& lists,
                        uint32_t primitive, const RsxVertexLayout* layout) {
    LdDrawFetch out{};
    LdFetchInput in = input_of(c, state, lists, primitive);
    uint64_t n = 0;
    for (uint32_t i = 0; i < in.array_count; i++)
        n += in.arrays[i].count;
    for (uint32_t i = 0; i < in.index_count; i++)
        n += in.indices[i].count;
    // The comma form stores the reason in out.drop and then returns out; the other early returns
    // work the same way.
    if (n == 0) return out.drop = LD_NOT_DRAWN, out;
    uint64_t indices = ld_job_index_count(primitive, n);
    if (!indices) {
        // No indices has two causes: a triangle-family primitive with too few vertices is simply
        // not drawn, while any other primitive is reported as not triangles, with its vertex count
        // for the note.
        bool known = rsx_prim_needs_expand(primitive, false, nullptr);
        out.source_count = static_cast<uint32_t>(n);
        return out.drop = known ? LD_NOT_DRAWN : LD_NOT_TRIANGLES, out;
    }
    // n is 64 bits wide, so neither product is cut to 32 bits before it is compared with the ring
    // sizes.
    const uint64_t vertex_bytes = n * layout->stride, index_bytes = kIndexBytes * indices;
    if (vertex_bytes > ring(c, LD_RING_VERTEX).size || index_bytes > ring(c, LD_RING_INDEX).size)
        return out.drop = LD_DROP_OVERSIZE, out;
    // Tested before make_room, so a draw that can never be queued does not cost an early
    // submission.
    if (ld_vertex_job_payload(lists.inline_bytes, in.array_count, in.index_count) > LD_VERTEX_ARENA_BYTES)
        return out.drop = LD_DROP_PAYLOAD, out;
    if (!make_room(c, vertex_bytes, index_bytes, layout->stride, ld_ring_views_on()))
        return out.drop = LD_DROP_SUBMIT_FAILED, out;
    // These references must be taken after make_room, which can submit the list, change the
    // current set and reset the offsets.
    LdUploadRing& v = ring(c, LD_RING_VERTEX);
    LdUploadRing& x = ring(c, LD_RING_INDEX);
    // The reservation holds n vertices, so a list may not have more entries than that.
    in.max_entries = n;
    LdJobDraw job{&in,
                  state,
                  layout,
                  lists.inline_data,
                  lists.inline_bytes,
                  v.mapped + v.offset,
                  reinterpret_cast<uint32_t*>(x.mapped + x.offset),
                  static_cast<uint32_t>(indices)};
    // A refused job leaves both offsets where they are, so the next draw can use the same space.
    if (!ld_vertex_job_publish(job)) return out.drop = LD_DROP_PAYLOAD, out;
    g_job_queued = true;
    out.job = out.indexed = true;
    out.stride = layout->stride;
    out.vertex_offset = v.offset, out.index_offset = x.offset;
    // These are the reserved counts, taken before restart cuts and dedupe; the job's real result
    // is not known yet.
    out.vertex_count = static_cast<uint32_t>(n), out.index_count = static_cast<uint32_t>(indices);
    // The job writes this space until the next drain: it is taken now, whatever the draw does next.
    v.offset += vertex_bytes;
    x.offset += index_bytes;
    g_stats.jobs++;
    return out;
}

// The fetch finishes in g_sync before any ring is touched, so a failed or empty draw reserves
// nothing and the sizes below are exact.
LdDrawFetch fetch_sync(LiveDrawContext* c, const RsxRegisterState* state, const LdDrawLists& lists,
                       uint32_t primitive, const RsxVertexLayout* layout) {
    LdDrawFetch out{};
    LdFetchInput in = input_of(c, state, lists, primitive);
    const bool compact = g_settings.features & LD_FETCH_COMPACT;
    const uint32_t stride = compact ? layout->stride : LD_FULL_VERTEX_BYTES;
    // No list longer than the index ring's indices or the vertex ring's vertices fits either.
    const uint64_t by_index = ring(c, LD_RING_INDEX).size / kIndexBytes + 2;
    const uint64_t by_vertex = stride ? ring(c, LD_RING_VERTEX).size / stride : UINT32_MAX;
    // The larger bound is only a coarse limit that stops huge lists early: with room for 1000
    // indices and 600 vertices it is 1002 entries. The exact byte sizes are tested further down.
    in.max_entries = by_index > by_vertex ? by_index : by_vertex;
    LdFetchResult r =
        ld_fetch_compact(&g_sync, in, state, layout, lists.inline_data, lists.inline_bytes, compact);
    if (r == LD_FETCH_TOO_LARGE) return out.drop = LD_DROP_OVERSIZE, out;
    if (r != LD_FETCH_OK || g_sync.unique == 0) return out.drop = LD_NOT_DRAWN, out;
    bool expand = false;
    if (!rsx_prim_needs_expand(primitive, g_sync.remapped, &expand)) {
        out.source_count = g_sync.pre_dedupe ? g_sync.pre_dedupe : g_sync.unique;
        return out.drop = LD_NOT_TRIANGLES, out;
    }
    uint64_t indices = expand ? ld_fetch_index_count(g_sync, primitive) : 0;
    // Without expansion the vertices are drawn in order, so only whole triangles count: 7 entries
    // give 6 vertices.
    uint64_t vertices = expand ? g_sync.unique : g_sync.pre_dedupe / 3 * 3;
    // A strip whose runs are all shorter than 3 has vertices but no indices, and ends here.
    if ((expand && !indices) || !vertices) return out.drop = LD_NOT_DRAWN, out;
    const uint64_t vertex_bytes = vertices * stride, index_bytes = kIndexBytes * indices;
    if (vertex_bytes > ring(c, LD_RING_VERTEX).size || index_bytes > ring(c, LD_RING_INDEX).size)
        return out.drop = LD_DROP_OVERSIZE, out;
    if (!make_room(c, vertex_bytes, index_bytes, stride, ld_ring_views_on()))
        return out.drop = LD_DROP_SUBMIT_FAILED, out;
    LdUploadRing& v = ring(c, LD_RING_VERTEX);
    LdUploadRing& x = ring(c, LD_RING_INDEX);
    std::memcpy(v.mapped + v.offset, g_sync.vertices.data(), vertex_bytes);
    if (expand)
        ld_expand_indices(g_sync, primitive, reinterpret_cast<uint32_t*>(x.mapped + x.offset), indices);
    out.indexed = expand;
    out.stride = stride;
    out.vertex_offset = v.offset, out.index_offset = x.offset;
    out.vertex_count = static_cast<uint32_t>(vertices), out.index_count = static_cast<uint32_t>(indices);
    v.offset += vertex_bytes;
    x.offset += index_bytes;
    g_stats.sync++;
    return out;
}

} // namespace

// Depends on its arguments alone. async may come back true with 0 workers; choose() is what then
// turns it off.
LdFetchSettings ld_fetch_settings(uint32_t features, const LdFetchEnv& env, int32_t sched_workers,
                                  int32_t sched_spin) {
    LdFetchSettings s{};
    s.features = features;
    s.async = (features & LD_FETCH_COMPACT) && !starts_with_0(env.async) && !env.diagnostics;
    // Text that is not a number parses as 0, which means no workers and so the synchronous path.
    int32_t workers =
        env.threads ? static_cast<int32_t>(std::strtol(env.threads, nullptr, 10)) : sched_workers;
    s.workers = workers > static_cast<int32_t>(LD_MAX_VERTEX_WORKERS) ? LD_MAX_VERTEX_WORKERS : workers;
    if (s.workers < 0) s.workers = 0;
    int32_t spin = env.spin ? static_cast<int32_t>(std::strtol(env.spin, nullptr, 10)) : sched_spin;
    s.spin = spin < 1 ? 0 : spin;
    s.no_restart = env.no_restart != nullptr;
    return s;
}

// The first call may start the worker threads, since it makes the choice if no draw has.
const LdFetchSettings& ld_fetch_settings_in_use() {
    choose();
    return g_settings;
}

void ld_fetch_settings_set_for_test(const LdFetchSettings& s) {
    g_settings = s;
    // Marks the choice as made, so choose() does not replace the test's settings with the
    // environment's.
    g_settings_chosen = true;
    if (s.async && s.workers > 0) ld_vertex_jobs_init(static_cast<uint32_t>(s.workers), s.spin);
}

const char* ld_fetch_drop_name(LdFetchDrop d) {
    switch (d) {
    case LD_DRAWN:
        return "drawn";
    case LD_NOT_DRAWN:
        return "not_drawn";
    case LD_NOT_TRIANGLES:
        return "not_triangles";
    case LD_DROP_OVERSIZE:
        return "drop_vbring_oversize";
    case LD_DROP_PAYLOAD:
        return "drop_job_payload";
    case LD_DROP_SUBMIT_FAILED:
        return "drop_submit_failed";
    }
    // Reached only by a value outside the enum, as each enumerator has its case.
    return "?";
}

LdDrawFetch ld_fetch_draw(LiveDrawContext* c, const RsxRegisterState* state, const LdDrawLists& lists,
                          uint32_t primitive, const RsxVertexLayout* layout) {
    choose();
    g_stats.draws++;
    LdDrawFetch out = g_settings.async ? fetch_async(c, state, lists, primitive, layout)
                                       : fetch_sync(c, state, lists, primitive, layout);
    // not_drawn counts each drop whatever its reason, so the oversize and not_triangles counts are
    // included in it.
    if (out.drop == LD_DROP_OVERSIZE) g_stats.oversize++;
    if (out.drop == LD_NOT_TRIANGLES) g_stats.not_triangles++;
    if (out.drop != LD_DRAWN) g_stats.not_drawn++;
    return out;
}

void ld_ring_align_vertex(LiveDrawContext* c, uint32_t stride, bool ring_views) {
    if (!ring_views || !stride) return;
    LdUploadRing& v = ring(c, LD_RING_VERTEX);
    // Division is used because a stride need not be a power of two: offset 100 with stride 24
    // becomes 123 / 24 * 24 = 120. A stride of 0 has returned above.
    v.offset = (v.offset + stride - 1) / stride * stride;
}

void ld_vertex_keep_skipped(LiveDrawContext*) {
    // The mark is a flag and not a count, so several jobs queued since the last call add only one
    // to kept_skipped.
    if (!g_job_queued) return;
    g_job_queued = false;
    g_stats.kept_skipped++;
}

// Asynchronous draws do not touch this scratch, and the next synchronous fetch overwrites what the
// reference shows.
const LdFetchScratch& ld_fetch_sync_scratch() {
    return g_sync;
}

LdFetchStats ld_fetch_stats() {
    return g_stats;
}

const uint8_t* ld_fetch_resolve(void* context, uint32_t location, uint32_t offset, uint32_t length) {
    auto* c = static_cast<LiveDrawContext*>(context);
    // Null means the range cannot be resolved, which is also the answer when the context has no
    // resolver.
    if (!c || !c->resolve) return nullptr;
    return static_cast<const uint8_t*>(
        c->resolve(c->resolve_context, static_cast<int32_t>(location), offset, length));
}
