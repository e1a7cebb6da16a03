// Vertex fetch: element decoding, layouts, batch mapping, inline vertices, de-duplication.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "rsx/vertex_fetch.h"
#include "test_support.h"

namespace {

TEST(VertexFetch, ElementsDecode) {
    struct Case {
        const char* name;
        uint32_t type, size;
        // Elements are big-endian, as in guest memory. CMP packs 11, 11 and 10 signed bits from
        // the low end: 0x3FF is 1023 / 1023 = 1, 0x400 is -1024 / 1023, and 0x80000000 has only
        // the sign bit of z, -512 / 511. S1 and UB are scaled to 1, S32K and UB256 keep their
        // integer value, and a subnormal half becomes 0.
        std::vector<uint8_t> bytes;
        float want[4];
    } cases[] = {
        {"CMP 0x3FF", RSX_VERTEX_CMP, 1, {0, 0, 0x03, 0xFF}, {1, 0, 0, 1}},
        {"CMP 0x400", RSX_VERTEX_CMP, 4, {0, 0, 0x04, 0x00}, {-1024.0f / 1023.0f, 0, 0, 1}},
        {"CMP z -512", RSX_VERTEX_CMP, 3, {0x80, 0, 0, 0}, {0, 0, -512.0f / 511.0f, 1}},
        {"SF 1.0", RSX_VERTEX_SF, 1, {0x3C, 0x00}, {1, 0, 0, 1}},
        {"SF subnormal", RSX_VERTEX_SF, 1, {0x00, 0x01}, {0, 0, 0, 1}},
        {"SF infinity", RSX_VERTEX_SF, 1, {0x7C, 0x00}, {INFINITY, 0, 0, 1}},
        {"S1", RSX_VERTEX_S1, 2, {0x7F, 0xFF, 0x80, 0x01}, {1, -1, 0, 1}},
        {"F", RSX_VERTEX_F, 3, {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xC0, 0x40, 0, 0}, {1, 2, -3, 1}},
        {"UB", RSX_VERTEX_UB, 4, {0, 255, 0, 255}, {0, 1, 0, 1}},
        {"S32K", RSX_VERTEX_S32K, 1, {0xFF, 0xFE}, {-2, 0, 0, 1}},
        {"UB256", RSX_VERTEX_UB256, 2, {7, 200}, {7, 200, 0, 1}},
        {"size 0: the default", 9, 0, {1}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        float out[4];
        // The size 0 row has a type the decoder need not know: size 0 succeeds with the default
        // before the type matters.
        ASSERT_EQ(rsx_vertex_decode(c.type, c.size, c.bytes.data(), out), 1) << c.name;
        for (int k = 0; k < 4; k++)
            EXPECT_FLOAT_EQ(out[k], c.want[k]) << c.name << " " << k;
    }
    float out[4];
    // Types 0 and 8 are refused, and so is a null source even for a valid type.
    EXPECT_EQ(rsx_vertex_decode(0, 1, cases[0].bytes.data(), out), 0);
    EXPECT_EQ(rsx_vertex_decode(8, 1, cases[0].bytes.data(), out), 0);
    EXPECT_EQ(rsx_vertex_decode(2, 1, nullptr, out), 0);
}

// Guest memory of the test: a flat buffer, location ignored.
struct Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    static const uint8_t* resolve(void* c, uint32_t, uint32_t offset, uint32_t length) {
        auto* m = static_cast<Memory*>(c);
        // The sum is taken in 64 bits, so an offset near 4 GB cannot wrap round and pass for a
        // small one.
        return uint64_t{offset} + length <= m->bytes.size() ? m->bytes.data() + offset : nullptr;
    }
};

struct FetchFixture : testing::Test {
    std::unique_ptr<RsxRegisterState> s = std::make_unique<RsxRegisterState>();
    Memory mem;
    RsxVertexFetch f{};
    RsxVertexLayout layout{};
    void SetUp() override { rsx_state_init(s.get(), nullptr); }
    // Packs the format register from its fields: type in the low four bits, then size, the stride
    // from bit 8 and the frequency from bit 16. A stride of 8 with two floats gives 0x0822.
    void array(uint32_t attr, uint32_t type, uint32_t size, uint32_t stride, uint32_t offset,
               uint32_t frequency = 0) {
        rsx_dispatch_method(s.get(), RSX_RAW_ARRAY_FORMAT + 4 * attr,
                            frequency << 16 | stride << 8 | size << 4 | type);
        rsx_dispatch_method(s.get(), RSX_RAW_ARRAY_OFFSET + 4 * attr, offset);
    }
    // Builds the layout first, because the fetch set-up takes it as input. The tests call it again
    // whenever they have changed the array registers.
    void setup(uint32_t mask) {
        rsx_vertex_layout_from_mask(&layout, mask);
        rsx_vertex_fetch_setup(&f, s.get(), &layout, Memory::resolve, &mem);
    }
};

TEST_F(FetchFixture, DefaultsOfAttributesWithNoValue) {
    // Attributes 2 and 3 take slots 0 and 1 in order of their numbers. Those outside the mask have
    // slot 0xFF, and the stride is 16 bytes for each attribute in it.
    setup(0b1100);
    float out[2][4];
    ASSERT_EQ(rsx_vertex_fetch_one(&f, {0, 0}, out), 1);
    // Attribute 3 defaults to all ones, unlike attribute 2, whose default is 0, 0, 0, 1.
    const float want3[4] = {1, 1, 1, 1}, want2[4] = {0, 0, 0, 1};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(out[0][k], want2[k]);
        EXPECT_EQ(out[1][k], want3[k]);
    }
    EXPECT_EQ(layout.attr_slot[3], 1);
    EXPECT_EQ(layout.attr_slot[0], 0xFF);
    EXPECT_EQ(layout.stride, 32u);
}

TEST_F(FetchFixture, FrequenciesTakeTheModuloOrTheQuotient) {
    for (uint32_t i = 0; i < 6; i++)
        mem.bytes[0x100 + i] = static_cast<uint8_t>(i);
    struct Case {
        bool modulo;
        uint32_t want[6];
    } cases[] = {{true, {0, 1, 2, 0, 1, 2}}, {false, {0, 0, 0, 1, 1, 1}}};
    for (const Case& c : cases) {
        array(0, RSX_VERTEX_UB256, 1, 1, 0x100, 3);
        // Bit 0 of the register belongs to attribute 0. Set, index 4 reads element 4 % 3 = 1;
        // clear, it reads 4 / 3 = 1, while index 2 gives 2 and 0.
        rsx_dispatch_method(s.get(), RSX_RAW_FREQUENCY_OP, c.modulo ? 1 : 0);
        setup(1);
        // The base of 1000 must play no part when a frequency is set: added in, index 0 would read
        // element 1000 % 3 = 1 in the modulo case and not 0.
        std::vector<RsxVertexRef> refs;
        for (uint32_t i = 0; i < 6; i++)
            refs.push_back({i, 1000});
        rsx_vertex_fetch_map(&f, refs.data(), 6);
        for (uint32_t i = 0; i < 6; i++) {
            float out[1][4];
            ASSERT_EQ(rsx_vertex_fetch_one(&f, refs[i], out), 1);
            EXPECT_EQ(out[0][0], static_cast<float>(c.want[i])) << c.modulo << " " << i;
        }
    }
}

TEST_F(FetchFixture, BatchMappingAndItsBounds) {
    array(0, RSX_VERTEX_F, 2, 8, 0x200);
    array(1, RSX_VERTEX_UB, 4, 4, 0x800);
    // Eight floats, 0 to 7, make four elements of two: element 3 is (6, 7).
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t be = __builtin_bswap32(std::bit_cast<uint32_t>(static_cast<float>(i)));
        std::memcpy(&mem.bytes[0x200 + 4 * i], &be, 4);
    }
    setup(0b11);
    RsxVertexRef refs[] = {{1, 0}, {3, 0}, {2, 0}};
    // Mapping finds the lowest and highest index of the batch, whatever their order, and resolves
    // that range once for each attribute; here it is 1 to 3.
    rsx_vertex_fetch_map(&f, refs, 3);
    EXPECT_EQ(f.attrs[0].min_index, 1u);
    EXPECT_EQ(f.attrs[0].max_index, 3u);
    float out[2][4];
    ASSERT_EQ(rsx_vertex_fetch_one(&f, {3, 0}, out), 1);
    EXPECT_EQ(out[0][0], 6.0f);
    EXPECT_EQ(out[0][1], 7.0f);
    ASSERT_EQ(rsx_vertex_fetch_one(&f, {0, 0}, out), 1) << "outside the batch: resolved on its own";
    EXPECT_EQ(out[0][1], 1.0f);
    // Elements past the resolver's memory, or past 4 GB.
    EXPECT_EQ(rsx_vertex_fetch_one(&f, {0xFFFFF, 0}, out), 0);
    // Stride, offset and base offset at their extremes push the end of the batch out of reach. The
    // range then has no mapping, and fetching the far vertex fails instead of reading from a
    // wrapped address.
    array(0, RSX_VERTEX_F, 4, 255, 0x7FFFFFFF);
    rsx_dispatch_method(s.get(), RSX_RAW_VERTEX_BASE_OFFSET, 0xFFFFFFFF);
    setup(0b11);
    RsxVertexRef far[] = {{0xFFFFF, 0}, {0, 0}};
    rsx_vertex_fetch_map(&f, far, 2);
    EXPECT_EQ(f.attrs[0].mapped, nullptr);
    EXPECT_EQ(rsx_vertex_fetch_one(&f, far[0], out), 0);
    EXPECT_EQ(rsx_vertex_fetch_one(nullptr, far[0], out), 0);
    EXPECT_EQ(rsx_vertex_fetch_one(&f, far[0], nullptr), 0);
}

TEST_F(FetchFixture, InlineVertices) {
    array(0, RSX_VERTEX_F, 3, 0, 0);
    array(1, RSX_VERTEX_UB, 4, 0, 0);
    uint32_t offsets[RSX_ATTRIBUTES];
    // Inline vertices are packed by element size, here with a stride of 0 in both registers: 12
    // bytes for three floats, then 4 for the colour bytes. An attribute with no array gets the
    // running total, 16, as its offset.
    EXPECT_EQ(rsx_inline_vertex_layout(s.get(), offsets), 16u);
    EXPECT_EQ(offsets[1], 12u);
    EXPECT_EQ(offsets[2], 16u);
    std::vector<uint8_t> data(32);
    for (uint32_t v = 0; v < 2; v++) {
        uint32_t be = __builtin_bswap32(std::bit_cast<uint32_t>(v + 0.5f));
        std::memcpy(&data[16 * v], &be, 4);
        data[16 * v + 12] = 255;
    }
    setup(0b11);
    // Comes after setup(), which binds the layout; this call then switches the source from guest
    // memory to the 32 bytes of inline data.
    rsx_inline_fetch_setup(&f, s.get(), data.data(), 32);
    RsxVertexRef refs[] = {{0, 0}, {1, 0}};
    rsx_vertex_fetch_map(&f, refs, 2);
    float out[2][4];
    ASSERT_EQ(rsx_vertex_fetch_one(&f, {1, 0}, out), 1);
    EXPECT_EQ(out[0][0], 1.5f);
    EXPECT_EQ(out[1][0], 1.0f);
    // Past the inline data: attribute 1 takes its default, attribute 0 fails the vertex.
    f.attrs[1].max_index = 0;
    ASSERT_EQ(rsx_vertex_fetch_one(&f, {1, 0}, out), 1);
    EXPECT_EQ(out[1][0], 0.0f);
    // Vertex 2 would start at byte 32, just past the end.
    EXPECT_EQ(rsx_vertex_fetch_one(&f, {2, 0}, out), 0);
    // With a length of 0 there is no inline data, even though the pointer is valid.
    rsx_inline_fetch_setup(&f, s.get(), data.data(), 0);
    EXPECT_EQ(f.inline_data, nullptr);
}

TEST(VertexFetch, DedupeKeepsFirstAppearances) {
    RsxVertexDedupe d;
    // Index and base together identify a vertex, so (5, 0) and (5, 1) stay apart while the second
    // (5, 0) folds into the first.
    RsxVertexRef refs[] = {{5, 0}, {7, 0}, {5, 0}, {5, 1}};
    uint32_t unique = 0;
    for (int round = 0; round < 2; round++) { // the second reuses the table by generation
        RsxVertexRef r[4];
        // The call compacts the references in place, here to (5, 0), (7, 0), (5, 1), so each round
        // works on a copy. The lookup then turns an original position into its place in that list.
        std::memcpy(r, refs, sizeof refs);
        ASSERT_EQ(rsx_vertex_dedupe(&d, r, 4, &unique), 1);
        EXPECT_EQ(unique, 3u);
        EXPECT_EQ(r[2].index, 5u);
        EXPECT_EQ(r[2].base, 1u);
        const uint32_t want[] = {0, 1, 0, 2};
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(rsx_vertex_dedupe_lookup(&d, i), want[i]);
    }
    // Two rounds of four references leave the table at 16 entries.
    EXPECT_EQ(d.table.size(), 16u);
    // A position beyond the last batch comes back unchanged.
    EXPECT_EQ(rsx_vertex_dedupe_lookup(&d, 1000), 1000u);
    // The array has only four entries, so a count above 2^30 has to be refused before any
    // reference is read.
    EXPECT_EQ(rsx_vertex_dedupe(&d, refs, (1u << 30) + 1, &unique), 0);
    EXPECT_EQ(rsx_vertex_dedupe(nullptr, refs, 1, &unique), 0);
    // The next call would take the generation to 0; it clears the table and goes on from 1, so
    // entries left from old generations cannot match.
    d.generation = 0xFFFFFFFF;
    RsxVertexRef one[] = {{1, 1}};
    ASSERT_EQ(rsx_vertex_dedupe(&d, one, 1, &unique), 1);
    EXPECT_EQ(d.generation, 1u) << "a wrapped generation clears the table";
}

TEST(VertexFetch, PrimitivesThatNeedExpanding) {
    struct Case {
        uint32_t primitive;
        bool triangles_too;
        int known;
        bool expand;
    } cases[] = {{5, false, 1, false}, {5, true, 1, true},  {6, false, 1, true}, {7, false, 1, true},
                 {8, false, 1, true},  {4, true, 0, false}, {10, true, 0, false}};
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that forgets to write it fails
        // the row, also when the primitive is unknown.
        bool expand = !c.expand;
        // Primitive 5, a plain triangle list, is expanded only on request, while 6, 7 and 8 always
        // are. For 4 and 10 the call returns 0 and reports no expansion.
        EXPECT_EQ(rsx_prim_needs_expand(c.primitive, c.triangles_too, &expand), c.known) << c.primitive;
        EXPECT_EQ(expand, c.expand) << c.primitive;
    }
}

} // namespace
