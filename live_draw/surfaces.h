#pragma once
// Live surfaces: the guest's colour targets kept on the GPU at the internal scale, found by their
// place in guest memory.
#include <cstdint>

#include "gpu/gpu.h"

struct LiveDrawContext;
// The surface at (in_main, offset) of guest size w x h in `format`, made (or made again at a new
// size or format) as needed; -1 when it cannot be (a size of 0 or above 8192, a full table, no
// memory). New surfaces are in the render-target state, cleared to zeros.
int32_t ld_surface_get(LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h,
                       GpuFormat format);
// The surface at that place, whatever its size; -1 when none.
int32_t ld_surface_find(const LiveDrawContext* c, uint32_t in_main, uint32_t offset);
// Textures replaced while the GPU may still read them go when their frame's fence has passed.
void ld_surfaces_retire(LiveDrawContext* c);
// Bad surface requests counted so far.
uint32_t ld_surface_refusals();
