#pragma once
// Live surfaces: the guest's colour targets kept on the GPU at the internal scale, found by their
// place in guest memory, size and format.
#include <cstdint>

#include "gpu/gpu.h"
#include "rsx/rsx_state.h"

struct LiveDrawContext;
// The host scale of a guest surface of w x h at (in_main, offset): the internal scale, but 1 for
// targets smaller than the display when small targets stay native (scale above 1) or always
// (scale below 1), and for a display buffer's own surface below 1.
float ld_surface_scale(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h);
// Small targets stay native above scale 1: RSX_SMALL_TARGETS_NATIVE set and not "0...", or, unset
// or empty, when the host saves power.
bool ld_small_targets_native(const char* value, bool power_saving);
// The host size of a guest side at `scale`, rounded; a non-zero side never becomes 0.
uint32_t ld_surface_host_size(uint32_t guest, float scale);
// The surface at (in_main, offset) of guest size w x h (0: the display's) in `format`, made as
// needed and made again in its slot when its scale changed; -1 when it cannot be (a side above
// 8192, a full table, no memory). New surfaces are in the render-target state, cleared to zeros.
int32_t ld_surface_get(LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w, uint32_t h,
                       GpuFormat format);
// The surface at that place, of that guest size when one is, else of any; -1 when none.
int32_t ld_surface_find(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t w = 0,
                        uint32_t h = 0);
// The live surface a texture at (in_main, offset) reads, other than `target`: one of the texture's
// size, else the newest written; -1 when none.
int32_t ld_surface_find_sampled(const LiveDrawContext* c, const RsxTextureInfo& t, int32_t target);
// A new content serial of `kind` for surface `i`.
void ld_surface_note_content(LiveDrawContext* c, int32_t i, uint32_t kind);
// Textures replaced while the GPU may still read them go when their frame's fence has passed.
void ld_surfaces_retire(LiveDrawContext* c);
// Hands `texture` (may be null) to that list; a full list waits for the GPU first.
void ld_texture_retire(LiveDrawContext* c, GpuTexture* texture);
// Bad surface requests counted so far.
uint32_t ld_surface_refusals();
