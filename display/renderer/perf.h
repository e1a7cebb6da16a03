#pragma once
// PERF: times of the frame replay's parts and of the ops' vertex fetch, added up and reported
// every 20th frame.
#include <cstdint>

struct D3d12Perf {
    int64_t tex, vtx, render, prepass, srv, pso;  // ticks of the pacing counter
    uint32_t tex_calls;
    uint64_t vtx_vertices;
    int64_t window_start;  // the end of the replay the window began after
    uint32_t frames;
};
extern D3d12Perf d3d12_perf;

bool d3d12_perf_on();
int64_t d3d12_perf_now();
// The end of a replay that began at `start`: its time is added; every 20th prints the report
// with the pipeline cache's counts, then every sum starts again.
void d3d12_perf_frame_end(int64_t start);
