// Clips in the live-draw frame end: the presented back buffer reaches the recorder's hand-over a
// frame later, through the shared rules and readback_slot_release.
#include "frame_helpers.h"

#include "display/clip_capture.h"
#include "display/media_slots.h"
#include "live_draw/clip_copy.h"

namespace {

struct Seen {
    int64_t now = 1'000'000'000;
    int taken = 0;
    uint32_t first_pixel = 0, w = 0, h = 0;
};
Seen g_seen;

const DisplayMediaSlots kMedia = {
    [] { return true; },
    [] { return g_seen.now; },
    [](const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t, bool, int64_t, void (*release)(void*),
       void* ctx) -> int32_t {
        g_seen.taken++;
        g_seen.w = w;
        g_seen.h = h;
        g_seen.first_pixel = static_cast<uint32_t>(pixels[0]) << 16 | pixels[1] << 8 | pixels[2];
        release(ctx);
        return 1;
    },
    [] {},
};

TEST(LdClipCopy, ThePresentedFrameIsHandedOverOnceTheGpuIsPast) {
    RUN_ISOLATED((with({})), [] {
        ld_clip_state()->media = &kMedia;
        Picture back;
        ISO_CHECK(sky_frame(&back));
        ISO_CHECK(g_seen.taken == 0);
        // Two more frames an interval apart: the first copy is collected, the second made.
        for (int i = 0; i < 2; i++) {
            g_seen.now += CLIP_CAPTURE_INTERVAL;
            sky_flip();
        }
        ISO_CHECK(g_seen.taken >= 1);
        ISO_CHECK(g_seen.w == back.w && g_seen.h == back.h);
        ISO_CHECK(g_seen.first_pixel == (kSky & 0xFFFFFF));
        return true;
    });
}

} // namespace
