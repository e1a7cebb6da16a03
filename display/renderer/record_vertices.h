#pragma once
// Vertices built while a draw is recorded: the host path's 36-byte vertex, indexed strips and fans
// expanded into triangle lists of full VP vertices, and the attribute report.
#include <cstdint>

#include "display/renderer/records.h"
#include "rsx/method_state.h"

// Always fills `out`: position 0, white, texture coordinate 0 where the arrays give nothing.
void d3d12_host_vertex_fetch(const RsxMethodState* state, uint32_t index, D3d12HostVertex* out);
// A quad's corners as two triangles.
constexpr uint32_t D3D12_QUAD_CORNERS[6] = {0, 1, 2, 0, 2, 3};

enum D3d12VpShape : uint32_t { D3D12_SHAPE_LIST, D3D12_SHAPE_STRIP, D3D12_SHAPE_FAN, D3D12_SHAPE_QUADS };
// `primitives` whole triangles (quads: two triangles, six vertices) of VP vertices at the VP write
// offset, from array elements, or index-array elements when `indexed`, counted from `first`;
// strip triangles all keep the winding of the first. A primitive with an index outside guest
// memory is not drawn (its vertices are counted as dropped). Returns the vertices written.
uint32_t d3d12_vp_primitives(const RsxMethodState* state, bool indexed, D3d12VpShape shape, uint32_t first,
                             uint32_t primitives);
// Indexed elements [first, first + count) of a shape: with restart on, a restart index ends a
// primitive run and is never fetched, each run drawing its whole primitives; fewer when the VP half
// is full. The vertices written.
uint32_t d3d12_vp_indexed(const RsxMethodState* state, D3d12VpShape shape, uint32_t first, uint32_t count);
// Indexed strips and fans: count - 2 triangles a run, fewer when the VP half is full; the vertices
// written.
uint32_t d3d12_expand_strip_fan(const RsxMethodState* state, uint32_t first, uint32_t count, uint32_t fan);
// VP_ATTRS: the enabled attribute arrays, once per distinct set, with VP_ATTRS_DUMP's values.
void d3d12_vp_attr_dump(const RsxMethodState* state);
// The values of attribute `attr` over its first `vertices` vertices, read as three floats: the
// first vertex under each reading of its offset, the first twelve, and their counts and extents.
void d3d12_vp_attr_values(const RsxMethodState* state, int attr, uint32_t vertices);
