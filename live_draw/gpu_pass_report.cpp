/*
 * Turns the folded GPU pass times and the renderer's running counters into a two-line text report.
 * When a report is due, the finished lists are folded in, the counters are read and their growth
 * since the last report is taken, and the text is built from per-frame averages. The pass table is
 * then emptied and the counters just read become the new baseline, so successive reports cover
 * adjoining stretches of frames. The baseline and the last reported frame are kept in file-level
 * variables.
 */
#include "live_draw/gpu_pass_report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "display/text_append.h"
#include "live_draw/context.h"
#include "live_draw/draw_targets.h"
#include "live_draw/draw_translate.h"
#include "live_draw/state_cache.h"
#include "live_draw/texture_cache.h"

namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr double kBytesPerMb = 1024.0 * 1024.0;
constexpr uint32_t kHalfBits = 16, kHalfMask = 0xFFFF;

const char* format_name(uint8_t fp16) {
    return fp16 ? "fp16" : "rgba8";
}

// What a pass was, from its record.
void pass_name(const LdGpuPassRecord& r, std::string* out) {
    // The key words mean different things for each kind, so every case has to match the order in
    // which the recording side filled them.
    switch (r.kind) {
    case LD_PASS_TARGET:
        text_appendf(out, " 0x%08X %ux%u %s", r.key1, r.key3_lo, r.key3_hi, format_name(r.flag_a));
        // Depth is named only when one was bound, and the target count only when there is more
        // than one.
        if (r.key2 != LD_GPU_PASS_NO_DEPTH) text_appendf(out, " z 0x%08X", r.key2);
        if (r.flag_b > 1) text_appendf(out, " mrt %u", r.flag_b);
        break;
    case LD_PASS_PIPELINE:
        // A pipeline record needs two words for its key, so the size shares one word, width in the
        // high half: 1280x720 is 0x050002D0.
        text_appendf(out, " pso %08X%08X on 0x%08X %ux%u", r.key1, r.key2, r.key3_lo, r.key3_hi >> kHalfBits,
                     r.key3_hi & kHalfMask);
        break;
    case LD_PASS_FRAME_START:
        out->append(" list start");
        break;
    case LD_PASS_COLOR_CLEAR:
        text_appendf(out, " clear 0x%08X %ux%u %s", r.key1, r.key3_lo, r.key3_hi, format_name(r.flag_a));
        break;
    case LD_PASS_DEPTH_CLEAR:
        text_appendf(out, " clear z 0x%08X", r.key1);
        break;
    case LD_PASS_SCALED_COPY:
        text_appendf(out, " copy 0x%08X %ux%u %s from 0x%08X", r.key1, r.key3_lo, r.key3_hi,
                     format_name(r.flag_a), r.key2);
        break;
    case LD_PASS_DEPTH_SNAPSHOT:
        text_appendf(out, " depth snapshot z 0x%08X %ux%u", r.key1, r.key3_lo, r.key3_hi);
        break;
    case LD_PASS_SELF_SAMPLE:
        text_appendf(out, " self copy 0x%08X %ux%u %s", r.key1, r.key3_lo, r.key3_hi, format_name(r.flag_a));
        break;
    case LD_PASS_GUEST_VIEW:
        text_appendf(out, " guest view 0x%08X %ux%u %s", r.key1, r.key3_lo, r.key3_hi, format_name(r.flag_a));
        break;
    case LD_PASS_PRESENT:
        text_appendf(out, " present %ux%u", r.key3_lo, r.key3_hi);
        break;
    default:
        // A kind without a case of its own still shows its number and raw words, so its time is
        // not hidden.
        text_appendf(out, " kind %u 0x%08X %ux%u", r.kind, r.key1, r.key3_lo, r.key3_hi);
        break;
    }
}

struct TargetTime {
    uint32_t offset, w, h;
    uint64_t ticks;
    double draws;
};

// The draws of a target, or under a pipeline on it; false for other passes.
bool target_of(const LdGpuPassRecord& r, uint32_t* offset, uint32_t* w, uint32_t* h) {
    // Both kinds yield the same offset and size, which lets pipeline passes be added to the target
    // they drew on.
    if (r.kind == LD_PASS_TARGET) {
        *offset = r.key1, *w = r.key3_lo, *h = r.key3_hi;
        return true;
    }
    if (r.kind == LD_PASS_PIPELINE) {
        *offset = r.key3_lo, *w = r.key3_hi >> kHalfBits, *h = r.key3_hi & kHalfMask;
        return true;
    }
    return false;
}

// Merges passes into one sum for each target, so a target bound with different depth buffers, or
// drawn by several pipelines, shows up once. Passes that are not draws are left out, so these
// times can add up to less than the frame's total.
std::vector<TargetTime> per_target(const std::vector<LdGpuPassEntry>& passes) {
    std::vector<TargetTime> out;
    for (const LdGpuPassEntry& e : passes) {
        uint32_t offset = 0, w = 0, h = 0;
        if (!target_of(e.key, &offset, &w, &h)) continue;
        // The size is part of the match: one offset used at two sizes gives two rows.
        auto it = std::find_if(out.begin(), out.end(), [&](const TargetTime& t) {
            return t.offset == offset && t.w == w && t.h == h;
        });
        if (it == out.end()) it = out.insert(out.end(), TargetTime{offset, w, h, 0, 0});
        it->ticks += e.ticks, it->draws += e.draws;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TargetTime& a, const TargetTime& b) { return a.ticks > b.ticks; });
    return out;
}

// Takes a snapshot of totals kept by the translator, the binding cache, the source statistics and
// the texture cache. They are running totals, so a snapshot only becomes useful when an earlier
// one is subtracted from it.
LdGpuPassCounters counters_now() {
    const LdTranslateCounters& n = ld_translate_counters();
    const LdBindingCache& b = ld_translate_bindings();
    LdGpuPassCounters k{};
    k.draws = n.exec;
    k.srv_tables = b.issued[LD_BIND_TABLE_SRV], k.sampler_tables = b.issued[LD_BIND_TABLE_SAMPLER];
    k.vertex_tables = b.issued[LD_BIND_TABLE_VERTEX], k.root_signatures = b.issued[LD_BIND_ROOT_SIGNATURE];
    k.heaps = b.issued[LD_BIND_HEAPS];
    // Widened first so that the sum is made in 64 bits.
    k.cbvs = uint64_t{b.issued[LD_BIND_CBV_VERTEX]} + b.issued[LD_BIND_CBV_FRAGMENT];
    k.units_not_sampled = ld_source_stats().enabled_not_sampled;
    k.vertex_bytes = n.vertex_bytes, k.index_bytes = n.index_bytes;
    k.vp_constant_bytes = n.vp_constant_bytes, k.ps_constant_bytes = n.ps_constant_bytes;
    k.texture_bytes = ld_tex_cache_stats().read_bytes;
    return k;
}

LdGpuPassCounters growth_since(const LdGpuPassCounters& now, const LdGpuPassCounters& then) {
    // The values are matched by position, so they must follow the member order of
    // LdGpuPassCounters. All members have the same type, and a swapped pair would compile without
    // complaint.
    return {now.draws - then.draws,
            now.srv_tables - then.srv_tables,
            now.sampler_tables - then.sampler_tables,
            now.vertex_tables - then.vertex_tables,
            now.root_signatures - then.root_signatures,
            now.heaps - then.heaps,
            now.cbvs - then.cbvs,
            now.units_not_sampled - then.units_not_sampled,
            now.vertex_bytes - then.vertex_bytes,
            now.index_bytes - then.index_bytes,
            now.vp_constant_bytes - then.vp_constant_bytes,
            now.ps_constant_bytes - then.ps_constant_bytes,
            now.texture_bytes - then.texture_bytes};
}

LdGpuPassCounters g_baseline{};
uint32_t g_reported_frame = 0;

} // namespace

bool gpu_pass_time_order(const LdGpuPassEntry& a, const LdGpuPassEntry& b) {
    return a.ticks > b.ticks;
}

std::string ld_gpu_pass_report_text(const LdGpuPasses& p, uint32_t frames, const LdGpuPassCounters& g) {
    // Zero frames count as one, which avoids a division by zero.
    const double f = frames ? frames : 1;
    // Without a known tick frequency the times print as 0. At 10,000,000 ticks a second one tick
    // is 0.0001 ms, so 6,000,000 ticks over 600 frames give 1.000 ms a frame.
    const double ms_per_tick =
        p.stamps.frequency ? kMsPerSecond / static_cast<double>(p.stamps.frequency) : 0;
    auto per = [f](uint64_t v) { return static_cast<double>(v) / f; };
    std::string out;
    text_appendf(&out, "[gpu-pass] %u frames, %.3f ms GPU per frame in %.1f lists; per frame:", frames,
                 per(p.total_ticks) * ms_per_tick, per(p.lists_folded));
    // The translator binds the sampled units only, in place: no table is copied or kept.
    text_appendf(&out,
                 " binding %.0f draws, tables set %.0f (textures %.0f, samplers %.0f, vertex textures %.0f), "
                 "root signatures %.0f, descriptor heaps %.1f of %.1f, constant buffers %.0f; tables copied: "
                 "textures %.0f, samplers %.1f; units not sampled %.0f, tables kept %.0f (tier-1 path %s)",
                 per(g.draws), per(g.srv_tables + g.sampler_tables + g.vertex_tables), per(g.srv_tables),
                 per(g.sampler_tables), per(g.vertex_tables), per(g.root_signatures), per(g.heaps),
                 per(g.draws), per(g.cbvs), 0.0, 0.0, per(g.units_not_sampled), 0.0, "on");
    // Sorts a copy, leaving the live table in the order in which its passes were first seen.
    std::vector<LdGpuPassEntry> passes(p.table, p.table + p.table_count);
    // Stable, so passes with equal times keep their table order.
    std::stable_sort(passes.begin(), passes.end(), gpu_pass_time_order);
    for (const LdGpuPassEntry& e : passes) {
        out.append(" |");
        pass_name(e.key, &out);
        // The middle figure is how often the pass ran in a frame: 1200 times over 600 frames
        // prints 2.0x.
        text_appendf(&out, ": %.3f ms (%.1fx, %.0f draws)", per(e.ticks) * ms_per_tick,
                     static_cast<double>(e.count) / f, e.draws / f);
    }
    text_appendf(
        &out,
        " | read from system memory per frame: vertices %.2f MB, indices %.2f, vertex constants %.2f, "
        "pixel constants %.2f, texture uploads %.2f\n",
        per(g.vertex_bytes) / kBytesPerMb, per(g.index_bytes) / kBytesPerMb,
        per(g.vp_constant_bytes) / kBytesPerMb, per(g.ps_constant_bytes) / kBytesPerMb,
        per(g.texture_bytes) / kBytesPerMb);
    out.append("[gpu-pass] draws per target:");
    for (const TargetTime& t : per_target(passes))
        text_appendf(&out, " | 0x%08X %ux%u: %.3f ms (%.0f draws)", t.offset, t.w, t.h,
                     per(t.ticks) * ms_per_tick, t.draws / f);
    out.append("\n");
    return out;
}

// Only the counts go back to zero; a table entry is filled afresh when it is next handed out.
// Lists still on the GPU are not touched and are folded into a later report.
void ld_gpu_pass_report_reset(LdGpuPasses* p) {
    p->table_count = 0;
    p->total_ticks = 0;
    p->lists_folded = 0;
}

void ld_gpu_pass_report_due(LiveDrawContext* c, uint32_t frame) {
    LdGpuPasses& p = ld_gpu_passes();
    // With timing off the baseline does not move either. The frame number must not go backwards,
    // as the span below is an unsigned difference.
    if (!p.on || frame % LD_GPU_PASS_REPORT_FRAMES != 0) return;
    // Must come before the text is built, so that lists the GPU has finished by now are part of
    // it.
    ld_gpu_passes_collect(c);
    const LdGpuPassCounters now = counters_now();
    const std::string text =
        ld_gpu_pass_report_text(p, frame - g_reported_frame, growth_since(now, g_baseline));
    std::fputs(text.c_str(), stderr);
    ld_gpu_pass_report_reset(&p);
    // Uses the same snapshot that was just printed; reading the counters again could lose whatever
    // was added in between.
    g_baseline = now, g_reported_frame = frame;
}
