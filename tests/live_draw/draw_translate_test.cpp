// The draw translator's own decisions: empty groups, the pipeline key, the pipeline cache's limit
// and kept failures, the viewport and the scissor.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fake_guest.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/draw_translate.h"
#include "live_draw/draw_translate_state.h"
#include "live_draw/programs.h"

namespace {

// Calls the translator on an open group that holds no ranges and checks that it adds to the empty
// count alone, leaving the seen and exec counts as they were.
TEST(DrawTranslate, GroupWithoutRangesIsEmptyNotSeen) {
    // The draw lists are global, so they are saved here and put back at the end. The checks in
    // between use EXPECT, which does not return early, so the restore is reached even when one
    // fails.
    LdDrawLists saved = ld_draw_lists;
    ld_draw_lists = {};
    ld_draw_lists.open = true;
    // This must be a copy: the reference taken after the call shows the live counters, and two
    // references would compare them with themselves.
    LdTranslateCounters before = ld_translate_counters();
    ld_translate_draw(&ld_ctx);
    const LdTranslateCounters& after = ld_translate_counters();
    EXPECT_EQ(after.empty, before.empty + 1);
    EXPECT_EQ(after.seen, before.seen);
    EXPECT_EQ(after.exec, before.exec);
    ld_draw_lists = saved;
}

// The stand-in's fighters: MUL r0, f[COL0], constant with the END bit, then its constant.
TEST(DrawTranslate, OneInstructionProgramIsNotEmpty) {
    constexpr uint32_t kAt = 0x1000;
    // The first four words are the instruction, 16 bytes, and the last four are its inline
    // constant.
    constexpr uint32_t kWords[] = {0x1E010200, 0xC8051C9D, 0xC8020001, 0xC8000001,
                                   0x00003F80, 0x00003F80, 0x00003F80, 0x00003F80};
    auto state = std::make_unique<RsxRegisterState>();
    std::memset(state.get(), 0, sizeof *state);
    // The array holds 32-bit registers while method numbers count bytes, hence the division by 4.
    state->regs[RSX_RAW_FP_ADDRESS / 4] = kAt;
    FakeGuest guest{0x4000};
    // Stores each word with its highest byte first: 0x1E010200 becomes 1E 01 02 00.
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t b = 0; b < 4; b++)
            guest.local[kAt + 4 * i + b] = static_cast<uint8_t>(kWords[i] >> (24 - 8 * b));
    LdFragmentProgram fp;
    ASSERT_EQ(ld_fragment_program(state.get(), FakeGuest::resolve, &guest, nullptr, &fp), LD_FP_OK);
    // 16 bytes of instruction plus 16 of constant; a length of 16 would leave the constant out.
    EXPECT_EQ(fp.length, 32u);
    // An END that does nothing is still empty.
    std::memset(&guest.local[kAt], 0, 16);
    // Sets the same END bit that the second byte of 0x1E010200 carries, now in an instruction
    // whose other bits are all zero.
    guest.local[kAt + 1] = 1;
    EXPECT_EQ(ld_fragment_program(state.get(), FakeGuest::resolve, &guest, nullptr, &fp), LD_FP_EMPTY);
}

// With buffered constants the alpha reference and colour format reach the shader as data, so draws
// that differ only there can share a pipeline. Without them the two words must separate the keys.
TEST(PipelineKey, BufferedModeLeavesTheAlphaReferenceOut) {
    LdKeyInputs in{};
    in.program_hash = 0x1234;
    PsoStateRecord a{}, b{};
    b.w[LD_PSO_ALPHA_REF] = 0x80;
    b.w[LD_PSO_COLOR_FORMAT] = 5;
    in.buffered = true;
    EXPECT_EQ(ld_pipeline_key(in, a), ld_pipeline_key(in, b));
    in.buffered = false;
    EXPECT_NE(ld_pipeline_key(in, a), ld_pipeline_key(in, b));
}

// Every row changes a fresh copy of the base inputs and compares with the base key only, so rows
// do not affect one another, and two rows are never compared with each other.
TEST(PipelineKey, EachInputChangesTheKey) {
    LdKeyInputs base{};
    base.program_hash = 0x55;
    PsoStateRecord r{};
    const uint64_t k = ld_pipeline_key(base, r);
    struct Row {
        const char* name;
        void (*change)(LdKeyInputs*, PsoStateRecord*);
    };
    // Some changes need a pair of fields: the size is set together with its unnormalized mask bit,
    // and the stride together with vp_inputs.
    const Row rows[] = {
        {"program", [](LdKeyInputs* i, PsoStateRecord*) { i->program_hash = 0x56; }},
        {"control 0x40", [](LdKeyInputs* i, PsoStateRecord*) { i->shader_control = 0x40; }},
        {"cube", [](LdKeyInputs* i, PsoStateRecord*) { i->cube_mask = 1; }},
        {"vertex textures", [](LdKeyInputs* i, PsoStateRecord*) { i->vtex_mask = 2; }},
        {"unnormalised size",
         [](LdKeyInputs* i, PsoStateRecord*) { i->unnormalized_mask = 1, i->size[0][0] = 64; }},
        {"shadow", [](LdKeyInputs* i, PsoStateRecord*) { i->shadow_mask = 1; }},
        {"taps", [](LdKeyInputs* i, PsoStateRecord*) { i->tap_mask = 0x100; }},
        {"inputs", [](LdKeyInputs* i, PsoStateRecord*) { i->vp_inputs = true, i->vertex_stride = 32; }},
        {"blend", [](LdKeyInputs*, PsoStateRecord* s) { s->w[LD_PSO_BLEND] = 1; }},
        {"two targets", [](LdKeyInputs*, PsoStateRecord* s) { s->w[LD_PSO_TARGETS] = 2; }},
        {"four targets", [](LdKeyInputs*, PsoStateRecord* s) { s->w[LD_PSO_TARGETS] = 4; }},
        {"half-float targets", [](LdKeyInputs*, PsoStateRecord* s) { s->w[LD_PSO_HALF_FLOAT] = 1; }},
    };
    for (const Row& row : rows) {
        LdKeyInputs in = base;
        PsoStateRecord s = r;
        row.change(&in, &s);
        EXPECT_NE(ld_pipeline_key(in, s), k) << row.name;
    }
    // Control bits other than 0x40 do not reach the pipeline.
    LdKeyInputs in = base;
    // 0x8000 lacks bit 0x40, so the key must equal the base key; otherwise identical pipelines
    // would be built under several keys.
    in.shader_control = 0x8000;
    EXPECT_EQ(ld_pipeline_key(in, r), k);
}

// The memo gives the key the record would fold to: found again for the same draw, and for a draw
// that differs only in the words the pixel constants carry; computed anew for any other change.
TEST(PipelineKey, MemoGivesTheFoldedKey) {
    // One memo serves all rows, so a hit depends on the rows before it. The last row also shows
    // that the first entry survives the later insertions.
    auto memo = std::make_unique<LdPsoKeyMemo>();
    LdKeyInputs base{};
    base.program_hash = 0x55, base.buffered = true, base.vp_inputs = true, base.vertex_stride = 32;
    PsoStateRecord r{};
    r.w[LD_PSO_BLEND] = 3;
    struct Row {
        const char* name;
        uint64_t vp_hash, fp_hash;
        // May be null, for rows that differ only in the program hashes or not at all.
        void (*change)(LdKeyInputs*, PsoStateRecord*);
        bool hit;
    };
    const Row rows[] = {
        {"first draw", 1, 2, nullptr, false},
        {"the same draw", 1, 2, nullptr, true},
        {"alpha reference and colour format", 1, 2,
         [](LdKeyInputs*, PsoStateRecord* s) {
             s->w[LD_PSO_ALPHA_REF] = 0x80, s->w[LD_PSO_COLOR_FORMAT] = 5;
         },
         true},
        {"vertex program", 9, 2, nullptr, false},
        {"fragment program", 1, 9, nullptr, false},
        {"blend", 1, 2, [](LdKeyInputs*, PsoStateRecord* s) { s->w[LD_PSO_BLEND] = 4; }, false},
        {"control 0x40", 1, 2, [](LdKeyInputs* i, PsoStateRecord*) { i->shader_control = 0x40; }, false},
        {"shadow code", 1, 2,
         [](LdKeyInputs* i, PsoStateRecord*) { i->shadow_mask = 1, i->shadow_code[0] = 7; }, false},
        {"taps", 1, 2, [](LdKeyInputs* i, PsoStateRecord*) { i->tap_mask = 0x100; }, false},
        {"stride", 1, 2, [](LdKeyInputs* i, PsoStateRecord*) { i->vertex_stride = 48; }, false},
        {"the first draw again", 1, 2, nullptr, true},
    };
    for (const Row& row : rows) {
        LdKeyInputs in = base;
        PsoStateRecord s = r;
        if (row.change) row.change(&in, &s);
        // Derived from both hashes so that the folded key changes with either: 1 and 2 give 0x102,
        // 9 and 2 give 0x902, 1 and 9 give 0x109.
        in.program_hash = row.vp_hash * 0x100 + row.fp_hash;
        LdPsoMemoKey mk;
        ld_pso_memo_key(in, row.vp_hash, row.fp_hash, s, &mk);
        // Starts as the opposite of the expected result, so a call that never writes it fails the
        // check below.
        bool hit = !row.hit;
        // The memo's answer must equal the direct fold on hits and misses alike.
        EXPECT_EQ(ld_pipeline_key_memo(memo.get(), mk, in, s, &hit), ld_pipeline_key(in, s)) << row.name;
        EXPECT_EQ(hit, row.hit) << row.name;
    }
}

// The memo key is written in place: the parts a draw leaves out read as zeros whatever the key's
// storage held before (a slot's bytes are compared whole).
TEST(PipelineKey, MemoKeyOverOldContentsEqualsAFreshOne) {
    struct Row {
        const char* name;
        bool vp_inputs;
        uint32_t shadow_mask;
    };
    // Mask 0x8001 selects units 0 and 15, the two whose shadow codes are filled in below.
    const Row rows[] = {
        {"neither part", false, 0},
        {"vertex inputs", true, 0},
        {"shadow codes", false, 1},
        {"both parts", true, 0x8001},
    };
    for (const Row& row : rows) {
        LdKeyInputs in{};
        in.program_hash = 0x55, in.buffered = true, in.vp_inputs = row.vp_inputs, in.vertex_stride = 32;
        in.input_mask = 0x3, in.shadow_mask = row.shadow_mask, in.shadow_code[0] = 7, in.shadow_code[15] = 9;
        PsoStateRecord r{};
        r.w[LD_PSO_BLEND] = 3, r.w[LD_PSO_ALPHA_REF] = 0x80;
        LdPsoMemoKey zeros, ones;
        std::memset(&zeros, 0, sizeof zeros);
        // With one key prefilled with 0x00 and the other with 0xFF, any byte that ld_pso_memo_key
        // leaves unwritten, padding included, differs in the comparison.
        std::memset(&ones, 0xFF, sizeof ones);
        ld_pso_memo_key(in, 1, 2, r, &zeros);
        ld_pso_memo_key(in, 1, 2, r, &ones);
        EXPECT_EQ(std::memcmp(&zeros, &ones, sizeof zeros), 0) << row.name;
    }
}

TEST(PsoCache, FailedBuildsAreKeptAndTheCacheEndsAt8192) {
    auto cache = std::make_unique<LdPsoCache>();
    // A made-up non-null address that the test only compares and never dereferences.
    auto* pipeline = reinterpret_cast<GpuPipeline*>(uintptr_t{0x1000});
    ASSERT_TRUE(ld_pso_cache_add(cache.get(), 7, nullptr));
    const LdPsoEntry* failed = ld_pso_cache_find(*cache, 7);
    // A null entry means the key is unknown, while an entry with a null pipeline means its build
    // failed. Callers must tell the two apart.
    ASSERT_NE(failed, nullptr) << "a failed build is remembered, not tried again";
    EXPECT_EQ(failed->pipeline, nullptr);
    // Keys that share their home slot probe on.
    const uint64_t same_home = (uint64_t{7} << 32) | (uint64_t{7} << 32 >> 32);
    // The key is 0x700000007, distinct from 7 but with the same low 32 bits.
    ASSERT_TRUE(ld_pso_cache_add(cache.get(), same_home ^ 0, pipeline));
    // The multiplier is odd, so multiplication modulo 2^64 maps different k to different keys.
    // Keys already added count towards the limit.
    for (uint64_t k = 100; cache->count < LD_MAX_PSOS; k++)
        ASSERT_TRUE(ld_pso_cache_add(cache.get(), k * 0x9E3779B97F4A7C15ull, pipeline));
    EXPECT_FALSE(ld_pso_cache_add(cache.get(), 0xABCDEF, pipeline)) << "the 8193rd key";
    EXPECT_EQ(ld_pso_cache_find(*cache, 0xABCDEF), nullptr);
    // The same pointer as before the fill: entries must not move as the cache grows.
    EXPECT_EQ(ld_pso_cache_find(*cache, 7), failed);
    EXPECT_EQ(ld_pso_cache_find(*cache, 123 * 0x9E3779B97F4A7C15ull)->pipeline, pipeline);
}

// The extent is the clip size, or the display size when either side is 0. The viewport is the draw
// size times the scale, unless the draw matches the surface's size.
TEST(DrawViewport, ClipOrDisplaySizeAndTheSurfacesOwnSize) {
    uint32_t w = 0, h = 0;
    ld_draw_extent(0, 0, 1280, 720, &w, &h);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
    ld_draw_extent(640, 0, 1280, 720, &w, &h);
    EXPECT_EQ(w, 1280u) << "either side 0 takes the display size";
    ld_draw_extent(640, 360, 1280, 720, &w, &h);
    EXPECT_EQ(w, 640u);
    // 1280 times 1.5 is 1920, but the surface is 1921 wide inside; using the product would leave
    // its last column uncovered.
    LdViewport v = ld_draw_viewport(1280, 720, 1.5f, 1280, 720, 1921, 1081);
    EXPECT_EQ(v.w, 1921.0f) << "a surface of the draw's size is covered by its internal size";
    // 640 x 360 does not match the 1280 x 720 surface, so the scale of 2 applies and gives 1280 x
    // 720.
    v = ld_draw_viewport(640, 360, 2.0f, 1280, 720, 2560, 1440);
    EXPECT_EQ(v.w, 1280.0f);
    EXPECT_EQ(v.h, 720.0f);
}

TEST(DrawScissor, Cases) {
    struct Row {
        const char* name;
        LdScissorInputs in;
        LdRect want;
    };
    // Serve as both the draw's size and the target's size, except in the two scaled rows, where
    // the target is the scaled size.
    constexpr uint32_t kW = 1280, kH = 720;
    constexpr uint32_t kV = kH << 16; // the whole height
    // Each scissor word holds the origin in its low half and the size in its high half. Mirroring
    // 10 to 30 in a width of 1280 gives 1250 to 1270. A shift of 4.6 turns 10 and 30 into 14.6 and
    // 34.6, which become 15 and 35. At half scale, 1 to 2 shrinks to 0.5 to 1; the left edge
    // becomes 1 and the right edge 2, so the rectangle does not vanish. A size running to 1700 is
    // cut at 1280.
    const Row rows[] = {
        {"never written", {false, 0, 0, kW, kH, false, 0, 1, kW, kH}, {0, 0, 1280, 720}},
        {"origin 0 clamps to the size",
         {true, 100u << 16, 50u << 16, kW, kH, false, 0, 1, kW, kH},
         {0, 0, 100, 50}},
        {"origin and size",
         {true, 10 | 20u << 16, 30 | 40u << 16, kW, kH, false, 0, 1, kW, kH},
         {10, 30, 30, 70}},
        {"size past the target",
         {true, 1200 | 500u << 16, kV, kW, kH, false, 0, 1, kW, kH},
         {1200, 0, 1280, 720}},
        {"mirrored", {true, 10 | 20u << 16, kV, kW, kH, true, 0, 1, kW, kH}, {1250, 0, 1270, 720}},
        {"shifted", {true, 10 | 20u << 16, kV, kW, kH, false, 4.6f, 1, kW, kH}, {15, 0, 35, 720}},
        {"half scale keeps a width of 1",
         {true, 1 | 1u << 16, kV, kW, kH, false, 0, 0.5f, 640, 360},
         {1, 0, 2, 360}},
        {"twice", {true, 10 | 20u << 16, kV, kW, kH, false, 0, 2, 2560, 1440}, {20, 0, 60, 1440}},
    };
    for (const Row& row : rows) {
        LdRect r = ld_draw_scissor(row.in);
        EXPECT_EQ(r.left, row.want.left) << row.name;
        EXPECT_EQ(r.top, row.want.top) << row.name;
        EXPECT_EQ(r.right, row.want.right) << row.name;
        EXPECT_EQ(r.bottom, row.want.bottom) << row.name;
    }
}

} // namespace
