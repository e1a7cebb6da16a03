/*
 * Times GPU passes with timestamps written into the command lists. Each stamp starts a pass and
 * ends the one before, and its record says what the pass was. A list is opened, stamped, closed
 * with its stamps resolved, and then given the fence value of its submission; once that fence
 * completes, its tick differences are folded into a table of sums by pass. The stamps and the
 * lists sit in rings addressed by ever-growing counters taken modulo their size. These steps share
 * one state object and must run in that order.
 */
#include "live_draw/gpu_passes.h"

#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/list_calls.h"
#include "live_draw/render_thread.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kTargetSurfaceBits = 0xFFF, kTargetDepthBits = 0xFFF000, kTargetCountBits = 0xF;
constexpr uint32_t kTargetDepthShift = 12, kTargetCountShift = 24;
constexpr uint32_t kHalfBits = 16, kHalfMask = 0xFFFF;

uint64_t outstanding(const LdGpuPasses& p) {
    return p.lists_written - p.lists_read;
}

// Compares the fields that identify a pass, so equal passes from different lists and frames share
// one table entry.
bool same(const LdGpuPassRecord& a, const LdGpuPassRecord& b) {
    return a.kind == b.kind && a.flag_a == b.flag_a && a.flag_b == b.flag_b && a.key1 == b.key1 &&
           a.key2 == b.key2 && a.key3_lo == b.key3_lo && a.key3_hi == b.key3_hi;
}

LdGpuPassEntry& entry_for(LdGpuPasses* p, const LdGpuPassRecord& r) {
    for (uint32_t i = 0; i < p->table_count; i++)
        if (same(p->table[i].key, r)) return p->table[i];
    // With the table full, further new passes are added to the last entry, so the sum over the
    // table still equals the total.
    if (p->table_count == LD_GPU_PASS_TABLE) return p->table[LD_GPU_PASS_TABLE - 1];
    LdGpuPassEntry& e = p->table[p->table_count++];
    e = {r, 0, 0, 0};
    return e;
}

void fold_list(LdGpuPasses* p, const LdGpuPassList& l, const uint64_t* ticks) {
    // A pass runs from its own stamp to the next, so 5 stamps give 4 passes, and the last stamp
    // only ends the one before it. Written as i + 1 so that a count of zero does not wrap.
    for (uint32_t i = 0; i + 1 < l.count; i++) {
        const uint32_t a = static_cast<uint32_t>((l.first + i) % LD_GPU_PASS_QUERIES);
        const uint32_t b = static_cast<uint32_t>((l.first + i + 1) % LD_GPU_PASS_QUERIES);
        // Stamps that do not rise are skipped, as the unsigned difference would be zero or huge;
        // the draws of that pass are left out with it.
        if (ticks[a] >= ticks[b]) continue;
        const uint64_t t = ticks[b] - ticks[a];
        LdGpuPassEntry& e = entry_for(p, p->records[a]);
        e.ticks += t, e.count++, e.draws += p->draws[a];
        p->total_ticks += t;
    }
    p->lists_folded++;
}

// Never destroyed: the render thread may still time a list when the process ends.
LdGpuPasses* const g_passes = new LdGpuPasses();
bool g_set_up = false;

void set_up(LiveDrawContext* c) {
    // Set before anything can fail, so a failed set-up is not tried again each frame.
    g_set_up = true;
    LdGpuPasses& p = *g_passes;
    const char* v = env_get("RSX_GPU_PASSES");
    // Only the first character counts: 0 turns timing off, 2 adds a pass per pipeline, and any
    // other turns plain timing on. Unset or empty, it is on only with binding tier 1.
    const bool unset = !v || !v[0];
    if (v && v[0] == '0') return;
    if (unset && c->binding_tier != 1) return;
    if (!ld_timestamp_heap_make(c->device, LD_GPU_PASS_QUERIES, &p.stamps)) return;
    p.on = true;
    p.per_draw = v && v[0] == '2';
    std::fprintf(stderr, "[gpu-pass] per-pass timestamps on (RSX_GPU_PASSES%s)%s\n",
                 unset ? "; on by default with resource binding tier 1" : "",
                 p.per_draw ? ", and per draw by pipeline (pso key as in RSX_DRAW_CSV)" : "");
}

} // namespace

bool ld_gpu_pass_room(const LdGpuPasses& p) {
    // Also false outside an open list, because `timed` is set only between open and close.
    if (!p.on || !p.timed || p.counter - p.list_first >= LD_GPU_PASS_LIST_LIMIT) return false;
    const uint64_t n = outstanding(p);
    if (n >= LD_GPU_PASS_LISTS) return false;
    // Stamp slots are reused modulo the heap size, so writing may not run too far ahead of the
    // oldest list whose ticks are still to be read.
    return n == 0 || p.counter - p.lists[p.lists_read % LD_GPU_PASS_LISTS].first < LD_GPU_PASS_SPAN;
}

bool ld_gpu_pass_write(LdGpuPasses* p, LiveDrawContext* c, const LdGpuPassRecord& r) {
    if (!p->on) return false;
    // A clear, copy or other pass between two draws: the next draw's target starts a new pass.
    if (r.kind != LD_PASS_TARGET && r.kind != LD_PASS_PIPELINE) p->has_target = false;
    // Leaves `last` as it was, so draws after a refused stamp still count towards the last pass
    // that got one.
    if (!ld_gpu_pass_room(*p)) return false;
    const auto slot = static_cast<uint32_t>(p->counter % LD_GPU_PASS_QUERIES);
    if (p->stamps.heap) ld_list_calls().timestamp(c->list, p->stamps.heap, slot);
    p->records[slot] = r;
    // The slot may hold the draw count of an earlier list.
    p->draws[slot] = 0;
    p->last = slot, p->has_last = true;
    p->counter++;
    return true;
}

void ld_gpu_pass_list_open(LdGpuPasses* p, LiveDrawContext* c, uint64_t completed_fence) {
    if (!p->on) return;
    // Folding first frees list entries, which the check for room below depends on.
    if (p->stamps.ticks) ld_gpu_pass_fold(p, completed_fence, p->stamps.ticks);
    p->timed = false, p->ended = false, p->has_last = false;
    // With every list entry waiting on the GPU, this list runs untimed and later stamps in it are
    // refused.
    if (outstanding(*p) >= LD_GPU_PASS_LISTS) return;
    p->timed = true;
    // Set together with `timed` before the first stamp, because the room check reads both.
    p->list_first = p->counter;
    ld_gpu_pass_write(p, c, {LD_PASS_FRAME_START, 0, 0, 0, 0, 0, 0, 0});
}

void ld_gpu_pass_list_close(LdGpuPasses* p, LiveDrawContext* c) {
    if (!p->on || !p->timed) return;
    ld_gpu_pass_write(p, c, {LD_PASS_FRAME_END, 0, 0, 0, 0, 0, 0, 0});
    const auto count = static_cast<uint32_t>(p->counter - p->list_first);
    if (count && p->stamps.heap) {
        const auto first = static_cast<uint32_t>(p->list_first % LD_GPU_PASS_QUERIES);
        // For example, with 100 slots left before the heap's end, a list of 130 stamps resolves
        // 100 from `first` and then 30 from slot 0.
        const uint32_t to_end = LD_GPU_PASS_QUERIES - first;
        // A range across the heap's end resolves as two.
        ld_timestamp_resolve(c->list, p->stamps, first, count < to_end ? count : to_end);
        if (count > to_end) ld_timestamp_resolve(c->list, p->stamps, 0, count - to_end);
    }
    // Fence 0 marks the list as not yet submitted. `lists_written` does not move here, so the
    // entry stays out of the fold until its submission is known.
    p->lists[p->lists_written % LD_GPU_PASS_LISTS] = {p->list_first, count, 0};
    p->timed = false, p->ended = true, p->has_last = false;
}

void ld_gpu_pass_list_submitted(LdGpuPasses* p, uint64_t fence) {
    // Does nothing for an untimed list, and a second call for the same list is ignored too.
    if (!p->ended) return;
    p->ended = false;
    p->lists[p->lists_written % LD_GPU_PASS_LISTS].fence = fence;
    p->lists_written++;
}

void ld_gpu_pass_fold(LdGpuPasses* p, uint64_t completed_fence, const uint64_t* ticks) {
    while (p->lists_read < p->lists_written) {
        const LdGpuPassList& l = p->lists[p->lists_read % LD_GPU_PASS_LISTS];
        // Lists are read in order, and the first one the GPU has not finished ends the loop,
        // because its ticks may not have been written yet.
        if (l.fence == 0 || l.fence > completed_fence) break;
        fold_list(p, l, ticks);
        p->lists_read++;
    }
}

void ld_gpu_pass_draw(LdGpuPasses* p) {
    // Credits the draw to the latest stamp, so the stamp for a target or pipeline has to come
    // before its draws.
    if (p->on && p->has_last) p->draws[p->last] += 1;
}

uint32_t ld_gpu_pass_target_key(uint32_t surface, uint32_t depth, uint32_t count) {
    // Surface takes bits 0 to 11, depth 12 to 23 and count 24 to 27; higher bits of each are cut
    // off. Surface 3, depth 1, count 2 give 0x02001003.
    return (depth << kTargetDepthShift & kTargetDepthBits) | (surface & kTargetSurfaceBits) |
           (count & kTargetCountBits) << kTargetCountShift;
}

LdGpuPasses& ld_gpu_passes() {
    return *g_passes;
}

void ld_gpu_passes_frame_start(LiveDrawContext* c) {
    // Done at the first frame rather than at load, since it needs the device and its binding tier.
    if (!g_set_up) set_up(c);
    ld_gpu_pass_list_open(g_passes, c, gpu_fence_completed(c->fence));
}

void ld_gpu_passes_collect(LiveDrawContext* c) {
    LdGpuPasses& p = *g_passes;
    if (p.on) ld_gpu_pass_fold(&p, gpu_fence_completed(c->fence), p.stamps.ticks);
}

void gpu_pass_record(LiveDrawContext* c, uint8_t kind, uint32_t word0, uint32_t word1, uint32_t word2,
                     uint32_t word3, uint8_t flag_a, uint8_t flag_b) {
    ld_gpu_pass_write(g_passes, c, {kind, flag_a, flag_b, 0, word0, word1, word2, word3});
}

void gpu_pass_target(LiveDrawContext* c, int32_t surface, uint32_t depth, uint32_t count) {
    LdGpuPasses& p = *g_passes;
    if (!p.on || surface < 0 || static_cast<uint32_t>(surface) >= LD_MAX_SURFACES) return;
    const uint32_t key = ld_gpu_pass_target_key(static_cast<uint32_t>(surface), depth, count);
    // Draws that keep the same binding stay in one pass and cost no extra stamp.
    if (p.has_target && p.target_key == key) return;
    const LiveSurface& t = c->surfaces[surface];
    const LiveZetaEntry* z = depth ? ld_zeta_entry(depth) : nullptr;
    ld_gpu_pass_write(&p, c,
                      {LD_PASS_TARGET, t.format == GPU_FORMAT_RGBA16F, static_cast<uint8_t>(count), 0,
                       t.offset, z ? z->offset : LD_GPU_PASS_NO_DEPTH, t.host_w, t.host_h});
    // Kept also when it did not fit: the same binding again is not a new pass.
    p.has_target = true, p.target_key = key;
}

// Unlike targets, the fingerprint is not compared with the last one, so each call starts a new
// pass if there is room. The fingerprint is split into two key words and the size packed into one,
// as the report expects.
void gpu_pass_fingerprint(LiveDrawContext* c, int32_t surface, uint64_t fingerprint) {
    LdGpuPasses& p = *g_passes;
    if (!p.on || !p.per_draw || surface < 0 || static_cast<uint32_t>(surface) >= LD_MAX_SURFACES) return;
    const LiveSurface& t = c->surfaces[surface];
    ld_gpu_pass_write(&p, c,
                      {LD_PASS_PIPELINE, 0, 0, 0, static_cast<uint32_t>(fingerprint >> 32),
                       static_cast<uint32_t>(fingerprint), t.offset,
                       (t.host_w & kHalfMask) << kHalfBits | (t.host_h & kHalfMask)});
}
