// The texture-unit reports: alias misses and hits capped at 24 each, and the units of draws that
// sample the main-memory window, once per configuration and at most eight.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "live_draw/context.h"
#include "live_draw/unit_reports.h"
#include "tests/live_draw/stream_text.h"
#include "test_support.h"
#include "texture_units.h"

namespace {

// The format code as it sits in a unit's format word, above the low byte. The reports print it
// shifted back down, as 0x85.
constexpr uint32_t kFormat = 0x85 << 8;

TEST(AliasReport, MissListsTheSurfacesHitNamesOneAndEachStopsAt24) {
    auto c = std::make_unique<LiveDrawContext>();
    c->surface_count = 2;
    c->surfaces[0] = {};
    c->surfaces[0].offset = 0x1000, c->surfaces[0].width = 64, c->surfaces[0].height = 32;
    // A non-null address with no texture behind it: the report may test the pointer but must not
    // read through it.
    c->surfaces[0].texture = reinterpret_cast<GpuTexture*>(uintptr_t{8});
    c->surfaces[1] = {};
    c->surfaces[1].offset = 0x9000, c->surfaces[1].width = 8, c->surfaces[1].height = 8;
    c->surfaces[1].texture = reinterpret_cast<GpuTexture*>(uintptr_t{16});
    RsxTextureInfo t{};
    t.offset = 0x5000, t.format = 0x85, t.width = 16, t.height = 16;
    LdUnitReports r{};
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    // Thirty rounds pass the limit of 24 for both kinds. Misses and hits alternate, so a counter
    // shared by the two would leave 12 of each and fail the counts below.
    for (int i = 0; i < 30; i++) {
        // The index -1 asks for a miss, which lists the surfaces; the call below passes 1 and gets
        // that one surface named.
        ld_alias_report(&r, f, c.get(), t, -1, 0);
        ld_alias_report(&r, f, c.get(), t, 1, 0);
    }
    std::string out = text_of(f);
    EXPECT_EQ(count(out, "[alias-miss] "), LD_ALIAS_REPORTS);
    EXPECT_EQ(count(out, "[alias-hit] "), LD_ALIAS_REPORTS);
    EXPECT_NE(out.find("[alias-miss] tex 0:0x00005000 fmt=0x85 16x16 target=0 surf: [0]0:0x00001000 64x32 "
                       "[1]0:0x00009000 8x8\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[alias-hit] tex 0:0x00005000 fmt=0x85 16x16 -> surface[1] 0:0x00009000 8x8\n"),
              std::string::npos);
}

TEST(UnitsReport, OnlyTheWindowOncePerConfigurationAtMostEight) {
    auto s = std::make_unique<RsxRegisterState>();
    // Zeroing the registers leaves all units off, so those the case sets are the whole
    // configuration.
    std::memset(s.get(), 0, sizeof *s);
    auto unit = [&](uint32_t u, uint32_t offset) {
        // The register array is indexed by word, so the method's byte address is divided by 4.
        s->regs[(kTextureOffset + kUnitStride * u) / 4] = offset;
        s->regs[(kTextureFormat + kUnitStride * u) / 4] = kFormat | kInMain;
        s->regs[(kTextureControl0 + kUnitStride * u) / 4] = kEnabled;
    };
    LdUnitReports r{};
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    unit(0, 0x480000); // just past the window
    ld_units_report(&r, f, s.get());
    // A draw with no unit inside the window is not recorded, so it does not use up one of the
    // eight places.
    EXPECT_EQ(r.configs, 0u);
    // Moving unit 1 by 0x1000 makes twelve distinct configurations inside the window; the first
    // eight are printed and the repeats add nothing.
    for (uint32_t i = 0; i < 12; i++) {
        unit(1, LD_PS1_VRAM_FROM + 0x1000 * i);
        ld_units_report(&r, f, s.get());
        ld_units_report(&r, f, s.get()); // the same configuration again
    }
    std::string out = text_of(f);
    EXPECT_EQ(count(out, "[units] draw sampling PS1 VRAM:"), LD_UNIT_CONFIGS);
    // Unit 0 is outside the window but still enabled. Once unit 1 makes the draw qualify, the line
    // lists both.
    EXPECT_NE(
        out.find("[units] draw sampling PS1 VRAM: u0[1:0x00480000 fmt=0x85 0x0 p=0] u1[1:0x00400000 fmt=0x85 "
                 "0x0 p=0]\n"),
        std::string::npos)
        << out;
}

} // namespace
