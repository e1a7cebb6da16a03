// The fetch's fast paths (index spans read in blocks, the dense dedupe, columns decoded by format)
// against the straightforward fetch: every index read one by one, repeats removed in order, and every
// element of every vertex resolved and decoded on its own. Lists, cuts, maps and vertex bytes must be
// identical, and memory the straightforward fetch cannot read must fail the fast one too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fetch_helpers.h"

namespace {

// The second array starts at 0x8000, past the 0x6000 bytes filled from kPositions and well below
// the indices at 0x20000, so neither array nor the index list overwrites another.
constexpr uint32_t kAttrBytes = 16, kSecond = 0x8000, kRestart = 0xFFFF;

struct Format {
    uint32_t type, size, stride, frequency;
};

// What a correct fetch must produce for a list of indices. Cuts are positions in the list once the
// restarts are taken out, and remap gives the slot in the unique list for each of those positions.
struct Reference {
    std::vector<RsxVertexRef> list; // unique, first-seen order
    std::vector<uint32_t> cuts, remap;
    uint32_t pre_dedupe = 0;
};

// For the values 5, 6, restart, 6, 7 this gives the unique list 5, 6, 7, one cut at 2, the remap
// 0, 1, 1, 2 and a pre_dedupe of 4.
Reference straightforward_list(const LdFetchInput& in, const std::vector<uint32_t>& values) {
    Reference r;
    std::vector<RsxVertexRef> all;
    for (uint32_t v : values) {
        if (in.restart && v == in.restart_index) {
            // A restart adds no entry, so two restarts in a row record the same position twice,
            // and the fast path has to keep both.
            r.cuts.push_back(static_cast<uint32_t>(all.size()));
            continue;
        }
        all.push_back({v, in.base_index});
    }
    r.pre_dedupe = static_cast<uint32_t>(all.size());
    // A plain search from the front: a repeat gets the slot of its first appearance, and a new
    // pair of index and base goes to the end.
    for (const RsxVertexRef& ref : all) {
        uint32_t slot = 0;
        while (slot < r.list.size() && (r.list[slot].index != ref.index || r.list[slot].base != ref.base))
            slot++;
        if (slot == r.list.size()) r.list.push_back(ref);
        r.remap.push_back(slot);
    }
    return r;
}

// One vertex, element by element, straight from guest memory.
bool straightforward_vertex(const RsxVertexFetch& f, FetchMemory& m, RsxVertexRef ref, float (*out)[4]) {
    for (uint32_t slot = 0; slot < f.layout.count; slot++) {
        const uint32_t attr = f.layout.slot_attr[slot];
        const RsxVertexAttrFetch& a = f.attrs[attr];
        // The default goes in first, so a disabled attribute, or one that cannot be read, keeps
        // it.
        std::memcpy(out[slot], a.default_value, kAttrBytes);
        if (!a.array.type || !a.array.size) continue;
        // Summed in 64 bits, so an address past 4 GiB is noticed below and does not wrap round to
        // a readable one.
        const uint64_t at = uint64_t{f.base_offset} + a.array.offset +
                            uint64_t{rsx_vertex_element(&f, attr, ref)} * a.fetch_stride;
        const uint8_t* p =
            FetchMemory::resolve(&m, a.array.location, static_cast<uint32_t>(at), a.elem_bytes);
        if (!p || at > UINT32_MAX) {
            // Without attribute 0 there is no vertex, so the whole vertex fails; any other
            // attribute falls back to its default.
            if (attr == 0) return false;
            continue;
        }
        // Floats are put together here by hand; the other types go through the shared element
        // decoder, so for them the comparison is about which element is read and where its result
        // lands.
        if (a.array.type != RSX_VERTEX_F) {
            rsx_vertex_decode(a.array.type, a.array.size, p, out[slot]);
            continue;
        }
        // Components that the array does not supply become 0, 0, 0, 1, not the attribute's
        // default. A float of size 2 ends as (x, y, 0, 1).
        const float unset[4] = {0, 0, 0, 1};
        std::memcpy(out[slot], unset, kAttrBytes);
        // An array may declare more than four components, as the size 5 format does; just the
        // first four fit the slot.
        for (uint32_t k = 0; k < a.array.size && k < 4; k++) {
            // Guest floats are big-endian, so the first byte is the highest. The bits are copied
            // without any arithmetic, which keeps NaN patterns intact.
            const uint32_t w =
                uint32_t{p[4 * k]} << 24 | p[4 * k + 1] << 16 | p[4 * k + 2] << 8 | p[4 * k + 3];
            std::memcpy(&out[slot][k], &w, sizeof w);
        }
    }
    return true;
}

// Unlike FetchState::array this also sets the frequency, from bit 16 up. Type 2, size 2, stride 8
// and frequency 3 pack to 0x30822.
void set_array(FetchState& st, uint32_t attr, const Format& f, uint32_t offset) {
    rsx_dispatch_method(st.s.get(), RSX_RAW_ARRAY_FORMAT + 4 * attr,
                        f.frequency << 16 | f.stride << 8 | f.size << 4 | f.type);
    rsx_dispatch_method(st.s.get(), RSX_RAW_ARRAY_OFFSET + 4 * attr, offset);
}

// Counts the guest reads: the fast path resolves each span once, the slow one every element.
struct CountedMemory {
    FetchMemory* memory;
    uint32_t resolves = 0;
    static const uint8_t* resolve(void* c, uint32_t location, uint32_t offset, uint32_t length) {
        auto* m = static_cast<CountedMemory*>(c);
        // Counted before the read is tried, so a refused read counts as well.
        m->resolves++;
        return FetchMemory::resolve(m->memory, location, offset, length);
    }
};

// The input points at the ranges and at the memory without copying them, so both must outlive it.
// The index registers have to be set before the call, because the input is filled from the state.
LdFetchInput index_input(FetchMemory& m, const FetchState& st, const std::vector<LdRange>& ranges) {
    LdFetchInput in{};
    in.primitive = LD_PRIM_TRIANGLE_STRIP;
    in.indices = ranges.data(), in.index_count = static_cast<uint32_t>(ranges.size());
    ld_fetch_input_from_state(&in, st.s.get(), false);
    in.resolve = FetchMemory::resolve, in.resolve_context = &m;
    in.max_entries = 1 << 20;
    return in;
}

void put_indices(FetchMemory& m, const std::vector<uint32_t>& values, bool wide) {
    for (size_t i = 0; i < values.size(); i++) {
        // The values are packed from kIndices at 4 or 2 bytes each; in the narrow form a value
        // keeps its low 16 bits.
        const auto at = static_cast<uint32_t>(kIndices + (wide ? 4 : 2) * i);
        wide ? m.be32(at, values[i]) : m.be16(at, static_cast<uint16_t>(values[i]));
    }
}

// Guest bytes that decode to varied values in every format: no two elements alike.
void fill_bytes(FetchMemory& m, uint32_t from, uint32_t count) {
    // The factor 37 is odd, so 256 bytes in a row are all different, and the second term shifts
    // each following block: byte 0 is 5, byte 1 is 42 and byte 256 is 16.
    for (uint32_t i = 0; i < count; i++)
        m.bytes[from + i] = static_cast<uint8_t>(i * 37 + (i >> 8) * 11 + 5);
}

// Whether the fetch took the unique entries as one run up from the lowest index, and whether it may.
enum class RunPath { NOT_TAKEN, TAKEN, EITHER };

// Writes the indices, runs the fast fetch and holds every result against the reference. The caller
// sets the arrays, the restart and any base beforehand; this function replaces just the index
// registers and the index bytes.
void expect_same_fetch(FetchMemory& m, FetchState& st, const std::vector<uint32_t>& values, bool wide,
                       uint32_t mask, const char* name, RunPath run = RunPath::EITHER) {
    st.indices(kIndices, wide ? kIndex32 : kIndex16);
    put_indices(m, values, wide);
    std::vector<LdRange> ranges{{0, static_cast<uint32_t>(values.size())}};
    LdFetchInput in = index_input(m, st, ranges);
    CountedMemory counted{&m};
    // The counter stands in front of the same memory, so what can be read stays the same and each
    // read is seen.
    in.resolve = CountedMemory::resolve, in.resolve_context = &counted;
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, mask);
    LdFetchScratch s;
    ASSERT_EQ(ld_fetch_compact(&s, in, st.s.get(), &layout, nullptr, 0, true), LD_FETCH_OK) << name;
    // The indices come as one range, so there is one index read plus one per attribute: three for
    // a mask of two attributes. An element-by-element path would give hundreds. It is checked
    // before the column calls below, which fetch again.
    EXPECT_EQ(counted.resolves, 1u + layout.count) << name << ": the index span and each attribute once";
    const Reference want = straightforward_list(in, values);
    // The sizes must match before the loops index into both sides, so a mismatch ends the
    // comparison here.
    ASSERT_EQ(s.pre_dedupe, want.pre_dedupe) << name;
    ASSERT_EQ(s.unique, want.list.size()) << name;
    ASSERT_EQ(s.cut_count, want.cuts.size()) << name;
    if (run != RunPath::EITHER) {
        EXPECT_EQ(s.run, run == RunPath::TAKEN) << name;
    }
    for (uint32_t i = 0; i < s.cut_count; i++)
        EXPECT_EQ(s.cuts[i], want.cuts[i]) << name << " cut " << i;
    for (uint32_t i = 0; i < s.unique; i++) {
        EXPECT_EQ(s.list[i].index, want.list[i].index) << name << " entry " << i;
        EXPECT_EQ(s.list[i].base, want.list[i].base) << name << " entry " << i;
    }
    // If the fetch did not remap, position i stands for entry i, and the reference must then have
    // found no repeats either.
    for (uint32_t i = 0; i < want.pre_dedupe; i++)
        EXPECT_EQ(s.remapped ? rsx_vertex_dedupe_lookup(&s.dedupe, i) : i, want.remap[i]) << name << " " << i;
    // Each enabled attribute read by its column loop on its own, not by the vertex-by-vertex fallback.
    std::vector<uint8_t> columns(s.vertices.size());
    for (uint32_t slot = 0; slot < layout.count; slot++) {
        // The register array is indexed by word, hence the division by 4. A format register of 0
        // means that the array is off and there is no column to read.
        if (!st.s->regs[RSX_RAW_ARRAY_FORMAT / 4 + layout.slot_attr[slot]]) continue;
        EXPECT_EQ(rsx_vertex_fetch_column(&s.fetch, slot, s.list.data(), s.unique,
                                          columns.data() + kAttrBytes * slot, layout.stride),
                  1)
            << name << " slot " << slot;
        // Compares 16 bytes per vertex, those of this slot; the other slots in the buffer may not
        // be written yet.
        for (uint32_t i = 0; i < s.unique; i++) {
            const uint64_t at = uint64_t{i} * layout.stride + kAttrBytes * slot;
            EXPECT_EQ(std::memcmp(columns.data() + at, s.vertices.data() + at, kAttrBytes), 0)
                << name << " slot " << slot << " vertex " << i;
        }
    }
    // Four floats a slot with no gaps, the same shape as one vertex of the fetched buffer, so a
    // single compare covers all the slots.
    std::vector<float> vertex(4 * layout.count);
    for (uint32_t i = 0; i < s.unique; i++) {
        auto* slots = reinterpret_cast<float(*)[4]>(vertex.data());
        // The entries come from the reference list, while the array setup is the one the fetch
        // under test worked out.
        ASSERT_TRUE(straightforward_vertex(s.fetch, m, want.list[i], slots)) << name;
        // Compared as bytes, because the filled memory can decode to NaN, which is unequal to
        // itself as a float.
        EXPECT_EQ(std::memcmp(s.vertices.data() + uint64_t{i} * layout.stride, vertex.data(), layout.stride),
                  0)
            << name << " vertex " << i;
    }
}

// Strips of 16 vertices sharing their ends, restart indices between (some blocks of eight hold
// one, some two, some none), then, unless `ascending`, repeats further apart and an index past the
// next: a tail shorter than a block.
std::vector<uint32_t> strip_values(uint32_t runs, uint32_t restart, uint32_t first, bool ascending = false) {
    std::vector<uint32_t> v;
    uint32_t at = first;
    for (uint32_t r = 0; r < runs; r++) {
        // Each strip starts on the last index of the one before: from 7 the first covers 7 to 22
        // and the second 22 to 37.
        for (uint32_t k = 0; k < 16; k++)
            v.push_back(at + k);
        // A strip with its restart is 17 entries, or 18 for each third one, so the restarts drift
        // through all places of a block of eight.
        v.push_back(restart);
        if (r % 3 == 2) v.push_back(restart);
        at += 15;
    }
    // Up to here the unique indices climb one at a time from `first`, the form in which the run is
    // taken.
    if (ascending) return v;
    v.push_back(first + 3);
    v.push_back(first);
    // `at` is now the last index used, so this one leaves a gap of one and ends the climb. With 20
    // strips from 7 the last index is 307 and this is 309.
    v.push_back(at + 2);
    return v;
}

TEST(LdFetchPaths, EveryFormatMatchesTheElementByElementFetch) {
    // Each type appears with several sizes, with tight and padded strides, and some with a
    // frequency, so that each column loop meets elements that do not lie back to back.
    const Format formats[] = {
        {RSX_VERTEX_S1, 1, 0, 0},    {RSX_VERTEX_S1, 2, 6, 0},    {RSX_VERTEX_S1, 3, 8, 1},
        {RSX_VERTEX_S1, 4, 12, 0},   {RSX_VERTEX_F, 1, 0, 0},     {RSX_VERTEX_F, 2, 8, 0},
        {RSX_VERTEX_F, 3, 12, 0},    {RSX_VERTEX_F, 4, 16, 0},    {RSX_VERTEX_F, 4, 20, 1},
        {RSX_VERTEX_F, 5, 24, 0},    {RSX_VERTEX_SF, 1, 2, 0},    {RSX_VERTEX_SF, 2, 0, 0},
        {RSX_VERTEX_SF, 3, 8, 0},    {RSX_VERTEX_SF, 4, 8, 0},    {RSX_VERTEX_UB, 1, 1, 0},
        {RSX_VERTEX_UB, 2, 0, 0},    {RSX_VERTEX_UB, 3, 4, 0},    {RSX_VERTEX_UB, 4, 4, 0},
        {RSX_VERTEX_S32K, 1, 0, 0},  {RSX_VERTEX_S32K, 2, 4, 0},  {RSX_VERTEX_S32K, 3, 6, 0},
        {RSX_VERTEX_S32K, 4, 10, 0}, {RSX_VERTEX_CMP, 1, 4, 0},   {RSX_VERTEX_CMP, 4, 0, 0},
        {RSX_VERTEX_UB256, 1, 0, 0}, {RSX_VERTEX_UB256, 2, 3, 0}, {RSX_VERTEX_UB256, 3, 0, 0},
        {RSX_VERTEX_UB256, 4, 8, 0}, {RSX_VERTEX_F, 2, 8, 3},     {RSX_VERTEX_UB, 4, 4, 5},
    };
    for (const Format& f : formats) {
        // The three bits of `variant` choose the index width, the climbing list and the SSSE3
        // path, so each format runs in all eight combinations.
        for (int variant = 0; variant < 8; variant++) {
            const bool wide = variant & 1, ascending = variant & 2, ssse3 = variant & 4;
            // This switch lies outside the fetch's own input and keeps its setting from one fetch
            // to the next, so it is set for every variant and turned on again after the loops.
            rsx_vertex_fetch_ssse3_for_test(ssse3);
            FetchMemory m;
            fill_bytes(m, kPositions, 0x6000);
            fill_bytes(m, kSecond, 0x6000);
            FetchState st;
            set_array(st, 0, {RSX_VERTEX_F, 4, 16, 0}, kPositions);
            set_array(st, 2, f, kSecond);
            st.restart(1, kRestart);
            // Frequencies above 1 take the modulo on attribute 2.
            rsx_dispatch_method(st.s.get(), RSX_RAW_FREQUENCY_OP, 1u << 2);
            // The 32-bit runs also move every element by a base index and every array by a base offset.
            if (wide) {
                // Index 7 then reads element 10: its position lies at 0x1000 + 0x40 + 10 * 16 =
                // 0x10E0.
                rsx_dispatch_method(st.s.get(), RSX_RAW_VERTEX_BASE_INDEX, 3);
                rsx_dispatch_method(st.s.get(), RSX_RAW_VERTEX_BASE_OFFSET, 0x40);
            }
            std::string name = "type " + std::to_string(f.type) + " size " + std::to_string(f.size) +
                               " stride " + std::to_string(f.stride) + " frequency " +
                               std::to_string(f.frequency) + (wide ? " 32-bit" : " 16-bit") +
                               (ascending ? " ascending" : "") + (ssse3 ? "" : " without SSSE3");
            // The mask 0b101 enables attributes 0 and 2, so attribute 2 lands in slot 1: slots are
            // not attribute numbers.
            expect_same_fetch(m, st, strip_values(20, kRestart, 7, ascending), wide, 0b101, name.c_str(),
                              ascending ? RunPath::TAKEN : RunPath::NOT_TAKEN);
        }
    }
    rsx_vertex_fetch_ssse3_for_test(true);
}

// Lists whose unique indices may or may not climb one at a time from the lowest: the run is taken
// only when they do (and the window of three before each entry shows it), and either way the fetch
// equals the straightforward one.
TEST(LdFetchPaths, RunsUpFromTheLowestIndexMatchTheTableDedupe) {
    struct Case {
        const char* name;
        // In the quads, 3 follows 2, 0, 2 and 4 follows 0, 2, 3, so the index one below is among
        // the three entries before. In "climbing again past the window" 5 follows 0, 1, 2: the
        // unique indices do climb, but 4 is out of sight and the run is not taken.
        std::vector<uint32_t> values;
        bool wide;
        RunPath run;
    } cases[] = {
        {"a strip", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, false, RunPath::TAKEN},
        {"triangles over a grid",
         {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5, 4, 5, 6, 6, 5, 7},
         false,
         RunPath::TAKEN},
        {"quads as two triangles",
         {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11},
         false,
         RunPath::TAKEN},
        {"every index twice", {3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11}, true, RunPath::TAKEN},
        {"restarts between runs",
         {0, 1, 2, 3, kRestart, 3, 4, 5, 6, 7, kRestart, kRestart, 7, 8, 9},
         false,
         RunPath::TAKEN},
        {"two entries", {9, 10}, false, RunPath::TAKEN},
        {"one index skipped in the vector part",
         {0, 1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12, 13, 14},
         false,
         RunPath::NOT_TAKEN},
        {"one index skipped in the tail",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11},
         false,
         RunPath::NOT_TAKEN},
        {"skipped at the second entry", {0, 2, 1, 3, 4, 5, 6, 7, 8}, false, RunPath::NOT_TAKEN},
        {"skipped at the third entry", {0, 0, 2, 1, 3, 4, 5, 6, 7}, true, RunPath::NOT_TAKEN},
        {"the first is not the lowest", {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}, false, RunPath::NOT_TAKEN},
        {"climbing again past the window", {0, 1, 2, 3, 4, 0, 1, 2, 5, 6, 7}, false, RunPath::NOT_TAKEN},
        {"descending", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, false, RunPath::NOT_TAKEN},
        {"wide values far apart", {0, 1, 0x1000, 2, 3, 4, 5, 6, 7}, true, RunPath::NOT_TAKEN},
    };
    for (const Case& c : cases) {
        // The run has to be found or refused alike with the vector code and without it.
        for (bool ssse3 : {true, false}) {
            rsx_vertex_fetch_ssse3_for_test(ssse3);
            FetchMemory m;
            // Index 0x1000 of the wide case reads at 0x11000, past the filled bytes but inside the
            // buffer, so it decodes as zeros and is not refused.
            fill_bytes(m, kPositions, 0x8000);
            FetchState st;
            set_array(st, 0, {RSX_VERTEX_F, 4, 16, 0}, kPositions);
            st.restart(1, c.wide ? 0xFFFFFFFF : kRestart);
            expect_same_fetch(m, st, c.values, c.wide, 1, c.name, c.run);
        }
    }
    rsx_vertex_fetch_ssse3_for_test(true);
}

TEST(LdFetchPaths, IndexPatternsMatchTheOneByOneRead) {
    struct Case {
        const char* name;
        std::vector<uint32_t> values;
        bool wide;
        // With the enable at 0 the restart index is an ordinary index: the 9 in the second case
        // makes an entry and no cut.
        uint32_t restart_enable, restart;
    } cases[] = {
        {"no restart index at all",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 2},
         false,
         1,
         kRestart},
        {"restart off: its index is an index", {0, 1, 9, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0, 9},
        {"restart first and last of a block",
         {kRestart, 1, 2, 3, 4, 5, 6, kRestart, 8, 9, 10},
         false,
         1,
         kRestart},
        {"two in a block",
         {0, kRestart, 2, kRestart, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         false,
         1,
         kRestart},
        {"a block of restarts", std::vector<uint32_t>(8, 5), false, 1, 5},
        {"restart index 0", {0, 1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 0, 11}, false, 1, 0},
        {"wide restart", {0, 1, 2, 0xFFFFFFFF, 3, 4, 5, 6, 7, 8}, true, 1, 0xFFFFFFFF},
        {"shorter than a block", {3, 1, kRestart, 2}, false, 1, kRestart},
    };
    for (const Case& c : cases) {
        FetchMemory m;
        fill_bytes(m, kPositions, 0x2000);
        FetchState st;
        set_array(st, 0, {RSX_VERTEX_F, 4, 16, 0}, kPositions);
        st.restart(c.restart_enable, c.restart);
        std::vector<uint32_t> values = c.values;
        // Enough entries besides the restarts for a fetch.
        values.insert(values.begin(), {40, 41, 42});
        // In the block of restarts just 40, 41 and 42 remain as entries, followed by eight cuts
        // that are all at position 3.
        expect_same_fetch(m, st, values, c.wide, 1, c.name);
    }
}

// A span that leaves guest memory or crosses a closed page is refused as a whole, whichever path
// would have read it, for indices and attributes alike.
TEST(LdFetchPaths, SpansOutsideMemoryAreRefused) {
    // The first and last case hit the index read, the other two the vertex read. From 0x3FF00 just
    // 16 positions fit before the end at 0x40000, and first index 0x10000 starts at 0x20000 + 2 *
    // 0x10000, which is that end.
    struct Case {
        const char* name;
        uint32_t closed_from, closed_to, positions;
        uint32_t first_index;
    } cases[] = {
        {"index span on a closed page", kIndices + 0x10, kIndices + 0x20, kPositions, 0},
        {"vertex range on a closed page", kPositions + 0x400, kPositions + 0x500, kPositions, 0},
        {"vertex range past guest memory", UINT32_MAX, UINT32_MAX, 0x3FF00, 0},
        {"index span past guest memory", UINT32_MAX, UINT32_MAX, kPositions, 0x10000},
    };
    for (const Case& c : cases) {
        for (bool ascending : {false, true}) {
            FetchMemory m;
            fill_bytes(m, kPositions, 0x2000);
            // The closed vertex range 0x1400 to 0x1500 covers elements 64 to 79, in the middle of
            // the indices used, so both ends of the span can be read and the hole between them
            // still has to be found.
            m.closed_from = c.closed_from, m.closed_to = c.closed_to;
            FetchState st;
            set_array(st, 0, {RSX_VERTEX_F, 4, 16, 0}, c.positions);
            st.indices(kIndices, kIndex16);
            st.restart(1, kRestart);
            put_indices(m, strip_values(6, kRestart, 0, ascending), false);
            // A range is a first index and a count; 100 narrow indices take 200 bytes, which spans
            // the closed bytes at +0x10.
            std::vector<LdRange> ranges{{c.first_index, 100}};
            LdFetchInput in = index_input(m, st, ranges);
            RsxVertexLayout layout;
            rsx_vertex_layout_from_mask(&layout, 1);
            LdFetchScratch s;
            // The result tells memory that cannot be read apart from a fetch that worked, so
            // neither default values nor a part of the vertices may stand in for the refused span.
            EXPECT_EQ(ld_fetch_compact(&s, in, st.s.get(), &layout, nullptr, 0, true), LD_FETCH_UNMAPPED)
                << c.name << (ascending ? " ascending" : "");
        }
    }
}

} // namespace
