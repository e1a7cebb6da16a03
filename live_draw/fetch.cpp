#include "live_draw/fetch.h"

#include <cstring>
#include <new>

namespace {

constexpr uint64_t kGuestSpace = uint64_t{1} << 32;
constexpr uint32_t kListStart = 4096, kCutStart = 1024;
constexpr size_t kPackedStart = size_t{1} << 20;
constexpr uint32_t kFullStart = 4096;
constexpr uint32_t kStripVertices = 3;

uint32_t index_value(const uint8_t* p, bool wide) {
    return wide ? rsx_load_be32(p) : rsx_load_be16(p);
}

// Appends one index element, or a cut when it is the restart index.
void take_index(LdFetchScratch* s, const LdFetchInput& in, uint32_t value) {
    if (in.restart && value == in.restart_index) {
        s->cuts.push_back(static_cast<uint32_t>(s->list.size()));
        return;
    }
    s->list.push_back({value, in.base_index});
}

// May throw std::bad_alloc from the list's growth.
LdFetchResult add_index_range(LdFetchScratch* s, const LdFetchInput& in, LdRange r) {
    if (!r.count) return LD_FETCH_OK;
    const bool wide = in.index_array.is_32bit != 0;
    const uint64_t size = wide ? 4 : 2;
    const uint64_t start = uint64_t{r.first} * size + in.index_array.address;
    const uint64_t bytes = uint64_t{r.count} * size;
    if (start < kGuestSpace && bytes < kGuestSpace && start + bytes <= kGuestSpace) {
        const uint8_t* p = in.resolve(in.resolve_context, in.index_array.location,
                                      static_cast<uint32_t>(start), static_cast<uint32_t>(bytes));
        if (!p) return LD_FETCH_UNMAPPED;
        for (uint32_t j = 0; j < r.count; j++)
            take_index(s, in, index_value(p + j * size, wide));
        return LD_FETCH_OK;
    }
    // A span that leaves the address space: element by element, each in it or a failure.
    for (uint32_t j = 0; j < r.count; j++) {
        uint64_t at = start + j * size;
        if (at + size > kGuestSpace) return LD_FETCH_UNMAPPED;
        const uint8_t* p = in.resolve(in.resolve_context, in.index_array.location, static_cast<uint32_t>(at),
                                      static_cast<uint32_t>(size));
        if (!p) return LD_FETCH_UNMAPPED;
        take_index(s, in, index_value(p, wide));
    }
    return LD_FETCH_OK;
}

uint64_t list_entries(const LdFetchInput& in) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < in.array_count; i++)
        n += in.arrays[i].count;
    for (uint32_t i = 0; i < in.index_count; i++)
        n += in.indices[i].count;
    return n;
}

uint32_t position_of(const LdFetchScratch& s, uint32_t p) {
    return s.remapped ? rsx_vertex_dedupe_lookup(&s.dedupe, p) : p;
}

// Calls emit(a, b, c) for each triangle of `primitive` over the list, in order.
template <typename Emit> void triangles(const LdFetchScratch& s, uint32_t primitive, Emit emit) {
    const uint32_t n = s.pre_dedupe;
    auto runs = [&](auto per_run) {
        uint32_t a = 0;
        for (uint32_t cut : s.cuts) {
            if (cut > n) break;
            if (!per_run(a, cut)) return;
            a = cut;
        }
        per_run(a, n);
    };
    switch (primitive) {
    case LD_PRIM_TRIANGLE_STRIP:
        runs([&](uint32_t a, uint32_t b) {
            for (uint32_t k = 2; a + k < b; k++) {
                uint32_t c = a + k;
                if (!(k & 1 ? emit(c - 1, c - 2, c) : emit(c - 2, c - 1, c))) return false;
            }
            return true;
        });
        return;
    case LD_PRIM_TRIANGLE_FAN:
        runs([&](uint32_t a, uint32_t b) {
            for (uint32_t k = 2; a + k < b; k++)
                if (!emit(a, a + k - 1, a + k)) return false;
            return true;
        });
        return;
    case LD_PRIM_QUADS:
        for (uint32_t t = 0; t + 4 <= n; t += 4)
            if (!emit(t, t + 1, t + 2) || !emit(t + 2, t + 3, t)) return;
        return;
    case LD_PRIM_TRIANGLES:
        for (uint32_t t = 0; t + 3 <= n; t += 3)
            if (!emit(t, t + 1, t + 2)) return;
        return;
    default:
        return;
    }
}

} // namespace

const char* ld_fetch_result_name(LdFetchResult r) {
    switch (r) {
    case LD_FETCH_OK:
        return "ok";
    case LD_FETCH_EMPTY:
        return "empty";
    case LD_FETCH_UNMAPPED:
        return "unmapped";
    case LD_FETCH_TOO_LARGE:
        return "too large";
    case LD_FETCH_NO_MEMORY:
        return "no memory";
    case LD_FETCH_NO_POSITION:
        return "no position";
    }
    return "?";
}

void ld_fetch_input_from_state(LdFetchInput* in, const RsxRegisterState* state, bool no_restart) {
    in->index_array = rsx_state_index_array(state);
    in->base_index = rsx_state_vertex_base_index(state);
    in->restart = !no_restart && rsx_state_restart_active(state, in->index_array.is_32bit != 0);
    in->restart_index = rsx_state_restart_index(state);
}

LdFetchResult ld_fetch_build_list(LdFetchScratch* s, const LdFetchInput& in, bool dedupe) {
    s->list.clear();
    s->cuts.clear();
    s->pre_dedupe = s->unique = 0;
    s->remapped = false;
    uint64_t n = list_entries(in);
    if (n == 0) return LD_FETCH_EMPTY;
    if (n > in.max_entries || n > UINT32_MAX) return LD_FETCH_TOO_LARGE;
    if (in.index_count && !in.resolve) return LD_FETCH_UNMAPPED;
    try {
        if (s->list.capacity() < kListStart) s->list.reserve(kListStart);
        if (s->cuts.capacity() < kCutStart) s->cuts.reserve(kCutStart);
        for (uint32_t i = 0; i < in.array_count; i++)
            for (uint32_t j = 0; j < in.arrays[i].count; j++)
                s->list.push_back({in.arrays[i].first + j, 0});
        for (uint32_t i = 0; i < in.index_count; i++)
            if (LdFetchResult e = add_index_range(s, in, in.indices[i]); e != LD_FETCH_OK) return e;
    } catch (const std::bad_alloc&) {
        return LD_FETCH_NO_MEMORY;
    }
    s->pre_dedupe = s->unique = static_cast<uint32_t>(s->list.size());
    if (s->list.empty()) return LD_FETCH_EMPTY;
    uint32_t unique = 0;
    if (dedupe && s->list.size() >= 2 &&
        rsx_vertex_dedupe(&s->dedupe, s->list.data(), s->pre_dedupe, &unique)) {
        s->unique = unique;
        s->remapped = unique < s->pre_dedupe;
        s->list.resize(unique);
    }
    return LD_FETCH_OK;
}

LdFetchResult ld_fetch_vertices(const LdFetchScratch& s, RsxVertexFetch* fetch, uint8_t* out, uint32_t stride,
                                bool full) {
    const RsxVertexAttrFetch& position = fetch->attrs[0];
    if (full && !(position.array.type && position.array.size && position.elem_bytes))
        return LD_FETCH_NO_POSITION;
    rsx_vertex_fetch_map(fetch, s.list.data(), s.unique);
    for (uint32_t i = 0; i < s.unique; i++) {
        auto* slots = reinterpret_cast<float(*)[4]>(out + uint64_t{i} * stride);
        if (!rsx_vertex_fetch_one(fetch, s.list[i], slots)) return LD_FETCH_UNMAPPED;
    }
    return LD_FETCH_OK;
}

LdFetchResult ld_fetch_compact(LdFetchScratch* s, const LdFetchInput& in, const RsxRegisterState* state,
                               const RsxVertexLayout* layout, const uint8_t* inline_data,
                               uint32_t inline_bytes, bool compact) {
    RsxVertexLayout full;
    if (!compact) {
        rsx_vertex_layout_from_mask(&full, LD_FULL_LAYOUT_KEY);
        layout = &full;
    }
    LdFetchResult r = ld_fetch_build_list(s, in, compact);
    if (r == LD_FETCH_OK) {
        const uint32_t stride = compact ? layout->stride : LD_FULL_VERTEX_BYTES;
        const size_t bytes = size_t{s->unique} * stride;
        size_t cap = s->vertices.capacity() ? s->vertices.capacity()
                     : compact              ? kPackedStart
                                            : size_t{kFullStart} * LD_FULL_VERTEX_BYTES;
        while (cap < bytes)
            cap *= 2;
        try {
            s->vertices.reserve(cap);
            s->vertices.resize(bytes);
        } catch (const std::bad_alloc&) {
            r = LD_FETCH_NO_MEMORY;
        }
        if (r == LD_FETCH_OK) {
            rsx_vertex_fetch_setup(&s->fetch, state, layout, in.resolve, in.resolve_context);
            rsx_inline_fetch_setup(&s->fetch, state, inline_data, inline_bytes);
            r = ld_fetch_vertices(*s, &s->fetch, s->vertices.data(), stride, !compact);
        }
    }
    if (r != LD_FETCH_OK && r != LD_FETCH_EMPTY) s->failures++;
    return r;
}

uint64_t ld_fetch_index_count(const LdFetchScratch& s, uint32_t primitive) {
    uint64_t n = 0;
    triangles(s, primitive, [&](uint32_t, uint32_t, uint32_t) { return n += 3, true; });
    return n;
}

uint64_t ld_job_index_count(uint32_t primitive, uint64_t n) {
    switch (primitive) {
    case LD_PRIM_TRIANGLE_STRIP:
    case LD_PRIM_TRIANGLE_FAN:
        return n < kStripVertices ? 0 : 3 * n - 6;
    case LD_PRIM_QUADS:
        return n / 4 * 6;
    case LD_PRIM_TRIANGLES:
        return n / 3 * 3;
    default:
        return 0;
    }
}

uint64_t ld_expand_indices(const LdFetchScratch& s, uint32_t primitive, uint32_t* out, uint64_t capacity) {
    uint64_t written = 0;
    triangles(s, primitive, [&](uint32_t a, uint32_t b, uint32_t c) {
        if (written + 3 > capacity) return false;
        out[written++] = position_of(s, a);
        out[written++] = position_of(s, b);
        out[written++] = position_of(s, c);
        return true;
    });
    if (written < capacity) std::memset(out + written, 0, (capacity - written) * sizeof(uint32_t));
    return written;
}
