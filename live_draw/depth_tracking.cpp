/*
 * Keeps a table of depth targets keyed by guest location and offset, and refreshes a sampleable
 * copy of each on demand. A lookup returns a 1-based entry number, making or enlarging the targets
 * as needed, and 0 sends the caller to the shared target. Depth writes mark the entry stale, and
 * the next request for its snapshot records the copy through the installed operations. The
 * operations must be installed and then initialised before a snapshot can be taken. The table, the
 * counters and the per-frame budget are plain globals without a lock here.
 */
#include "live_draw/depth_tracking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/frame_number.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "live_draw/staging.h"
#include "live_draw/texture_pool.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kOne = GPU_MAPPING_ONE;
constexpr uint32_t kRedEverywhere = gpu_mapping(0, 0, 0, kOne);

// Entry n sits at index n - 1, which leaves 0 free to mean no entry. Only the first g_count places
// are in use.
LiveZetaEntry g_zeta[LD_ZETA_ENTRIES];
uint32_t g_count = 0;
int32_t g_tracking = -1; // unread
const LdDepthSnapshotOps* g_ops = nullptr;
bool g_pass_ready = false;
// The frame that g_tables_used counts for. UINT32_MAX is the starting mark, so the first snapshot
// begins a new count.
uint32_t g_tables_frame = UINT32_MAX, g_tables_used = 0;
LdZetaStats g_stats;

// A side at the scale, rounded to nearest; at least 1 when the side is not 0; unscaled at 1.
uint32_t scaled(uint32_t side, float scale) {
    if (scale == 1.0f || side == 0) return side;
    auto v = static_cast<uint32_t>(std::lround(static_cast<double>(side) * scale));
    return v ? v : 1;
}

// The list being recorded may still use the texture, so it is tagged with the fence value after
// the last submitted one. With fence_value 41 it is held for 42.
void retire(LiveDrawContext* c, GpuTexture* t) {
    if (!t) return;
    if (!ld_tex_pool_retire(t, c->fence_value + 1)) {
        // The list is full: the frame is submitted first, so every texture in it is done.
        ld_submit_frame(c, LD_SUBMIT_RELEASE_FULL);
        ld_tex_pool_collect(gpu_fence_completed(c->fence));
        // The fence value is read again because the submit above can have moved it.
        ld_tex_pool_retire(t, c->fence_value + 1);
    }
}

// Makes entry n's targets at `w` x `h` guest pixels; false (entry not valid) when the depth cannot be made.
bool make(LiveDrawContext* c, uint32_t n, uint32_t location, uint32_t offset, uint32_t w, uint32_t h,
          uint32_t clip_w, uint32_t clip_h, float scale) {
    LiveZetaEntry& e = g_zeta[n - 1];
    // Wipes the old texture pointers, so a caller remaking an entry has to retire both textures
    // first. The key is set again at once, which lets a failed entry still be found by a later
    // lookup.
    e = {};
    e.location = location, e.offset = offset;
    GpuTexture* depth =
        c->device ? gpu_texture_create(c->device, GPU_FORMAT_D24S8, scaled(w, scale), scaled(h, scale),
                                       GPU_USAGE_DEPTH_STENCIL | GPU_USAGE_SAMPLED, GPU_STATE_DEPTH_WRITE)
                  : nullptr;
    if (!depth) {
        g_stats.create_failed++;
        std::fprintf(stderr, "[zetatrack] live create failed %u:0x%X hr=0x%08lX; shared fallback\n", location,
                     offset, 0ul);
        return false;
    }
    e.depth = depth;
    e.backing_w = w, e.backing_h = h, e.scale = scale;
    // A clip of 0 means the whole backing, and a larger clip is cut to it.
    e.clip_w = std::min(clip_w ? clip_w : w, w);
    e.clip_h = std::min(clip_h ? clip_h : h, h);
    // The snapshot covers the clip, not the backing: a 640x480 clip at scale 1.5 gives 960x720
    // even when the backing is 1280x720.
    uint32_t sw = std::max(1u, scaled(e.clip_w, scale)), sh = std::max(1u, scaled(e.clip_h, scale));
    e.snapshot = g_ops && g_ops->create_snapshot ? g_ops->create_snapshot(c, sw, sh) : nullptr;
    if (!e.snapshot) {
        std::fprintf(stderr,
                     "[zetatrack] live snapshot create failed %u:0x%X %ux%u hr=0x%08lX; guest fallback\n",
                     location, offset, sw, sh, 0ul);
    } else if (c->staging_views) {
        // The three views are written at fixed places offset by n, where the dispatch and the
        // draws look for them. Entry 5 uses 1221 for its depth, 69 for the sampled snapshot and
        // 1285 for the written one.
        ld_direct_enter();
        gpu_write_view(c->staging_views, LD_ZETA_DEPTH_VIEW_BASE + n,
                       {e.depth, GPU_FORMAT_R32F, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
        // Read by the draws as the depth in every colour channel, alpha 1.
        gpu_write_view(c->staging_views, LD_SNAPSHOT_VIEW_BASE + n,
                       {e.snapshot, GPU_FORMAT_R32F, GPU_VIEW_2D, kRedEverywhere});
        gpu_write_uav(c->staging_views, LD_SNAPSHOT_UAV_BASE + n, e.snapshot, GPU_FORMAT_R32F);
        ld_direct_leave();
    }
    ld_begin_recording(c);
    // A new target holds no defined depth, so it is cleared to 1.0 before anything is drawn into
    // it.
    ld_list_calls().clear_dsv(c->list, e.depth, 1.0f, 0);
    // Stored one higher than the frame number so that frame 0 differs from never cleared.
    e.cleared_frame = ld_frame_number() + 1;
    e.valid = 1;
    g_stats.created++;
    std::fprintf(
        stderr, "[zetatrack] live new #%u %u:0x%X backing=%ux%u clip=%ux%u canvas=%ux%u host x%.3g\n", n - 1,
        location, offset, w, h, e.clip_w, e.clip_h, c->guest_w, c->guest_h, static_cast<double>(scale));
    return true;
}

} // namespace

// Readiness belongs to the installed operations, so depth_snapshot_init has to run again after
// every change.
void ld_depth_snapshot_set_ops(const LdDepthSnapshotOps* ops) {
    g_ops = ops;
    g_pass_ready = false;
}

bool ld_zeta_tracking_on() {
    if (g_tracking < 0) {
        g_tracking = env_get("RSX_NO_ZETA_TRACK") ? 0 : 1;
        std::fprintf(stderr, "[zetatrack] live per-zeta depth %s\n",
                     g_tracking ? "ON" : "OFF (legacy shared target)");
    }
    return g_tracking == 1;
}

// The key is location and offset only. A match is reused when it is valid, covers the wanted size
// on both axes and has exactly the same scale; otherwise it is remade in place and keeps its
// number.
uint32_t zeta_track_live(LiveDrawContext* c, uint32_t location, uint32_t offset, uint32_t clip_w,
                         uint32_t clip_h, float scale) {
    if (!ld_zeta_tracking_on()) return 0;
    const uint32_t want_w = std::max(c->guest_w, clip_w), want_h = std::max(c->guest_h, clip_h);
    for (uint32_t i = 0; i < g_count; i++) {
        LiveZetaEntry& e = g_zeta[i];
        if (e.location != location || e.offset != offset) continue;
        if (e.valid && e.backing_w >= want_w && e.backing_h >= want_h && e.scale == scale) return i + 1;
        // Each axis keeps its larger value: a 1280x720 backing asked for 1024x1024 becomes
        // 1280x1024. This stops two alternating sizes from remaking the target each time.
        uint32_t w = std::max(e.backing_w, want_w), h = std::max(e.backing_h, want_h);
        std::fprintf(stderr, "[zetatrack] live zeta %u:0x%X outgrown %ux%u -> %ux%u (x%.3g -> x%.3g)\n",
                     location, offset, e.backing_w, e.backing_h, w, h, static_cast<double>(e.scale),
                     static_cast<double>(scale));
        g_stats.outgrown++;
        retire(c, e.depth);
        retire(c, e.snapshot);
        // The old depth is not carried over. When this fails the entry stays invalid, so the next
        // lookup comes back here and tries again.
        return make(c, i + 1, location, offset, w, h, clip_w, clip_h, scale) ? i + 1 : 0;
    }
    if (g_count == LD_ZETA_ENTRIES) {
        g_stats.full++;
        std::fprintf(stderr, "[zetatrack] live cache full; shared fallback\n");
        return 0;
    }
    uint32_t n = g_count + 1;
    // The count rises only after success, so a failed creation leaves the place free for the next
    // new buffer.
    if (!make(c, n, location, offset, want_w, want_h, clip_w, clip_h, scale)) return 0;
    g_count++;
    return n;
}

int32_t depth_snapshot_init(LiveDrawContext* c) {
    g_pass_ready = g_ops && g_ops->init && g_ops->dispatch && g_ops->init(c) == 0;
    return g_pass_ready ? 0 : -1;
}

void zeta_note_depth_write(uint32_t n) {
    if (n >= 1 && n <= g_count) g_zeta[n - 1].needs_snapshot = 1;
}

void ld_zeta_mark_cleared(uint32_t n) {
    if (n >= 1 && n <= g_count) g_zeta[n - 1].cleared_frame = ld_frame_number() + 1;
}

// Without a depth write since the last copy nothing is recorded and the earlier answer stands.
// When the budget is spent or the dispatch declines, an older snapshot is still offered if there
// is one, and needs_snapshot stays set for a later try.
uint32_t depth_snapshot_take(LiveDrawContext* c, uint32_t n) {
    if (n == 0 || n > g_count || !g_pass_ready) return 0;
    LiveZetaEntry& e = g_zeta[n - 1];
    if (!e.depth || !e.snapshot) return 0;
    if (!e.needs_snapshot) return e.snapshot_ready;
    const uint32_t frame = ld_frame_number();
    if (g_tables_frame != frame) g_tables_frame = frame, g_tables_used = 0;
    if (g_tables_used >= LD_SNAPSHOT_TABLES) {
        g_stats.exhausted++;
        std::fprintf(stderr, "[zetatrack] depth snapshot descriptor ring exhausted at frame %u\n", frame);
        return e.snapshot_ready;
    }
    g_tables_used++;
    // The same sizes as when the snapshot was made, so the dispatch covers the texture exactly.
    uint32_t w = std::max(1u, scaled(e.clip_w, e.scale)), h = std::max(1u, scaled(e.clip_h, e.scale));
    ld_begin_recording(c);
    ld_direct_enter();
    gpu_pass_record(c, LD_PASS_DEPTH_SNAPSHOT, e.offset, 0, w, h, 0, 0);
    bool done = g_ops->dispatch(c, n, e, w, h);
    ld_direct_leave();
    if (!done) return e.snapshot_ready;
    // The pass left its own root signature and pipeline on the list.
    c->passes_outside++;
    g_stats.snapshots++;
    // Tells the next dispatch to move the snapshot back to unordered access first. A remade entry
    // starts at 0 again, matching its new texture.
    e.snapshot_in_shader_state = 1;
    e.needs_snapshot = 0;
    e.snapshot_ready = 1;
    return 1;
}

const LiveZetaEntry* ld_zeta_entry(uint32_t n) {
    return n >= 1 && n <= g_count ? &g_zeta[n - 1] : nullptr;
}

uint32_t ld_zeta_count() {
    return g_count;
}

LdZetaStats ld_zeta_stats() {
    return g_stats;
}

// The used-table count needs no reset, since the unmatched frame number makes the next snapshot
// zero it.
void ld_zeta_reset_for_test(bool tracking) {
    g_count = 0;
    g_tracking = tracking ? 1 : 0;
    g_stats = {};
    g_tables_frame = UINT32_MAX;
}
