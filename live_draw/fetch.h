#pragma once
// Vertex and index fetch: a draw's vertex and index ranges turned into a list of vertices to read
// (restart indices cut it into runs, repeats removed), every vertex decoded into float4 slots, and
// the triangle-list indices of strips, fans and quads. Guest words are hostile: every span is
// computed in 64 bits, an index or attribute that cannot be resolved fails the fetch, and a list
// longer than the rings could ever take is refused before anything is allocated for it.
#include <cstdint>
#include <vector>

#include "live_draw/callbacks.h"
#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"

enum LdPrimitive : uint32_t {
    LD_PRIM_POINTS = 1,
    LD_PRIM_TRIANGLES = 5,
    LD_PRIM_TRIANGLE_STRIP = 6,
    LD_PRIM_TRIANGLE_FAN = 7,
    LD_PRIM_QUADS = 8,
};
// A vertex of the full layout: sixteen float4 attributes.
constexpr uint32_t LD_FULL_VERTEX_BYTES = 256;
constexpr uint32_t LD_FULL_LAYOUT_KEY = 0xFFFF;

// What one draw reads, gathered by the caller from the draw lists and the register state.
struct LdFetchInput {
    uint32_t primitive;
    const LdRange* arrays;
    uint32_t array_count;
    const LdRange* indices;
    uint32_t index_count;
    RsxIndexArrayInfo index_array; // address is the offset
    uint32_t base_index;           // VERTEX_DATA_BASE_INDEX
    bool restart;                  // RSX_NO_RESTART unset and the register state's restart active
    uint32_t restart_index;
    RsxVertexResolve resolve;
    void* resolve_context;
    // Fetch-list entries beyond this are refused: no ring could take their triangles.
    uint64_t max_entries;
};
// The register state's part of an input (index array, base index, restart); the caller adds the
// ranges, the resolver and the limit.
void ld_fetch_input_from_state(LdFetchInput* in, const RsxRegisterState* state, bool no_restart);

// Per thread; what it holds grows by doubling and stays between draws.
struct LdFetchScratch {
    std::vector<RsxVertexRef> list; // storage; the first `entries` are the list (after a dedupe: unique)
    uint32_t entries = 0;
    std::vector<uint32_t> cuts; // storage; the first cut_count: a restart index stood before position p
    uint32_t cut_count = 0;
    RsxVertexDedupe dedupe;      // its remap maps every pre-dedupe position, whichever dedupe ran
    uint32_t low = 0, high = 0;  // the list's index range
    bool one_base = true;        // every entry has the same base
    // The dense dedupe's table: epoch + unique slot, so a slot is this draw's when the value less
    // the epoch is below the unique count.
    std::vector<uint32_t> dense;
    uint32_t dense_epoch = 1;
    uint32_t pre_dedupe = 0;       // entries before the dedupe
    uint32_t unique = 0;           // entries fetched
    bool remapped = false;         // positions go through the dedupe's map
    bool run = false;              // the unique entries are low, low + 1 ... of one base
    std::vector<uint8_t> vertices; // the synchronous paths' host vertex array
    RsxVertexFetch fetch{};        // the synchronous paths' description
    uint64_t failures = 0;
};

enum LdFetchResult : int32_t {
    LD_FETCH_OK = 0,
    LD_FETCH_EMPTY = 1,     // nothing to draw
    LD_FETCH_UNMAPPED = 2,  // an index or the position cannot be read
    LD_FETCH_TOO_LARGE = 3, // beyond max_entries
    LD_FETCH_NO_MEMORY = 4,
    LD_FETCH_NO_POSITION = 5, // full layout without attribute 0
};
const char* ld_fetch_result_name(LdFetchResult r);

// The fetch list and the cut list of `in`, deduped when `dedupe` and there are 2 or more entries.
LdFetchResult ld_fetch_build_list(LdFetchScratch* s, const LdFetchInput& in, bool dedupe);
// Every entry of the list into `out` (stride bytes apart); `full` needs attribute 0 enabled.
LdFetchResult ld_fetch_vertices(const LdFetchScratch& s, RsxVertexFetch* fetch, uint8_t* out, uint32_t stride,
                                bool full);

// The synchronous fetch into s->vertices: packed at the layout's stride with `compact` (deduped),
// else 256 bytes a vertex of the full layout (no dedupe). Counts a failure.
LdFetchResult ld_fetch_compact(LdFetchScratch* s, const LdFetchInput& in, const RsxRegisterState* state,
                               const RsxVertexLayout* layout, const uint8_t* inline_data,
                               uint32_t inline_bytes, bool compact);

// Triangle-list indices the synchronous paths write for the fetched list: strips and fans 3m - 6
// over each run of m between cuts (runs under 3 give none), quads 6 per whole four, triangles one
// per vertex of whole threes. 0 for any other primitive.
uint64_t ld_fetch_index_count(const LdFetchScratch& s, uint32_t primitive);
// The reservation's index count for n vertex slots (before restart and dedupe): 0 means not drawn.
uint64_t ld_job_index_count(uint32_t primitive, uint64_t n);
// Writes at most `capacity` indices of `primitive` over the list, mapped through the dedupe when it
// remapped, and zero-fills the rest of the capacity. Returns the indices written.
uint64_t ld_expand_indices(const LdFetchScratch& s, uint32_t primitive, uint32_t* out, uint64_t capacity);
