// What a draw freezes at record time: its blend key, its constant slot, host vertices and
// expanded strips and fans.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/renderer/draw_constants.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/record_vertices.h"
#include "display/renderer/renderer.h"
#include "gcm_test_support.h"

namespace {

// Drives the record-time half of the renderer without a GPU. Recorder points the global
// d3d12_backend at plain host memory and at a fresh method state; the tests put big-endian guest
// data in the IO area, describe it through vertex arrays and index registers, call one recording
// function and read the bytes it left. Output lands in the half chosen by vp_parity, at
// vp_write_offset, so a test that reads from the start of a half must reset the offset first. The
// last tests cover the attribute dump and texture binding in the same way.
struct Recorder {
    std::unique_ptr<RsxMethodState> state = std::make_unique<RsxMethodState>();
    // Room for both parity halves. The bytes start uninitialised, so a test may read only as many
    // vertices as the call reported.
    std::unique_ptr<uint8_t[]> vertices{new uint8_t[2ull * D3D12_VP_HALF_BYTES]};
    std::vector<uint8_t> constants = std::vector<uint8_t>(2ull * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES);
    Recorder() {
        gcm_test_fresh();
        rsx_method_state_init(state.get());
        d3d12_backend.method_state = state.get();
        d3d12_backend.vp_vertices = vertices.get();
        d3d12_backend.vp_constants = constants.data();
        d3d12_backend.vp_write_offset = 0;
        d3d12_backend.vp_parity = 0;
        // The projection fallback applies only while this flag says the fallback shader reads c0
        // to c3. A test that needs the other case clears it after construction.
        d3d12_backend.vp_fallback_reads_c0_3 = 1;
    }
    // The destructor body runs before the members are freed, so the backend never keeps a pointer
    // to released buffers.
    ~Recorder() {
        d3d12_backend.method_state = nullptr;
        d3d12_backend.vp_vertices = d3d12_backend.vp_constants = nullptr;
    }
    void floats(uint32_t io, const std::vector<float>& values) {
        uint32_t at = io;
        for (float v : values) {
            // Guest memory is big-endian, so each float's bits are swapped before they are stored.
            // For example 1.0f, 0x3F800000, is laid down as the bytes 3F 80 00 00.
            uint32_t w = __builtin_bswap32(std::bit_cast<uint32_t>(v));
            std::memcpy(vm_base + TEST_IO_AREA + at, &w, 4);
            at += 4;
        }
    }
    void array(uint32_t attr, uint32_t offset, uint32_t stride, uint32_t size, uint32_t type) {
        // A size of 0 also clears the last field, enabled, so array(attr, 0, 0, 0, 0) switches an
        // attribute off.
        state->vertex_arrays[attr] = {0, offset, stride, size, type, 0, size != 0};
    }
    const D3d12VpConstants& slot(uint32_t parity, uint32_t slot) const {
        // Each parity owns D3D12_MAX_RECORDS consecutive slots, so slot 3 of parity 1 is slot
        // D3D12_MAX_RECORDS + 3 of the buffer.
        return *reinterpret_cast<const D3d12VpConstants*>(constants.data() + (parity * D3D12_MAX_RECORDS + slot) *
                                                                                  D3D12_VP_CONST_SLOT_BYTES);
    }
    // Attribute 0's x of VP vertex v in the current half.
    float vp_x(uint32_t v) const {
        float x;
        // Attribute 0 leads each vertex, so its x is the first four bytes at the vertex's offset.
        std::memcpy(&x, vertices.get() + d3d12_backend.vp_parity * uint64_t{D3D12_VP_HALF_BYTES} +
                            v * D3D12_VP_VERTEX_BYTES, 4);
        return x;
    }
};

TEST(BlendKey, RsxFactorsAndEquations) {
    auto s = std::make_unique<RsxMethodState>();
    rsx_method_state_init(s.get());
    struct Case {
        const char* name;
        bool with_state;
        uint32_t enable, sfactor, dfactor, equation, key;
    };
    // The key holds the enable bit, then five bits each for colour source, colour destination,
    // alpha source and alpha destination, then three bits per equation. In 0x03882A87 bits 1-5
    // hold 3 (source colour) and bits 11-15 hold 5 (source alpha), though both halves of sfactor
    // are 0x0300: D3D12 takes no colour factors in the alpha half. Unknown values fall back to
    // factor one and to add. Both factors at zero count as never set and give the default key,
    // whatever the equation.
    for (Case c : {
             Case{"blending off", true, 0, 0x03020302, 0x03030303, 0, 0},
             Case{"no state", false, 1, 0, 0, 0, D3D12_BLEND_KEY_DEFAULT},
             Case{"factors never set", true, 1, 0, 0, 0x80088008, D3D12_BLEND_KEY_DEFAULT},
             Case{"one, one, zero, zero, add", true, 1, 0x00010001, 0, 0x80068006, 0x01211045},
             Case{"colour and alpha halves differ", true, 1, 0x03000300, 0x03070307, 0x800B8007, 0x03882A87},
             Case{"unknown factor and equation", true, 1, 0x03090309, 0x03090309, 0x12341234, 0x01221085},
         }) {
        SCOPED_TRACE(c.name);
        s->blend_sfactor = c.sfactor, s->blend_dfactor = c.dfactor, s->blend_equation = c.equation;
        EXPECT_EQ(d3d12_blend_key(c.with_state ? s.get() : nullptr, c.enable), c.key);
    }
}

TEST(DrawConstants, ProjectionFallbackAndDepthRange) {
    Recorder r;
    const float nan = NAN;
    struct Case {
        const char* name;
        float c00;
        uint32_t reads, parity, slot;
        float scale_z, offset_z;
        bool fallback;
        float want_sz, want_oz;
    };
    // A c0.x of 0, 8 or NaN brings in the fallback projection, which also forces depth scale 1 and
    // offset 0; 1.5 keeps the game's matrix and depth range. A depth scale of 0 is replaced by 1
    // on its own, and its offset of 5 is dropped with it.
    for (Case c : {
             Case{"c00 0", 0.0f, 1, 0, 3, 2.0f, 0.5f, true, 1.0f, 0.0f},
             Case{"c00 8", 8.0f, 1, 1, 3, 2.0f, 0.5f, true, 1.0f, 0.0f},
             Case{"c00 NaN", nan, 1, 0, 2047, 2.0f, 0.5f, true, 1.0f, 0.0f},
             Case{"c00 1.5 keeps the game's", 1.5f, 1, 0, 0, 2.0f, 0.5f, false, 2.0f, 0.5f},
             Case{"shader without c0-c3", 0.0f, 0, 1, 9, 2.0f, 0.5f, false, 2.0f, 0.5f},
             Case{"scale z 0", 1.5f, 1, 0, 5, 0.0f, 5.0f, false, 1.0f, 0.0f},
         }) {
        SCOPED_TRACE(c.name);
        // The fill pattern makes untouched bytes recognisable, both in the slot's unwritten field
        // and in the other half.
        std::memset(r.constants.data(), 0xEE, r.constants.size());
        // Each component gets its own number, i * 4 + k, so a misplaced copy shows: c1.y is 5,
        // c2.w is 11 and c511.w is 2047. The case's c0.x must be stored after this loop or it
        // would be overwritten with 0.
        for (uint32_t i = 0; i < RSX_CONSTANTS; i++)
            for (uint32_t k = 0; k < 4; k++)
                r.state->constants[i][k] = std::bit_cast<uint32_t>(static_cast<float>(i * 4 + k));
        r.state->constants[0][0] = std::bit_cast<uint32_t>(c.c00);
        r.state->viewport_scale[2] = c.scale_z, r.state->viewport_offset[2] = c.offset_z;
        d3d12_backend.vp_fallback_reads_c0_3 = c.reads;
        d3d12_backend.vp_parity = c.parity;
        d3d12_draw_constants(c.slot, -1, nullptr);
        const D3d12VpConstants& k = r.slot(c.parity, c.slot);
        EXPECT_EQ(k.vp_c[1][1], c.fallback ? 2.414f : 5.0f);
        EXPECT_EQ(k.vp_c[2][3], c.fallback ? 1.0f : 11.0f);
        EXPECT_EQ(k.vp_c[4][0], 16.0f) << "the constants beyond c3 are the game's";
        EXPECT_EQ(k.vp_c[511][3], 2047.0f);
        EXPECT_EQ(k.vp_posscale[2], c.want_sz);
        EXPECT_EQ(k.vp_posoffset[2], c.want_oz);
        EXPECT_EQ(k.vp_posscale[0], 1.0f);
        EXPECT_EQ(k.unwritten[0], 0xEE);
        // 0xEEEEEEEE is a finite float, not a NaN, so comparing it for equality works.
        EXPECT_EQ(r.slot(c.parity ^ 1, c.slot).vp_c[4][0], std::bit_cast<float>(0xEEEEEEEE)) << "other half untouched";
    }
}

TEST(DrawConstants, NothingWrittenWithoutASlot) {
    Recorder r;
    std::memset(r.constants.data(), 0xEE, r.constants.size());
    // This is one past the last slot. In half 0 it would land on the first slot of half 1, still
    // inside the buffer, so a stray write would show up in the scan below.
    d3d12_draw_constants(D3D12_MAX_RECORDS, -1, nullptr);
    // Now the slot is valid but there is no method state to copy from, which must also leave the
    // buffer alone.
    d3d12_backend.method_state = nullptr;
    d3d12_draw_constants(0, -1, nullptr);
    for (uint8_t byte : r.constants)
        ASSERT_EQ(byte, 0xEE);
}

TEST(HostVertex, PositionFoldAndColours) {
    Recorder r;
    struct Case {
        const char* name;
        std::vector<float> position;  // empty: attribute 0 off
        uint32_t position_offset;
        std::vector<uint8_t> colour;  // unsigned bytes, empty: attribute 3 off
        D3d12HostVertex want;
    };
    const float third = 128 / 255.0f;
    // In the folded cases the expected x agrees with the fraction doubled less one: 1000.25 gives
    // 0.25 * 2 - 1 = -0.5, and 3.5 gives 0. A value of -1.5 is still in range and passes
    // unchanged. When a size-4 position folds, its last two components become the texture
    // coordinate and z stays 0. Missing colour reads as white, and missing alpha as 1.
    for (const Case& c : {
             Case{"page position folded",
                  {1000.25f, 3.5f},
                  TEST_IN_MAIN | 0x6000,
                  {},
                  {{-0.5f, 0, 0}, {1, 1, 1, 1}, {0, 0}}},
             Case{"in range passes",
                  {0.5f, -1.5f},
                  TEST_IN_MAIN | 0x6000,
                  {},
                  {{0.5f, -1.5f, 0}, {1, 1, 1, 1}, {0, 0}}},
             Case{"z of a size-3 position",
                  {0.5f, 0.5f, 0.25f},
                  TEST_IN_MAIN | 0x6000,
                  {},
                  {{0.5f, 0.5f, 0.25f}, {1, 1, 1, 1}, {0, 0}}},
             Case{"folded size 4 carries its coordinate",
                  {1000.25f, 3.5f, 0.25f, 0.75f},
                  TEST_IN_MAIN | 0x6000,
                  {},
                  {{-0.5f, 0, 0}, {1, 1, 1, 1}, {0.25f, 0.75f}}},
             Case{"colour bytes", {}, 0, {255, 0, 128}, {{0, 0, 0}, {1, 0, third, 1}, {0, 0}}},
             Case{"colour bytes with alpha", {}, 0, {0, 255, 0, 51}, {{0, 0, 0}, {0, 1, 0, 0.2f}, {0, 0}}},
             Case{"position outside guest memory",
                  {0.5f, 0.5f},
                  0x3FFFFFFC,
                  {},
                  {{0, 0, 0}, {1, 1, 1, 1}, {0, 0}}},
         }) {
        SCOPED_TRACE(c.name);
        // All cases share one Recorder, so both attributes are switched off first; otherwise a
        // colour-only case would still see the previous position.
        r.array(0, 0, 0, 0, 0);
        r.array(3, 0, 0, 0, 0);
        if (!c.position.empty()) {
            // Only an offset that carries TEST_IN_MAIN has memory to fill. The mask strips that
            // flag and leaves the offset within the IO area.
            if (c.position_offset & TEST_IN_MAIN) r.floats(c.position_offset & 0xFFFFF, c.position);
            r.array(0, c.position_offset, 16, static_cast<uint32_t>(c.position.size()), 2);
        }
        if (!c.colour.empty()) {
            std::memcpy(vm_base + TEST_IO_AREA + 0x7000, c.colour.data(), c.colour.size());
            r.array(3, TEST_IN_MAIN | 0x7000, 4, static_cast<uint32_t>(c.colour.size()), 4);
        }
        // Left uninitialised on purpose of the check below: the fetch has to set every field, even
        // for a position it cannot read.
        D3d12HostVertex v;
        d3d12_host_vertex_fetch(r.state.get(), 0, &v);
        // A bytewise compare allows no tolerance, so 51 / 255 must come out as exactly 0.2f and a
        // negative zero would not match a zero.
        EXPECT_EQ(std::memcmp(&v, &c.want, sizeof v), 0)
            << v.pos[0] << "," << v.pos[1] << "," << v.pos[2] << " colour " << v.color[0] << "," << v.color[1] << ","
            << v.color[2] << "," << v.color[3] << " uv " << v.uv[0] << "," << v.uv[1];
    }
}

struct Expansion : ::testing::Test {
    Recorder r;
    void SetUp() override {
        // Vertex i has x equal to i, so a written x tells which vertex was fetched.
        for (uint32_t i = 0; i < 128; i++)
            r.floats(0x8000 + 4 * i, {static_cast<float>(i)});
        r.array(0, TEST_IN_MAIN | 0x8000, 4, 1, 2);
        // Index array element p names vertex 100 + p, in both widths.
        for (uint32_t p = 0; p < 16; p++) {
            uint16_t narrow = __builtin_bswap16(static_cast<uint16_t>(100 + p));
            uint32_t wide = __builtin_bswap32(100 + p);
            std::memcpy(vm_base + TEST_IO_AREA + 0x9000 + 2 * p, &narrow, 2);
            std::memcpy(vm_base + TEST_IO_AREA + 0xA000 + 4 * p, &wide, 4);
        }
        index16();
    }
    // Bit 4 of the DMA word selects 16-bit indices: 0x11 here against 0x01 for the 32-bit array.
    // The low bit places the array in main memory.
    void index16() { r.state->index_array_address = 0x9000, r.state->index_array_dma = 0x11; }
    void index32() { r.state->index_array_address = 0xA000, r.state->index_array_dma = 0x01; }
    std::vector<float> written(uint32_t n) {
        std::vector<float> xs;
        for (uint32_t v = 0; v < n; v++)
            xs.push_back(r.vp_x(v) - 100);
        return xs;
    }
};

TEST_F(Expansion, StripsAlternateAndFansPivot) {
    struct Case {
        const char* name;
        uint32_t first, count, fan;
        bool wide;
        std::vector<float> positions;
    };
    // Every second strip triangle swaps its last two vertices: positions 1, 2, 3 are written as 1,
    // 3, 2. A strip or fan of n indices gives (n - 2) * 3 vertices, so 5 give 9 and 2 give none.
    for (const Case& c : {
             Case{"strip of 4", 0, 4, 0, false, {0, 1, 2, 1, 3, 2}},
             Case{"strip of 5 from 2", 2, 5, 0, false, {2, 3, 4, 3, 5, 4, 4, 5, 6}},
             Case{"fan of 5", 0, 5, 1, false, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
             Case{"32-bit indices", 1, 3, 0, true, {1, 2, 3}},
             Case{"count 2", 0, 2, 0, false, {}},
         }) {
        SCOPED_TRACE(c.name);
        c.wide ? index32() : index16();
        d3d12_backend.vp_write_offset = 0;
        uint32_t n = d3d12_expand_strip_fan(r.state.get(), c.first, c.count, c.fan);
        EXPECT_EQ(n, c.positions.size());
        EXPECT_EQ(d3d12_backend.vp_write_offset, n * D3D12_VP_VERTEX_BYTES);
        EXPECT_EQ(written(n), c.positions);
    }
}

// A zigzag strip: every expanded triangle must face the way the first does, or culling drops half.
TEST_F(Expansion, StripTrianglesKeepOneWinding) {
    const float xy[6][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
    for (uint32_t i = 0; i < 6; i++)
        r.floats(0xB000 + 8 * (100 + i), {xy[i][0], xy[i][1]});
    r.array(0, TEST_IN_MAIN | 0xB000, 8, 2, 2);
    d3d12_backend.vp_write_offset = 0;
    uint32_t n = d3d12_expand_strip_fan(r.state.get(), 0, 6, 0);
    // Four triangles of three vertices. The test must stop here on a shorter result, because the
    // loop below would read vertices that were not written.
    ASSERT_EQ(n, 12u);
    auto* v = reinterpret_cast<const float(*)[RSX_ATTRIBUTES][4]>(r.vertices.get());
    for (uint32_t t = 0; t < 4; t++) {
        const float *a = v[3 * t][0], *b = v[3 * t + 1][0], *c = v[3 * t + 2][0];
        // Triangle 0 is (0,0), (0,1), (1,0) and gives 0 * 0 - 1 * 1 = -1. In plain strip order
        // triangle 1 would give +1; with its last two vertices swapped it gives -1 as well.
        float cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        EXPECT_LT(cross, 0) << "triangle " << t;
    }
}

// A restart index ends the run it stands in and names no vertex: each run is a primitive of its own.
TEST_F(Expansion, RestartIndicesCutRunsAndAreNeverFetched) {
    constexpr uint32_t kNarrowAt = 0xC000, kWideAt = 0xD000, kR16 = 0xFFFF, kR32 = 0xFFFFFFFF;
    struct Case {
        const char* name;
        D3d12VpShape shape;
        bool wide, enable;
        uint32_t restart;
        std::vector<uint32_t> indices; // vertex numbers, which are their x
        std::vector<float> positions;
    };
    // Each run starts its alternation or pivot afresh: after the cut the strip goes on with 4, 5,
    // 6 and the fan pivots on 4. A run of two indices, such as 3, 4, draws nothing. A restart
    // value of 0x10009 cannot match a 16-bit index, so index 9 must stay a vertex and not be cut
    // by a compare of the low 16 bits.
    for (const Case& c : {
             Case{"strip", D3D12_SHAPE_STRIP, false, true, kR16, {0, 1, 2, 3, kR16, 4, 5, 6, 7},
                  {0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6}},
             Case{"fan", D3D12_SHAPE_FAN, false, true, kR16, {0, 1, 2, 3, kR16, 4, 5, 6}, {0, 1, 2, 0, 2, 3, 4, 5, 6}},
             Case{"leading, doubled and short runs", D3D12_SHAPE_STRIP, false, true, kR16,
                  {kR16, 0, 1, 2, kR16, kR16, 3, 4, kR16}, {0, 1, 2}},
             Case{"32-bit strip", D3D12_SHAPE_STRIP, true, true, kR32, {0, 1, 2, kR32, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
             Case{"triangle list", D3D12_SHAPE_LIST, false, true, kR16, {0, 1, 2, kR16, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
             Case{"quads", D3D12_SHAPE_QUADS, false, true, kR16, {0, 1, 2, 3, kR16, 4, 5, 6, 7},
                  {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
             Case{"restart off: a vertex like any", D3D12_SHAPE_STRIP, false, false, 9, {0, 1, 2, 9, 4},
                  {0, 1, 2, 1, 9, 2, 2, 9, 4}},
             Case{"above 16 bits with 16-bit indices: off", D3D12_SHAPE_STRIP, false, true, 0x10009, {0, 1, 2, 9, 4},
                  {0, 1, 2, 1, 9, 2, 2, 9, 4}},
         }) {
        SCOPED_TRACE(c.name);
        // Both widths are written for every case, and the address and DMA word set below decide
        // which array is read. Narrowing turns kR32 into 0xFFFF.
        for (uint32_t p = 0; p < c.indices.size(); p++) {
            uint16_t narrow = __builtin_bswap16(static_cast<uint16_t>(c.indices[p]));
            uint32_t wide = __builtin_bswap32(c.indices[p]);
            std::memcpy(vm_base + TEST_IO_AREA + kNarrowAt + 2 * p, &narrow, 2);
            std::memcpy(vm_base + TEST_IO_AREA + kWideAt + 4 * p, &wide, 4);
        }
        r.state->index_array_address = c.wide ? kWideAt : kNarrowAt;
        r.state->index_array_dma = c.wide ? 0x01 : 0x11;
        r.state->restart_index_enable = c.enable, r.state->restart_index = c.restart;
        d3d12_backend.vp_write_offset = 0;
        // The count covers the restart indices too, as they take up places in the index array.
        auto count = static_cast<uint32_t>(c.indices.size());
        uint32_t n = c.shape == D3D12_SHAPE_STRIP || c.shape == D3D12_SHAPE_FAN
                         ? d3d12_expand_strip_fan(r.state.get(), 0, count, c.shape == D3D12_SHAPE_FAN)
                         : d3d12_vp_indexed(r.state.get(), c.shape, 0, count);
        ASSERT_EQ(n, c.positions.size());
        std::vector<float> xs;
        // These indices are the vertex numbers themselves, so x is compared directly, without
        // taking 100 off.
        for (uint32_t v = 0; v < n; v++)
            xs.push_back(r.vp_x(v));
        EXPECT_EQ(xs, c.positions);
    }
    r.state->restart_index_enable = 0;
    index16();
}

TEST_F(Expansion, RoomRefusalsAndOutsideIndices) {
    struct Case {
        const char* name;
        uint32_t parity, room_vertices;
        bool attr0, outside;
        uint32_t written;
    };
    for (Case c : {
             Case{"room for 5 vertices: one triangle", 1, 5, true, false, 3},
             Case{"room for 2: nothing", 0, 2, true, false, 0},
             Case{"attribute 0 off", 0, 100, false, false, 0},
             Case{"index array outside guest memory: not drawn", 0, 100, true, true, 0},
         }) {
        SCOPED_TRACE(c.name);
        d3d12_backend.vp_parity = c.parity;
        // Leaves exactly room_vertices free at the end of the half. A strip of 4 needs 6 vertices,
        // so room for 5 takes one whole triangle, 3 vertices, and never part of the second.
        uint32_t start = D3D12_VP_HALF_BYTES - c.room_vertices * D3D12_VP_VERTEX_BYTES;
        d3d12_backend.vp_write_offset = start;
        r.state->vertex_arrays[0].enabled = c.attr0;
        if (c.outside) r.state->index_array_address = 0x3FFFFFFF, r.state->index_array_dma = 0x10;
        // The refusal counter keeps running across calls, so only its growth during this one is
        // compared.
        uint64_t refused = rsx_guest_reads_refused();
        uint32_t n = d3d12_expand_strip_fan(r.state.get(), 0, 4, 0);
        EXPECT_EQ(n, c.written);
        EXPECT_EQ(d3d12_backend.vp_write_offset, start + n * D3D12_VP_VERTEX_BYTES);
        if (c.outside) {
            // A strip of 4 has two triangles, and each is given up at its first refused index,
            // hence 2 and not 6.
            EXPECT_EQ(rsx_guest_reads_refused() - refused, 2u) << "one refused index a triangle";
        }
        // The next case uses the same state, so the attribute and the index array are put back.
        r.state->vertex_arrays[0].enabled = 1;
        index16();
    }
    d3d12_backend.vp_parity = 0;
}

} // namespace

namespace {

// The texture record as the method processor hands it: offset, format word (location in bits 0-1,
// format byte in bits 8-15, mipmaps above), control-1 remap, image rectangle.
RsxTextureRecord texture(uint32_t offset, uint32_t format_byte, uint32_t location, uint32_t w, uint32_t h) {
    RsxTextureRecord t{};
    t.offset = offset;
    // The 3 is the mipmap count, which the bind test expects to find again in the unit entry.
    t.format = 3u << 16 | format_byte << 8 | location;
    t.control1 = 0xAAE4;
    t.image_rect = w << 16 | h;
    return t;
}

// The attribute dump reads what the draw would: counts, extents and NaNs of real vertices, and
// nothing past the guest space however the offset is read.
TEST(VpAttrValues, CountsExtentsAndOffsetsOutsideGuestMemory) {
    Recorder r;
    const float nan = std::nanf("");
    // Four vertices of four floats. The array is declared with size 3, so each 9 is filler that
    // must not reach the output. The third vertex is the zero one, the first the one near
    // (0,0,-1), and the NaN in the fourth keeps it out of the extents, which leaves 3 finite.
    r.floats(0x6000, {0, 0, -1, 9, 1, 2, 3, 9, 0, 0, 0, 9, nan, 0, 0, 9});
    struct Case {
        const char* name;
        uint32_t offset, stride;
        int attr;
        uint32_t vertices;
        std::vector<const char*> want;  // lines the output must hold, in order
    };
    for (const Case& c : {
             Case{"main memory vertices",
                  TEST_IN_MAIN | 0x6000,
                  16,
                  0,
                  4,
                  {"[VPDUMP] a0 first vertex as main memory: (0, 0, -1)\n", "[VPDUMP] a0[1] = (1, 2, 3)\n",
                   "[VPDUMP] a0 over 4 verts: 1 zero, 1 near (0,0,-1)\n",
                   "[VPDUMP] a0: 3/4 entries differ from entry 0 (0,0,-1)\n",
                   "[VPDUMP] a0 extent x[0..1] y[0..2] z[-1..3]  finite=3 nan/inf=1\n"}},
             Case{"local offset past the space",
                  0x7FFFFFF8,
                  16,
                  0,
                  8,
                  {"[VPDUMP] a0 first vertex as local memory: outside guest memory\n",
                   "[VPDUMP] a0 over 0 verts: 0 zero, 0 near (0,0,-1)\n"}},
             Case{"stride 0 dumps nothing", TEST_IN_MAIN | 0x6000, 0, 0, 4, {}},
             Case{"attribute out of range dumps nothing", TEST_IN_MAIN | 0x6000, 16, 16, 4, {}},
         }) {
        SCOPED_TRACE(c.name);
        r.array(0, c.offset, c.stride, 3, 2);
        testing::internal::CaptureStdout();
        d3d12_vp_attr_values(r.state.get(), c.attr, c.vertices);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.want.empty()) {
            EXPECT_EQ(out, "");
        }
        size_t at = 0;
        for (const char* line : c.want) {
            size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in:\n" << out;
            // The next search starts at the line just found, which enforces the order. After a
            // miss the old position is kept, so the later lines are still looked for.
            if (found != std::string::npos) at = found;
        }
    }
}

TEST(BindTexture, UnitsTakeTheirFormatsAndB8BecomesTheGlyphAtlas) {
    gcm_test_fresh();
    D3d12BackendState& b = d3d12_backend;
    const uint32_t kLocal = 1, kMainLocation = 2;
    struct Step {
        const char* name;
        uint32_t unit;
        RsxTextureRecord record;
        bool unit_written, atlas_bound;
    };
    // The steps build on each other. The zero-width record goes to unit 1, which still holds the
    // A8R8G8B8 entry, so the compare proves that the entry is neither replaced nor cleared.
    const Step steps[] = {
        {"B8 on unit 0: taken, the atlas", 0, texture(0x1000, 0x81, kLocal, 64, 32), true, true},
        {"A8R8G8B8 on unit 1: taken, not the atlas", 1, texture(0x2000, 0xA5, kLocal, 16, 16), true, false},
        {"B8 on unit 7: the atlas, no unit entry", 7, texture(0x3000, 0x81, kLocal, 64, 32), false, true},
        {"DXT1 on unit 5: no entry, atlas off", 5, texture(0x4000, 0x86, kLocal, 8, 8), false, false},
        {"B8 on unit 0 again", 0, texture(0x1000, 0x81, kLocal, 64, 32), true, true},
        {"R5G6B5 on unit 2", 2, texture(0x5000, 0x84, kLocal, 8, 8), false, false},
        {"DXT5 on unit 3 from main memory", 3, texture(0x6000, 0x88, kMainLocation, 4, 4), true, false},
        {"zero width: nothing at all", 1, texture(0x7000, 0x85, kLocal, 0, 4), false, false},
    };
    std::memset(b.tex_units, 0, sizeof b.tex_units);
    b.glyph = {};
    RsxBackendOps& ops = d3d12_backend_ops;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Unit 7 lies beyond the array, so its snapshot is an empty entry instead of an
        // out-of-range read.
        D3d12TexUnit before = s.unit < D3D12_TEX_UNITS ? b.tex_units[s.unit] : D3d12TexUnit{};
        ops.bind_texture(ops.user_data, s.unit, &s.record);
        EXPECT_EQ(b.glyph.bound, s.atlas_bound ? 1u : 0u);
        if (s.unit >= D3D12_TEX_UNITS) continue;
        const D3d12TexUnit& u = b.tex_units[s.unit];
        if (!s.unit_written) {
            EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0);
            continue;
        }
        uint32_t w = s.record.image_rect >> 16, h = s.record.image_rect & 0xFFFF;
        // The location bits choose the base: local offsets are added to GCM_LOCAL_ADDRESS, main
        // ones to the IO area.
        uint32_t addr = (s.record.format & 3) == kLocal ? GCM_LOCAL_ADDRESS + s.record.offset
                                                         : TEST_IO_AREA + s.record.offset;
        D3d12TexUnit want{addr, s.record.offset, w, h, (s.record.format >> 8) & 0xFF, 0xAAE4, 3, 0, 1};
        EXPECT_EQ(std::memcmp(&u, &want, sizeof u), 0) << std::hex << u.addr << " " << u.fmt;
    }
    // Later binds clear only the bound flag. The atlas keeps the size and address of the last B8
    // bind, which was offset 0x1000 on unit 0 and not 0x3000 on unit 7.
    EXPECT_EQ(b.glyph.width, 64u);
    EXPECT_EQ(b.glyph.addr, GCM_LOCAL_ADDRESS + 0x1000);
}

} // namespace
