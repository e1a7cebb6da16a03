// Vertex and index fetch: the fetch list with restart cuts and dedupe, the triangle lists of
// strips, fans and quads, hostile index spans and closed pages, the draw path over the rings, and
// the job ring (its drain before the 4097th job, jobs on workers).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fetch_helpers.h"
#include "live_draw/fetch_draw.h"
#include "live_draw/vertex_jobs.h"

namespace {

// The tests put big-endian vertices and indices into a fake memory, set up a register state, and
// turn both into an LdFetchInput or a draw. They then run it through one of three routes: the list
// builder and compactor directly, the synchronous draw path over the rings, or the job ring.
// Results are compared with lists worked out by hand, or with the synchronous fetch as the
// reference. The fetch settings and the job ring are shared by the whole process, so a test that
// depends on them sets or drains them first. Output of a published job may be read only after a
// drain.
constexpr uint32_t kRestart16 = 0xFFFF;

// The ranges must outlive the input: it points at them.
LdFetchInput input(FetchMemory& m, const FetchState& st, uint32_t primitive,
                   const std::vector<LdRange>& arrays, const std::vector<LdRange>& indices) {
    // Zeroed first, so fields that neither the state nor this helper sets are zero. The state then
    // supplies index format and restart, and the last argument (false) leaves restart allowed.
    LdFetchInput in{};
    in.primitive = primitive;
    in.arrays = arrays.data(), in.array_count = static_cast<uint32_t>(arrays.size());
    in.indices = indices.data(), in.index_count = static_cast<uint32_t>(indices.size());
    ld_fetch_input_from_state(&in, st.s.get(), false);
    in.resolve = FetchMemory::resolve, in.resolve_context = &m;
    // A roomy limit for ordinary cases. A test of the limit itself overwrites it on the returned
    // input.
    in.max_entries = 1 << 20;
    return in;
}

// Entry i lands at kIndices + 2 * i in big-endian order. Each value is cut to 16 bits, so the
// restart mark 0xFFFF fits, but a larger one would change.
void put_indices16(FetchMemory& m, const std::vector<uint32_t>& v) {
    for (size_t i = 0; i < v.size(); i++)
        m.be16(static_cast<uint32_t>(kIndices + 2 * i), static_cast<uint16_t>(v[i]));
}

// The output is sized by ld_fetch_index_count, so comparing the result with a wanted list checks
// the count as well as the contents.
std::vector<uint32_t> expanded(const LdFetchScratch& s, uint32_t primitive) {
    std::vector<uint32_t> out(ld_fetch_index_count(s, primitive));
    ld_expand_indices(s, primitive, out.data(), out.size());
    return out;
}

// In the first strip, 0 1 2 3 gives (0,1,2) and then (2,1,3), with the odd triangle swapped to
// keep its winding. After the cut the parity starts again, so 4 5 6 comes out unswapped. Quads
// skip the cut instead of ending on it: 0 1 2 R 3 is still the quad 0 1 2 3, split into (0,1,2)
// and (2,3,0). In the triangle case the seventh index completes no triangle and adds nothing.
TEST(LdFetch, TriangleListsOfEachPrimitive) {
    const uint32_t R = kRestart16;
    struct Case {
        const char* name;
        uint32_t primitive;
        std::vector<uint32_t> indices; // 16-bit, restart 0xFFFF on
        std::vector<uint32_t> want;
    } cases[] = {
        {"strip, restart: each run its own winding",
         LD_PRIM_TRIANGLE_STRIP,
         {0, 1, 2, 3, R, 4, 5, 6},
         {0, 1, 2, 2, 1, 3, 4, 5, 6}},
        {"strip runs all shorter than 3", LD_PRIM_TRIANGLE_STRIP, {0, 1, R, 2, 3, R, 4}, {}},
        {"fan of 2", LD_PRIM_TRIANGLE_FAN, {0, 1}, {}},
        {"fan, restart", LD_PRIM_TRIANGLE_FAN, {0, 1, 2, 3, R, 4, 5, 6}, {0, 1, 2, 0, 2, 3, 4, 5, 6}},
        {"quads ignore cuts",
         LD_PRIM_QUADS,
         {0, 1, 2, R, 3, 4, 5, 6, 7},
         {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}},
        {"triangles, repeats remapped", LD_PRIM_TRIANGLES, {0, 1, 2, 2, 1, 0, 7}, {0, 1, 2, 2, 1, 0}},
        {"restart first and last", LD_PRIM_TRIANGLE_STRIP, {R, 0, 1, 2, R}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        FetchMemory m;
        FetchState st;
        st.indices(kIndices, kIndex16);
        st.restart(1, R);
        put_indices16(m, c.indices);
        LdFetchScratch s;
        // The range counts raw entries, restart marks included. For the first strip that is 8
        // entries, though only 7 of them name vertices.
        std::vector<LdRange> ranges{{0, static_cast<uint32_t>(c.indices.size())}};
        ASSERT_EQ(ld_fetch_build_list(&s, input(m, st, c.primitive, {}, ranges), true), LD_FETCH_OK)
            << c.name;
        EXPECT_EQ(expanded(s, c.primitive), c.want) << c.name;
        EXPECT_EQ(ld_fetch_index_count(s, c.primitive), c.want.size()) << c.name;
    }
}

// A 16-bit index can never equal 0x10000. Cutting the restart value down to 16 bits would make it
// 0 and split the strip at each use of vertex 0, so restart has to be off there. The same value is
// valid with 32-bit indices.
TEST(LdFetch, RestartAppliesOnlyWhereItCan) {
    struct Case {
        const char* name;
        uint32_t format, enable, index;
        bool no_restart, want;
    } cases[] = {
        {"16-bit, 0xFFFF", kIndex16, 1, 0xFFFF, false, true},
        {"16-bit, 0x10000: not for 16-bit indices", kIndex16, 1, 0x10000, false, false},
        {"32-bit, 0x10000", kIndex32, 1, 0x10000, false, true},
        {"disabled", kIndex16, 0, 0xFFFF, false, false},
        {"RSX_NO_RESTART", kIndex16, 1, 0xFFFF, true, false},
    };
    for (const Case& c : cases) {
        FetchState st;
        st.indices(kIndices, c.format);
        st.restart(c.enable, c.index);
        // Only the translation from state to input is under test, so no ranges, memory or resolver
        // are needed.
        LdFetchInput in{};
        ld_fetch_input_from_state(&in, st.s.get(), c.no_restart);
        EXPECT_EQ(in.restart, c.want) << c.name;
    }
}

// Each case aims at arithmetic that goes wrong in 32 bits. From 0xFFFFFFF0, four 4-byte indices
// end exactly at 4 GB and the fifth is outside. A first index of 0x40000000 times 4 wraps to 0,
// which would lead back to the readable start at kIndices. A count of 0x40000000 times 4 wraps to
// a size of 0, which would look like an empty span.
TEST(LdFetch, HostileSpansFailWithoutReading) {
    struct Case {
        const char* name;
        uint32_t index_offset, format;
        LdRange range;
        uint64_t max_entries;
        LdFetchResult want;
    } cases[] = {
        {"span past 4 GB: element by element, the first outside fails",
         0xFFFFFFF0u,
         kIndex32,
         {0, 8},
         1 << 20,
         LD_FETCH_UNMAPPED},
        {"first x size wraps 32 bits", kIndices, kIndex32, {0x40000000u, 4}, 1 << 20, LD_FETCH_UNMAPPED},
        {"count x size is 4 GB", 0, kIndex32, {0, 0x40000000u}, UINT32_MAX, LD_FETCH_UNMAPPED},
        {"more than the rings take", kIndices, kIndex16, {0, 0xFFFFFFFFu}, 1 << 20, LD_FETCH_TOO_LARGE},
        {"in a closed page", 0x30000, kIndex16, {0, 4}, 1 << 20, LD_FETCH_UNMAPPED},
    };
    for (const Case& c : cases) {
        FetchMemory m;
        m.closed_from = 0x30000, m.closed_to = 0x31000;
        FetchState st;
        st.indices(c.index_offset, c.format);
        LdFetchScratch s;
        std::vector<LdRange> ranges{c.range};
        LdFetchInput in = input(m, st, LD_PRIM_TRIANGLES, {}, ranges);
        // The 4 GB case raises the limit to UINT32_MAX. With the usual 1 << 20 its count would be
        // over the limit, and the address check would not be what decides the result.
        in.max_entries = c.max_entries;
        EXPECT_EQ(ld_fetch_build_list(&s, in, true), c.want) << c.name;
    }
}

TEST(LdFetch, VerticesDecodeWithAttributeThreeWhite) {
    struct Case {
        const char* name;
        bool colour_value;
        float want3[4];
    } cases[] = {
        {"attribute 3 unset: white", false, {1, 1, 1, 1}},
        {"attribute 3 given a value: that value", true, {0.25f, 0.5f, 0.75f, 1}},
    };
    for (const Case& c : cases) {
        FetchMemory m;
        fill_positions(m, 4);
        FetchState st;
        st.array(0, kTypeFloat, 4, 16, kPositions);
        // The value is sent as raw float bits, one register write for each component. Attributes
        // are 16 bytes apart and components 4, so attribute 3 starts 48 bytes in; 0.25 travels as
        // 0x3E800000.
        if (c.colour_value)
            for (uint32_t k = 0; k < 4; k++) {
                float v = c.want3[k];
                uint32_t w;
                std::memcpy(&w, &v, 4);
                rsx_dispatch_method(st.s.get(), RSX_RAW_4F + 16 * 3 + 4 * k, w);
            }
        RsxVertexLayout layout;
        // Bits 0 and 3 select position and attribute 3. At four floats each, a vertex takes 32
        // bytes, or 8 floats.
        rsx_vertex_layout_from_mask(&layout, 0b1001);
        LdFetchScratch s;
        // First vertex 1, count 3: source vertices 1, 2 and 3 become output vertices 0, 1 and 2.
        std::vector<LdRange> arrays{{1, 3}};
        LdFetchInput in = input(m, st, LD_PRIM_TRIANGLES, arrays, {});
        ASSERT_EQ(ld_fetch_compact(&s, in, st.s.get(), &layout, nullptr, 0, true), LD_FETCH_OK) << c.name;
        ASSERT_EQ(s.vertices.size(), 3u * 32);
        const float* v = reinterpret_cast<const float*>(s.vertices.data());
        EXPECT_EQ(v[8 * 2 + 0], 3.0f) << c.name; // vertex 3's x
        EXPECT_EQ(v[8 * 2 + 1], 6.0f) << c.name;
        // Attribute 3 follows the position, so it begins at float 4 of a vertex. The middle vertex
        // is checked, which shows that the constant is repeated beyond the first.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(v[8 * 1 + 4 + k], c.want3[k]) << c.name << " " << k;
    }
}

TEST(LdFetch, ClosedPagesAndMissingPosition) {
    FetchMemory m;
    fill_positions(m, 8);
    m.closed_from = kPositions, m.closed_to = kPositions + 0x1000;
    FetchState st;
    st.array(0, kTypeFloat, 4, 16, kPositions);
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, 1);
    LdFetchScratch s;
    std::vector<LdRange> arrays{{0, 3}};
    EXPECT_EQ(ld_fetch_compact(&s, input(m, st, LD_PRIM_TRIANGLES, arrays, {}), st.s.get(), &layout, nullptr,
                               0, true),
              LD_FETCH_UNMAPPED);
    // The full layout without attribute 0.
    FetchState none;
    // No array is set in this state, so the missing position decides the result even though the
    // position pages are still closed.
    EXPECT_EQ(ld_fetch_compact(&s, input(m, none, LD_PRIM_TRIANGLES, arrays, {}), none.s.get(), &layout,
                               nullptr, 0, false),
              LD_FETCH_NO_POSITION);
    // The scratch is reused on purpose: its failure count adds up over calls and takes in both
    // kinds of failure.
    EXPECT_EQ(s.failures, 2u);
}

TEST(LdFetch, SettingsChooseThePath) {
    struct Case {
        const char* name;
        uint32_t features;
        // Null stands for an unset variable. As the cases show, the first string switches async,
        // the second sets the threads and the third the spin; the final flag marks a diagnostic
        // that reads vertices.
        LdFetchEnv env;
        bool async;
        int32_t workers, spin;
    } cases[] = {
        {"compact: jobs on the scheduler's workers",
         7,
         {nullptr, nullptr, nullptr, nullptr, false},
         true,
         3,
         50},
        {"RSX_VERTEX_THREADS=0 (the caller then stays synchronous)",
         7,
         {nullptr, "0", nullptr, nullptr, false},
         true,
         0,
         50},
        {"more than 16 threads", 7, {nullptr, "40", "-3", nullptr, false}, true, 16, 0},
        {"RSX_VERTEX_ASYNC=0", 7, {"0", nullptr, nullptr, nullptr, false}, false, 3, 50},
        {"hoist only", 1, {nullptr, nullptr, nullptr, nullptr, false}, false, 3, 50},
        {"a diagnostic reads the vertices", 7, {nullptr, nullptr, nullptr, nullptr, true}, false, 3, 50},
    };
    for (const Case& c : cases) {
        // The 3 and 50 are the defaults used where no variable is set. Given values are clamped:
        // 40 threads become 16 and a spin of -3 becomes 0. Turning async off leaves the worker and
        // spin numbers as they were.
        LdFetchSettings s = ld_fetch_settings(c.features, c.env, 3, 50);
        EXPECT_EQ(s.async, c.async) << c.name;
        EXPECT_EQ(s.workers, c.workers) << c.name;
        EXPECT_EQ(s.spin, c.spin) << c.name;
    }
}

// The draw path, synchronous: what is drawn, dropped or not drawn, and the rings' offsets.
TEST(LdFetch, DrawPathSynchronous) {
    // Zeroed settings leave async off, so the draw fetches on this thread and returns no job.
    // ld_fetch_draw takes no settings argument, so they must be in place before the first draw.
    LdFetchSettings sync{};
    sync.features = 7;
    ld_fetch_settings_set_for_test(sync);
    struct Case {
        const char* name;
        // A strip of 5 makes 3 triangles, hence 9 indices over 5 vertices. Seven plain triangle
        // vertices are rounded down to 6 and drawn without an index list.
        uint32_t primitive, count;
        LdFetchDrop want;
        bool indexed;
        uint32_t vertices, indices;
    } cases[] = {
        {"strip", LD_PRIM_TRIANGLE_STRIP, 5, LD_DRAWN, true, 5, 9},
        {"plain triangles need no list", LD_PRIM_TRIANGLES, 7, LD_DRAWN, false, 6, 0},
        {"fan of 2", LD_PRIM_TRIANGLE_FAN, 2, LD_NOT_DRAWN, false, 0, 0},
        {"points", LD_PRIM_POINTS, 4, LD_NOT_TRIANGLES, false, 0, 0},
        {"lines", 2, 4, LD_NOT_TRIANGLES, false, 0, 0},
        {"quad strip", 9, 4, LD_NOT_TRIANGLES, false, 0, 0},
        {"polygon", 10, 4, LD_NOT_TRIANGLES, false, 0, 0},
        {"empty", LD_PRIM_TRIANGLES, 0, LD_NOT_DRAWN, false, 0, 0},
    };
    for (const Case& c : cases) {
        FetchMemory m;
        fill_positions(m, 16);
        FetchState st;
        st.array(0, kTypeFloat, 4, 16, kPositions);
        // New rings for each case, so the offsets checked below come from one draw alone.
        FetchRings r(&m);
        RsxVertexLayout layout;
        rsx_vertex_layout_from_mask(&layout, 1);
        LdDrawLists lists{};
        lists.arrays[0] = {0, c.count};
        lists.arrays_count = 1;
        LdDrawFetch f = ld_fetch_draw(r.c.get(), st.s.get(), lists, c.primitive, &layout);
        EXPECT_EQ(f.drop, c.want) << c.name;
        EXPECT_EQ(f.indexed, c.indexed) << c.name;
        EXPECT_EQ(f.vertex_count, c.vertices) << c.name;
        EXPECT_EQ(f.index_count, c.indices) << c.name;
        EXPECT_FALSE(f.job) << c.name;
        // The source count is reported only for primitives that are not made into triangles;
        // otherwise it stays 0.
        EXPECT_EQ(f.source_count, c.want == LD_NOT_TRIANGLES ? c.count : 0u) << c.name;
        // A vertex is one float4, 16 bytes, and an index 4 bytes. The strip moves the offsets to
        // 80 and 36, while a draw that yields nothing must leave both at 0.
        EXPECT_EQ(r.c->frame_sets[0].rings[LD_RING_VERTEX].offset, 16u * c.vertices) << c.name;
        EXPECT_EQ(r.c->frame_sets[0].rings[LD_RING_INDEX].offset, 4u * c.indices) << c.name;
        if (c.want == LD_DRAWN) {
            // Float 1 of a vertex is y, which is twice the vertex's number. The last vertex is
            // read to show that the copy reached the end: y is 8 for the strip of 5.
            EXPECT_EQ(r.vertex_at(0)[4 * (c.vertices - 1) + 1], 2.0f * (c.vertices - 1));
        }
    }
}

TEST(LdFetch, DrawPathOversizeDrops) {
    LdFetchSettings sync{};
    sync.features = 7;
    ld_fetch_settings_set_for_test(sync);
    FetchMemory m;
    fill_positions(m, 16);
    FetchState st;
    st.array(0, kTypeFloat, 4, 16, kPositions);
    // Room for 64 vertices of 16 bytes, and 64 bytes of indices.
    FetchRings r(&m, 64 * 16, 64);
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, 1);
    LdDrawLists lists{};
    lists.arrays[0] = {0, 0x00FFFFFF};
    lists.arrays_count = 1;
    EXPECT_EQ(ld_fetch_draw(r.c.get(), st.s.get(), lists, LD_PRIM_TRIANGLES, &layout).drop, LD_DROP_OVERSIZE);
    // The 30 vertices need 480 of the 1024 vertex bytes, so only the index ring can refuse this
    // draw.
    lists.arrays[0] = {0, 30}; // 84 indices: more than the 16 of the index ring
    EXPECT_EQ(ld_fetch_draw(r.c.get(), st.s.get(), lists, LD_PRIM_TRIANGLE_STRIP, &layout).drop,
              LD_DROP_OVERSIZE);
}

// Starts each test with no workers requested and an empty ring, so jobs left by an earlier test
// cannot affect its counters or outputs.
struct LdJobRing : testing::Test {
    void SetUp() override {
        ASSERT_TRUE(ld_vertex_jobs_init(0, 0));
        ld_vertex_jobs_drain();
    }
};

// Workers running, and 64 float4 positions (x = the vertex's number) to fetch.
struct LdJobWorkers : LdJobRing {
    FetchMemory m;
    FetchState st;
    RsxVertexLayout layout;
    void SetUp() override {
        // The base set-up comes first: it empties the ring before workers are asked for.
        LdJobRing::SetUp();
        ASSERT_TRUE(ld_vertex_jobs_init(4, 100));
        // Fewer workers than the four requested are accepted, but the tests need at least one.
        ASSERT_GE(ld_vertex_jobs.workers, 1u);
        fill_positions(m, 64);
        st.array(0, kTypeFloat, 4, 16, kPositions);
        rsx_vertex_layout_from_mask(&layout, 1);
    }
};

// A job publishes the same vertices and indices the synchronous fetch makes, and a job whose
// attributes cannot be read leaves degenerate (zero) indices.
TEST_F(LdJobRing, JobMatchesTheSynchronousFetch) {
    FetchMemory m;
    fill_positions(m, 16);
    const uint32_t R = kRestart16;
    put_indices16(m, {0, 1, 2, 3, R, 4, 5, 6, 6, 5});
    FetchState st;
    st.array(0, kTypeFloat, 4, 16, kPositions);
    st.indices(kIndices, kIndex16);
    st.restart(1, R);
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, 1);
    std::vector<LdRange> ranges{{0, 10}};
    LdFetchInput in = input(m, st, LD_PRIM_TRIANGLE_STRIP, {}, ranges);
    // The reservation is worked out from the 10 entries alone, before any index is read. A cut
    // makes the real list shorter: here 2 triangles before it and at most 3 after it, where 10
    // uncut entries would give 8.
    uint64_t n = 10, reserved = ld_job_index_count(LD_PRIM_TRIANGLE_STRIP, n);
    std::vector<uint8_t> vout(n * 16);
    // The filler is no valid result, so a slot the job never wrote shows up in the comparison. The
    // vertex buffer allows one 16-byte vertex for every entry, enough even if none is shared.
    std::vector<uint32_t> iout(reserved, 0xEEEEEEEE);
    ASSERT_TRUE(ld_vertex_job_publish(
        {&in, st.s.get(), &layout, nullptr, 0, vout.data(), iout.data(), static_cast<uint32_t>(reserved)}));
    ld_vertex_jobs_drain();
    LdFetchScratch s;
    ASSERT_EQ(ld_fetch_compact(&s, in, st.s.get(), &layout, nullptr, 0, true), LD_FETCH_OK);
    std::vector<uint32_t> want = expanded(s, LD_PRIM_TRIANGLE_STRIP);
    // The job must fill the unused rest of its reservation with zeros. Three equal indices make a
    // triangle without area, so the whole reserved count can be drawn.
    want.resize(reserved, 0);
    EXPECT_EQ(iout, want);
    // Only the bytes the synchronous fetch produced are compared; the vertex space reserved beyond
    // them has no defined contents here.
    EXPECT_EQ(0, std::memcmp(vout.data(), s.vertices.data(), s.vertices.size()));

    uint64_t failures = ld_vertex_jobs.failures.load();
    // The input refers to m, so the next job sees the change. The 0x100 bytes cover all 16
    // positions of 16 bytes.
    m.closed_from = kPositions, m.closed_to = kPositions + 0x100;
    std::fill(iout.begin(), iout.end(), 0xEEEEEEEE);
    // Publishing still succeeds: the unreadable positions show up only in the job's zeroed indices
    // and in the failure counter.
    ASSERT_TRUE(ld_vertex_job_publish(
        {&in, st.s.get(), &layout, nullptr, 0, vout.data(), iout.data(), static_cast<uint32_t>(reserved)}));
    ld_vertex_jobs_drain();
    EXPECT_EQ(iout, std::vector<uint32_t>(reserved, 0));
    EXPECT_EQ(ld_vertex_jobs.failures.load(), failures + 1);
}

// The 4097th job since the last drain drains before it is published; inline bytes travel in the
// arena.
TEST_F(LdJobRing, The4097thJobDrainsFirst) {
    FetchMemory m;
    FetchState st;
    st.array(0, kTypeFloat, 4, 16, 0);
    uint8_t vertex[3 * 16];
    for (uint32_t i = 0; i < 12; i++) {
        float f = static_cast<float>(i);
        uint32_t w;
        std::memcpy(&w, &f, 4);
        // Attribute data is read as big-endian, so the host's floats are swapped before they go
        // into the inline bytes.
        w = __builtin_bswap32(w);
        std::memcpy(vertex + 4 * i, &w, 4);
    }
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, 1);
    std::vector<LdRange> arrays{{0, 3}};
    LdFetchInput in = input(m, st, LD_PRIM_TRIANGLES, arrays, {});
    // Each job writes 3 vertices of 4 floats and 3 indices; the extra 12 and 3 hold the output of
    // the job past the ring's capacity.
    std::vector<float> vout(LD_VERTEX_JOBS * 12 + 12);
    std::vector<uint32_t> iout(LD_VERTEX_JOBS * 3 + 3);
    uint64_t drains = ld_vertex_jobs.drains.load();
    for (uint32_t k = 0; k < LD_VERTEX_JOBS; k++)
        ASSERT_TRUE(ld_vertex_job_publish({&in, st.s.get(), &layout, vertex, sizeof vertex,
                                           reinterpret_cast<uint8_t*>(&vout[12 * k]), &iout[3 * k], 3}));
    // Filling the ring exactly must not drain it; only the job after that may.
    EXPECT_EQ(ld_vertex_jobs.drains.load(), drains);
    ASSERT_TRUE(ld_vertex_job_publish({&in, st.s.get(), &layout, vertex, sizeof vertex,
                                       reinterpret_cast<uint8_t*>(&vout[12 * LD_VERTEX_JOBS]),
                                       &iout[3 * LD_VERTEX_JOBS], 3}));
    EXPECT_EQ(ld_vertex_jobs.drains.load(), drains + 1);
    // Everything before the newest job is finished by now. The newest may still be pending, hence
    // the 1.
    EXPECT_GE(ld_vertex_jobs.completed.load(), ld_vertex_jobs.publish.load() - 1);
    ld_vertex_jobs_drain();
    // The bound is inclusive so that the extra job is checked too. The floats count up from 0, so
    // the second vertex's x is 4. Unlike the synchronous draw, a job writes an index list for
    // plain triangles too: 0, 1, 2.
    for (uint32_t k = 0; k <= LD_VERTEX_JOBS; k++) {
        EXPECT_EQ(vout[12 * k + 4], 4.0f);
        EXPECT_EQ(iout[3 * k + 2], 2u);
    }
}

// Workers claim jobs while the translating thread publishes; every job is done once at the drain.
TEST_F(LdJobWorkers, WorkersRunJobsBesideThePublisher) {
    constexpr uint32_t kJobs = 600, kVertices = 6;
    // Each input points at its own range and may be used by a worker at any time until the drain.
    // Both vectors get their full size up front, so no element moves while jobs are pending.
    std::vector<std::vector<LdRange>> ranges(kJobs);
    std::vector<float> vout(kJobs * kVertices * 4);
    std::vector<uint32_t> iout(kJobs * 12);
    std::vector<LdFetchInput> inputs(kJobs);
    uint64_t run_before = ld_vertex_jobs.jobs_run.load();
    for (uint32_t k = 0; k < kJobs; k++) {
        // Starts run from 0 to 31, so with 6 vertices the highest one read is 36, inside the 64
        // positions. Neighbouring jobs differ, which exposes output written to the wrong slot.
        ranges[k] = {{k % 32, kVertices}};
        inputs[k] = input(m, st, LD_PRIM_TRIANGLE_STRIP, ranges[k], {});
        ASSERT_TRUE(
            ld_vertex_job_publish({&inputs[k], st.s.get(), &layout, nullptr, 0,
                                   reinterpret_cast<uint8_t*>(&vout[k * kVertices * 4]), &iout[k * 12], 12}));
    }
    ld_vertex_jobs_drain();
    // An exact count: a job that was lost or run twice would change it.
    EXPECT_EQ(ld_vertex_jobs.jobs_run.load(), run_before + kJobs);
    for (uint32_t k = 0; k < kJobs; k++) {
        EXPECT_EQ(vout[(k * kVertices + 5) * 4], static_cast<float>(k % 32 + 5)) << k;
        // A strip of 6 gives 4 triangles, or 12 indices. The last triangle is an odd one, (4,3,5),
        // so the final slot holds 5.
        EXPECT_EQ(iout[k * 12 + 11], 5u) << k;
    }
}

// Sleeping workers are woken for a large draw, or once small draws add up, not once a job; what
// they are not woken for the drain runs. Every job is done after the drain.
TEST_F(LdJobWorkers, SleepingWorkersAreWokenForEnoughWork) {
    // Half the single-draw threshold, so a small draw can wake workers only through the running
    // sum.
    constexpr uint32_t kSmall = LD_VERTEX_WAKE_DRAW_INDICES / 2;
    struct Case {
        const char* name;
        // The reserved index count is what varies here; each job fetches just 3 vertices. The
        // first two cases differ by one job, which is the one that brings the sum to its
        // threshold.
        uint32_t jobs, reserved, wakes;
    } cases[] = {
        {"small draws below the sum", LD_VERTEX_WAKE_INDICES / kSmall - 1, kSmall, 0},
        {"small draws that reach the sum", LD_VERTEX_WAKE_INDICES / kSmall, kSmall, 1},
        {"one large draw", 1, LD_VERTEX_WAKE_DRAW_INDICES, 1},
        {"tiny draws", 300, 3, 0},
    };
    std::vector<LdRange> ranges{{2, 3}};
    LdFetchInput in = input(m, st, LD_PRIM_TRIANGLES, ranges, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> vout(c.jobs * 3 * 4);
        std::vector<uint32_t> iout(size_t{c.jobs} * c.reserved, 0xEEEEEEEE);
        ld_vertex_jobs_drain(); // nothing of the case before is counted
        // A wake is expected only when workers sleep, so this waits until all of them are counted
        // as waiting. The wait is bounded at 2000 steps of at least a millisecond, after which the
        // case goes on regardless.
        for (int i = 0; i < 2000 && ld_vertex_jobs.waiters.load() < ld_vertex_jobs.workers; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t wakes = ld_vertex_jobs.wakes.load();
        for (uint32_t k = 0; k < c.jobs; k++)
            ASSERT_TRUE(ld_vertex_job_publish({&in, st.s.get(), &layout, nullptr, 0,
                                               reinterpret_cast<uint8_t*>(&vout[k * 3 * 4]),
                                               &iout[size_t{k} * c.reserved], c.reserved}));
        // Read before the drain, so the difference covers publishing only.
        EXPECT_EQ(ld_vertex_jobs.wakes.load() - wakes, c.wakes);
        ld_vertex_jobs_drain();
        for (uint32_t k = 0; k < c.jobs; k++) {
            EXPECT_EQ(vout[(k * 3 + 2) * 4], 4.0f) << k;
            EXPECT_EQ(iout[size_t{k} * c.reserved + 2], 2u) << k;
            // With a larger reservation the last slot is padding and must be 0. With exactly 3 it
            // is the triangle's own last index, 2.
            EXPECT_EQ(iout[size_t{k} * c.reserved + c.reserved - 1], c.reserved > 3 ? 0u : 2u) << k;
        }
    }
}

} // namespace
