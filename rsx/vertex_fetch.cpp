/*
 * Turns guest vertex arrays or inline vertex data into float4 values, one per slot of a packed
 * layout. A layout built from a mask goes into the fetch setup, which copies the register state;
 * inline setup, when used, must come after it, because the fetch setup clears the inline fields.
 * Mapping then resolves one range per enabled attribute and records the window of elements it
 * covers. The column readers accept only elements inside that window, while the single-vertex
 * reader can resolve a stray element itself or use the attribute's default. Deduplication stands
 * apart: it compacts a reference list and leaves a remap in storage the caller keeps between
 * draws.
 */
#include "rsx/vertex_fetch.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace {

// Held in 64 bits so that sums of 32-bit offsets can be compared with it before they are narrowed.
// A range may end exactly here.
constexpr uint64_t kGuestSpace = uint64_t{1} << 32;
// The largest count whose table size fits 32 bits: 2^30 entries give a table of 2^31, while one
// more would round up to 2^31 and double to zero.
constexpr uint32_t kMaxDedupe = 1u << 30;
constexpr uint32_t kMinTable = 16;
constexpr uint32_t kPrimTriangles = 5, kPrimTriangleStrip = 6, kPrimTriangleFan = 7, kPrimQuads = 8;

} // namespace

// The exponent bias goes from 15 to 127, hence the 112, and the 10-bit mantissa moves up 13 places
// to fill the top of the 23-bit one. 0x3C00 has exponent 15, which becomes 127 with a zero
// mantissa: 1.0.
float rsx_half_float(uint16_t h) {
    uint32_t sign = h >> 15, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float s = sign ? -1.0f : 1.0f;
    // Infinity keeps its sign; every NaN becomes the same quiet NaN, its sign and payload dropped.
    if (exponent == 0x1F) return mantissa ? std::numeric_limits<float>::quiet_NaN() : s * INFINITY;
    if (exponent == 0) return s * 0.0f; // subnormals flush to zero
    return std::bit_cast<float>(sign << 31 | (exponent + 112) << 23 | mantissa << 13);
}

namespace {

// Signed field of `bits` bits at `shift`.
float field(uint32_t w, uint32_t shift, uint32_t bits) {
    // The left shift brings the field's top bit to bit 31, so the arithmetic right shift extends
    // its sign. For 11 bits at 11 the shifts are 10 and 21: a field of 0x3FF gives 1023 and 0x7FF
    // gives -1.
    int32_t v = static_cast<int32_t>(w << (32 - shift - bits)) >> (32 - bits);
    return static_cast<float>(v);
}

// Here size counts components, not bytes, and CMP is one word whatever its size. The 0 for an
// unknown type is what makes enabled() refuse it.
uint32_t element_bytes(uint32_t type, uint32_t size) {
    switch (type) {
    case RSX_VERTEX_S1:
    case RSX_VERTEX_SF:
    case RSX_VERTEX_S32K:
        return 2 * size;
    case RSX_VERTEX_F:
        return 4 * size;
    case RSX_VERTEX_UB:
    case RSX_VERTEX_UB256:
        return size;
    case RSX_VERTEX_CMP:
        return 4;
    default:
        return 0;
    }
}

bool enabled(const RsxVertexAttrFetch& a) {
    // The size is tested apart from the byte count because a CMP attribute of size 0 still has 4
    // element bytes.
    return a.array.type && a.array.size && a.elem_bytes;
}

void set_default(float out[4], const float value[4]) {
    std::memcpy(out, value, 4 * sizeof(float));
}

// The finalizer of MurmurHash3. The dedupe table masks the hash down to its low bits, and the key
// holds the base in its upper half, so without mixing, references that differ only in base would
// all start at the same entry.
uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return k;
}

// One component of each format, big-endian.
template <uint32_t Type> [[gnu::always_inline]] inline float component(const uint8_t* e, uint32_t i) {
    if constexpr (Type == RSX_VERTEX_F) return std::bit_cast<float>(rsx_load_be32(e + 4 * i));
    // Not clamped: -32768 comes out slightly below -1.
    if constexpr (Type == RSX_VERTEX_S1)
        return static_cast<float>(static_cast<int16_t>(rsx_load_be16(e + 2 * i))) / 32767.0f;
    if constexpr (Type == RSX_VERTEX_SF) return rsx_half_float(rsx_load_be16(e + 2 * i));
    if constexpr (Type == RSX_VERTEX_UB) return static_cast<float>(e[i]) / 255.0f;
    if constexpr (Type == RSX_VERTEX_S32K)
        return static_cast<float>(static_cast<int16_t>(rsx_load_be16(e + 2 * i)));
    if constexpr (Type == RSX_VERTEX_UB256) return static_cast<float>(e[i]);
}

// Writes x from the low 11 bits, y from the next 11 and z from the top 10, and leaves out[3] as
// the caller set it.
void decode_cmp(const uint8_t* e, float out[4]) {
    uint32_t w = rsx_load_be32(e);
    out[0] = field(w, 0, 11) / 1023.0f;
    out[1] = field(w, 11, 11) / 1023.0f;
    out[2] = field(w, 22, 10) / 511.0f;
}

// One element of a format known when compiled: `n` components, the rest (0, 0, 0, 1).
template <uint32_t Type, uint32_t N>
[[gnu::always_inline]] inline void decode_fixed(const uint8_t* e, float out[4]) {
    // A full float4 overwrites all four components, so it skips the defaults below.
    if constexpr (Type == RSX_VERTEX_F && N == 4) {
        rsx_load_be_f32x4(e, out);
    } else {
        out[0] = out[1] = out[2] = 0.0f;
        out[3] = 1.0f;
        if constexpr (Type == RSX_VERTEX_CMP) {
            decode_cmp(e, out);
        } else {
            for (uint32_t i = 0; i < N; i++)
                out[i] = component<Type>(e, i);
        }
    }
}

// Turns a component count known only at run time into a template argument. Callers pass 1 to 4, so
// the default case stands for 4.
template <uint32_t Type>
[[gnu::always_inline]] inline void decode_n(uint32_t n, const uint8_t* e, float out[4]) {
    switch (n) {
    case 1:
        return decode_fixed<Type, 1>(e, out);
    case 2:
        return decode_fixed<Type, 2>(e, out);
    case 3:
        return decode_fixed<Type, 3>(e, out);
    default:
        return decode_fixed<Type, 4>(e, out);
    }
}

// One element; the type is tested once, outside the component loop (the fetch's hot path).
[[gnu::always_inline]] inline int decode(uint32_t type, uint32_t size, const uint8_t* e, float out[4]) {
    // Tested before the type, so an element of size 0 succeeds with (0, 0, 0, 1) even when its
    // type is unknown, and e is not read.
    if (size == 0) {
        out[0] = out[1] = out[2] = 0.0f;
        out[3] = 1.0f;
        return 1;
    }
    // The output has room for four floats, whatever size the registers give.
    uint32_t n = size < 4 ? size : 4;
    // The common case ahead of the table jump.
    if (type == RSX_VERTEX_F) return decode_n<RSX_VERTEX_F>(n, e, out), 1;
    switch (type) {
    case RSX_VERTEX_S1:
        return decode_n<RSX_VERTEX_S1>(n, e, out), 1;
    case RSX_VERTEX_SF:
        return decode_n<RSX_VERTEX_SF>(n, e, out), 1;
    case RSX_VERTEX_UB:
        return decode_n<RSX_VERTEX_UB>(n, e, out), 1;
    case RSX_VERTEX_S32K:
        return decode_n<RSX_VERTEX_S32K>(n, e, out), 1;
    // The count is ignored: the packed word yields three components and w stays 1.
    case RSX_VERTEX_CMP:
        return decode_fixed<RSX_VERTEX_CMP, 4>(e, out), 1;
    case RSX_VERTEX_UB256:
        return decode_n<RSX_VERTEX_UB256>(n, e, out), 1;
    default:
        // The output is filled here too, but the 0 lets rsx_vertex_fetch_one put the attribute's
        // own default in its place.
        out[0] = out[1] = out[2] = 0.0f;
        out[3] = 1.0f;
        return 0;
    }
}

// What a column loop reads: the list (or, for a run, its first element less the mapping's low
// one), the attribute's mapping and the output column.
struct Column {
    const RsxVertexRef* list;
    uint32_t count;
    const uint8_t* mapped;
    // 64 bits wide, so that an element number times the stride does not wrap.
    uint64_t step;
    // The window is inclusive: span is the highest mapped element less the lowest, so a single
    // element has span 0.
    uint32_t low, span;
    uint8_t* out;
    uint32_t stride;
    uint32_t run_first;
};

// A whole attribute of frequency 0 or 1 through one decoder: no dispatch inside the loop. False at
// the first element outside the mapping. A run's elements follow one another and were checked whole.
template <bool Run, typename Decode>
[[gnu::always_inline]] inline bool column_loop(const Column& c, Decode decode_element) {
    constexpr uint32_t kUnroll = 4;
    // The restrict qualifiers are a promise that the output overlaps neither the list nor the
    // vertex data; a caller that broke it could get wrong values.
    const RsxVertexRef* __restrict list = c.list;
    const uint8_t* __restrict mapped = c.mapped;
    uint8_t* __restrict out = c.out;
    const uint32_t count = c.count, low = c.low, span = c.span, stride = c.stride, first = c.run_first;
    const uint64_t step = c.step;
    auto put = [&](const uint8_t* from, uint8_t* to) __attribute__((always_inline)) {
        // Decoded into a local and then copied, so this loop asks no float alignment of the
        // output.
        float v[4];
        decode_element(from, v);
        std::memcpy(to, v, sizeof v);
    };
    if constexpr (Run) {
        // In fours, both sides by pointer steps: a short loop's branch and index arithmetic cost
        // about as much as its work.
        const uint8_t* from = mapped + first * step;
        // Declared outside the loops because the second one finishes what the first leaves: a
        // count of 10 takes two passes of four, then two single elements.
        uint32_t i = 0;
        for (; i + kUnroll <= count; i += kUnroll, from += kUnroll * step, out += kUnroll * stride)
#pragma GCC unroll 4
            for (uint32_t k = 0; k < kUnroll; k++)
                put(from + k * step, out + k * stride);
        for (; i < count; i++, from += step, out += stride)
            put(from, out);
        return true;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Unsigned subtraction lets one comparison test both ends of the window. With low 100 and
        // span 50, element 99 becomes 0xFFFFFFFF and fails just as 151 does.
        const uint32_t e = ((list[i].index + list[i].base) & RSX_VERTEX_ELEMENT_MASK) - low;
        // Rows before this one are already written, so after a false result the caller has to fill
        // the whole column again.
        if (e > span) return false;
        put(mapped + e * step, out + uint64_t{i} * stride);
    }
    return true;
}

// Gives each format, component count and loop kind a plain function whose address the tables below
// can hold.
template <uint32_t Type, uint32_t N, bool Run> bool column_fixed(const Column& c) {
    return column_loop<Run>(c, decode_fixed<Type, N>);
}

// Four big-endian floats in one byte shuffle, where the processor has SSSE3.
[[gnu::target("ssse3")]] inline void load_be_f32x4_ssse3(const uint8_t* p, float out[4]) {
    using Bytes = uint8_t __attribute__((vector_size(16)));
    Bytes v;
    __builtin_memcpy(&v, p, sizeof v);
    // Reverses the bytes within each group of four: 3F 80 00 00 becomes 00 00 80 3F, which is 1.0
    // on a little-endian host.
    v = __builtin_shufflevector(v, v, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __builtin_memcpy(out, &v, sizeof v);
}
// The loop is inlined into a function that carries the ssse3 target, so it may only be entered on
// a processor that has SSSE3. column_fn chooses it only when its flag is set.
template <bool Run> [[gnu::target("ssse3")]] bool column_f4_ssse3(const Column& c) {
    return column_loop<Run>(c, load_be_f32x4_ssse3);
}
// Read on each call of the two column entry points and changed only by
// rsx_vertex_fetch_ssse3_for_test.
bool use_ssse3 = __builtin_cpu_supports("ssse3");

using ColumnFn = bool (*)(const Column&);
// Indexed by components less one, so a size of 0 must be refused before the lookup, which
// column_attr does.
template <uint32_t Type, bool Run>
constexpr ColumnFn kColumnsOf[4] = {column_fixed<Type, 1, Run>, column_fixed<Type, 2, Run>,
                                    column_fixed<Type, 3, Run>, column_fixed<Type, 4, Run>};
// By type (1-7), then by components (1-4).
template <bool Run>
constexpr const ColumnFn* kColumns[8] = {nullptr,
                                         kColumnsOf<RSX_VERTEX_S1, Run>,
                                         kColumnsOf<RSX_VERTEX_F, Run>,
                                         kColumnsOf<RSX_VERTEX_SF, Run>,
                                         kColumnsOf<RSX_VERTEX_UB, Run>,
                                         kColumnsOf<RSX_VERTEX_S32K, Run>,
                                         kColumnsOf<RSX_VERTEX_CMP, Run>,
                                         kColumnsOf<RSX_VERTEX_UB256, Run>};

// The attribute of `slot` when a column loop can read it (mapped, of a known type), else null.
const RsxVertexAttrFetch* column_attr(const RsxVertexFetch* f, uint32_t slot, uint32_t count,
                                      const void* list, const uint8_t* out) {
    // With a count of 0 the list and output may be null, since nothing will be read or written.
    if (!f || slot >= f->layout.count || (count && (!list || !out))) return nullptr;
    const RsxVertexAttrFetch& a = f->attrs[f->layout.slot_attr[slot]];
    // The bound is tested before the table is indexed, and the table's null first entry refuses
    // type 0. Passing these tests is what lets column_fn index without checks of its own.
    if (!a.mapped || a.array.type >= std::size(kColumns<false>) || !kColumns<false>[a.array.type] ||
        !a.array.size)
        return nullptr;
    return &a;
}

uint32_t components(const RsxVertexAttrFetch& a) {
    return a.array.size < 4 ? a.array.size : 4;
}

// The column loop of a frequency 0 or 1 attribute, its float4s swapped with SSSE3 where allowed.
template <bool Run> ColumnFn column_fn(const RsxVertexAttrFetch& a, bool ssse3) {
    const uint32_t n = components(a);
    // Only whole float4s have an SSSE3 loop; narrower floats take the general table.
    if (ssse3 && a.array.type == RSX_VERTEX_F && n == 4) return column_f4_ssse3<Run>;
    return kColumns<Run>[a.array.type][n - 1];
}

} // namespace

int rsx_vertex_decode(uint32_t type, uint32_t size, const uint8_t* e, float out[4]) {
    // Only the pointers are checked. The caller must make sure that the element's full byte size
    // can be read at e.
    if (!e || !out) return 0;
    return decode(type, size, e, out);
}

void rsx_vertex_layout_from_mask(RsxVertexLayout* layout, uint32_t mask) {
    if (!layout) return;
    *layout = {};
    layout->mask = mask & 0xFFFF;
    // Filled with 0xFF after the clear because 0 is a valid slot number.
    std::memset(layout->attr_slot, 0xFF, sizeof layout->attr_slot);
    // Slots are handed out in ascending attribute order. A mask of 0x0109 gives attributes 0, 3
    // and 8 the slots 0, 1 and 2 and a stride of 48.
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        if (!((layout->mask >> a) & 1)) continue;
        layout->slot_attr[layout->count] = static_cast<uint8_t>(a);
        layout->attr_slot[a] = layout->count++;
    }
    layout->stride = 16u * layout->count;
}

void rsx_vertex_fetch_setup(RsxVertexFetch* fetch, const RsxRegisterState* state,
                            const RsxVertexLayout* layout, RsxVertexResolve resolve, void* resolve_context) {
    // With any of these null the description keeps whatever it held before.
    if (!fetch || !state || !layout) return;
    // Every field set in place: a draw's description is not cleared first as a whole.
    fetch->layout = *layout;
    // All attributes are filled in, not just those of the layout, since inline setup and mapping
    // may look at any the layout names.
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        RsxVertexAttrFetch& f = fetch->attrs[a];
        f.array = rsx_state_vertex_array(state, a);
        f.elem_bytes = element_bytes(f.array.type, f.array.size);
        f.fetch_stride = f.array.stride ? f.array.stride : f.elem_bytes;
        rsx_state_vertex_attr_value(state, a, f.default_value);
        const float unset[4] = {0, 0, 0, 1};
        // Attribute 3 with a register value of exactly (0, 0, 0, 1) defaults to all ones instead.
        // The comparison is bitwise, so a component of -0.0 counts as a different value.
        if (a == 3 && std::memcmp(f.default_value, unset, sizeof unset) == 0)
            for (float& v : f.default_value)
                v = 1.0f;
        // Until rsx_vertex_fetch_map runs there is no window: columns are refused and single
        // vertices go through the resolver.
        f.mapped = nullptr;
        f.min_index = f.max_index = 0;
    }
    fetch->base_offset = rsx_state_vertex_base_offset(state);
    fetch->frequency_op = state->regs[RSX_RAW_FREQUENCY_OP / 4];
    fetch->resolve = resolve;
    fetch->resolve_context = resolve_context;
    // Clears the last inline draw's pointer, which would otherwise take precedence over the guest
    // arrays when mapping.
    fetch->inline_data = nullptr;
    fetch->inline_len = 0;
    std::memset(fetch->inline_offsets, 0, sizeof fetch->inline_offsets);
    fetch->inline_stride = 0;
}

// Lays the attributes one after another in ascending order. A three-component float at attribute 0
// and four bytes at attribute 3, both with stride 0, get offsets 0 and 12 and a vertex of 16
// bytes.
uint32_t rsx_inline_vertex_layout(const RsxRegisterState* state, uint32_t* offsets) {
    if (!state) return 0;
    uint32_t sum = 0, widest = 0;
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        RsxVertexArrayInfo array = rsx_state_vertex_array(state, a);
        uint32_t bytes = array.size ? element_bytes(array.type, array.size) : 0;
        // Written before the test for an absent attribute, so every entry of the array is filled.
        if (offsets) offsets[a] = sum;
        if (!bytes) continue;
        sum += bytes;
        if (array.stride > widest) widest = array.stride;
    }
    // Any nonzero array stride overrides the packed sum, and the widest one wins.
    return widest ? widest : sum;
}

void rsx_inline_fetch_setup(RsxVertexFetch* fetch, const RsxRegisterState* state, const uint8_t* data,
                            uint32_t length) {
    if (!fetch) return;
    // Empty input switches the description back to guest arrays instead of leaving an older inline
    // pointer in place.
    if (!state || !data || !length) {
        fetch->inline_data = nullptr;
        fetch->inline_len = 0;
        return;
    }
    fetch->inline_stride = rsx_inline_vertex_layout(state, fetch->inline_offsets);
    // Only the pointer is kept, so the data must outlive the mapping and every fetch made from it.
    fetch->inline_data = data;
    fetch->inline_len = length;
}

void rsx_vertex_fetch_map(RsxVertexFetch* f, const RsxVertexRef* refs, uint32_t count,
                          const RsxVertexListRange* known) {
    if (!f) return;
    // Old windows go first, even for an empty list, so no reader can use the range of an earlier
    // batch.
    for (RsxVertexAttrFetch& a : f->attrs) {
        a.mapped = nullptr;
        a.min_index = a.max_index = 0;
    }
    if (!refs || !count) return;
    for (uint32_t slot = 0; slot < f->layout.count; slot++) {
        uint32_t attr = f->layout.slot_attr[slot];
        RsxVertexAttrFetch& a = f->attrs[attr];
        if (!enabled(a)) continue;
        if (f->inline_data) {
            uint32_t e = f->inline_stride ? f->inline_stride : a.fetch_stride;
            // The attribute must fit inside one vertex and the data must hold at least one whole
            // vertex; otherwise it stays unmapped.
            if (e && uint64_t{e} >= uint64_t{a.elem_bytes} + f->inline_offsets[attr] && f->inline_len >= e) {
                // Replaces the array's stride so that the readers step by whole inline vertices.
                // It stays replaced until the next rsx_vertex_fetch_setup.
                a.fetch_stride = e;
                a.mapped = f->inline_data + f->inline_offsets[attr];
                // Counts whole vertices only: 40 bytes at a stride of 16 give a highest element of
                // 1, and the last 8 bytes are ignored.
                a.max_index = f->inline_len / e - 1;
            }
            continue;
        }
        if (!f->resolve) continue;
        // Starts inverted, so that the first element sets both ends.
        uint32_t lo = UINT32_MAX, hi = 0;
        // With one base and no 20-bit wrap the elements' range is the list's, offset by the base.
        if (known && a.array.frequency <= 1 &&
            uint64_t{known->high} + known->base <= RSX_VERTEX_ELEMENT_MASK) {
            // Indices 10 to 20 with base 100 give elements 110 to 120 without a pass over the
            // list.
            lo = known->low + known->base;
            hi = known->high + known->base;
        } else {
            // Needed when elements wrap or are divided. Base 0xFFFFE with indices 0 to 3 reads
            // elements 0xFFFFE, 0xFFFFF, 0 and 1, so the window spans all 20 bits.
            for (uint32_t i = 0; i < count; i++) {
                uint32_t e = rsx_vertex_element(f, attr, refs[i]);
                lo = e < lo ? e : lo;
                hi = e > hi ? e : hi;
            }
        }
        uint64_t origin = uint64_t{f->base_offset} + a.array.offset;
        uint64_t begin = origin + uint64_t{lo} * a.fetch_stride;
        if (begin >= kGuestSpace) continue;
        // Ends after the last element's own bytes, not after a full stride. With origin 0x1000,
        // stride 16, 12-byte elements and a window of 2 to 4, the range is 0x1020 to 0x104C, 44
        // bytes.
        uint64_t end = origin + uint64_t{hi} * a.fetch_stride + a.elem_bytes;
        if (end > kGuestSpace || begin >= end) continue;
        const uint8_t* p = f->resolve(f->resolve_context, a.array.location, static_cast<uint32_t>(begin),
                                      static_cast<uint32_t>(end - begin));
        // A refused range is not an error here: rsx_vertex_fetch_one still tries the attribute's
        // elements one at a time.
        if (!p) continue;
        a.mapped = p;
        // The pointer stands at element lo, not at element 0, so every reader subtracts min_index
        // before scaling.
        a.min_index = lo;
        a.max_index = hi;
    }
}

int rsx_vertex_fetch_column(const RsxVertexFetch* f, uint32_t slot, const RsxVertexRef* list, uint32_t count,
                            uint8_t* out, uint32_t stride) {
    const RsxVertexAttrFetch* found = column_attr(f, slot, count, list, out);
    if (!found) return 0;
    const RsxVertexAttrFetch& a = *found;
    const uint32_t attr = f->layout.slot_attr[slot];
    Column c{list, count, a.mapped, a.fetch_stride, a.min_index, a.max_index - a.min_index, out, stride, 0};
    if (a.array.frequency <= 1) return column_fn<false>(a, use_ssse3)(c);
    // With a frequency above 1 the element comes from a modulo or a division, so this path
    // computes it for each entry and uses the general decoder.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t e = rsx_vertex_element(f, attr, list[i]) - c.low;
        if (e > c.span) return 0;
        decode(a.array.type, a.array.size, c.mapped + e * c.step,
               reinterpret_cast<float*>(out + uint64_t{i} * stride));
    }
    return 1;
}

void rsx_vertex_fetch_ssse3_for_test(bool on) {
    // Turning it on has no effect on a processor without SSSE3.
    use_ssse3 = on && __builtin_cpu_supports("ssse3");
}

int rsx_vertex_fetch_column_run(const RsxVertexFetch* f, uint32_t slot, RsxVertexRef first, uint32_t count,
                                uint8_t* out, uint32_t stride) {
    const RsxVertexAttrFetch* found = column_attr(f, slot, count, &first, out);
    // Above a frequency of 1, consecutive indices repeat or restart elements, so stepping by the
    // stride would read the wrong ones.
    if (!found || found->array.frequency > 1) return 0;
    const RsxVertexAttrFetch& a = *found;
    // Elements follow one another while the 20-bit element number does not wrap.
    const uint32_t element = (first.index + first.base) & RSX_VERTEX_ELEMENT_MASK;
    // Returns before the tests below, which subtract one from the count.
    if (!count) return 1;
    // Both ends are checked here because the run loop has no test of its own. In a window of 100
    // to 149, a run from 120 may have 30 entries but not 31.
    if (uint64_t{element} + count - 1 > RSX_VERTEX_ELEMENT_MASK || element < a.min_index ||
        uint64_t{element} + count - 1 > a.max_index)
        return 0;
    Column c{nullptr,
             count,
             a.mapped,
             a.fetch_stride,
             a.min_index,
             a.max_index - a.min_index,
             out,
             stride,
             element - a.min_index};
    return column_fn<true>(a, use_ssse3)(c);
}

int rsx_vertex_fetch_one(const RsxVertexFetch* f, RsxVertexRef ref, float (*out)[4]) {
    // A null output is accepted only for a layout without slots.
    if (!f || (!out && f->layout.stride)) return 0;
    // The output never overlaps the description: what the loop reads stays in registers.
    const RsxVertexFetch* __restrict fetch = f;
    float(*__restrict to)[4] = out;
    const uint32_t slots = fetch->layout.count;
    for (uint32_t slot = 0; slot < slots; slot++) {
        uint32_t attr = fetch->layout.slot_attr[slot];
        const RsxVertexAttrFetch& a = fetch->attrs[attr];
        // An attribute that is switched off takes its register value and never fails the vertex,
        // not even attribute 0.
        if (!a.array.type || !a.array.size) {
            set_default(to[slot], a.default_value);
            continue;
        }
        uint32_t e = rsx_vertex_element(fetch, attr, ref);
        const uint8_t* src = nullptr;
        // The same single unsigned test as in the column loops, since elements below min_index
        // wrap to large values.
        if (__builtin_expect(a.mapped && e - a.min_index <= a.max_index - a.min_index, 1)) {
            src = a.mapped + uint64_t{e - a.min_index} * a.fetch_stride;
        } else if (!fetch->inline_data && fetch->resolve) {
            // Outside the window the element is resolved alone, with the address summed in 64 bits
            // so that one past the guest space is refused, not wrapped. Inline data has no such
            // second chance.
            uint64_t at = uint64_t{fetch->base_offset} + a.array.offset + uint64_t{e} * a.fetch_stride;
            if (at + a.elem_bytes <= kGuestSpace)
                src = fetch->resolve(fetch->resolve_context, a.array.location, static_cast<uint32_t>(at),
                                     a.elem_bytes);
        }
        if (!src || !decode(a.array.type, a.array.size, src, to[slot])) {
            // Without attribute 0 the vertex is given up; any other attribute falls back to its
            // default.
            if (attr == 0) return 0;
            set_default(to[slot], a.default_value);
        }
    }
    return 1;
}

// Keeps the first occurrence of each reference and records where each entry went. References A, B,
// A, C become A, B, C with a remap of 0, 1, 0, 2.
int rsx_vertex_dedupe(RsxVertexDedupe* d, RsxVertexRef* refs, uint32_t count, uint32_t* unique_count) {
    if (!d || !refs || !unique_count || count > kMaxDedupe) return 0;
    try {
        // The remap only grows, so entries from this count upwards may belong to an earlier draw.
        if (d->remap.size() < count) d->remap.resize(count);
        uint32_t size = kMinTable;
        // Leaves at least half the table empty, so that probing always meets a free entry: 20
        // references round up to 32 and take 64 entries.
        while (size < 2 * std::bit_ceil(count ? count : 1))
            size *= 2;
        if (d->table.size() < size) {
            d->table.assign(size, {});
            d->generation = 1;
        } else if (++d->generation == 0) {
            // After the counter wraps, entries from long ago could match a new generation, so the
            // table is really cleared. Generation 0 is reserved for entries never used.
            std::fill(d->table.begin(), d->table.end(), RsxVertexDedupeEntry{});
            d->generation = 1;
        }
    } catch (const std::bad_alloc&) {
        // Nothing has touched the references or the unique count yet, so the caller can go on with
        // its list as it was.
        return 0;
    }
    // Taken from the table's real size, which may be larger than this draw needs.
    uint32_t mask = static_cast<uint32_t>(d->table.size()) - 1, unique = 0;
    for (uint32_t i = 0; i < count; i++) {
        RsxVertexRef ref = refs[i];
        // Index and base both count: index 5 with base 0 and index 0 with base 5 can name the same
        // element, yet attributes with a frequency above 1 use the index alone and would differ.
        uint64_t key = uint64_t{ref.base} << 32 | ref.index;
        for (uint32_t h = static_cast<uint32_t>(fmix64(key)) & mask;; h = (h + 1) & mask) {
            RsxVertexDedupeEntry& e = d->table[h];
            // An entry of another generation counts as empty, which spares clearing the table for
            // each draw.
            if (e.generation != d->generation) {
                e = {key, unique, d->generation};
                // Compacting in place works because the unique count never passes i, so no unread
                // reference is overwritten.
                refs[unique] = ref;
                d->remap[i] = unique++;
                break;
            }
            if (e.key == key) {
                d->remap[i] = e.unique;
                break;
            }
        }
    }
    *unique_count = unique;
    return 1;
}

uint32_t rsx_vertex_dedupe_lookup(const RsxVertexDedupe* d, uint32_t i) {
    // Falls back to the index itself, as if nothing had been merged.
    return d && i < d->remap.size() ? d->remap[i] : i;
}

// The return value tells whether the primitive is known, and expand carries the answer. An unknown
// primitive returns 0 and sets expand to false.
int rsx_prim_needs_expand(uint32_t primitive, bool triangles_too, bool* expand) {
    bool e = false;
    int known = 1;
    switch (primitive) {
    case kPrimTriangles:
        e = triangles_too;
        break;
    case kPrimTriangleStrip:
    case kPrimTriangleFan:
    case kPrimQuads:
        e = true;
        break;
    default:
        known = 0;
    }
    if (expand) *expand = e;
    return known;
}
