// The replay's choice of pipeline state for each record.
#include "display/renderer/pipeline_choice.h"

#include "display/renderer/gpu_wait.h"
#include "display/renderer/pipeline_cache.h"
#include "display/renderer/render_targets.h"
#include "display/renderer/state.h"
#include "display/renderer/texture_cache.h"

namespace {

constexpr uint32_t kTopoPoints = 1, kTopoLines = 2, kTopoLineStrip = 3;

} // namespace

// Counting stops at the first empty entry, so mrt of {A, 0, B} gives 2 and B is left out. The
// bound is tested before the entry is read, which keeps the index within 0 to 2 and the result
// within 1 to 4.
uint32_t d3d12_record_targets(const D3d12DrawRecord& r) {
    uint32_t n = 1;
    while (n <= 3 && r.mrt[n - 1]) n++;
    return n;
}

GpuFormat d3d12_record_format(const D3d12DrawRecord& r) { return r.rt ? d3d12_rt_format(r.rt_fmt) : GPU_FORMAT_RGBA8; }

GpuPipeline* d3d12_record_pso(const D3d12DrawRecord& r) {
    if (!r.fp) return nullptr;
    return d3d12_pso_for_draw(r.vs_idx, r.vs_hash, r.fp, r.bk, static_cast<int32_t>(d3d12_record_targets(r)),
                              d3d12_record_format(r), r.shctl, r.cmask, r.cull, d3d12_record_cube_mask(r));
}

// The order matters: a textured line takes the textured pipeline. A special pipeline that is null
// is passed over, so its records are drawn with the triangle one.
GpuPipeline* d3d12_host_pso(const D3d12DrawRecord& r) {
    const D3d12BackendState& b = d3d12_backend;
    if (r.textured && b.glyph.uploaded && b.pso_textured) return b.pso_textured;
    if ((r.topo == kTopoLines || r.topo == kTopoLineStrip) && b.pso_line) return b.pso_line;
    if (r.topo == kTopoPoints && b.pso_point) return b.pso_point;
    return b.pso_triangle;
}

GpuPipeline* d3d12_vp_default_pso() {
    const D3d12VsCache& c = d3d12_backend.vs;
    if (d3d12_backend.glyph.uploaded && c.fallback_pso) return c.fallback_pso;
    return c.colour_pso ? c.colour_pso : c.fallback_pso;
}
