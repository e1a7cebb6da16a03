#pragma once
// Which pipeline state the replay draws a record with: the host-vertex pipelines by topology and
// glyph atlas, and for VP draws the fragment-program pipeline of the record's key or the pass's
// default.
#include <cstdint>

#include "display/renderer/records.h"
#include "gpu/gpu.h"

// 1 plus the leading non-zero `mrt` entries.
uint32_t d3d12_record_targets(const D3d12DrawRecord& r);
// RGBA8 for the back buffer, else the surface format's.
GpuFormat d3d12_record_format(const D3d12DrawRecord& r);
// The fragment-program pipeline of a VP record, or null (no program, or none could be made).
GpuPipeline* d3d12_record_pso(const D3d12DrawRecord& r);
// A host-vertex record's pipeline: textured, line, point, else triangle; null without any.
GpuPipeline* d3d12_host_pso(const D3d12DrawRecord& r);
// The VP pass's default: the fallback once the glyph atlas is uploaded, else the colour pipeline,
// else the fallback; null when the VP pass cannot run.
GpuPipeline* d3d12_vp_default_pso();
