// Constants and the state cache: constant runs, the alternating range switch, block reuse, the
// binding cache over two identical draws, ring views and the descriptor-table caches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "live_draw/state_cache.h"
#include "live_draw/vp_constants.h"

namespace {

// The clear makes each call replace the previous mask, so tests can reuse one array. Constant c
// sets bit c % 64 of word c / 64: 130 sets bit 2 of word 2. The array arrives as a pointer, hence
// the byte count from LD_VP_MASK_WORDS instead of sizeof. Nothing checks the range, so constants
// must stay below 64 * LD_VP_MASK_WORDS.
void mask_of(std::initializer_list<uint32_t> constants, uint64_t out[LD_VP_MASK_WORDS]) {
    std::memset(out, 0, 8 * LD_VP_MASK_WORDS);
    for (uint32_t c : constants)
        out[c / 64] |= 1ull << (c % 64);
}

// A run carries on over up to three unused constants. From 0 to 4 the gap is 1, 2, 3, giving one
// run of 5; from 4 to 9 it is four long, so 9 starts its own run. 60 and 64 show that a run may
// cross a mask word.
TEST(VpConstants, RunsBridgeGapsOfThree) {
    struct Row {
        std::initializer_list<uint32_t> mask;
        std::vector<LdConstRun> runs;
    };
    const Row rows[] = {
        {{0, 4, 9}, {{0, 5}, {9, 1}}}, {{511}, {{511, 1}}}, {{60, 64, 130}, {{60, 5}, {130, 1}}}, {{}, {}},
        {{1, 2, 3}, {{1, 3}}},
    };
    for (const Row& r : rows) {
        uint64_t mask[LD_VP_MASK_WORDS];
        mask_of(r.mask, mask);
        LdConstRun runs[16];
        uint32_t n = ld_vp_const_runs(mask, runs, 16);
        // Has to stop the test on a mismatch, because the loop below indexes r.runs with n.
        ASSERT_EQ(n, r.runs.size());
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(runs[i].first, r.runs[i].first);
            EXPECT_EQ(runs[i].count, r.runs[i].count);
        }
    }
}

TEST(VpConstants, CheckFindsReadsOutsideTheMask) {
    uint64_t mask[LD_VP_MASK_WORDS];
    mask_of({0, 4}, mask);
    const char* text =
        "cbuffer VPConst { float4 vp_c[512]; };\n r0 = vp_c[0] + vp_c[4]; r1 = vp_c[9]; r2 = vp_c[600];";
    // Constants 9 and 600 count: 9 is not in the mask and 600 lies past the 512 declared. The
    // declaration's own vp_c[512] is not taken for a read, or the result would be 3.
    EXPECT_EQ(ld_vp_const_reads_outside(text, mask), 2u);
    EXPECT_EQ(ld_vp_const_reads_outside("r = vp_c[(a0.x + 3)];", mask), 0u)
        << "no declaration: nothing checked";
    const char* indexed = "float4 vp_c[512]; r = vp_c[(a0.x + 3)];";
    // An indexed read may reach any constant, so it counts as outside for every mask but a full
    // one.
    EXPECT_EQ(ld_vp_const_reads_outside(indexed, mask), 1u);
    uint64_t all[LD_VP_MASK_WORDS];
    std::memset(all, 0xFF, sizeof all);
    EXPECT_EQ(ld_vp_const_reads_outside(indexed, all), 0u);
}

// With a period of 2 the switch follows the parity of f / 2: frames 0 and 1 are off, 2 and 3 on.
// For periods 0 and -1 the result equals the last argument.
TEST(VpConstants, AlternatingSwitchEveryNFrames) {
    const bool expect[8] = {false, false, true, true, false, false, true, true};
    for (uint32_t f = 0; f < 8; f++)
        EXPECT_EQ(ld_vp_const_range_on_at(f, 2, false), expect[f]) << f;
    EXPECT_TRUE(ld_vp_const_range_on_at(5, 0, true));
    EXPECT_FALSE(ld_vp_const_range_on_at(5, -1, false));
}

// Memo, ring and offset persist between the uploads of one test, so each upload is judged against
// the one before. Every constant's first word holds its own index, which lets a test recognise it
// in the ring.
struct UploadFixture : ::testing::Test {
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    // Room for eight blocks. upload() passes no ring size, so a test must not write more new
    // blocks than this; the longest one here writes six.
    std::vector<uint8_t> ring = std::vector<uint8_t>(8 * LD_VP_BLOCK_BYTES);
    VpConstantMemo memo{};
    uint32_t offset = 0;
    uint64_t mask[LD_VP_MASK_WORDS];
    float scale[4] = {1, 1, 1, 0}, shift[4] = {0, 0, 0, 0};
    void SetUp() override {
        std::memset(state.get(), 0, sizeof *state);
        for (uint32_t c = 0; c < RSX_VP_CONSTANTS; c++)
            state->vp_constants[c][0] = c;
        mask_of({0, 4, 9}, mask);
    }
    LdVpUpload upload(bool deferred = false) {
        return ld_vp_const_upload(&memo, ring.data(), &offset, state.get(), mask, scale, shift, deferred);
    }
};

TEST_F(UploadFixture, IdenticalDrawsShareOneBlock) {
    LdVpUpload a = upload();
    EXPECT_FALSE(a.reused);
    // Mask {0, 4, 9} gives runs of 5 and 1 constants: 6 * 16 = 96 bytes, plus 32 for the scale and
    // shift vectors.
    EXPECT_EQ(a.copied, 6u * 16 + 32);
    uint32_t word;
    // Constants keep their own index within the block instead of being packed: 9 sits at byte 144,
    // not at 80 right behind the first run.
    std::memcpy(&word, ring.data() + 16 * 9, 4);
    EXPECT_EQ(word, 9u);
    LdVpUpload b = upload();
    EXPECT_TRUE(b.reused);
    EXPECT_EQ(b.start, a.start);
    EXPECT_EQ(offset, LD_VP_BLOCK_BYTES);
}

// The steps depend on their order, since each changes one input relative to the block the previous
// upload left in the memo.
TEST_F(UploadFixture, ChangesWriteANewBlock) {
    upload();
    state->const_writes++;
    EXPECT_FALSE(upload().reused) << "constants written";
    scale[0] = 2;
    EXPECT_FALSE(upload().reused) << "position transform";
    // The last block was copied for {0, 4, 9}, so it holds no value for constant 20.
    mask_of({0, 4, 9, 20}, mask);
    EXPECT_FALSE(upload().reused) << "a constant outside the last block's mask";
    // {4} is a subset of {0, 4, 9, 20}, so the wider block already carries all this draw needs.
    mask_of({4}, mask);
    EXPECT_TRUE(upload().reused) << "inside the last mask";
    EXPECT_FALSE(upload(true).reused);
    EXPECT_FALSE(upload().reused) << "never after a deferred draw";
}

TEST(BindingCache, SecondIdenticalDrawIssuesNothing) {
    LdBindingCache c{};
    ld_binding_cache_reset(&c);
    struct Bind {
        LdBindSlot slot;
        uint64_t value;
    };
    // The root signature comes first because a new one drops cached bindings; placed later, it
    // would undo the ones before it on the first pass.
    const Bind draw[] = {{LD_BIND_ROOT_SIGNATURE, 1}, {LD_BIND_PIPELINE, 2}, {LD_BIND_CBV_VERTEX, 0x100},
                         {LD_BIND_TABLE_SRV, 0x40},   {LD_BIND_VIEWPORT, 7}, {LD_BIND_VERTEX_BUFFER, 9}};
    uint32_t issued = 0;
    for (int pass = 0; pass < 2; pass++)
        for (const Bind& b : draw)
            issued += ld_bind_needed(&c, true, b.slot, &b.value, sizeof b.value);
    // All six come from the first pass; the second adds nothing.
    EXPECT_EQ(issued, 6u);
    uint64_t other = 3;
    EXPECT_TRUE(ld_bind_needed(&c, true, LD_BIND_ROOT_SIGNATURE, &other, 8));
    EXPECT_TRUE(ld_bind_needed(&c, true, LD_BIND_CBV_VERTEX, &draw[2].value, 8))
        << "a new root signature forgets";
    // The pipeline outlives a change of root signature, unlike the constant buffer binding above.
    EXPECT_FALSE(ld_bind_needed(&c, true, LD_BIND_PIPELINE, &draw[1].value, 8));
    EXPECT_TRUE(ld_bind_needed(&c, false, LD_BIND_PIPELINE, &draw[1].value, 8)) << "cache off";
    ld_binding_cache_reset(&c);
    EXPECT_TRUE(ld_bind_needed(&c, true, LD_BIND_PIPELINE, &draw[1].value, 8)) << "after a pass of its own";
}

TEST(RingViews, StrideAlignedOffsetsAddressTheWholeRing) {
    // 100 rounds up to 108, the next multiple of the 12-byte stride. The view can then start at
    // ring offset 0 and reach the data by start vertex 108 / 12 = 9, so it stays the same from
    // draw to draw.
    EXPECT_EQ(ld_ring_align_vertex(100, 12, true), 108u);
    LdRingView v = ld_vertex_view(1 << 20, 108, 36, 12, true);
    EXPECT_EQ(v.offset, 0u);
    EXPECT_EQ(v.size, 1u << 20);
    EXPECT_EQ(v.start, 9u);
    LdRingView off = ld_vertex_view(1 << 20, 100, 36, 12, false);
    EXPECT_EQ(off.offset, 100u);
    EXPECT_EQ(off.size, 36u);
    EXPECT_EQ(off.start, 0u);
    EXPECT_EQ(ld_ring_align_vertex(100, 12, false), 100u);
    // Offset 64 becomes start index 64 / 4 = 16. 66 is no multiple of 4, so the view keeps it as a
    // byte offset even with the flag on.
    EXPECT_EQ(ld_index_view(4096, 64, 12, true).start, 16u);
    EXPECT_EQ(ld_index_view(4096, 66, 12, true).offset, 66u);
}

// The callback logs the index of each descriptor table written, so copies.size() counts real table
// builds. The lambda captures nothing and reaches the fixture through self.
struct TablesFixture : ::testing::Test {
    LdTables tables{};
    std::vector<uint32_t> copies;
    LdTableHeap heap{0x10000, 32,
                     [](void* self, uint32_t index, const LdTableKey&) {
                         static_cast<TablesFixture*>(self)->copies.push_back(index);
                     },
                     this};
    LdTableKey key(uint32_t first) {
        LdTableKey k{};
        for (uint32_t i = 0; i < LD_TABLE_VIEWS; i++)
            k.k[i] = first + i;
        return k;
    }
};

TEST_F(TablesFixture, SrvTableHitUntilAStagingViewIsWritten) {
    uint64_t a = ld_srv_table_get(&tables, heap, true, key(1));
    EXPECT_EQ(a, 0x10000u);
    EXPECT_EQ(ld_srv_table_get(&tables, heap, true, key(1)), a);
    EXPECT_EQ(tables.hits, 1u);
    tables.staging_views++;
    uint64_t b = ld_srv_table_get(&tables, heap, true, key(1));
    // The second table lies 16 views of 32 bytes, 512 bytes, after the first.
    EXPECT_EQ(b, 0x10000u + 16 * 32) << "made again after a staging view was written";
    EXPECT_EQ(copies.size(), 2u);
    ld_srv_table_get(&tables, heap, false, key(1));
    EXPECT_EQ(copies.size(), 3u) << "cache off: every draw a table";
}

TEST_F(TablesFixture, ViewTablesRunOutAndStartAgain) {
    // Leaves exactly one table to hand out, so the second distinct key finds none and gets 0.
    tables.counter = LD_VIEW_TABLES - 1;
    EXPECT_NE(ld_srv_table_get(&tables, heap, true, key(5)), 0u);
    EXPECT_EQ(ld_srv_table_get(&tables, heap, true, key(6)), 0u) << "spent";
    ld_tables_restart(&tables);
    EXPECT_EQ(ld_srv_table_get(&tables, heap, true, key(5)), 0x10000u)
        << "a new epoch forgets the old tables";
}

TEST_F(TablesFixture, SamplerSetHoldsOneHundredAndTwentyEight) {
    for (uint32_t i = 0; i < LD_SAMPLER_TABLES; i++)
        ASSERT_NE(ld_sampler_table_get(&tables, heap, true, key(100 * i)), 0u);
    // A full set refuses only new keys. The loop stored multiples of 100, so key(1) is new, while
    // key(300) is table 3 and is still found at 3 * 16 * 32 bytes.
    EXPECT_TRUE(ld_sampler_set_full(&tables, key(1)));
    EXPECT_FALSE(ld_sampler_set_full(&tables, key(300)));
    EXPECT_EQ(ld_sampler_table_get(&tables, heap, true, key(1)), 0u);
    EXPECT_EQ(ld_sampler_table_get(&tables, heap, true, key(300)), 0x10000u + 3 * 16 * 32);
    // Neither the refused key nor the hit wrote a table.
    EXPECT_EQ(copies.size(), LD_SAMPLER_TABLES);
}

TEST(TableKeys, HashAndSlotSpreadKeys) {
    LdTableKey a{}, b{};
    // Only the last element differs, so the hash has to cover the whole key.
    b.k[15] = 1;
    EXPECT_NE(ld_table_key_hash(a, 0x14650FB0739D0383ull), ld_table_key_hash(b, 0x14650FB0739D0383ull));
    EXPECT_NE(ld_table_key_hash(a, 1), ld_table_key_hash(a, 2));
    EXPECT_LT(ld_srv_table_slot(b), LD_SRV_TABLE_CACHE);
}

TEST(VpMemo, ProgramFactsOncePerUpload) {
    auto s = std::make_unique<RsxRegisterState>();
    std::memset(s.get(), 0, sizeof *s);
    // With register 0x1EA0 at 2 and this bit set in entry 2, the program counts one instruction.
    s->vp_ucode[2][3] = 1;
    s->regs[0x1EA0 / 4] = 2;
    VpProgramInfo info{};
    EXPECT_FALSE(ld_vp_memo_update(&info, s.get(), true));
    EXPECT_EQ(info.count, 1u);
    EXPECT_NE(info.hash, 0u);
    EXPECT_TRUE(ld_vp_memo_update(&info, s.get(), true));
    EXPECT_FALSE(ld_vp_memo_update(&info, s.get(), false)) << "memo off";
    s->vp_changes++;
    EXPECT_FALSE(ld_vp_memo_update(&info, s.get(), true));
    // No vp_changes step here: the register alone must cause a miss. At 600 the count is 0.
    s->regs[0x1EA0 / 4] = 600;
    EXPECT_FALSE(ld_vp_memo_update(&info, s.get(), true));
    EXPECT_EQ(info.count, 0u);
    EXPECT_NE(ld_vp_program_hash("abcdefgh", 8), ld_vp_program_hash("abcdefgi", 8));
    std::vector<uint8_t> long_code(64, 7);
    uint64_t h = ld_vp_program_hash(long_code.data(), 64);
    // A change at byte 40 of 64 must show, so the hash cannot stop at the start of the code.
    long_code[40] = 8;
    EXPECT_NE(ld_vp_program_hash(long_code.data(), 64), h);
}

} // namespace
