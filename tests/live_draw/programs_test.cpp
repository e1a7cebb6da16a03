// Programs and constant blocks: a fragment program that ends at once, the memo over a changed
// constant, the fragment constant block's size and memo, the program hash, the position transform.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_guest.h"
#include "live_draw/programs.h"

namespace {

// Where the fragment program starts in the fake guest's local memory.
constexpr uint32_t kFp = 0x2000;

struct ProgramFixture : ::testing::Test {
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    std::unique_ptr<LdFpMemo> memo = std::make_unique<LdFpMemo>();
    FakeGuest guest{0x20000};
    void SetUp() override {
        std::memset(state.get(), 0, sizeof *state);
        std::memset(memo.get(), 0, sizeof *memo);
        // Register names are byte addresses while regs holds 32-bit words, hence the division by
        // 4.
        state->regs[RSX_RAW_FP_ADDRESS / 4] = kFp;
        // An instruction is 16 bytes and its END bit is the low bit of its second byte, so byte 17
        // ends the program at the second instruction, for a length of 32.
        guest.local[kFp + 17] = 1; // ends at its second instruction
    }
    // Each call goes through the fixture's one memo, so a second find in the same test can be
    // answered by the first.
    LdFpResult find(LdFragmentProgram* out) {
        return ld_fragment_program(state.get(), FakeGuest::resolve, &guest, memo.get(), out);
    }
};

TEST_F(ProgramFixture, EndFirstReadsAsEmpty) {
    // END on the very first instruction: the result is EMPTY with length 0, not a program of 16
    // bytes.
    guest.local[kFp + 1] = 1;
    LdFragmentProgram fp;
    EXPECT_EQ(find(&fp), LD_FP_EMPTY);
    EXPECT_EQ(fp.length, 0u);
}

TEST_F(ProgramFixture, UnresolvedAddressBails) {
    // Eight bytes below the guest's 0x20000, so not even one 16-byte instruction fits.
    state->regs[RSX_RAW_FP_ADDRESS / 4] = 0x1FFF8;
    LdFragmentProgram fp;
    EXPECT_EQ(find(&fp), LD_FP_UNRESOLVED);
}

TEST_F(ProgramFixture, MemoHitsUntilTheBytesChange) {
    LdFragmentProgram a, b, c;
    ASSERT_EQ(find(&a), LD_FP_OK);
    EXPECT_FALSE(a.memo_hit);
    EXPECT_EQ(a.length, 32u);
    ASSERT_EQ(find(&b), LD_FP_OK);
    EXPECT_TRUE(b.memo_hit);
    EXPECT_EQ(b.hash, a.hash);
    guest.local[kFp + 8] ^= 0x40; // a byte of the program changes at the same address
    ASSERT_EQ(find(&c), LD_FP_OK);
    EXPECT_FALSE(c.memo_hit);
    // The one hit is b. The misses are a, which was new, and c, whose bytes no longer matched
    // although the address did.
    EXPECT_EQ(memo->hits, 1u);
    EXPECT_EQ(memo->misses, 2u);
}

// A program with more embedded constants than the memo keeps (70 against 64): every one reaches
// the pixel-constant block, on the first find and on the next, which the memo cannot serve.
TEST_F(ProgramFixture, ConstantsPastTheMemosRoomReachTheBlock) {
    constexpr uint32_t kConstants = 70;
    // MUL r0, f[COL0], constant; then its constant, stored as the program's halfword-swapped words.
    auto put = [this](uint32_t at, uint32_t word) {
        // Swaps the halfwords and writes each high byte first: 0x02001E01 is stored as 1E 01 02
        // 00. The END bit thus lands in the second byte, the place SetUp uses too.
        const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                                  static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16)};
        std::memcpy(&guest.local[at], bytes, 4);
    };
    for (uint32_t i = 0; i < kConstants; i++) {
        // Each step takes 32 bytes, an instruction and the 16-byte constant after it. The first
        // constant also overwrites the END byte that SetUp put at offset 17, which would otherwise
        // sit inside its data.
        const uint32_t at = kFp + 32 * i;
        put(at, i + 1 == kConstants ? 0x02001E01u : 0x02001E00u); // the END bit on the last
        put(at + 4, 0x1C9DC805u);
        put(at + 8, 0x0001C802u); // source 1 reads a constant
        put(at + 12, 0x0001C800u);
        // A different value for each constant, so one that is lost or shifted shows up at its own
        // index.
        const float value = 1.0f + static_cast<float>(i);
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        for (uint32_t c = 0; c < 4; c++)
            put(at + 16 + 4 * c, bits);
    }
    std::vector<uint8_t> ring(4096);
    for (const char* pass : {"fresh", "again"}) {
        LdFragmentProgram fp;
        ASSERT_EQ(find(&fp), LD_FP_OK) << pass;
        ASSERT_EQ(fp.constants, kConstants) << pass;
        EXPECT_FALSE(fp.memo_hit) << pass;
        // A new block memo each pass, so the block is written again rather than found from the
        // pass before.
        PsConstantMemo ps{};
        uint32_t offset = 0, at = 0;
        ASSERT_TRUE(ld_ps_constants_place(&ps, true, 1, ring.data(), 4096, &offset, fp.values, fp.constants,
                                          0.5f, &at))
            << pass;
        // Each constant takes 16 bytes of the block; the first component is enough to tell them
        // apart.
        for (uint32_t i = 0; i < kConstants; i++) {
            float x;
            std::memcpy(&x, ring.data() + at + 16 * i, 4);
            EXPECT_EQ(x, 1.0f + static_cast<float>(i)) << pass << ", constant " << i;
        }
    }
}

// Texture unit registers: 32 bytes a unit from 0x1A00 (offset, format, address, control0, control1,
// filter, rect).
void unit(RsxRegisterState* s, uint32_t u, uint32_t format, uint32_t address, uint32_t filter, uint32_t rect,
          uint32_t control0 = 0x80000000u) {
    // The word index of the unit's first register: unit 1 gives 0x1A20 / 4 = 0x688. The offset and
    // control1 registers are left as they were.
    uint32_t base = (0x1A00 + 32 * u) / 4;
    s->regs[base + 1] = format;
    s->regs[base + 2] = address;
    s->regs[base + 3] = control0;
    s->regs[base + 5] = filter;
    s->regs[base + 6] = rect;
}

TEST_F(ProgramFixture, VariantMasksFromTheUnits) {
    unit(state.get(), 0, 0x8504, 0, 0, 0x00100010);                     // a cube
    unit(state.get(), 1, 0xC500, 0, 0, 0x00400020);                     // unnormalised 64 x 32
    unit(state.get(), 2, 0x9100, 3u << 28, 2u << 16, 0x00100010);       // float depth, compare 3, linear min
    unit(state.get(), 3, 0x9000, 3u << 28, 0, 0x00100010);              // fixed depth, point
    unit(state.get(), 4, 0x9000, 3u << 28, 0, 0x00100010, 0x80000004u); // alpha kill: no shadow
    unit(state.get(), 5, 0xC500, 0, 0, 0x00400020, 0);                  // not enabled
    RsxTextureUnits units;
    rsx_state_textures(state.get(), &units);
    EXPECT_EQ(units.enabled, 0x1Fu) << "unit 5 is not enabled";
    // Each unit above differs in one property, so a bit in the wrong mask points to its cause. The
    // size comes from the rect register, width in the high half: 0x00400020 is 64 x 32. Unit 4 is
    // a depth texture like unit 3, but its alpha kill bit keeps it out of the shadow mask.
    LdVariantMasks m = ld_variant_masks(units, nullptr, 0, false, false, nullptr, nullptr);
    EXPECT_EQ(m.cube, 1u << 0);
    EXPECT_EQ(m.unnormalized, 1u << 1);
    EXPECT_EQ(m.size[1][0], 64u);
    EXPECT_EQ(m.size[1][1], 32u);
    EXPECT_EQ(m.shadow, 1u << 2 | 1u << 3);
    // A float depth unit has bit 3 of its compare code flipped, 3 becoming 11; a fixed depth unit
    // keeps the plain 3.
    EXPECT_EQ(m.shadow_code[2], 3u ^ 8);
    EXPECT_EQ(m.shadow_code[3], 3u);
    EXPECT_EQ(m.linear_shadow, 1u << 2);
    // With the fourth argument true, the code of the fixed depth unit gains 16: 3 becomes 19.
    EXPECT_EQ(ld_variant_masks(units, nullptr, 0, true, false, nullptr, nullptr).shadow_code[3],
              3u | 16);
}

TEST(PsConstants, BlockSizeMemoAndAlpha) {
    // Filled with a non-zero pattern so the alpha read back below must have been written by the
    // call.
    std::vector<uint8_t> ring(4096, 0xCC);
    PsConstantMemo memo{};
    uint32_t offset = 0, at = 0;
    ASSERT_TRUE(ld_ps_constants_place(&memo, true, 1, ring.data(), 4096, &offset, nullptr, 0, 0.5f, &at));
    // Even with no constants one 16-byte slot is kept, then comes the slot with alpha, 32 bytes in
    // all.
    EXPECT_EQ(ld_ps_constants_size(0), 32u);
    EXPECT_EQ(offset, 256u) << "32 bytes rounded to 256";
    float alpha;
    std::memcpy(&alpha, ring.data() + at + 16, 4);
    EXPECT_EQ(alpha, 0.5f) << "alpha at byte 16 with no constants";
    const float one[1][4] = {{1, 2, 3, 4}};
    ASSERT_TRUE(ld_ps_constants_place(&memo, true, 1, ring.data(), 4096, &offset, one, 1, 0.5f, &at));
    EXPECT_EQ(at, 256u);
    uint32_t again = 0;
    ASSERT_TRUE(ld_ps_constants_place(&memo, true, 1, ring.data(), 4096, &offset, one, 1, 0.5f, &again));
    EXPECT_EQ(again, 256u) << "same constants: the block again";
    const float changed[1][4] = {{1, 2, 3, 5}};
    ASSERT_TRUE(ld_ps_constants_place(&memo, true, 1, ring.data(), 4096, &offset, changed, 1, 0.5f, &again));
    EXPECT_EQ(again, 512u) << "a changed constant: a new block";
    // The values equal those just placed; only the generation differs. A block from an earlier
    // generation must not be handed out again.
    ASSERT_TRUE(ld_ps_constants_place(&memo, true, 2, ring.data(), 4096, &offset, changed, 1, 0.5f, &again));
    EXPECT_EQ(again, 768u) << "a new ring generation";
    // Only 128 bytes remain, less than one 256-byte step. The constants differ from the last ones
    // placed, so the memo cannot answer instead.
    offset = 4096 - 128;
    EXPECT_FALSE(ld_ps_constants_place(&memo, false, 2, ring.data(), 4096, &offset, one, 1, 0.5f, &again))
        << "no room";
}

TEST(ProgramHash, BufferedAndLiteral) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(ld_program_hash(7, true, 0, bytes, 4), 0u) << "fragment hash 0: collapsed";
    // For a buffered program the fragment hash tells two results apart even when the bytes are
    // equal; for a literal one the first argument does.
    EXPECT_NE(ld_program_hash(7, true, 1, bytes, 4), ld_program_hash(7, true, 2, bytes, 4));
    EXPECT_NE(ld_program_hash(7, false, 0, bytes, 4), ld_program_hash(8, false, 0, bytes, 4));
}

TEST(PostTransform, IdentityWithoutViewportAndClipSpaceWithIt) {
    // A zeroed viewport has no scale to convert, so the transform leaves positions unchanged.
    RsxViewportInfo none{};
    PostTransform t = ld_post_transform(none, 1280, 720);
    EXPECT_EQ(t.posscale[0], 1.0f);
    EXPECT_EQ(t.posscale[3], 0.0f);
    EXPECT_EQ(t.posoffset[0], 0.0f);
    RsxViewportInfo v{};
    // A viewport that covers 1280 x 720 exactly. Its x scale of 640 over half the width gives 1,
    // the negative y scale cancels the downward y axis and also gives 1, and the centre offsets
    // come out as 0. The z offset of 0.5 passes through as it is.
    v.scale[0] = 640, v.scale[1] = -360, v.scale[2] = 0.5f;
    v.offset[0] = 640, v.offset[1] = 360, v.offset[2] = 0.5f;
    t = ld_post_transform(v, 1280, 720);
    EXPECT_FLOAT_EQ(t.posscale[0], 1.0f);
    EXPECT_FLOAT_EQ(t.posscale[1], 1.0f);
    EXPECT_FLOAT_EQ(t.posoffset[0], 0.0f);
    EXPECT_FLOAT_EQ(t.posoffset[1], 0.0f);
    EXPECT_FLOAT_EQ(t.posoffset[2], 0.5f);
}

} // namespace
