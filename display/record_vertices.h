#pragma once
// Vertices built while a draw is recorded: the host path's 36-byte vertex, indexed strips and fans
// expanded into triangle lists of full VP vertices, and the attribute report.
#include <cstdint>

#include "display/d3d12_records.h"
#include "rsx/method_state.h"

// Always fills `out`: position 0, white, texture coordinate 0 where the arrays give nothing.
void d3d12_host_vertex_fetch(const RsxMethodState* state, uint32_t index, D3d12HostVertex* out);
// Writes count - 2 triangles (fewer when the VP half is full) at the VP write offset, every one in
// the winding of the first; returns the vertices written.
uint32_t d3d12_expand_strip_fan(const RsxMethodState* state, uint32_t first, uint32_t count, uint32_t fan);
// One VP vertex: all sixteen attributes of the vertex that index array element `position` names
// (immediate values when the element lies outside guest memory).
void d3d12_vp_indexed_vertex(const RsxMethodState* state, uint64_t position, float out[RSX_ATTRIBUTES][4]);
// VP_ATTRS: the enabled attribute arrays, once per distinct set, with VP_ATTRS_DUMP's values.
void d3d12_vp_attr_dump(const RsxMethodState* state);
// The values of attribute `attr` over its first `vertices` vertices, read as three floats: the
// first vertex under each reading of its offset, the first twelve, and their counts and extents.
void d3d12_vp_attr_values(const RsxMethodState* state, int attr, uint32_t vertices);
