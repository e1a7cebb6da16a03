// The draw translator's fault-finding switches as functions: the text edits, the fingerprint and
// sampled-offset matches, the text dumps, the inline alpha and the effect-count line.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "live_draw/draw_diag.h"
#include "texture_units.h"

namespace {

// Only this unit is enabled and all other registers are zero, so a match can come from nowhere
// else.
std::unique_ptr<RsxRegisterState> state_sampling(uint32_t unit, uint32_t offset) {
    auto s = std::make_unique<RsxRegisterState>();
    std::memset(s.get(), 0, sizeof *s);
    s->regs[(kTextureOffset + kUnitStride * unit) / 4] = offset;
    s->regs[(kTextureControl0 + kUnitStride * unit) / 4] = kEnabled;
    return s;
}

// Binary mode keeps the bytes as written, so the comparison is not affected by line-end
// translation.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ForceGreen, DiscardsBlankedAndTheFirstReturnGreen) {
    const char* before =
        "float4 main() {\n    if (a) discard;\n    if (b) discard;\n    return _rsx_out;\n}\n";
    char text[256];
    std::snprintf(text, sizeof text, "%s", before);
    // The discards are overwritten with as many spaces, so only the return statement changes the
    // text's length.
    EXPECT_TRUE(ld_force_green(text, sizeof text));
    EXPECT_STREQ(text, "float4 main() {\n    if (a)         \n    if (b)         \n"
                       "    return float4(0,1,0,1);\n}\n");
    // Too little room for the longer statement: the discards still go, the return stays.
    std::snprintf(text, sizeof text, "%s", before);
    // The size given is exactly the old text and its terminator. The green return is seven
    // characters longer and does not fit, yet the result is true because the discards were edited.
    EXPECT_TRUE(ld_force_green(text, static_cast<uint32_t>(std::strlen(before) + 1)));
    EXPECT_NE(std::strstr(text, "    return _rsx_out;"), nullptr);
    EXPECT_EQ(std::strstr(text, "discard;"), nullptr);
    char plain[] = "float4 main() { }";
    EXPECT_FALSE(ld_force_green(plain, sizeof plain));
}

TEST(ForceCol0, TheColourOutputBecomesWhite) {
    char text[] = "    Out.pos = p;\n    Out.col0 = o[1]; Out.col1 = o[2];\n";
    // No size is passed, and none is needed: the new statement has the same 16 characters as the
    // old one, so the text after it stays in place.
    EXPECT_TRUE(ld_force_col0(text));
    EXPECT_STREQ(text, "    Out.pos = p;\n    Out.col0=1+0*_p; Out.col1 = o[2];\n");
    EXPECT_FALSE(ld_force_col0(text)) << "only the untouched form is edited";
}

TEST(FingerprintMatch, Cases) {
    struct Row {
        const char* value;
        bool every_allowed;
        uint64_t fingerprint;
        bool want;
    };
    // The first three rows use fingerprint 0 on purpose. If an unset, empty or unreadable value
    // were taken as the number 0, it would match there.
    const Row rows[] = {
        {nullptr, true, 0, false},
        {"", true, 0, false},
        {"zz", true, 0, false},
        {"1", true, 0xABCDEF, true},   // every draw
        {"1", false, 0xABCDEF, false}, // the fingerprint 1
        {"1", false, 1, true},
        {"00ABCDEF", false, 0xABCDEF, true},
        {"0xabcdef", false, 0xABCDEF, true},
        {"abcdee", false, 0xABCDEF, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ld_fingerprint_matches(ld_fingerprint_match_of(r.value, r.every_allowed), r.fingerprint),
                  r.want)
            << (r.value ? r.value : "(unset)") << " " << r.every_allowed;
}

TEST(SkipSampling, OnlyTheWatchedOffsetOfAnEnabledUnit) {
    auto s = state_sampling(5, 0x123400);
    EXPECT_TRUE(ld_draw_samples_offset(s.get(), 0x123400));
    EXPECT_FALSE(ld_draw_samples_offset(s.get(), 0xDEAD00)) << "an offset no texture uses skips nothing";
    // The offset stays in its register and only the enable bit goes, so the next check depends on
    // that bit alone.
    s->regs[(kTextureControl0 + kUnitStride * 5) / 4] = 0;
    EXPECT_FALSE(ld_draw_samples_offset(s.get(), 0x123400)) << "a disabled unit samples nothing";
}

TEST(HlslDump, BothTextsOrTheirFailure) {
    auto dir = std::filesystem::temp_directory_path() / "ld_hlsl_dump";
    // Files left by an earlier run could make the checks pass without anything being written.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ld_hlsl_dump(dir.string().c_str(), 0x00AB, "vs text", true, "ps text", true);
    EXPECT_EQ(read_all(dir / "hlsl_00000000000000ab.vs.txt"), "vs text");
    EXPECT_EQ(read_all(dir / "hlsl_00000000000000ab.ps.txt"), "ps text");
    // The flag marks the failure. The marker also replaces the text written before for the same
    // fingerprint, so no stale text is left beside the new one.
    ld_hlsl_dump(dir.string().c_str(), 0x00AB, "vs text 2", true, "", false);
    EXPECT_EQ(read_all(dir / "hlsl_00000000000000ab.vs.txt"), "vs text 2") << "replaced";
    EXPECT_EQ(read_all(dir / "hlsl_00000000000000ab.ps.txt"), "<fp fail>");
    ld_hlsl_dump(dir.string().c_str(), 0x00AC, "", false, "", false);
    EXPECT_EQ(read_all(dir / "hlsl_00000000000000ac.vs.txt"), "<vp fail>");
    std::filesystem::remove_all(dir);
}

TEST(ForceInlineAlpha, OnlyWhenEveryAlphaIsZero) {
    // The colour takes the last four bytes of each 16-byte vertex, so alpha is byte 15.
    constexpr uint32_t kStride = 16, kAt3 = 12;
    uint8_t v[3 * kStride] = {};
    // A colour byte that is not zero must not count as alpha.
    v[kAt3] = 0x10;
    EXPECT_TRUE(ld_force_inline_alpha(v, sizeof v, kStride, kAt3));
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(v[i * kStride + kAt3 + 3], 255) << i;
    EXPECT_EQ(v[kAt3], 0x10) << "colour bytes stay";
    v[kStride + kAt3 + 3] = 7;
    // The first call left these alphas at 255. Clearing them makes vertex 1, with its 7, the only
    // one that can stop the edit.
    v[kAt3 + 3] = 0, v[2 * kStride + kAt3 + 3] = 0;
    EXPECT_FALSE(ld_force_inline_alpha(v, sizeof v, kStride, kAt3)) << "one vertex has alpha";
    EXPECT_EQ(v[kAt3 + 3], 0);
    // 15 bytes hold no whole vertex. "Every alpha is zero" would be true of none at all, so this
    // case must be refused explicitly.
    EXPECT_FALSE(ld_force_inline_alpha(v, kStride - 1, kStride, kAt3)) << "no whole vertex";
}

TEST(FxCount, OnOnlyWithOneAndTheLatencyLog) {
    // Both conditions are needed; a value other than "1" does not switch the count on even with
    // the log present.
    EXPECT_STREQ(ld_fx_count_word("1", true), "on");
    EXPECT_STREQ(ld_fx_count_word("1", false), "off (no PS3_LATENCY_LOG)");
    EXPECT_STREQ(ld_fx_count_word("yes", true), "off (no PS3_LATENCY_LOG)");
}

TEST(Ps1Buffer, OnlyTheMainMemoryOffset) {
    EXPECT_EQ(ld_ps1_buf0_offset(LD_PS1_BUF0_FROM, true), LD_PS1_BUF0_TO);
    EXPECT_EQ(ld_ps1_buf0_offset(LD_PS1_BUF0_FROM, false), LD_PS1_BUF0_FROM);
    // The offset is compared exactly: four bytes further on it passes through unchanged.
    EXPECT_EQ(ld_ps1_buf0_offset(LD_PS1_BUF0_FROM + 4, true), LD_PS1_BUF0_FROM + 4);
}

} // namespace
