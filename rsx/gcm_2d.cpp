/*
 * Carries out the methods of the 2D objects by writing and copying pixels in guest memory.
 * gcm_2d_method picks the surface, image or scaled handler by subchannel; the handlers latch words
 * in g_2d, except that an inline word writes its pixel at once and the scaled input point starts a
 * blit from the words latched so far. The blit becomes the one g_job, which runs as far as the
 * pass's budget goes; gcm_2d_new_pass refills the budget and gcm_2d_resume copies on. A running
 * job still reads g_2d, so further methods must wait until gcm_2d_busy() is false.
 */
#include "rsx/gcm_2d.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "rsx/display_slots.h"
#include "rsx/gcm_env.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Methods of the 2D objects.
enum : uint32_t {
    M_LOCATION_A = 0x184,
    M_LOCATION_B = 0x188,
    M_FORMAT = 0x300,
    M_PITCH_OR_POINT = 0x304,
    // The same number means different things by subchannel: 0x30C is a surface's offset or a
    // scaled image's clip size, 0x400 the first inline pixel or a scaled image's input size.
    M_SURFACE_OFFSET = 0x30C,
    M_CLIP_POINT = 0x308,
    M_CLIP_SIZE = 0x30C,
    M_OUT_POINT = 0x310,
    M_OUT_SIZE = 0x314,
    M_DS_DX = 0x318,
    M_DT_DY = 0x31C,
    M_INLINE_FIRST = 0x400,
    M_INLINE_LAST = 0x7FC,
    M_IN_SIZE = 0x400,
    M_IN_FORMAT = 0x404,
    M_IN_OFFSET = 0x408,
    M_IN_POINT = 0x40C,
};
constexpr uint32_t kOne = 0x100000; // 1.0 in 12.20 fixed point
constexpr uint32_t kMaxLog2 = 15;   // the largest side a swizzled surface can have
constexpr uint32_t kSwizzleColour = 3;
constexpr uint32_t kSurfaceFormat8 = 1, kSurfaceFormat16 = 4;
constexpr uint32_t kColour16 = 7, kColour8 = 8, kColour32 = 3, kColour32b = 13;
constexpr uint32_t kTraceReport = 400000;
constexpr uint32_t kGatePeriod = 64;
constexpr uint32_t kTraceSubchannels = 8, kTraceMethods = 0x800;
constexpr int kInlineLogs = 6, kSwizzleFormatLogs = 4, kSkipLogs = 4;

struct Surface {
    uint32_t location, format, pitch, offset;
};
struct Image {
    uint32_t point;
};
// `set` turns 1 with the first format word and stays so until a reset; `subchannel` is the one
// that sent the latest format, which decides how image_word reads method 0x304.
struct Swizzled {
    uint32_t format, offset, set, subchannel;
};
// Words persist from blit to blit, so a command needs to send only what changed before its input
// point.
struct Scaled {
    uint32_t location, colour, clip_point, clip_size, out_point, out_size, ds_dx, dt_dy, in_size, in_format,
        in_offset, in_point;
};
struct State2d {
    Surface surface;
    Image image;
    Swizzled swizzled;
    Scaled scaled;
    uint8_t traced[kTraceSubchannels][kTraceMethods / 4];
    uint32_t methods;
};
State2d g_2d;
std::atomic<int> g_inline_logs{0}, g_format_logs{0}, g_skip_logs{0}, g_unhandled_logs{0}, g_dbg_logs{0};
uint32_t g_blits;
// A guest's words can ask for 65535 x 65535 pixels per blit and thousands of blits per header:
// the pass's budget bounds what one pass copies.
uint32_t g_pixels_left = GCM_PASS_PIXELS;
bool g_gate_open;

bool is_main(uint32_t location) {
    return location == GCM_LOCATION_MAIN;
}
uint32_t lo(uint32_t w) {
    return w & 0xFFFF;
}
uint32_t hi(uint32_t w) {
    return w >> 16;
}
uint32_t resolve(uint32_t location, uint32_t offset) {
    return cellGcmResolveLocated(!is_main(location), offset);
}

// Pixels go only where a guest address of `bytes` bytes fits: above the null page, inside guest
// memory. Guest words and sizes may describe anything.
bool pixel_ok(uint64_t address, uint32_t bytes) {
    // Callers keep addresses in 64 bits until this test has passed, since narrowing first would
    // let a too large one wrap into valid memory.
    return address >= VM_NULL_PAGE_END && address + bytes <= vm_guest_top();
}

// 2^log2 for a swizzle side, 0 (never a width) when it is too large to be one.
uint32_t side(uint32_t log2) {
    return log2 > kMaxLog2 ? 0 : 1u << log2;
}

int64_t setting(const char* name, int64_t fallback) {
    return gcm_env_number(name, fallback);
}

void trace(uint32_t subchannel, uint32_t method, uint32_t value) {
    static const bool on = setting("GCM2D_TRACE", 0) != 0;
    if (!on || method >= kTraceMethods) return;
    uint8_t& seen = g_2d.traced[subchannel][method / 4];
    if (!seen) {
        seen = 1;
        std::printf("[GCM2D-TRACE] subch=%u method=0x%04X (first, data=0x%08X)%c", subchannel, method, value,
                    '\n');
    }
    if (++g_2d.methods != kTraceReport) return;
    std::printf("[GCM2D-TRACE] --- subchannels used: ");
    for (uint32_t s = 0; s < kTraceSubchannels; s++) {
        uint32_t n =
            static_cast<uint32_t>(std::count(std::begin(g_2d.traced[s]), std::end(g_2d.traced[s]), 1));
        if (n) std::printf("%u(%u methods) ", s, n);
    }
    std::printf("---%c", '\n');
}

// Each inline method is one 4-byte pixel, placed by its number. With the point at x 10, y 2 and a
// pitch of 256, method 0x408 gives k = 2 and writes at base + 2 * 256 + 4 * 12 = base + 560.
void inline_pixel(uint32_t method, uint32_t value) {
    const Surface& s = g_2d.surface;
    uint32_t k = (method - M_INLINE_FIRST) / 4;
    uint32_t x = lo(g_2d.image.point) + k, y = hi(g_2d.image.point);
    uint32_t base = resolve(s.location, s.offset);
    uint64_t dst = uint64_t{base} + uint64_t{y} * hi(s.pitch) + 4ull * x;
    if (report_turn(g_inline_logs, kInlineLogs))
        std::printf("[GCM2D] inline write dst=0x%08X (off=0x%X dma=0x%X pt=%u,%u pitch=%u) = 0x%08X\n",
                    static_cast<uint32_t>(dst), s.offset, s.location, x, y, hi(s.pitch), value);
    if (pixel_ok(dst, 4)) hle_store_be32(static_cast<uint32_t>(dst), value);
}

void surface_word(uint32_t method, uint32_t value) {
    Surface& s = g_2d.surface;
    switch (method) {
    case M_LOCATION_A:
    case M_LOCATION_B:
        s.location = value;
        break;
    case M_FORMAT:
        s.format = value;
        break;
    case M_PITCH_OR_POINT:
        s.pitch = value;
        break;
    case M_SURFACE_OFFSET:
        s.offset = value;
        break;
    default:
        break;
    }
}

void image_word(uint32_t subchannel, uint32_t method, uint32_t value) {
    Swizzled& z = g_2d.swizzled;
    if (method == M_FORMAT) {
        z.format = value;
        z.set = 1;
        z.subchannel = subchannel;
        if (report_turn(g_format_logs, kSwizzleFormatLogs))
            std::printf("[NV309E] format=0x%08X (log2 %ux%u fmt=0x%X)%c", value, side((value >> 16) & 0x1F),
                        side((value >> 24) & 0x1F), lo(value), '\n');
    } else if (method == M_PITCH_OR_POINT) {
        // On the subchannel that last sent a swizzle format this word is the swizzled offset; on
        // the other of the pair it is the point for inline pixels.
        if (z.set && z.subchannel == subchannel)
            z.offset = value;
        else
            g_2d.image.point = value;
    } else if (method >= M_INLINE_FIRST && method <= M_INLINE_LAST) {
        inline_pixel(method, value);
    }
}

void scaled_word(uint32_t method, uint32_t value) {
    Scaled& c = g_2d.scaled;
    switch (method) {
    case M_LOCATION_A:
        c.location = value;
        break;
    case M_FORMAT:
        c.colour = value;
        break;
    case M_CLIP_POINT:
        c.clip_point = value;
        break;
    case M_CLIP_SIZE:
        c.clip_size = value;
        break;
    case M_OUT_POINT:
        c.out_point = value;
        break;
    case M_OUT_SIZE:
        c.out_size = value;
        break;
    case M_DS_DX:
        c.ds_dx = value;
        break;
    case M_DT_DY:
        c.dt_dy = value;
        break;
    case M_IN_SIZE:
        c.in_size = value;
        break;
    case M_IN_FORMAT:
        c.in_format = value;
        break;
    case M_IN_OFFSET:
        c.in_offset = value;
        break;
    case M_IN_POINT:
        c.in_point = value;
        gcm_nv3089_blit();
        break;
    default:
        break;
    }
}

// The rectangle of one blit, decoded.
struct Blit {
    // The rectangle is in output pixels, the pitches are in bytes, and u and v are the input point
    // in 12.4, so 16 is one texel.
    uint32_t w, h, src_pitch, dst_pitch, x, y, u, v;
};

void gate_log(const Blit& b, bool swizzled) {
    static const char* gate = env_get("NV3089_GATE");
    if (!gate || !gate[0]) return;
    // g_blits was raised before this call, so the file is looked for at blits 1, 65, 129 and so
    // on; creating or deleting it switches the log while the program runs.
    if (g_blits % kGatePeriod == 1) {
        FILE* f = std::fopen(gate, "rb");
        g_gate_open = f != nullptr;
        if (f) std::fclose(f);
    }
    if (!g_gate_open) return;
    const Scaled& c = g_2d.scaled;
    std::printf("[NV3089G] fmt=0x%X out=%ux%u at %u,%u in=%ux%u uv=0x%08X ds=0x%X dt=0x%X src=0x%08X/%u "
                "dst=0x%08X/%u "
                "swz=%d%c",
                c.colour, b.w, b.h, b.x, b.y, lo(c.in_size), hi(c.in_size), c.in_point, c.ds_dx, c.dt_dy,
                c.in_offset, b.src_pitch, g_2d.surface.offset, b.dst_pitch, swizzled ? 1 : 0, '\n');
}

void live_draw_handoff(const Blit& b) {
    const Scaled& c = g_2d.scaled;
    const Surface& s = g_2d.surface;
    // The fractions of u and v are dropped and four bytes per pixel are assumed: u = 0x20, v =
    // 0x10 and a pitch of 1024 give in_offset + 1024 + 8.
    uint32_t src = c.in_offset + (b.v >> 4) * b.src_pitch + (b.u >> 4) * 4;
    uint32_t src_main = is_main(c.location), dst_main = is_main(s.location);
    if (c.ds_dx == kOne && c.dt_dy == kOne) {
        rsx_ld_blit_from_live_surface(src_main, src, b.src_pitch, dst_main,
                                      s.offset + b.y * b.dst_pitch + 4 * b.x, b.dst_pitch, b.w, b.h);
        return;
    }
    int done = rsx_ld_blit_resolve_to_display(src_main, src, b.src_pitch, c.ds_dx, c.dt_dy, dst_main,
                                              s.offset, b.dst_pitch, b.x, b.y, b.w, b.h);
    if (!done && c.in_point <= 0x00100010 && c.out_point == 0)
        rsx_ld_track_surface(src_main, c.in_offset, dst_main, s.offset);
}

// Source texel of output (row i, column j), stepped in 12.20 fixed point from the input point
// (12.4, so 16 more fraction bits).
uint64_t source_at(uint32_t base, uint32_t pitch, const Blit& b, uint32_t i, uint32_t j, uint32_t bytes) {
    const Scaled& c = g_2d.scaled;
    // Starting at u = 8 (0.5) with a step of 0x200000 (2.0), column 3 gives 0x80000 + 0x600000 =
    // 0x680000, and >> 20 picks texel 6. The sums are 64-bit because a high row or column times a
    // large step overflows 32.
    uint64_t row = ((uint64_t{b.v} << 16) + uint64_t{i} * c.dt_dy) >> 20;
    uint64_t col = ((uint64_t{b.u} << 16) + uint64_t{j} * c.ds_dx) >> 20;
    return base + pitch * row + col * bytes;
}

// The output must match the swizzled surface exactly: a format with 0x0607 in its upper half is
// 128 x 64 and takes just a blit of that size. An offset of 0 counts as no target.
bool swizzle_target(const Blit& b) {
    const Swizzled& z = g_2d.swizzled;
    static const bool on = setting("NV309E_BLIT", 1) != 0;
    uint32_t log2_w = (z.format >> 16) & 0xFF, log2_h = (z.format >> 24) & 0xFF;
    return on && z.set && z.offset && (g_2d.scaled.colour & 0xFF) == kSwizzleColour && side(log2_w) == b.w &&
           side(log2_h) == b.h;
}

// The narrow sizes need both formats to agree: colour 7 on surface format 4 gives 2 bytes, while a
// mixed pair such as 7 on 1 gives 4.
uint32_t pixel_bytes(uint32_t colour, uint32_t surface_format) {
    uint32_t size = colour == kColour16 ? 2 : colour == kColour8 ? 1 : 4;
    uint32_t surface = surface_format == kSurfaceFormat16 ? 2 : surface_format == kSurfaceFormat8 ? 1 : 4;
    return size == surface ? size : 4;
}

void copy_pixel(uint64_t from, uint64_t to, uint32_t bytes) {
    // A pixel outside guest memory is dropped alone; the rest of the blit goes on, and run_job has
    // charged for it already.
    if (!pixel_ok(from, bytes) || !pixel_ok(to, bytes)) return;
    uint32_t f = static_cast<uint32_t>(from), t = static_cast<uint32_t>(to);
    if (bytes == 4)
        hle_store_be32(t, vm_load_raw<uint32_t>(f));
    else if (bytes == 2)
        hle_store_be16(t, vm_load_raw<uint16_t>(f));
    else
        hle_store_u8(t, vm_load_raw<uint8_t>(f));
}

// A blit in progress: its addresses are taken when the command runs, and its pixels are copied
// as far as the pass's budget goes, the rest in the next passes.
struct BlitJob {
    bool active, swizzled;
    // The rectangle is a copy, but source_at and row_columns read the steps and the clip from
    // g_2d.scaled in every pass.
    Blit b;
    uint32_t src, bytes, log2_w, log2_h;
    uint64_t dst;
    uint32_t i, j; // the next pixel: row, column
};
BlitJob g_job;

void start_swizzle(BlitJob& k) {
    const Swizzled& z = g_2d.swizzled;
    const Scaled& c = g_2d.scaled;
    k.src = resolve(c.location, c.in_offset);
    // A swizzled target lies in local memory whatever the surface's location says, and the output
    // point is not used.
    k.dst = uint64_t{GCM_LOCAL_ADDRESS} + z.offset;
    // swizzle_target matched both sides, so these are at most 15 and gcm_swizzle_index can shift
    // by them.
    k.log2_w = (z.format >> 16) & 0xFF;
    k.log2_h = (z.format >> 24) & 0xFF;
    k.bytes = 4;
    static const int64_t dbg = setting("NV3089_DBG", 0);
    if (report_turn(g_dbg_logs, static_cast<int>(std::clamp<int64_t>(dbg, 0, INT32_MAX))))
        std::printf("[NV3089] swizzled %ux%u fmt=0x%X src=0x%08X -> NV309E dst=0x%08X%c", k.b.w, k.b.h,
                    c.colour, k.src, static_cast<uint32_t>(k.dst), '\n');
}

void start_pitch(BlitJob& k) {
    const Scaled& c = g_2d.scaled;
    const Surface& s = g_2d.surface;
    k.src = resolve(c.location, c.in_offset);
    k.dst = resolve(s.location, s.offset);
    k.bytes = pixel_bytes(c.colour, s.format);
    static const int64_t dbg = setting("NV3089_DBG", 0);
    if (report_turn(g_dbg_logs, static_cast<int>(std::clamp<int64_t>(dbg, 0, INT32_MAX))))
        std::printf("[NV3089] %ux%u fmt=0x%X src=0x%08X(pitch %u) -> dst=0x%08X(pitch %u) at %u,%u\n", k.b.w,
                    k.b.h, c.colour, k.src, k.b.src_pitch, static_cast<uint32_t>(k.dst), k.b.dst_pitch, k.b.x,
                    k.b.y);
}

// The columns of a row that the clip keeps, [*from, *to).
bool row_columns(const Blit& b, uint32_t i, uint32_t* from, uint32_t* to) {
    // A clip width or height of 0 means no limit. Output x 10, width 100 under clip x 20, width 50
    // keeps columns 10 to 59: first = 20 - 10, last = 70 - 10. A clip that misses the output
    // sideways gives equal bounds, an empty row for the caller's loop.
    const Scaled& c = g_2d.scaled;
    uint64_t clip_x = lo(c.clip_point), clip_y = hi(c.clip_point), clip_w = lo(c.clip_size),
             clip_h = hi(c.clip_size);
    uint64_t row = uint64_t{b.y} + i;
    if (row < clip_y || (clip_h && row >= clip_y + clip_h)) return false;
    uint64_t first = clip_x > b.x ? clip_x - b.x : 0, last = b.w;
    if (clip_w) last = std::min<uint64_t>(last, clip_x + clip_w > b.x ? clip_x + clip_w - b.x : 0);
    *from = static_cast<uint32_t>(std::min<uint64_t>(first, b.w));
    *to = static_cast<uint32_t>(last);
    return true;
}

// Copies on until the job is done (true) or the budget is spent. A row costs a unit of its own,
// so that rows the clip drops are bounded as well.
bool run_job(uint32_t& budget) {
    BlitJob& k = g_job;
    const Blit& b = k.b;
    // k.i and k.j live in the job, so a return in mid-row resumes at the pixel not yet copied. An
    // unclipped 100 x 10 blit done in one pass costs 10 + 1000 = 1010 units.
    for (; k.i < b.h; k.i++, k.j = 0) {
        uint32_t from = 0, to = b.w;
        if (k.j == 0) {
            if (!budget) return false;
            budget--;
        }
        // The clip applies to pitch targets alone; a swizzled blit covers its whole surface.
        if (!k.swizzled && !row_columns(b, k.i, &from, &to)) continue;
        for (k.j = std::max(k.j, from); k.j < to; k.j++) {
            if (!budget) return false;
            budget--;
            uint64_t from_at = source_at(k.src, b.src_pitch, b, k.i, k.j, k.bytes);
            if (k.swizzled) {
                uint64_t to_at = k.dst + 4ull * gcm_swizzle_index(k.i, k.j, k.log2_w, k.log2_h);
                copy_pixel(from_at, to_at, 4);
            } else {
                copy_pixel(from_at,
                           k.dst + uint64_t{b.dst_pitch} * (uint64_t{b.y} + k.i) +
                               (uint64_t{b.x} + k.j) * k.bytes,
                           k.bytes);
            }
        }
    }
    k.active = false;
    return true;
}

void skipped(const Blit& b) {
    const Scaled& c = g_2d.scaled;
    const Surface& s = g_2d.surface;
    std::printf(
        "[NV3089] SKIPPED fmt=0x%X  %ux%u  src=0x%08X(pitch %u,%s) -> dst=0x%08X(pitch %u,%s) at %u,%u%c",
        c.colour, b.w, b.h, c.in_offset, b.src_pitch, is_main(c.location) ? "MAIN" : "LOCAL", s.offset,
        b.dst_pitch, is_main(s.location) ? "MAIN" : "LOCAL", b.x, b.y, '\n');
    if (report_turn(g_skip_logs, kSkipLogs))
        std::printf("[NV3089] unsupported colour format 0x%X, blit skipped\n", c.colour);
}

} // namespace

// Interleaves the low bits, columns on even places and rows on odd ones, up to the shorter side,
// then puts the longer side's remaining bits on top. For 8 x 2 (log2 3 and 1), row 1, column 5:
// the interleaved part is 3, rest is 5 >> 1 = 2, and the index is 3 | 2 << 2 = 11.
uint32_t gcm_swizzle_index(uint32_t i, uint32_t j, uint32_t log2_w, uint32_t log2_h) {
    uint32_t m = std::min(log2_w, log2_h), index = 0;
    for (uint32_t bit = 0; bit < m; bit++)
        index |= ((j >> bit) & 1) << (2 * bit) | ((i >> bit) & 1) << (2 * bit + 1);
    uint32_t rest = log2_w > log2_h ? j >> m : i >> m;
    return index | rest << (2 * m);
}

// Decodes the latched words and starts a job, replacing whatever g_job holds; what the budget
// leaves over waits for gcm_2d_resume().
void gcm_nv3089_blit() {
    const Scaled& c = g_2d.scaled;
    Blit b{lo(c.out_size),  hi(c.out_size),  lo(c.in_format), hi(g_2d.surface.pitch),
           lo(c.out_point), hi(c.out_point), lo(c.in_point),  hi(c.in_point)};
    // Rejecting zero sizes here also keeps the 0 that side() returns from matching in
    // swizzle_target.
    if (!b.w || !b.h || !b.src_pitch || !b.dst_pitch) return;
    g_blits++;
    bool swizzled = swizzle_target(b);
    gate_log(b, swizzled);
    // The handoff happens once per command, also for a blit skipped below for its colour, and does
    // not replace the copy in guest memory.
    if (rsx_live_draw_enabled()) live_draw_handoff(b);
    uint32_t colour = c.colour;
    if (!swizzled && colour != kColour32 && colour != kColour16 && colour != kColour8 && colour != kColour32b)
        return skipped(b);
    g_job = {};
    g_job.b = b;
    g_job.swizzled = swizzled;
    if (swizzled)
        start_swizzle(g_job);
    else
        start_pitch(g_job);
    g_job.active = true;
    run_job(g_pixels_left);
}

void gcm_2d_method(uint32_t subchannel, uint32_t method, uint32_t value) {
    // Called first, before this method can change the latched state or guest memory.
    rsx_ld_vertex_jobs_drain();
    trace(subchannel & 7, method, value);
    switch (subchannel) {
    case 2:
    case 3:
        surface_word(method, value);
        break;
    case 4:
    case 5:
        image_word(subchannel, method, value);
        break;
    case 6:
    case 7:
        scaled_word(method, value);
        break;
    default: {
        static const int cap = static_cast<int>(std::clamp<int64_t>(setting("GCM2D_DBG", 8), 0, INT32_MAX));
        if (report_turn(g_unhandled_logs, cap))
            std::printf("[GCM2D-UNH] subch %u method 0x%04X data=0x%08X\n", subchannel, method, value);
    }
    }
}

// Only refills the budget; an unfinished job goes on when gcm_2d_resume() is called.
void gcm_2d_new_pass() {
    g_pixels_left = gcm_state.pass_pixels.get();
}

bool gcm_2d_busy() {
    return g_job.active;
}

bool gcm_2d_resume() {
    return !g_job.active || run_job(g_pixels_left);
}

// Units spent, row charges included, not just pixels. Holds while the configured limit is the one
// the last new pass took.
uint32_t gcm_2d_pass_pixels() {
    return gcm_state.pass_pixels.get() - g_pixels_left;
}

// Drops an unfinished job along with the latched words and trace marks; the log counters, g_blits
// and the gate state carry on.
void gcm_2d_reset() {
    g_2d = {};
    g_job = {};
    gcm_2d_new_pass();
}
