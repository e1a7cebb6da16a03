#include "live_draw/fetch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <emmintrin.h>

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

constexpr uint32_t kBlock = 8;

struct IndexRun {
    RsxVertexRef* __restrict out;
    uint32_t* __restrict cuts;
    uint32_t at, low, high, cut_count;
};

// Elements one at a time, restart indices becoming cuts, without branches on the values: a restart
// index is written and then written over, its cut kept only when it is one.
template <bool Wide, bool Restart>
[[gnu::always_inline]] inline void read_one_by_one(IndexRun& r, const uint8_t* p, uint32_t count,
                                                   uint32_t base, uint32_t restart_index) {
    for (uint32_t j = 0; j < count; j++) {
        const uint32_t v = Wide ? rsx_load_be32(p + 4 * j) : rsx_load_be16(p + 2 * j);
        const bool cut = Restart && v == restart_index;
        if (Restart) r.cuts[r.cut_count] = r.at;
        r.cut_count += cut;
        r.out[r.at] = {v, base};
        r.at += !cut;
        r.low = v < r.low && !cut ? v : r.low;
        r.high = v > r.high && !cut ? v : r.high;
    }
}

// 16-bit elements eight at a time: swapped in one vector and widened beside the base. A block with
// one restart index has the lanes after it moved down one in the register and is written whole, its
// last lane past the entries; blocks with more go one by one. The range is kept in signed lanes
// (SSE2 has only signed 16-bit minima), restart lanes turned to values that move neither end.
template <bool Restart>
void read_indices16(IndexRun& r, const uint8_t* p, uint32_t count, uint32_t base, uint32_t restart_index) {
    constexpr int kLaneMask = 3;
    // By cut lane: the lanes before the cut, which stay where they are.
    alignas(16) static constexpr uint16_t kBefore[kBlock][kBlock] = {
        {},
        {0xFFFF},
        {0xFFFF, 0xFFFF},
        {0xFFFF, 0xFFFF, 0xFFFF},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
    const __m128i restart = _mm_set1_epi16(static_cast<int16_t>(restart_index));
    const __m128i bias = _mm_set1_epi16(INT16_MIN), zero = _mm_setzero_si128();
    const __m128i bases = _mm_set1_epi32(static_cast<int32_t>(base));
    __m128i low = _mm_set1_epi16(INT16_MAX), high = _mm_set1_epi16(INT16_MIN);
    uint32_t j = 0;
    for (; j + kBlock <= count; j += kBlock) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * j));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        __m128i hit = zero;
        uint32_t cut_lane = kBlock;
        if (Restart) {
            hit = _mm_cmpeq_epi16(v, restart);
            if (const int bits = _mm_movemask_epi8(hit)) {
                const int at = __builtin_ctz(bits);
                if (bits != kLaneMask << at) {
                    read_one_by_one<false, true>(r, p + 2 * j, kBlock, base, restart_index);
                    continue;
                }
                cut_lane = static_cast<uint32_t>(at) / 2;
            }
        }
        low = _mm_min_epi16(low, _mm_xor_si128(_mm_or_si128(v, hit), bias));
        high = _mm_max_epi16(high, _mm_xor_si128(_mm_andnot_si128(hit, v), bias));
        if (cut_lane != kBlock) {
            const __m128i before = _mm_load_si128(reinterpret_cast<const __m128i*>(kBefore[cut_lane]));
            v = _mm_or_si128(_mm_and_si128(before, v), _mm_andnot_si128(before, _mm_srli_si128(v, 2)));
        }
        const __m128i a = _mm_unpacklo_epi16(v, zero), b = _mm_unpackhi_epi16(v, zero);
        auto* to = reinterpret_cast<__m128i*>(r.out + r.at);
        _mm_storeu_si128(to, _mm_unpacklo_epi32(a, bases));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi32(a, bases));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi32(b, bases));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi32(b, bases));
        if (cut_lane == kBlock) {
            r.at += kBlock;
            continue;
        }
        r.cuts[r.cut_count++] = r.at + cut_lane;
        r.at += kBlock - 1;
    }
    alignas(16) int16_t lows[kBlock], highs[kBlock];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
    // A lane that only ever saw restart indices has its low end above its high one.
    for (uint32_t k = 0; k < kBlock; k++) {
        if (lows[k] > highs[k]) continue;
        const uint32_t lo = static_cast<uint16_t>(lows[k] ^ INT16_MIN),
                       hi = static_cast<uint16_t>(highs[k] ^ INT16_MIN);
        r.low = lo < r.low ? lo : r.low;
        r.high = hi > r.high ? hi : r.high;
    }
    read_one_by_one<false, Restart>(r, p + 2 * j, count - j, base, restart_index);
}

// Index elements into the list at s->entries, restart indices becoming cuts.
void read_indices(LdFetchScratch* s, const LdFetchInput& in, const uint8_t* p, uint32_t count, bool wide) {
    // No 16-bit element can equal a wider restart index.
    const bool restart = in.restart && (wide || in.restart_index <= UINT16_MAX);
    // A block with a cut writes up to a block past its last entry.
    RsxVertexRef* out = list_room(s, count + kBlock);
    // Room for a cut at every element: the loops make no call.
    if (restart && s->cuts.size() < size_t{s->cut_count} + count)
        s->cuts.resize(2 * (size_t{s->cut_count} + count));
    IndexRun r{out, s->cuts.data(), s->entries, s->low, s->high, s->cut_count};
    const uint32_t base = in.base_index, restart_index = in.restart_index;
    if (wide)
        restart ? read_one_by_one<true, true>(r, p, count, base, restart_index)
                : read_one_by_one<true, false>(r, p, count, base, restart_index);
    else
        restart ? read_indices16<true>(r, p, count, base, restart_index)
                : read_indices16<false>(r, p, count, base, restart_index);
    s->entries = r.at, s->low = r.low, s->high = r.high, s->cut_count = r.cut_count;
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

// The dedupe's map for `entries` (false when there is no memory for it).
bool remap_ready(LdFetchScratch* s, uint32_t entries) {
    try {
        if (s->dedupe.remap.size() < entries) s->dedupe.remap.resize(entries);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// When the first entry holds the lowest index and every entry is at most one above the highest of
// the three before it (strips, and lists over a vertex range), no index is skipped: the unique
// entries are low, low + 1 ... in first-seen order and an entry's slot is its index less low, with
// no table. Any other list is left as it is for the table dedupes.
bool dedupe_ascending(LdFetchScratch* s) {
    constexpr uint32_t kLanes = 4, kWindow = 3;
    const uint32_t low = s->low, n = s->entries;
    RsxVertexRef* __restrict list = s->list.data();
    // Fewer unique indices than entries, so every slot below also fits a signed lane.
    if (!s->one_base || list[0].index != low || uint64_t{s->high} - low >= n || n > INT32_MAX ||
        !remap_ready(s, n))
        return false;
    int32_t* __restrict remap = reinterpret_cast<int32_t*>(s->dedupe.remap.data());
    // Every slot first, four at a time; then each slot against the three before it (the window, not
    // the running highest: no chain runs through the loop).
    const __m128i lows = _mm_set1_epi32(static_cast<int32_t>(low)), one = _mm_set1_epi32(1);
    uint32_t i = 0;
#pragma GCC unroll 4
    for (; i + kLanes <= n; i += kLanes) {
        const auto* pairs = reinterpret_cast<const float*>(list + i);
        const __m128i indices = _mm_castps_si128(
            _mm_shuffle_ps(_mm_loadu_ps(pairs), _mm_loadu_ps(pairs + kLanes), _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(remap + i), _mm_sub_epi32(indices, lows));
    }
    for (; i < n; i++)
        remap[i] = static_cast<int32_t>(list[i].index - low);
    __m128i skipped = _mm_setzero_si128();
    auto at = [remap](uint32_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(remap + k)); };
#pragma GCC unroll 4
    for (i = kWindow; i + kLanes <= n; i += kLanes) {
        const __m128i above = _mm_sub_epi32(at(i), one);
        const __m128i past =
            _mm_and_si128(_mm_cmpgt_epi32(above, at(i - 1)), _mm_cmpgt_epi32(above, at(i - 2)));
        skipped = _mm_or_si128(skipped, _mm_and_si128(past, _mm_cmpgt_epi32(above, at(i - 3))));
    }
    bool ascending = _mm_movemask_epi8(skipped) == 0;
    // The first slots (those before them standing at 0) and the tail.
    for (uint32_t k = 1; k < n && k < kWindow; k++)
        ascending &= remap[k] <= (k > 1 && remap[k - 2] > remap[k - 1] ? remap[k - 2] : remap[k - 1]) + 1;
    for (; i < n; i++) {
        const int32_t a = remap[i - 1], b = remap[i - 2], c = remap[i - 3];
        const int32_t ab = a > b ? a : b;
        ascending &= remap[i] <= (ab > c ? ab : c) + 1;
    }
    if (!ascending) return false;
    const uint32_t unique = s->high - low + 1, base = list[0].base;
    __m128i two = _mm_setr_epi32(static_cast<int32_t>(low), static_cast<int32_t>(base),
                                 static_cast<int32_t>(low + 1), static_cast<int32_t>(base));
    const __m128i step = _mm_setr_epi32(2, 0, 2, 0);
    uint32_t k = 0;
#pragma GCC unroll 4
    for (; k + 2 <= unique; k += 2, two = _mm_add_epi32(two, step))
        _mm_storeu_si128(reinterpret_cast<__m128i*>(list + k), two);
    if (k < unique) list[k] = {low + k, base};
    s->unique = unique;
    s->run = true;
    return true;
}

// The dense dedupe's table over `range` indices and a map for `entries`, when the range is close
// enough to the entries to be worth it (false also when there is no memory for it).
bool dense_ready(LdFetchScratch* s, uint64_t range, uint32_t entries) {
    if (range > kDenseRange || range > kDenseFactor * entries + kDenseSlack) return false;
    try {
        if (s->dense.size() < range) {
            s->dense.assign(range, 0);
            s->dense_epoch = 1;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!remap_ready(s, entries)) return false;
    // Epoch 0 would take the zeroed table's slots for this draw's.
    if (s->dense_epoch > UINT32_MAX - entries) {
        std::fill(s->dense.begin(), s->dense.end(), 0);
        s->dense_epoch = 1;
    }
    return true;
}

// The dense dedupe: when every entry has one base and the indices lie close together, a table over
// the index range does what the hash table does, in the same first-seen order; a slot holds the
// epoch plus its unique position, so the table is never cleared between draws.
bool dedupe_dense(LdFetchScratch* s) {
    const uint64_t range = uint64_t{s->high} - s->low + 1;
    if (!s->one_base || !dense_ready(s, range, s->entries)) return false;
    const uint32_t low = s->low, n = s->entries, epoch = s->dense_epoch;
    uint32_t* __restrict dense = s->dense.data();
    uint32_t* __restrict remap = s->dedupe.remap.data();
    RsxVertexRef* __restrict list = s->list.data();
    uint32_t unique = 0;
    for (uint32_t i = 0; i < n; i++) {
        const RsxVertexRef ref = list[i];
        uint32_t& d = dense[ref.index - low];
        uint32_t slot = d - epoch;
        if (slot >= unique) {
            slot = unique++;
            d = epoch + slot;
            list[slot] = ref;
        }
        remap[i] = slot;
    }
    s->unique = unique;
    s->dense_epoch += unique;
    return true;
}

// Attribute by attribute over the whole list, when every attribute the layout takes is mapped or
// off: each attribute's format is chosen once, not per vertex.
bool fetch_by_attribute(const LdFetchScratch& s, const RsxVertexFetch* f, uint8_t* out, uint32_t stride) {
    for (uint32_t slot = 0; slot < f->layout.count; slot++) {
        const RsxVertexAttrFetch& a = f->attrs[f->layout.slot_attr[slot]];
        if (a.array.type && a.array.size && !a.mapped) return false;
    }
    for (uint32_t slot = 0; slot < f->layout.count; slot++) {
        const RsxVertexAttrFetch& a = f->attrs[f->layout.slot_attr[slot]];
        uint8_t* column = out + 16 * slot;
        if (!a.array.type || !a.array.size) {
            for (uint32_t i = 0; i < s.unique; i++)
                std::memcpy(column + uint64_t{i} * stride, a.default_value, 16);
            continue;
        }
        if (s.run && rsx_vertex_fetch_column_run(f, slot, s.list[0], s.unique, column, stride)) continue;
        if (!rsx_vertex_fetch_column(f, slot, s.list.data(), s.unique, column, stride)) return false;
    }
    return true;
}

// Calls emit(a, b, c) for each triangle of `primitive` over the list, in order.
template <typename Emit> void triangles(const LdFetchScratch& s, uint32_t primitive, Emit emit) {
    const uint32_t n = s.pre_dedupe;
    auto runs = [&](auto per_run) {
        uint32_t a = 0;
        for (uint32_t i = 0; i < s.cut_count; i++) {
            const uint32_t cut = s.cuts[i];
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
    s->cut_count = 0;
    s->pre_dedupe = s->unique = 0;
    s->remapped = s->run = false;
    s->low = UINT32_MAX, s->high = 0;
    s->one_base = in.array_count == 0 || in.index_count == 0 || in.base_index == 0;
    uint64_t n = list_entries(in);
    if (n == 0) return LD_FETCH_EMPTY;
    if (n > in.max_entries || n > UINT32_MAX) return LD_FETCH_TOO_LARGE;
    if (in.index_count && !in.resolve) return LD_FETCH_UNMAPPED;
    try {
        if (s->cuts.size() < kCutStart) s->cuts.resize(kCutStart);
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
    if (dedupe_ascending(s) || dedupe_dense(s)) {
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
    // Entries of one base: the list's index range is the elements' (the dedupe keeps the set).
    const RsxVertexListRange range{s.low, s.high, s.unique ? s.list[0].base : 0};
    rsx_vertex_fetch_map(fetch, s.list.data(), s.unique, s.one_base ? &range : nullptr);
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
