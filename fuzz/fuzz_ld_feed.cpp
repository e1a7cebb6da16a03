// Method streams into the live-draw renderer, brought up once off screen on the host's GPU back
// end: each header of the input goes to the feed as a block or word by word, with clears, draw
// ranges, inline data, display buffers (ids up to 15), 2D copies (1:1, resolves and the tracking
// of a display buffer's source) and flips naming any buffer among them. The renderer must stay up,
// keep its tables inside their limits, answer copies with their known results and count a frame
// only for a flip that shows a surface. Clip sizes and copy sizes are cut to 256 and pitches to
// 4096 so that an input cannot ask for gigabytes of surfaces; sizes above 8192 are tried once at
// start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_require.h"
#include "host/process.h"
#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/copies.h"
#include "live_draw/frame_end.h"
#include "live_draw/frame_number.h"
#include "live_draw/render_thread.h"
#include "live_draw/surfaces.h"
#include "rsx/method_state.h"

namespace {

constexpr uint32_t kMaxClip = 256;
constexpr uint32_t kMaxWords = 64;
constexpr uint32_t kClipMask = 0xFFFF;
constexpr uint32_t kFlipOp = 0xF, kDisplayBufferOp = 0xE, kCopyOp = 0xD;
constexpr uint32_t kMaxPitch = 4096;
constexpr uint32_t kCopyWords = 5;

uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// A clip register's width or height cut to kMaxClip.
uint32_t cut_clip(uint32_t v) {
    uint32_t side = (v >> 16) % (kMaxClip + 1);
    return side << 16 | (v & kClipMask);
}

bool is_clip(uint32_t raw) {
    uint32_t m = raw & 0x1FFC;
    return m == RSX_SURFACE_CLIP_H || m == RSX_SURFACE_CLIP_V;
}

// A copy: source and destination offsets, pitches (source << 16 | destination), size (w << 16 |
// h) and steps (resolves) or output position; the header's low bits pick the kind and locations.
void copy(uint32_t h, const uint8_t* p) {
    uint32_t src = word_at(p), dst = word_at(p + 4), pitches = word_at(p + 8), dims = word_at(p + 12),
             last = word_at(p + 16);
    uint32_t src_pitch = (pitches >> 16) % (kMaxPitch + 1),
             dst_pitch = (pitches & kClipMask) % (kMaxPitch + 1);
    uint32_t w = (dims >> 16) % (kMaxClip + 1), hgt = (dims & kClipMask) % (kMaxClip + 1);
    uint32_t src_main = h >> 2 & 1, dst_main = h >> 3 & 1;
    switch (h & 3) {
    case 0: {
        int32_t r =
            ld_blit_from_live_surface(&ld_ctx, src_main, src, src_pitch, dst_main, dst, dst_pitch, w, hgt);
        require(r >= LD_BLIT_COPY_FAILED && r <= LD_BLIT_COPIED);
        break;
    }
    case 1: {
        int32_t r = ld_blit_resolve_to_display(&ld_ctx, src_main, src, src_pitch, last, last, dst_main, dst,
                                               dst_pitch, last & 0xFF, last >> 8 & 0xFF, w, hgt);
        require(r == 0 || r == 1);
        break;
    }
    default:
        ld_display_buffer_track_surface(&ld_ctx, src_main, src, dst_main, dst);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host_setenv("RSX_LIVE_DRAW", "1");
    host_setenv("RSX_TEST_SOFTWARE_FALLBACK", "1");
    host_setenv("PS3_NO_DIALOGS", "1");
    if (ld_init(0, 64, 64, nullptr, nullptr) != 0) std::abort();
    // Too large: refused, nothing made.
    require(ld_surface_get(&ld_ctx, 0, 0x100, 8193, 16, GPU_FORMAT_RGBA8) == -1);
    require(ld_surface_get(&ld_ctx, 0, 0x100, 16, 65535, GPU_FORMAT_RGBA8) == -1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Headers: an op nibble, then raw method (16 bits) and count; words follow.
    size_t at = 0;
    uint32_t words[kMaxWords];
    while (at + 4 <= size) {
        uint32_t h = word_at(data + at);
        at += 4;
        uint32_t op = h >> 28, raw = h & 0xFFFC, count = (h >> 16 & 0x3F) + 1;
        if (op == kFlipOp) {
            uint32_t frames = ld_frame_number();
            ld_flip(h & 0xF);
            ld_wait_render_idle(ld_ring_write_position());
            bool shown = ld_scanout_surface(&ld_ctx, h & 0xF) >= 0;
            require(ld_frame_number() == frames + (shown ? 1 : 0));
            continue;
        }
        if (op == kDisplayBufferOp) {
            if (at + 8 > size) break;
            uint32_t offset = word_at(data + at), dims = word_at(data + at + 4);
            at += 8;
            ld_set_display_buffer(h & 0xF, h >> 4 & 1, offset, 5120, dims >> 16, dims & kClipMask);
            continue;
        }
        if (op == kCopyOp) {
            if (at + 4 * kCopyWords > size) break;
            copy(h, data + at);
            at += 4 * kCopyWords;
            continue;
        }
        uint32_t n = 0;
        for (; n < count && at + 4 <= size; n++, at += 4)
            words[n] = word_at(data + at);
        bool increment = op & 1;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t r = increment ? raw + 4 * i : raw;
            // Host-order words, as the feed takes them.
            uint32_t v = __builtin_bswap32(words[i]);
            if (is_clip(r)) words[i] = __builtin_bswap32(cut_clip(v));
        }
        if (op & 2) {
            for (uint32_t i = 0; i < n; i++)
                ld_feed_method(increment ? raw + 4 * i : raw, __builtin_bswap32(words[i]));
        } else {
            ld_feed_methods(raw, increment, words, n);
        }
    }
    require(ld_ctx.ready.load() == 1);
    require(ld_ctx.surface_count <= LD_MAX_SURFACES);
    require(ld_draw_lists.arrays_count <= LD_DRAW_RANGES && ld_draw_lists.index_count <= LD_DRAW_RANGES);
    for (uint32_t i = 0; i < ld_ctx.surface_count; i++) {
        const LiveSurface& s = ld_ctx.surfaces[i];
        require(s.width >= 1 && s.width <= LD_MAX_SURFACE_SIDE && s.height >= 1 &&
                s.height <= LD_MAX_SURFACE_SIDE);
    }
    return 0;
}
