#include "live_draw/fetch.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kGuestSpace = uint64_t{1} << 32;
constexpr uint32_t kListStart = 4096, kCutStart = 1024;
constexpr size_t kPackedStart = size_t{1} << 20;
constexpr uint32_t kFullStart = 4096;
constexpr uint32_t kStripVertices = 3;
// The dense dedupe's index range: at most 1 Mi indices, and at most 4 per entry (plus some).
constexpr uint64_t kDenseRange = 1 << 20, kDenseFactor = 4, kDenseSlack = 64;

// Storage for `count` more entries: the list vector only grows (doubling from its start size),
// so no entry is initialised twice. May throw std::bad_alloc.
RsxVertexRef* list_room(LdFetchScratch* s, uint32_t count) {
    size_t need = size_t{s->entries} + count;
    if (s->list.size() < need) {
        size_t cap = s->list.size() ? s->list.size() : kListStart;
        while (cap < need)
            cap *= 2;
        s->list.resize(cap);
    }
    return s->list.data();
}

// Index elements into the list at s->entries, restart indices becoming cuts.
template <bool Wide>
void read_indices(LdFetchScratch* s, const LdFetchInput& in, const uint8_t* p, uint32_t count) {
    RsxVertexRef* out = list_room(s, count);
    uint32_t at = s->entries, low = s->low, high = s->high;
    const uint32_t base = in.base_index, restart_index = in.restart_index;
    const bool restart = in.restart;
    for (uint32_t j = 0; j < count; j++) {
        uint32_t v = Wide ? rsx_load_be32(p + 4 * j) : rsx_load_be16(p + 2 * j);
        if (restart && v == restart_index) {
            s->cuts.push_back(at);
            continue;
        }
        out[at++] = {v, base};
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    s->entries = at, s->low = low, s->high = high;
}

void read_indices(LdFetchScratch* s, const LdFetchInput& in, const uint8_t* p, uint32_t count, bool wide) {
    if (wide)
        read_indices<true>(s, in, p, count);
    else
        read_indices<false>(s, in, p, count);
}

// May throw std::bad_alloc from the lists' growth.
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
        read_indices(s, in, p, r.count, wide);
        return LD_FETCH_OK;
    }
    // A span that leaves the address space: element by element, each in it or a failure.
    for (uint32_t j = 0; j < r.count; j++) {
        uint64_t at = start + j * size;
        if (at + size > kGuestSpace) return LD_FETCH_UNMAPPED;
        const uint8_t* p = in.resolve(in.resolve_context, in.index_array.location, static_cast<uint32_t>(at),
                                      static_cast<uint32_t>(size));
        if (!p) return LD_FETCH_UNMAPPED;
        read_indices(s, in, p, 1, wide);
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

// The dense dedupe: when every entry has one base and the indices lie close together, a stamped
// table over the index range does what the hash table does, in the same first-seen order.
bool dedupe_dense(LdFetchScratch* s) {
    const uint64_t range = uint64_t{s->high} - s->low + 1;
    if (!s->one_base || range > kDenseRange || range > kDenseFactor * s->entries + kDenseSlack) return false;
    try {
        if (s->dense_stamp.size() < range) {
            s->dense_stamp.assign(range, 0);
            s->dense_slot.resize(range);
            s->dense_generation = 0;
        }
        if (s->dedupe.remap.size() < s->entries) s->dedupe.remap.resize(s->entries);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (++s->dense_generation == 0) {
        std::fill(s->dense_stamp.begin(), s->dense_stamp.end(), 0);
        s->dense_generation = 1;
    }
    const uint32_t generation = s->dense_generation, low = s->low, n = s->entries;
    uint32_t* stamp = s->dense_stamp.data();
    uint32_t* slot = s->dense_slot.data();
    uint32_t* remap = s->dedupe.remap.data();
    RsxVertexRef* list = s->list.data();
    uint32_t unique = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t k = list[i].index - low;
        if (stamp[k] != generation) {
            stamp[k] = generation;
            slot[k] = unique;
            list[unique++] = list[i];
        }
        remap[i] = slot[k];
    }
    s->unique = unique;
    return true;
}

// Attribute by attribute over the whole list, when every attribute the layout takes is mapped or
// off: the type is tested once per attribute, not per vertex.
bool fetch_by_attribute(const LdFetchScratch& s, const RsxVertexFetch* f, uint8_t* out, uint32_t stride) {
    for (uint32_t slot = 0; slot < f->layout.count; slot++) {
        const RsxVertexAttrFetch& a = f->attrs[f->layout.slot_attr[slot]];
        if (a.array.type && a.array.size && !a.mapped) return false;
    }
    const RsxVertexRef* list = s.list.data();
    for (uint32_t slot = 0; slot < f->layout.count; slot++) {
        const uint32_t attr = f->layout.slot_attr[slot];
        const RsxVertexAttrFetch& a = f->attrs[attr];
        uint8_t* column = out + 16 * slot;
        if (!a.array.type || !a.array.size) {
            for (uint32_t i = 0; i < s.unique; i++)
                std::memcpy(column + uint64_t{i} * stride, a.default_value, 16);
            continue;
        }
        const uint32_t low = a.min_index, span = a.max_index - a.min_index;
        const uint64_t step = a.fetch_stride;
        // Inline data is mapped whole, not over the list: an element outside it takes the slow path.
        if (a.array.type == RSX_VERTEX_F && a.array.size == 4 && a.array.frequency <= 1) {
            for (uint32_t i = 0; i < s.unique; i++) {
                uint32_t e = ((list[i].index + list[i].base) & RSX_VERTEX_ELEMENT_MASK) - low;
                if (e > span) return false;
                rsx_load_be_f32x4(a.mapped + e * step,
                                  reinterpret_cast<float*>(column + uint64_t{i} * stride));
            }
            continue;
        }
        for (uint32_t i = 0; i < s.unique; i++) {
            uint32_t e = rsx_vertex_element(f, attr, list[i]) - low;
            if (e > span) return false;
            rsx_vertex_decode(a.array.type, a.array.size, a.mapped + e * step,
                              reinterpret_cast<float*>(column + uint64_t{i} * stride));
        }
    }
    return true;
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
    s->entries = 0;
    s->cuts.clear();
    s->pre_dedupe = s->unique = 0;
    s->remapped = false;
    s->low = UINT32_MAX, s->high = 0;
    s->one_base = in.array_count == 0 || in.index_count == 0 || in.base_index == 0;
    uint64_t n = list_entries(in);
    if (n == 0) return LD_FETCH_EMPTY;
    if (n > in.max_entries || n > UINT32_MAX) return LD_FETCH_TOO_LARGE;
    if (in.index_count && !in.resolve) return LD_FETCH_UNMAPPED;
    try {
        if (s->cuts.capacity() < kCutStart) s->cuts.reserve(kCutStart);
        for (uint32_t i = 0; i < in.array_count; i++) {
            const LdRange r = in.arrays[i];
            if (!r.count) continue;
            RsxVertexRef* out = list_room(s, r.count);
            for (uint32_t j = 0; j < r.count; j++)
                out[s->entries + j] = {r.first + j, 0};
            s->entries += r.count;
            // A range that wraps 32 bits spans them all.
            uint32_t last = r.first + (r.count - 1);
            s->low = last < r.first ? 0 : std::min(s->low, r.first);
            s->high = last < r.first ? UINT32_MAX : std::max(s->high, last);
        }
        for (uint32_t i = 0; i < in.index_count; i++)
            if (LdFetchResult e = add_index_range(s, in, in.indices[i]); e != LD_FETCH_OK) return e;
    } catch (const std::bad_alloc&) {
        return LD_FETCH_NO_MEMORY;
    }
    s->pre_dedupe = s->unique = s->entries;
    if (s->entries == 0) return LD_FETCH_EMPTY;
    uint32_t unique = 0;
    if (!dedupe || s->entries < 2) return LD_FETCH_OK;
    if (dedupe_dense(s)) {
        unique = s->unique;
    } else if (!rsx_vertex_dedupe(&s->dedupe, s->list.data(), s->pre_dedupe, &unique)) {
        return LD_FETCH_OK;
    }
    s->unique = unique;
    s->remapped = unique < s->pre_dedupe;
    s->entries = unique;
    return LD_FETCH_OK;
}

LdFetchResult ld_fetch_vertices(const LdFetchScratch& s, RsxVertexFetch* fetch, uint8_t* out, uint32_t stride,
                                bool full) {
    const RsxVertexAttrFetch& position = fetch->attrs[0];
    if (full && !(position.array.type && position.array.size && position.elem_bytes))
        return LD_FETCH_NO_POSITION;
    rsx_vertex_fetch_map(fetch, s.list.data(), s.unique);
    if (fetch_by_attribute(s, fetch, out, stride)) return LD_FETCH_OK;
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
    auto write = [&](auto position) {
        triangles(s, primitive, [&](uint32_t a, uint32_t b, uint32_t c) {
            if (written + 3 > capacity) return false;
            out[written] = position(a), out[written + 1] = position(b), out[written + 2] = position(c);
            written += 3;
            return true;
        });
    };
    if (s.remapped) {
        const uint32_t* remap = s.dedupe.remap.data();
        write([remap](uint32_t p) { return remap[p]; });
    } else {
        write([](uint32_t p) { return p; });
    }
    if (written < capacity) std::memset(out + written, 0, (capacity - written) * sizeof(uint32_t));
    return written;
}
