/*
 * Writes the periodic text reports at the end of a frame. The frame-end step first hands the frame
 * to the log, then asks each report in turn whether it is due for this frame number or time, and
 * prints those that are to stderr. The counters come from one shared struct that other code adds
 * to, except the vertex-texture fields, which are copied in just before printing.
 */
#include "live_draw/frame_stats.h"

#include <cstdio>

#include "display/pacing_clock.h"
#include "live_draw/context.h"
#include "live_draw/emulated_program.h"
#include "live_draw/frame_log.h"
#include "live_draw/frame_number.h"
#include "live_draw/gpu_pass_report.h"
#include "live_draw/vertex_textures.h"
#include "rsx/rsx_state.h"
#include "src/core/process/env.h"

LdDrawCounters ld_draw_counters;

namespace {

constexpr uint32_t kLineBytes = 1024;
constexpr uint32_t kMethodsPerLine = 8;
// Zeroed at start, so the first note only records the time and frame.
LdFpsMeter g_fps;

// `%llu` needs exactly this type, while uint64_t may be another 64-bit type on some platforms.
unsigned long long u(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

} // namespace

void ld_counters_line(const LdDrawCounters& d, uint32_t frame, char* out, uint32_t cap) {
    // Each packet seen must have ended in one of the three outcomes; any difference prints BAD,
    // which points to a path that forgot to count.
    bool packets_ok = d.packets_seen == d.packets_queued + d.packets_movie + d.packets_qfull;
    // The same check for groups: 10 seen with 7 executed, 2 empty and 1 fetch drop balances. A new
    // drop reason must be added here as well, or the line reports BAD.
    uint64_t outcomes = d.groups_exec + d.groups_empty + d.drop_fetch + d.drop_degen + d.drop_prim +
                        d.drop_alloc + d.drop_pso + d.drop_ring + d.drop_surface;
    std::snprintf(
        out, cap,
        "[live-draw] frame %u packets[seen=%llu queued=%llu movie=%llu qfull=%llu] groups[seen=%llu "
        "exec=%llu empty=%llu drop{fetch=%llu degen=%llu prim=%llu alloc=%llu pso=%llu ring=%llu "
        "surface=%llu}] clears[guest=%llu badsurf=%llu implicitZ=%llu] textures[cached=%u/%u full=%llu "
        "decodefail=%llu depthSRV=%llu rejectZ=%llu] vtex[cached=%u enabled=%llu binds=%llu uploads=%llu "
        "refresh=%llu unsupported=%llu missingTXL=%llu] divider=%llu balance[p=%s g=%s] binds[white=%llu "
        "real=%llu surf=%llu] (cumulative)\n",
        frame, u(d.packets_seen), u(d.packets_queued), u(d.packets_movie), u(d.packets_qfull),
        u(d.groups_seen), u(d.groups_exec), u(d.groups_empty), u(d.drop_fetch), u(d.drop_degen),
        u(d.drop_prim), u(d.drop_alloc), u(d.drop_pso), u(d.drop_ring), u(d.drop_surface), u(d.clears_guest),
        u(d.clears_badsurf), u(d.clears_implicit_z), d.textures_cached, LD_TEXTURE_CACHE_CAPACITY,
        u(d.textures_full), u(d.textures_decodefail), u(d.textures_depth_srv), u(d.textures_reject_z),
        d.vtex_cached, u(d.vtex_enabled), u(d.vtex_binds), u(d.vtex_uploads), u(d.vtex_refresh),
        u(d.vtex_unsupported), u(d.vtex_missing_txl), u(d.divider), packets_ok ? "ok" : "BAD",
        d.groups_seen == outcomes ? "ok" : "BAD", u(d.binds_white), u(d.binds_real), u(d.binds_surf));
}

void ld_vertex_texture_counters(LdDrawCounters* d) {
    const LdVertexTextureStats v = ld_vertex_texture_stats();
    d->vtex_cached = v.cached, d->vtex_enabled = v.enabled, d->vtex_binds = v.binds;
    d->vtex_uploads = v.uploads, d->vtex_refresh = v.refreshes, d->vtex_unsupported = v.unsupported;
    d->vtex_missing_txl = v.missing_txl;
}

// The first test keeps zero away from the modulo and stops a negative setting from turning into a
// huge unsigned interval.
bool ld_method_report_due(int32_t every, uint32_t frame) {
    return every >= 1 && frame % static_cast<uint32_t>(every) == 0;
}

void ld_method_report(const RsxRegisterState* s, uint32_t frame, FILE* out) {
    char line[kLineBytes];
    uint32_t in_line = 0;
    int used = 0;
    for (uint32_t i = 0; i < RSX_REGISTER_WORDS; i++) {
        if (!s->reg_writes[i]) continue;
        if (in_line == 0) used = std::snprintf(line, sizeof line, "[rsx-methods] f=%u", frame);
        // Appends at `used`. Eight entries of at most 29 characters each stay far below the 1024
        // bytes, so the remaining size cannot go negative.
        used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %04X:%u:%08X", i,
                              s->reg_writes[i], s->regs[i]);
        if (++in_line == kMethodsPerLine) std::fprintf(out, "%s\n", line), in_line = 0;
    }
    // Prints the last line when it holds fewer than eight entries.
    if (in_line) std::fprintf(out, "%s\n", line);
}

void ld_frame_stats(LiveDrawContext* c) {
    ld_frame_log_frame(c);
    // One more than the counter holds: a counter of 31 is reported as frame 32.
    uint32_t frame = ld_frame_number() + 1;
    char line[kLineBytes];
    ld_gpu_pass_report_due(c, frame);
    if (ld_counters_line_due(frame)) {
        ld_vertex_texture_counters(&ld_draw_counters);
        ld_counters_line(ld_draw_counters, frame, line, sizeof line);
        std::fputs(line, stderr);
    }
    if (ld_fps_note(&g_fps, display_clock_ms(), frame, line, sizeof line)) {
        ld_emu_report_step(c->resolve, c->resolve_context);
        std::fputs(line, stderr);
    }
    // Read from the environment once, on the first call; later changes have no effect.
    static const int32_t report_every = env_int("RSX_METHOD_REPORT", 0);
    if (ld_method_report_due(report_every, frame)) ld_method_report(&ld_rsx_state, frame, stderr);
}
