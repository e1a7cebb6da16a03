#pragma once
// The frame end's default lines and its row of the frame log, after the Present.
#include <cstdint>
#include <cstdio>

// The draw side's cumulative counters that the counters line prints; the translator, the fetch
// and the texture cache add to them as they land (zero until then).
struct LdDrawCounters {
    uint64_t packets_seen, packets_queued, packets_movie, packets_qfull;
    uint64_t groups_seen, groups_exec, groups_empty;
    uint64_t drop_fetch, drop_degen, drop_prim, drop_alloc, drop_pso, drop_ring, drop_surface;
    uint64_t clears_guest, clears_badsurf, clears_implicit_z;
    uint32_t textures_cached;
    uint64_t textures_full, textures_decodefail, textures_depth_srv, textures_reject_z;
    uint32_t vtex_cached;
    uint64_t vtex_enabled, vtex_binds, vtex_uploads, vtex_refresh, vtex_unsupported, vtex_missing_txl;
    uint64_t divider;
    uint64_t binds_white, binds_real, binds_surf;
};
extern LdDrawCounters ld_draw_counters;
constexpr uint32_t LD_TEXTURE_CACHE_CAPACITY = 1024;

// The vertex-texture fields, from the vertex-texture cache's counters.
void ld_vertex_texture_counters(LdDrawCounters* d);
// The counters line for `frame` (with its line end) into `out`.
void ld_counters_line(const LdDrawCounters& d, uint32_t frame, char* out, uint32_t cap);

// RSX_METHOD_REPORT=N: every N frames, each method written so far as " %04X:%u:%08X" (register
// index, writes, last value), eight a line "[rsx-methods] f=<frame>..."; N below 1 never.
struct RsxRegisterState;
bool ld_method_report_due(int32_t every, uint32_t frame);
void ld_method_report(const RsxRegisterState* state, uint32_t frame, FILE* out);

struct LiveDrawContext;
// Phases 20, 25 and 26 of frame end.
void ld_frame_stats(LiveDrawContext* c);
