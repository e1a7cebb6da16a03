// Draw identity: the state record's words and the fingerprint over a small program pair in a
// fake guest memory; the texture units a translated text reads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_guest.h"
#include "live_draw/draw_identity.h"
#include "rsx/fp_analysis.h"

namespace {

constexpr uint32_t kFpOffset = 0x1000;

struct IdentityFixture : ::testing::Test {
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    FakeGuest guest{0x10000}; // the fragment program at kFpOffset
    void SetUp() override {
        std::memset(state.get(), 0, sizeof *state);
        state->regs[0x1EA0 / 4] = 0;        // program start
        state->vp_ucode[0][3] = 1;          // one instruction with the end bit
        state->regs[0x8E4 / 4] = kFpOffset; // fragment program in local memory
        guest.local[kFpOffset + 17] = 1;    // its second instruction ends it
    }
    void set(uint32_t reg, uint32_t value) { state->regs[reg / 4] = value; }
    PsoStateRecord record() const {
        PsoStateRecord r;
        ld_pso_state_record_of(state.get(), false, &r);
        return r;
    }
    uint64_t fingerprint() const {
        return ld_program_fingerprint(state.get(), FakeGuest::resolve, const_cast<FakeGuest*>(&guest),
                                      record());
    }
};

TEST_F(IdentityFixture, RecordWordsFollowTheirRegisters) {
    struct Row {
        uint32_t reg, value;
        LdPsoWord word;
        uint32_t expect;
    };
    const Row rows[] = {
        {0x304, 3, LD_PSO_ALPHA_TEST, 1},
        {0x314, 0x03020300, LD_PSO_SRC_ALPHA, 0x0302},
        {0x314, 0x03020300, LD_PSO_SRC_COLOR, 0x300},
        {0x320, 0x80088007, LD_PSO_EQ_ALPHA, 0x8008},
        {0x220, 0x13, LD_PSO_TARGETS, 2},
        {0x220, 0x1F, LD_PSO_TARGETS, 4},
        {0x220, 0x21, LD_PSO_TARGETS, 1},
        {0x208, 0x2B, LD_PSO_HALF_FLOAT, 1},
        {0x32C, 0x1F0, LD_PSO_STENCIL_WRITE, 0xF0},
        {0x338, 0x3C, LD_PSO_STENCIL_READ, 0x3C},
        {0x364, 0x1E01, LD_PSO_BACK_ZPASS, 0x1E01},
        {0xA74, 1, LD_PSO_DEPTH_TEST, 1},
    };
    for (const Row& r : rows) {
        SetUp();
        set(r.reg, r.value);
        EXPECT_EQ(record().w[r.word], r.expect) << std::hex << r.reg;
    }
}

// The record is written in place over whatever the caller's storage held: a record made over
// ones equals one made over zeros, with the registers all zero and all set.
TEST_F(IdentityFixture, RecordOverOldContentsEqualsAFreshOne) {
    for (uint32_t fill : {0u, 0xFFFFFFFFu}) {
        std::memset(state->regs, static_cast<int>(fill & 0xFF), sizeof state->regs);
        PsoStateRecord zeros, ones;
        std::memset(&zeros, 0, sizeof zeros);
        std::memset(&ones, 0xFF, sizeof ones);
        ld_pso_state_record_of(state.get(), false, &zeros);
        ld_pso_state_record_of(state.get(), false, &ones);
        EXPECT_EQ(std::memcmp(&zeros, &ones, sizeof zeros), 0) << std::hex << fill;
    }
}

TEST_F(IdentityFixture, NoDepthSwitchClearsTheDepthTest) {
    set(0xA74, 1);
    PsoStateRecord r;
    ld_pso_state_record_of(state.get(), true, &r);
    EXPECT_EQ(r.w[LD_PSO_DEPTH_TEST], 0u);
    EXPECT_EQ(record().w[LD_PSO_DEPTH_TEST], 1u);
}

TEST_F(IdentityFixture, FingerprintSeesTheStencilWriteMaskButNotTheReference) {
    uint64_t base = fingerprint();
    ASSERT_NE(base, 0u);
    set(0x334, 0x55); // the stencil reference: dynamic state
    EXPECT_EQ(fingerprint(), base);
    set(0x32C, 0x0F); // the stencil write mask
    EXPECT_NE(fingerprint(), base);
}

TEST_F(IdentityFixture, FingerprintFollowsBothProgramsAndTheControlBit) {
    uint64_t base = fingerprint();
    state->vp_ucode[0][1] = 0x1234;
    uint64_t vp_changed = fingerprint();
    EXPECT_NE(vp_changed, base);
    guest.local[kFpOffset + 4] = 0x80;
    EXPECT_NE(fingerprint(), vp_changed);
    uint64_t fp_changed = fingerprint();
    set(0x1D60, 0x40);
    EXPECT_NE(fingerprint(), fp_changed);
}

TEST_F(IdentityFixture, FingerprintIsZeroWithoutPrograms) {
    set(0x1EA0, 544); // start past the store: no program uploaded
    EXPECT_EQ(fingerprint(), 0u);
    SetUp();
    state->vp_ucode[0][3] = 0; // no end bit anywhere
    EXPECT_EQ(fingerprint(), 0u);
    SetUp();
    set(0x8E4, 0xFFF8); // the fragment program runs off the mapping
    EXPECT_EQ(fingerprint(), 0u);
}

TEST(DrawIdentity, TextureUnitsReadByTheText) {
    struct Row {
        const char* text;
        uint32_t units;
    };
    const Row rows[] = {
        {"tex2D(rsx_tex[3], uv)", 1u << 3},
        {"Texture2D rsx_tex5 : register(t5); rsx_tex5.Sample(s, uv)", 1u << 5},
        {"Texture2D rsx_tex5 : register(t5);", 0},
        {"rsx_tex1 + rsx_tex12", 1u << 1 | 1u << 12},
        {"rsx_tex16 rsx_tex[20]", 0},
        {"no textures", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ld_hlsl_texture_units(r.text), r.units) << r.text;
}

TEST(DrawIdentity, MaskCheckCountsReadsOutsideTheMask) {
    LdTexMaskCheck c;
    EXPECT_EQ(ld_fp_tex_mask_outside(&c, 0x0001, 16, "rsx_tex[0] rsx_tex[2]", false), 0x0004u);
    EXPECT_EQ(ld_fp_tex_mask_outside(&c, 0x0005, 16, "rsx_tex[0] rsx_tex[2]", false), 0u);
    EXPECT_EQ(c.examined.load(), 2);
    EXPECT_EQ(c.wrong.load(), 1);
}

} // namespace
