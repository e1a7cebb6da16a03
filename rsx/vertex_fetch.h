#pragma once
// Vertex fetch for the live-draw renderer: every enabled attribute of a vertex read from guest
// memory in the RSX vertex formats and handed over as float4 values in a packed layout. Each
// attribute's guest range is resolved once per batch of indices, so fetching a vertex is a bounds
// test and a pointer offset; guest memory is reached only through the renderer's resolver.
#include <cstdint>
#include <vector>

#include "rsx/rsx_state.h"

enum RsxVertexType : uint32_t {
    RSX_VERTEX_S1 = 1,    // signed 16-bit / 32767
    RSX_VERTEX_F = 2,     // float
    RSX_VERTEX_SF = 3,    // half float
    RSX_VERTEX_UB = 4,    // unsigned byte / 255
    RSX_VERTEX_S32K = 5,  // signed 16-bit as an integer
    RSX_VERTEX_CMP = 6,   // 11/11/10 signed in one word
    RSX_VERTEX_UB256 = 7, // unsigned byte as an integer
};

struct RsxVertexLayout {
    uint32_t mask;   // enabled attributes
    uint32_t stride; // 16 bytes per enabled attribute
    uint8_t count;
    uint8_t slot_attr[RSX_ATTRIBUTES]; // ascending
    uint8_t attr_slot[RSX_ATTRIBUTES]; // 0xFF: not enabled
};

struct RsxVertexAttrFetch {
    RsxVertexArrayInfo array;
    uint32_t elem_bytes;   // 0 for a type outside 1-7
    uint32_t fetch_stride; // the array stride, or elem_bytes when that is 0
    float default_value[4];
    // The last batch's mapping.
    const uint8_t* mapped;
    uint32_t min_index, max_index;
};

// Guest memory of `length` bytes at `offset` in `location` (0 local, 1 main), or null.
using RsxVertexResolve = const uint8_t* (*)(void* context, uint32_t location, uint32_t offset,
                                            uint32_t length);

struct RsxVertexFetch {
    RsxVertexLayout layout;
    RsxVertexAttrFetch attrs[RSX_ATTRIBUTES];
    uint32_t base_offset;  // VERTEX_DATA_BASE_OFFSET
    uint32_t frequency_op; // bit i: attribute i takes the index modulo its frequency, else the quotient
    RsxVertexResolve resolve;
    void* resolve_context;
    const uint8_t* inline_data;
    uint32_t inline_len;
    uint32_t inline_offsets[RSX_ATTRIBUTES];
    uint32_t inline_stride;
};

struct RsxVertexRef {
    uint32_t index, base;
};

struct RsxVertexDedupeEntry {
    uint64_t key;
    uint32_t unique, generation;
};
// Owned by the caller and reused across draws; the table is cleared by generation.
struct RsxVertexDedupe {
    std::vector<uint32_t> remap;
    std::vector<RsxVertexDedupeEntry> table; // a power of two
    uint32_t generation = 0;
};

// Big-endian loads from guest bytes, for the vertex formats of both renderers.
inline uint16_t rsx_load_be16(const uint8_t* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline uint32_t rsx_load_be32(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
// Four big-endian floats at once (a whole float4 attribute): the bytes of each 16-bit half are
// swapped, then the halves, which plain SSE2 does in a few instructions.
inline void rsx_load_be_f32x4(const uint8_t* p, float out[4]) {
    using Halves = uint16_t __attribute__((vector_size(16)));
    Halves v;
    __builtin_memcpy(&v, p, sizeof v);
    v = static_cast<Halves>(v << 8 | v >> 8);
    v = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
    __builtin_memcpy(out, &v, sizeof v);
}
// The element of attribute `attr` that vertex `ref` reads: frequency 0 or 1 the index plus the base
// in 20 bits, else the index modulo or divided by the frequency.
constexpr uint32_t RSX_VERTEX_ELEMENT_MASK = 0xFFFFF;
[[gnu::always_inline]] inline uint32_t rsx_vertex_element(const RsxVertexFetch* f, uint32_t attr,
                                                          RsxVertexRef ref) {
    uint32_t frequency = f->attrs[attr].array.frequency;
    if (frequency <= 1) return (ref.index + ref.base) & RSX_VERTEX_ELEMENT_MASK;
    return (f->frequency_op >> attr) & 1 ? ref.index % frequency : ref.index / frequency;
}
// A big-endian half float's value: subnormals flush to a signed zero.
float rsx_half_float(uint16_t h);
int rsx_vertex_decode(uint32_t type, uint32_t size, const uint8_t* element, float out[4]);
void rsx_vertex_layout_from_mask(RsxVertexLayout* layout, uint32_t mask);
void rsx_vertex_fetch_setup(RsxVertexFetch* fetch, const RsxRegisterState* state,
                            const RsxVertexLayout* layout, RsxVertexResolve resolve, void* resolve_context);
uint32_t rsx_inline_vertex_layout(const RsxRegisterState* state, uint32_t* offsets);
void rsx_inline_fetch_setup(RsxVertexFetch* fetch, const RsxRegisterState* state, const uint8_t* data,
                            uint32_t length);
// The index range of a list whose entries all share one base, when the caller knows it: the
// mapping then makes no pass over the list.
struct RsxVertexListRange {
    uint32_t low, high, base;
};
void rsx_vertex_fetch_map(RsxVertexFetch* fetch, const RsxVertexRef* refs, uint32_t count,
                          const RsxVertexListRange* known = nullptr);
// Slot `slot` of every entry of `list` through its mapping, one float4 `stride` bytes apart from
// `out`, the format chosen once for the whole column. 0 when the attribute is off, unmapped or of no
// known type, or an element lies outside its mapping (the caller then fetches vertex by vertex).
int rsx_vertex_fetch_column(const RsxVertexFetch* fetch, uint32_t slot, const RsxVertexRef* list,
                            uint32_t count, uint8_t* out, uint32_t stride);
// The same for `count` entries of one base whose indices run up by one from `first`: 0 also when the
// attribute's frequency is above 1 or the run's elements wrap 20 bits or leave the mapping.
int rsx_vertex_fetch_column_run(const RsxVertexFetch* fetch, uint32_t slot, RsxVertexRef first,
                                uint32_t count, uint8_t* out, uint32_t stride);
// Tests take the column loops without SSSE3 too (on by default where the processor has it).
void rsx_vertex_fetch_ssse3_for_test(bool on);
// 1, or 0 when attribute 0 cannot be fetched; `out` holds one float4 per slot.
int rsx_vertex_fetch_one(const RsxVertexFetch* fetch, RsxVertexRef ref, float (*out)[4]);
int rsx_vertex_dedupe(RsxVertexDedupe* dedupe, RsxVertexRef* refs, uint32_t count, uint32_t* unique_count);
uint32_t rsx_vertex_dedupe_lookup(const RsxVertexDedupe* dedupe, uint32_t i);
int rsx_prim_needs_expand(uint32_t primitive, bool triangles_too, bool* expand);
