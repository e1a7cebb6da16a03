// Depth tracking on the GPU back end: targets sized to the canvas and the clip, made again when
// the scale changes, the 65th buffer on the shared target, RSX_NO_ZETA_TRACK, snapshots taken
// once between depth writes through a counting snapshot pass.
#include <gtest/gtest.h>

#include <string>

#include "frame_helpers.h"
#include "live_draw/depth_tracking.h"

namespace {

// No test sets these back, so absolute checks such as g_dispatches == 1 rely on each body starting
// with fresh globals.
uint32_t g_dispatches = 0, g_snapshots_made = 0;
bool g_fail_snapshots = false;
// The second callback makes a real texture, or returns null once g_fail_snapshots is set. The
// third copies no depth: it counts the call and reports success, so g_dispatches tells how often a
// snapshot was really taken.
const LdDepthSnapshotOps kCounting = {
    [](LiveDrawContext*) { return 0; },
    [](LiveDrawContext* c, uint32_t w, uint32_t h) -> GpuTexture* {
        if (g_fail_snapshots) return nullptr;
        g_snapshots_made++;
        return gpu_texture_create(c->device, GPU_FORMAT_R32F, w, h, GPU_USAGE_SAMPLED, GPU_STATE_PS_RESOURCE);
    },
    [](LiveDrawContext*, uint32_t, const LiveZetaEntry&, uint32_t, uint32_t) { return ++g_dispatches, true; },
};

// The order matters: ld_init fills the context the rest uses, and the callbacks must be in place
// before depth_snapshot_init, which returns -1 without them. A false return fails the caller's
// ISO_CHECK.
bool bring_up_tracking(bool tracking = true) {
    if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) return false;
    ld_depth_snapshot_set_ops(&kCounting);
    ld_zeta_reset_for_test(tracking);
    return depth_snapshot_init(&ld_ctx) == 0;
}

// Each axis takes the larger of canvas and clip on its own: a 1920x400 clip on the 1280x720 canvas
// gives 1920x720, and an empty clip gives the canvas size.
TEST(LdZeta, TargetsCoverCanvasAndClip) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up_tracking());
        struct Case {
            uint32_t offset, clip_w, clip_h, want_w, want_h;
        } cases[] = {
            {0x100000, 640, 360, 1280, 720}, {0x200000, 1920, 400, 1920, 720}, {0x300000, 0, 0, 1280, 720}};
        for (const Case& k : cases) {
            uint32_t n = zeta_track_live(&ld_ctx, 0, k.offset, k.clip_w, k.clip_h, 1.0f);
            const LiveZetaEntry* e = ld_zeta_entry(n);
            ISO_CHECK(n != 0 && e && e->backing_w == k.want_w && e->backing_h == k.want_h);
            // A zero clip width is stored as the full target width, so the third case expects 1280
            // here and not 0.
            ISO_CHECK(e->clip_w == (k.clip_w ? k.clip_w : k.want_w));
            uint32_t w = 0, h = 0;
            // Asks the texture itself, so the recorded backing size and the real allocation cannot
            // drift apart unnoticed.
            gpu_texture_size(e->depth, &w, &h);
            ISO_CHECK(w == k.want_w && h == k.want_h);
            // The same buffer again: the same entry, nothing made.
            ISO_CHECK(zeta_track_live(&ld_ctx, 0, k.offset, k.clip_w, k.clip_h, 1.0f) == n);
        }
        ISO_CHECK(ld_zeta_stats().created == 3);
        return true;
    });
}

TEST(LdZeta, ScaleChangeRemakesEachTargetOnItsNextUse) {
    // Each line is checked by the count in the body; the pattern stays simple for every target.
    RUN_ISOLATED_MATCHING((with({})), "live zeta 0:0x200000 outgrown 1280x720 -> 1280x720 \\(x1 -> x2\\)",
                          [] {
                              ISO_CHECK(bring_up_tracking());
                              uint32_t a = zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f);
                              uint32_t b = zeta_track_live(&ld_ctx, 0, 0x200000, 1280, 720, 1.0f);
                              // The entry keeps its number when its texture is remade, so numbers
                              // handed out at x1 stay valid at x2.
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 2.0f) == a);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x200000, 1280, 720, 2.0f) == b);
                              uint32_t w = 0, h = 0;
                              gpu_texture_size(ld_zeta_entry(a)->depth, &w, &h);
                              // The 1280x720 backing size stays the same and the texture holds it
                              // times the scale, 2560x1440. Each buffer was outgrown once, on its
                              // own call.
                              ISO_CHECK(w == 2560 && h == 1440 && ld_zeta_stats().outgrown == 2);
                              return true;
                          });
}

TEST(LdZeta, The65thBufferUsesTheSharedTarget) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up_tracking());
        // Entry numbers start at 1 because 0 stands for the shared target.
        for (uint32_t i = 0; i < LD_ZETA_ENTRIES; i++)
            ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x10000 * (i + 1), 64, 64, 1.0f) == i + 1);
        // Offset 0x10000 is already tracked with 0 as the second argument. Getting 0 back for it
        // with 1 shows that this argument is part of an entry's identity.
        ISO_CHECK(zeta_track_live(&ld_ctx, 1, 0x10000, 64, 64, 1.0f) == 0);
        ISO_CHECK(zeta_track_live(&ld_ctx, 1, 0x10000, 64, 64, 1.0f) == 0);
        // The same refused buffer was asked for twice, so the count is of refusals and not of
        // distinct buffers.
        ISO_CHECK(ld_zeta_stats().full == 2);
        return true;
    });
}

TEST(LdZeta, SnapshotsOnlyAfterDepthWrites) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up_tracking());
        uint32_t n = zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 0); // nothing drawn, nothing taken
        // One noted write allows one dispatch: the first take below copies, the second reuses that
        // snapshot, and both return 1.
        zeta_note_depth_write(n);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1);
        ISO_CHECK(g_dispatches == 1);
        zeta_note_depth_write(n);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1 && g_dispatches == 2);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, 0) == 0);
        // A snapshot that cannot be made: depth still tracked, sampling falls back.
        g_fail_snapshots = true;
        // A new buffer is needed here, since the first entry already owns a snapshot texture and
        // might not ask for another.
        uint32_t m = zeta_track_live(&ld_ctx, 0, 0x200000, 1280, 720, 1.0f);
        zeta_note_depth_write(m);
        ISO_CHECK(m != 0 && depth_snapshot_take(&ld_ctx, m) == 0);
        return true;
    });
}

TEST(LdZeta, NoTrackingSharesOneTarget) {
    RUN_ISOLATED_MATCHING((with({{"RSX_NO_ZETA_TRACK", "1"}})),
                          "\\[zetatrack\\] live per-zeta depth OFF \\(legacy shared target\\)\n", [] {
                              // Brought up by hand, because bring_up_tracking sets tracking
                              // directly and the environment variable has to decide here.
                              if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) return false;
                              ld_depth_snapshot_set_ops(&kCounting);
                              depth_snapshot_init(&ld_ctx);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f) == 0);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x200000, 640, 480, 1.0f) == 0);
                              ISO_CHECK(depth_snapshot_take(&ld_ctx, 1) == 0 && g_dispatches == 0);
                              return true;
                          });
}

TEST(LdZeta, NoSnapshotPassNoSnapshots) {
    RUN_ISOLATED((with({})), [] {
        if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) return false;
        ld_depth_snapshot_set_ops(nullptr);
        ld_zeta_reset_for_test(true);
        ISO_CHECK(depth_snapshot_init(&ld_ctx) == -1);
        uint32_t n = zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f);
        // Even with a write noted, the take below gives 0. Tracking does not depend on the
        // snapshot pass, so the entry still gets number 1.
        zeta_note_depth_write(n);
        ISO_CHECK(n == 1 && depth_snapshot_take(&ld_ctx, n) == 0);
        return true;
    });
}

} // namespace
