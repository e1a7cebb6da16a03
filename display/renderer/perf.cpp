/*
 * Collects tick sums in one shared record and prints them to stderr as seconds and as shares of
 * wall time. d3d12_perf_frame_end adds the replay's own time and closes the window on every 20th
 * frame; the other sums must be in the record by then.
 */
#include "display/renderer/perf.h"

#include <cstdio>
#include <cstdlib>

#include "display/pacing_clock.h"
#include "display/renderer/gpu_wait.h"
#include "display/renderer/state.h"
#include "src/core/process/env.h"

D3d12Perf d3d12_perf;

namespace {

constexpr uint32_t kReportEvery = 20;

int read_perf() {
    return env_int("PERF");
}

} // namespace

bool d3d12_perf_on() { return env_cached<int, read_perf>() != 0; }

int64_t d3d12_perf_now() { return pacing_counter.now(); }

void d3d12_perf_frame_end(int64_t start) {
    D3d12Perf& p = d3d12_perf;
    int64_t now = d3d12_perf_now();
    p.render += now - start;
    // The first call only opens the window. What was added before it has no wall time to be
    // measured against and is dropped.
    if (!p.window_start) {
        p = {};
        p.window_start = now;
        return;
    }
    if (++p.frames < kReportEvery) return;
    double f = static_cast<double>(pacing_counter.frequency());
    double wall = static_cast<double>(now - p.window_start) / f;
    auto s = [f](int64_t ticks) { return static_cast<double>(ticks) / f; };
    auto share = [&](int64_t ticks) { return wall > 0 ? 100.0 * s(ticks) / wall : 0.0; };
    D3d12PsoCache& c = d3d12_backend.pso;
    // The guest share is the wall time left outside the replay: 20 frames in 0.5 s with 0.2 s of
    // rendering give 40 fps and a guest time of 0.3 s, or 60%.
    std::fprintf(stderr,
                 "[PERF] %.2f fps | tex %.2fs (%.0f%%, %d calls) | vtx %.2fs (%.0f%%, %.0fk verts) | render_frame %.2fs "
                 "(%.0f%%) | prepass %.2fs (%.0f%%) [srv %.2fs %.0f%% | pso %.2fs %.0f%% %d calls %d MISS %dKB hashed] | "
                 "guest %.2fs (%.0f%%)%c",
                 wall > 0 ? p.frames / wall : 0.0, s(p.tex), share(p.tex), static_cast<int>(p.tex_calls), s(p.vtx),
                 share(p.vtx), static_cast<double>(p.vtx_vertices) / 1000.0, s(p.render), share(p.render), s(p.prepass),
                 share(p.prepass), s(p.srv), share(p.srv), s(p.pso), share(p.pso), static_cast<int>(c.requests),
                 static_cast<int>(c.misses), static_cast<int>(c.bytes_hashed / 1024), wall - s(p.render),
                 share(static_cast<int64_t>((wall - s(p.render)) * f)), '\n');
    c.requests = c.misses = c.bytes_hashed = 0;
    p = {};
    // Starting at the same reading that closed the last window leaves no gap between reports.
    p.window_start = now;
}
