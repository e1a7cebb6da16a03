// The lines of always-left mirroring: switching on and off, the statistics every 600 mirrored
// frames, and the per-draw trace inside the trace window.
#include <cmath>
#include <cstdio>
#include <string>

#include "live_draw/always_left.h"
#include "live_draw/context.h"

namespace {

using ull = unsigned long long;

// Appends one formatted piece to `s`. snprintf returns the length the whole text would have had,
// so a piece of 200 characters returns 200 and is cut to the first 159, the last byte of `part`
// being the terminator. A negative result, a format error, appends nothing. The limit holds for
// one call, so a long line has to be built from several.
void cat(std::string& s, const char* format, auto... args) {
    char part[160];
    int n = std::snprintf(part, sizeof part, format, args...);
    if (n > 0)
        s.append(part, static_cast<size_t>(n) < sizeof part ? static_cast<size_t>(n) : sizeof part - 1);
}

// The trace's box in pixels of the viewport: left, top, right, bottom.
struct PixelBox {
    // This order differs from AlwaysLeftBox, which lists both x ends before both y ends. Here y
    // grows downwards, so y0 is the upper edge.
    float x0, y0, x1, y1;
};

} // namespace

// The counters are running totals and are not cleared here, so an "off" line covers everything
// counted up to that moment. The casts make each argument fit %llu whatever the width of the
// counter.
void always_left_switch_line(const AlwaysLeftState* st, bool on, uint32_t frame) {
    const AlwaysLeftStats& n = st->stats;
    std::fprintf(
        stderr,
        "[always-left] %s at frame %u (so far: %llu frames, %llu pictures mirrored, HUD draws %llu moved / "
        "%llu mirrored / %llu kept in place / %llu left as they were)\n",
        on ? "on" : "off", frame, static_cast<ull>(n.frames), static_cast<ull>(n.pictures),
        static_cast<ull>(n.moved), static_cast<ull>(n.mirrored), static_cast<ull>(n.kept),
        static_cast<ull>(n.left));
}

// Prints the totals without resetting them; what happened between two reports is the difference of
// their numbers.
void always_left_stats_lines(const AlwaysLeftState* st, uint32_t frame) {
    const AlwaysLeftStats& n = st->stats;
    std::fprintf(
        stderr,
        "[always-left] %llu frames mirrored: %llu pictures, HUD draws %llu moved / %llu mirrored / %llu kept "
        "in place / %llu left as they were, %llu placed before the frame's end (frame %u)\n",
        static_cast<ull>(n.frames), static_cast<ull>(n.pictures), static_cast<ull>(n.moved),
        static_cast<ull>(n.mirrored), static_cast<ull>(n.kept), static_cast<ull>(n.left),
        static_cast<ull>(n.placed_early), frame);
    // The breakdown by reason follows only when some draw was placed early, and reasons with a
    // zero count are left out of it.
    if (!n.placed_early) return;
    std::string line = "[always-left] placed before the frame's end, by flush reason:";
    for (uint32_t r = 0; r < AL_FLUSH_REASONS; r++)
        if (n.placed_by_reason[r]) cat(line, " %u=%llu", r, static_cast<ull>(n.placed_by_reason[r]));
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Gathers the whole trace line in one string and writes it with a single call at the end, so the
// many pieces stay together. `before` and `after` are the scissor on either side of the mirroring;
// the visibility test below uses `before`, as the box is also the unshifted one.
void always_left_trace_line(const AlwaysLeftState* st, const AlwaysLeftDraw& d, AlwaysLeftScissor before,
                            AlwaysLeftScissor after, bool mirrored, float shift) {
    const AlwaysLeftTrace& t = st->trace;
    // Outside the trace window this returns before any formatting, which keeps the per-draw cost
    // to one test.
    if (!t.open) return;
    std::string line;
    cat(line, "[always-left-trace] frame %u draw %u outcome %s request %ld active %d copy_seen %d", t.frame,
        t.draw, t.outcome, static_cast<long>(t.request), st->active, st->copy_seen);
    cat(line, " target %u:%u:%x %.0fx%.0f vp %u vertices %u ranges %u/%u", static_cast<unsigned>(t.target),
        t.target_location, t.target_offset, t.vw, t.vh, t.vp_start, t.vertices, t.arrays, t.indices);
    cat(line, " scissor %ld,%ld..%ld,%ld -> %ld,%ld..%ld,%ld applied mirror %d dx %.3f", before.x0, before.y0,
        before.x1, before.y1, after.x0, after.y0, after.x1, after.y1, mirrored ? 1 : 0, shift);
    if (t.has_box) {
        // Turns the box from -1..1 coordinates into pixels. With vw 1280, x0 = -0.5 gives 0.5 *
        // 1280 / 2 = 320. The y axis is turned over, so the top edge comes from box.y1: with vh
        // 720, y1 = 0.5 gives 180.
        const PixelBox raw{(t.box.x0 + 1) * t.vw / 2, (1 - t.box.y1) * t.vh / 2, (t.box.x1 + 1) * t.vw / 2,
                           (1 - t.box.y0) * t.vh / 2};
        // The part of the box inside the old scissor: the larger of the near edges and the smaller
        // of the far ones. Without an overlap the edges come out in the wrong order, which the
        // next test catches.
        const PixelBox clip{std::fmax(raw.x0, static_cast<float>(before.x0)),
                            std::fmax(raw.y0, static_cast<float>(before.y0)),
                            std::fmin(raw.x1, static_cast<float>(before.x1)),
                            std::fmin(raw.y1, static_cast<float>(before.y1))};
        // The comparison is strict, so a box that only touches the scissor's edge counts as not
        // visible.
        const bool visible = clip.x0 < clip.x1 && clip.y0 < clip.y1;
        cat(line, " raw %.3f,%.3f..%.3f,%.3f tex %llx u %.4f..%.4f uflip %d visible %d", raw.x0, raw.y0,
            raw.x1, raw.y1, static_cast<ull>(t.hash), t.u_left, t.u_right, t.uflip, visible ? 1 : 0);
        if (visible) {
            const float centre = t.vw / 2;
            // Together these two find a draw whose box spans the middle while the scissor leaves
            // only one half of it. With vw 1280 the centre is 640; a raw box of 600..700 under a
            // scissor of 0..640 is clipped to 600..640, so both are true and 1 is printed.
            const bool crosses = raw.x0 < centre && centre < raw.x1;
            const bool one_side = clip.x1 <= centre || clip.x0 >= centre;
            cat(line, " box %.3f,%.3f..%.3f,%.3f side_clipped_center=%d", clip.x0, clip.y0, clip.x1, clip.y1,
                crosses && one_side ? 1 : 0);
        }
    }
    // An index that is negative or past the table gives null, and the loop below then prints
    // nothing for that source.
    auto surface = [&](int32_t k) -> const LiveSurface* {
        return k >= 0 && static_cast<uint32_t>(k) < LD_MAX_SURFACES ? &d.c->surfaces[k] : nullptr;
    };
    for (uint32_t i = 0; i < d.sampled_count && i < AL_MAX_SOURCES; i++)
        if (const LiveSurface* s = surface(d.sampled[i]))
            cat(line, " source=%u:%u:%x:%ux%u", static_cast<unsigned>(d.sampled[i]), s->in_main, s->offset,
                s->width, s->height);
    // Goes through all units but prints the enabled ones only, with the unit number in the tag, so
    // gaps in the numbering are normal.
    for (uint32_t u = 0; u < RSX_FRAGMENT_UNITS; u++) {
        const RsxTextureInfo tex = rsx_state_texture(d.s, u);
        if (tex.enabled) cat(line, " t%u=%u:%x:%ux%u", u, tex.in_main, tex.offset, tex.width, tex.height);
    }
    for (uint32_t i = 0; i < d.lists->arrays_count; i++)
        cat(line, " arr=%u:%u", d.lists->arrays[i].first, d.lists->arrays[i].count);
    for (uint32_t i = 0; i < d.lists->index_count; i++)
        cat(line, " idx=%u:%u", d.lists->indices[i].first, d.lists->indices[i].count);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}
