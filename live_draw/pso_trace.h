#pragma once
// LD_TRACE_PSO: the inputs of the draws of one pipeline fingerprint from LD_TRACE_PSO_FROM on, in
// full for the first three (inline vertices, attribute bytes, constants, defaults, the fragment
// program's first bytes, texture units 0 and 1), then a colour line for every 60th with inline
// data. Translation thread only.
#include <cstdint>
#include <cstdio>

#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"

constexpr uint32_t LD_TRACE_FULL = 3;       // draws traced in full
constexpr uint32_t LD_TRACE_VERTICES = 6;   // vertices shown of the inline data and of each attribute
constexpr uint32_t LD_TRACE_FP_BYTES = 256; // of the fragment program
constexpr uint32_t LD_TRACE_TEX_BYTES = 32; // of unit 0's texture
constexpr uint32_t LD_TRACE_COLOUR_EVERY = 60;

struct LdPsoTraceDraw {
    const RsxRegisterState* state;
    uint32_t frame;
    const uint8_t* inline_data;
    uint32_t inline_bytes, inline_stride;
    const uint8_t* fp_bytes;
    uint32_t fp_location, fp_offset, fp_length;
    RsxVertexResolve resolve;
    void* resolve_context;
};
struct LdPsoTrace {
    uint32_t from;   // LD_TRACE_PSO_FROM
    uint32_t traced; // draws traced in full
    uint64_t later;  // matching draws with inline data after those
};
// The run's trace (its first frame read once).
LdPsoTrace* ld_pso_trace();
// A draw of the traced fingerprint.
void ld_pso_trace_draw(LdPsoTrace* t, FILE* out, const LdPsoTraceDraw& d);
