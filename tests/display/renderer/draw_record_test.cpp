// Draw recording without a GPU: the record limits, the VP half's room, merging, the frame
// boundary at a display clear, primitive expansion and guest indices outside memory.
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "rsx/gcm_flip.h"

namespace {

// Drives the renderer's draw and clear entry points against a zeroed backend global and checks
// what they leave there: the record list, the vertex write offset and the drop counters. Each test
// builds a DrawRecorder, which points d3d12_backend at buffers it owns, then sets guest state
// through `state`, draws or clears, and reads the result back. The global and guest memory are
// shared, so two recorders must not be alive at once. Vertex v carries v as its x, so a test can
// read vertex order straight from the output.
constexpr uint32_t kVertexPositions = 0x1000, kIndices = 0x100000;
constexpr uint32_t kVertices = 1024;
constexpr uint32_t kTriangles = 5, kStrip = 6, kFan = 7, kQuads = 8;

// The backend with mapped memory of its own and no device: every path records, nothing replays.
struct DrawRecorder {
    std::unique_ptr<RsxMethodState> state = std::make_unique<RsxMethodState>();
    std::unique_ptr<uint8_t[]> vp{new uint8_t[2ull * D3D12_VP_HALF_BYTES]};
    std::unique_ptr<uint8_t[]> host{new uint8_t[2ull * D3D12_HOST_VB_BYTES]};
    // Each record takes a constant slot of its own, so a half needs D3D12_MAX_RECORDS slots; the
    // factor of two matches the two halves of the vertex buffers above.
    std::vector<uint8_t> constants = std::vector<uint8_t>(2ull * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES);
    DrawRecorder() {
        gcm_test_fresh();
        rsx_method_state_init(state.get());
        D3d12BackendState& b = d3d12_backend;
        // Records, offsets and counters all start from zero here, so this must come before the
        // pointers below are set.
        std::memset(static_cast<void*>(&b), 0, sizeof b);
        b.method_state = state.get();
        b.vp_vertices = vp.get(), b.host_vertices = host.get(), b.vp_constants = constants.data();
        // Stand-ins: the paths only ask whether these exist.
        b.vp_vb = b.host_vb = reinterpret_cast<GpuBuffer*>(&b);
        b.vp_root = reinterpret_cast<GpuRootSignature*>(&b);
        b.pipeline_ready = 1;
        b.width = 1280, b.height = 720;
        state->vp_ucode_bytes = 16;
        // Stride 16, four components, type 2 (32-bit float), no divider, enabled: vertex v lies at
        // kVertexPositions + 16 * v, which is where the loop below writes.
        state->vertex_arrays[0] = {0, TEST_IN_MAIN | kVertexPositions, 16, 4, 2, 0, 1};
        // This surface counts as off screen until a test registers the same offset with
        // cellGcmSetDisplayBuffer.
        state->color_offset[0] = 0x200000, state->color_target = 1;
        for (uint32_t v = 0; v < kVertices; v++)
            put_float(kVertexPositions + 16 * v, static_cast<float>(v));
    }
    // The body runs before the members are destroyed, so the global has let go of the buffers by
    // the time they are freed.
    ~DrawRecorder() { std::memset(static_cast<void*>(&d3d12_backend), 0, sizeof d3d12_backend); }
    static void put_float(uint32_t io, float v) {
        // Guest memory is big-endian, so the float's bits are swapped before the store.
        uint32_t w = __builtin_bswap32(std::bit_cast<uint32_t>(v));
        std::memcpy(vm_base + TEST_IO_AREA + io, &w, 4);
    }
    void indices16(const std::vector<uint16_t>& list) {
        // 0x11 selects 16-bit indices in main memory, which is why the list is stored as swapped
        // halfwords two bytes apart.
        state->index_array_address = kIndices, state->index_array_dma = 0x11;
        for (size_t i = 0; i < list.size(); i++) {
            uint16_t be = __builtin_bswap16(list[i]);
            std::memcpy(vm_base + TEST_IO_AREA + kIndices + 2 * i, &be, 2);
        }
    }
    // Attribute 0's x of VP vertex v of the frame.
    float x(uint32_t v) const {
        float f;
        // Recorded vertices are already in host byte order, so nothing is swapped here, unlike in
        // put_float.
        std::memcpy(&f, vp.get() + uint64_t{v} * D3D12_VP_VERTEX_BYTES, 4);
        return f;
    }
    std::vector<float> xs(uint32_t from, uint32_t n) const {
        std::vector<float> out;
        for (uint32_t v = from; v < from + n; v++)
            out.push_back(x(v));
        return out;
    }
};

TEST(DrawRecord, MergesOnlyConsecutiveListsOfOneProgramAndBatch) {
    struct Call {
        uint32_t first, count, fp, begin;
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::vector<uint32_t> counts;
    };
    // Two draws become one record when the second starts where the first ended and both share
    // program and begin count: {0, 3} then {3, 3} gives 6. The last case shows that a merged
    // record can grow again: 255 + 255 + 3 = 513.
    for (const Case& c : {
             Case{"consecutive", {{0, 3, 0x40, 1}, {3, 3, 0x40, 1}}, {6}},
             Case{"a gap", {{0, 3, 0x40, 1}, {6, 3, 0x40, 1}}, {3, 3}},
             Case{"another program", {{0, 3, 0x40, 1}, {3, 3, 0x80, 1}}, {3, 3}},
             Case{"another batch", {{0, 3, 0x40, 1}, {3, 3, 0x40, 2}}, {3, 3}},
             Case{"three in a row", {{0, 255, 0x40, 1}, {255, 255, 0x40, 1}, {510, 3, 0x40, 1}}, {513}},
         }) {
        SCOPED_TRACE(c.name);
        DrawRecorder r;
        for (const Call& call : c.calls) {
            r.state->shader_program = call.fp, r.state->begin_count = call.begin;
            d3d12_backend_draw_arrays(kTriangles, call.first, call.count);
        }
        std::vector<uint32_t> counts;
        for (uint32_t i = 0; i < d3d12_backend.record_count; i++)
            counts.push_back(d3d12_backend.records[i].cnt);
        EXPECT_EQ(counts, c.counts);
    }
}

TEST(DrawRecord, LimitsOfRecordsAndOfTheHalf) {
    DrawRecorder r;
    D3d12BackendState& b = d3d12_backend;
    for (uint32_t i = 0; i < D3D12_MAX_RECORDS; i++)
        d3d12_backend_draw_arrays(kTriangles, 0, 3);  // first 0 each time: nothing merges
    EXPECT_EQ(b.record_count, D3D12_MAX_RECORDS);
    // Constant slots are handed out in record order from 0, so the last record holds the last
    // slot.
    EXPECT_EQ(b.records[D3D12_MAX_RECORDS - 1].cb_slot, D3D12_MAX_RECORDS - 1);
    uint32_t used = b.vp_write_offset;
    d3d12_backend_draw_arrays(kTriangles, 0, 3);
    EXPECT_EQ(b.record_count, D3D12_MAX_RECORDS);
    EXPECT_EQ(b.records_dropped, 1u);
    EXPECT_EQ(b.vp_write_offset, used + 3 * D3D12_VP_VERTEX_BYTES) << "the dropped draw still takes its room";

    // Only the record list is emptied, to make room for the next draws. The other counters run on,
    // hence the baseline taken in `truncated`.
    b.record_count = 0;
    // Room for 100 vertices is left. A list of 255 is cut to whole triangles, 33 * 3 = 99, and the
    // next draw finds no room for even one triangle, so it adds no record but still counts as
    // truncated.
    b.vp_write_offset = D3D12_VP_HALF_BYTES - 100 * D3D12_VP_VERTEX_BYTES;
    uint64_t truncated = b.vp_truncated;
    d3d12_backend_draw_arrays(kTriangles, 0, 255);
    ASSERT_EQ(b.record_count, 1u);
    EXPECT_EQ(b.records[0].cnt, 99u);
    EXPECT_EQ(b.vp_truncated, truncated + 1);
    d3d12_backend_draw_arrays(kTriangles, 0, 255);
    EXPECT_EQ(b.record_count, 1u);
    EXPECT_EQ(b.vp_truncated, truncated + 2);
    for (uint32_t count : {0u, 0x60001u}) {
        d3d12_backend_draw_arrays(kTriangles, 0, count);
        d3d12_backend_draw_indexed(kTriangles, 0, count);
    }
    // Requests are counted in full before any cut or drop: three for each of the D3D12_MAX_RECORDS
    // + 1 small draws, then 255 twice although only 99 of those vertices were recorded.
    EXPECT_EQ(b.vp_requested, 3u * (D3D12_MAX_RECORDS + 1) + 255 + 255) << "counts 0 and above the limit are not asked";
}

TEST(DrawRecord, PrimitivesExpandInOneWinding) {
    struct Case {
        const char* name;
        bool indexed;
        uint32_t prim, first, count;
        std::vector<float> xs;
    };
    // Strips exchange the last two vertices of every second triangle to keep the winding: 10 11
    // 12, then 11 13 12. Fans repeat their first vertex, and a quad a b c d becomes a b c, a c d.
    for (const Case& c : {
             Case{"array strip", false, kStrip, 10, 5, {10, 11, 12, 11, 13, 12, 12, 13, 14}},
             Case{"array fan", false, kFan, 10, 5, {10, 11, 12, 10, 12, 13, 10, 13, 14}},
             Case{"array quads", false, kQuads, 4, 8, {4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11}},
             Case{"indexed strip", true, kStrip, 1, 4, {21, 22, 23, 22, 24, 23}},
             Case{"indexed fan", true, kFan, 1, 4, {21, 22, 23, 21, 23, 24}},
             Case{"indexed quad", true, kQuads, 1, 4, {21, 22, 23, 21, 23, 24}},
             Case{"indexed list tail dropped", true, kTriangles, 1, 4, {21, 22, 23}},
         }) {
        SCOPED_TRACE(c.name);
        DrawRecorder r;
        // Each index is 20 more than its position, so a path that used positions in place of index
        // values would give 1, 2, 3 where 21, 22, 23 is expected. Array draws ignore the list.
        r.indices16({20, 21, 22, 23, 24, 25});
        if (c.indexed)
            d3d12_backend_draw_indexed(c.prim, c.first, c.count);
        else
            d3d12_backend_draw_arrays(c.prim, c.first, c.count);
        ASSERT_EQ(d3d12_backend.record_count, 1u);
        EXPECT_EQ(d3d12_backend.records[0].cnt, c.xs.size());
        EXPECT_EQ(r.xs(0, static_cast<uint32_t>(c.xs.size())), c.xs);
    }
}

TEST(DrawRecord, IndicesOutsideGuestMemoryDrawNothing) {
    DrawRecorder r;
    D3d12BackendState& b = d3d12_backend;
    // The second triangle's indices lie past the top of the guest space.
    r.state->index_array_address = 0xFFFFFFF0u, r.state->index_array_dma = 0x10;
    d3d12_backend_draw_indexed(kTriangles, 0, 6);
    EXPECT_EQ(b.record_count, 0u);
    EXPECT_EQ(b.vertices_dropped, 6u);
    // Unlike a draw dropped because the record list is full, this one takes no vertex room.
    EXPECT_EQ(b.vp_write_offset, 0u);
    // The list now lies in readable memory, so only the huge first position can make the draw
    // fail.
    r.indices16({1, 2, 3, 4, 5, 6});
    d3d12_backend_draw_indexed(kTriangles, 0xFFFFFFFF, 6);  // positions past 32 bits
    EXPECT_EQ(b.record_count, 0u);
}

TEST(DrawRecord, UnwiredIndexedPrimitivesSayItThreeTimes) {
    DrawRecorder r;
    testing::internal::CaptureStdout();
    // Five calls over three types: a limit of three kept per type would let five lines through and
    // fail the check below.
    for (uint32_t prim : {1u, 2u, 3u, 1u, 2u})
        d3d12_backend_draw_indexed(prim, 0, 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LE(count_lines_with(out, "(not wired)"), 3);
    EXPECT_EQ(d3d12_backend.record_count, 0u);
}

// Fills the record list without drawing. The zeroed rt together with is_vp makes each record count
// as an on-screen draw. There is no bounds check, so n must fit in what is left of
// D3D12_MAX_RECORDS.
void onscreen(uint32_t n) {
    D3d12BackendState& b = d3d12_backend;
    for (uint32_t i = 0; i < n; i++) {
        D3d12DrawRecord& r = b.records[b.record_count++];
        r = {};
        r.is_vp = 1;
    }
}

TEST(DrawRecord, DisplayClearsEndTheFrame) {
    const float red[4] = {1, 0, 0, 1};
    struct Case {
        const char* name;
        uint32_t largest, records, flips, flips_at_last;
        bool display, ends;
    };
    // A display clear ends the frame only if enough was drawn and a flip was requested since the
    // last such present. With a largest frame of 100, 20 records are too few and 25 suffice. Equal
    // flip counts of 4 hold the frame back, but a count of 0 does not.
    for (const Case& c : {
             Case{"no flip counted yet", 0, 1, 0, 0, true, true},
             Case{"20 of a largest 100", 100, 20, 5, 4, true, false},
             Case{"25 of a largest 100", 100, 25, 5, 4, true, true},
             Case{"no new flip", 0, 30, 4, 4, true, false},
             Case{"off-screen target", 0, 30, 5, 4, false, false},
         }) {
        SCOPED_TRACE(c.name);
        DrawRecorder r;
        D3d12BackendState& b = d3d12_backend;
        if (c.display) {
            ASSERT_EQ(cellGcmSetDisplayBuffer(0, r.state->color_offset[0], 5120, 1280, 720), GCM_OK);
        }
        gcm_state.flip_request_count.set(c.flips);
        b.largest_frame = c.largest, b.flips_at_clear_present = c.flips_at_last;
        onscreen(c.records);
        d3d12_backend_clear(red);
        // An ended frame leaves no records, a display clear that does not end it adds none, and an
        // off-screen clear appends itself: 30 become 31.
        EXPECT_EQ(b.record_count, c.ends ? 0u : c.records + (c.display ? 0 : 1));
        if (!c.display) {
            const D3d12DrawRecord& clear = b.records[c.records];
            EXPECT_TRUE(clear.is_clear && clear.rt == r.state->color_offset[0] && clear.cc[0] == 1.0f);
            EXPECT_NE(b.clear_color[0], 1.0f) << "an off-screen clear keeps the frame's colour";
        } else {
            // The colour is taken over whether or not the clear ended the frame.
            EXPECT_EQ(b.clear_color[0], 1.0f);
        }
    }
}

TEST(DrawRecord, DisplayClearAfterOnlyOffscreenDrawsKeepsTheFrame) {
    DrawRecorder r;
    D3d12BackendState& b = d3d12_backend;
    d3d12_backend_draw_arrays(kTriangles, 0, 3);  // off screen: the colour surface is no display buffer
    ASSERT_EQ(b.record_count, 1u);
    // A non-zero rt is what marks the record as off screen.
    ASSERT_NE(b.records[0].rt, 0u);
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0x300000, 5120, 1280, 720), GCM_OK);
    r.state->color_offset[0] = 0x300000;
    const float blue[4] = {0, 0, 1, 1};
    d3d12_backend_clear(blue);
    // The record survives because nothing on screen was drawn yet: ending the frame here would
    // show a picture without content.
    EXPECT_EQ(b.record_count, 1u);
    EXPECT_EQ(b.clear_color[2], 1.0f);
}

} // namespace
