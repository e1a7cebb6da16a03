#pragma once
// Depth tracking: every guest zeta buffer (location, offset) gets a depth target of its own, sized
// to cover the canvas and its clip at the internal scale, made again larger when it is outgrown.
// A draw that samples a tracked buffer reads a snapshot of its depth that a compute pass copies into
// a float texture, at most once between two depth writes. The pass is reached through
// LdDepthSnapshotOps: bring-up installs the GPU's (depth_snapshot_pass.h), tests may count instead,
// and with none installed no snapshot is available (the translator then reads guest memory).
#include <cstdint>

#include "gpu/gpu.h"

constexpr uint32_t LD_ZETA_ENTRIES = 64;
// Entry n's places in the staging heap: its snapshot as the draws read it, its depth as the pass
// reads it, and the snapshot as the pass writes it.
constexpr uint32_t LD_SNAPSHOT_VIEW_BASE = 64;
constexpr uint32_t LD_ZETA_DEPTH_VIEW_BASE = 1216;
constexpr uint32_t LD_SNAPSHOT_UAV_BASE = 1280;
constexpr uint32_t LD_SNAPSHOT_TABLES = 4096; // per-frame descriptor tables a frame may take

struct LiveZetaEntry {
    uint32_t location, offset;
    GpuTexture* depth;
    GpuTexture* snapshot;
    uint32_t backing_w, backing_h; // guest pixels
    float scale;
    uint32_t clip_w, clip_h;
    uint32_t snapshot_in_shader_state; // 0 unordered access (as made), 1 pixel-shader resource
    uint32_t valid, needs_snapshot, snapshot_ready;
    uint32_t cleared_frame; // frame number + 1 of the last clear, 0 none
};

struct LiveDrawContext;
// The snapshot pass as the seam will give it; a null slot means the pass is not there.
struct LdDepthSnapshotOps {
    // Compiles the snapshot shader, makes its root signature and compute pipeline: 0, or -1.
    int32_t (*init)(LiveDrawContext* c);
    // An R32_FLOAT texture of w x h with unordered access, in that state; none on failure.
    GpuTexture* (*create_snapshot)(LiveDrawContext* c, uint32_t w, uint32_t h);
    // Records for entry n (its views in the staging heap): depth to shader resource, the snapshot
    // to unordered access (when it is in the shader state), the dispatch of ceil(w / 8) x ceil(h / 8)
    // groups, the barriers back (depth write, snapshot to pixel-shader resource). False when
    // nothing was recorded.
    bool (*dispatch)(LiveDrawContext* c, uint32_t n, const LiveZetaEntry& e, uint32_t w, uint32_t h);
};
// Installs the pass (bring-up, and tests); null: none.
void ld_depth_snapshot_set_ops(const LdDepthSnapshotOps* ops);

// The entry number 1..64 to render the zeta buffer's depth into, or 0 for the shared target.
uint32_t zeta_track_live(LiveDrawContext* c, uint32_t location, uint32_t offset, uint32_t clip_w,
                         uint32_t clip_h, float scale);
// 1 when entry n's snapshot can be sampled (taken now when its depth changed since), else 0.
uint32_t depth_snapshot_take(LiveDrawContext* c, uint32_t n);
// Once at bring-up: 0, or -1 when the pass cannot be made (snapshots then unavailable).
int32_t depth_snapshot_init(LiveDrawContext* c);
// A draw wrote entry n's depth; a clear of it was recorded in this frame.
void zeta_note_depth_write(uint32_t n);
void ld_zeta_mark_cleared(uint32_t n);

const LiveZetaEntry* ld_zeta_entry(uint32_t n); // 1-based; null outside the table
uint32_t ld_zeta_count();
struct LdZetaStats {
    uint64_t created, outgrown, full, create_failed, snapshots, exhausted;
};
LdZetaStats ld_zeta_stats();
// RSX_NO_ZETA_TRACK read (once, with its line) on the first call; tests set it.
bool ld_zeta_tracking_on();
void ld_zeta_reset_for_test(bool tracking);
