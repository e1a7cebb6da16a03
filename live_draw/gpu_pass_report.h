#pragma once
// The per-pass report, every 600 frames with per-pass timestamps on: GPU time a frame, the
// binding work a frame, each pass's share, what the draws read from system memory, and the time
// and draws of each target.
#include <cstdint>
#include <string>

#include "live_draw/gpu_passes.h"

constexpr uint32_t LD_GPU_PASS_REPORT_FRAMES = 600;

// Cumulative counters the report averages over its frames.
struct LdGpuPassCounters {
    uint64_t draws, srv_tables, sampler_tables, vertex_tables, root_signatures, heaps, cbvs;
    uint64_t units_not_sampled;
    uint64_t vertex_bytes, index_bytes, vp_constant_bytes, ps_constant_bytes, texture_bytes;
};
// Larger time first.
bool gpu_pass_time_order(const LdGpuPassEntry& a, const LdGpuPassEntry& b);
// Both lines over `frames` frames, the table's passes and `growth` (the counters' growth over them).
std::string ld_gpu_pass_report_text(const LdGpuPasses& p, uint32_t frames, const LdGpuPassCounters& growth);
// The passes' table emptied for the next report.
void ld_gpu_pass_report_reset(LdGpuPasses* p);

struct LiveDrawContext;
// At frame `frame`'s end: the report when it is due.
void ld_gpu_pass_report_due(LiveDrawContext* c, uint32_t frame);
