/*
 * Tests how areas of guest memory are kept at boot and put back before a later opponent. The first
 * cases check the range arithmetic alone: cutting out the reader's area and parsing a list of
 * ranges. The BootStateRun cases then configure ranges, keep a copy, change guest bytes and
 * restore, judging the result by memory and by the captured log. fight_boot_state, df_config and
 * df_unit are globals, so the fixture sets them up around each case.
 */
#include "control/boot_state.h"

#include <cstring>

#include "control/ctl_channel.h"
#include "control/df_addrs.h"
#include "control/df_unit.h"
#include "control_test_support.h"
#include "src/core/memory/hle_store.h"

namespace {

std::vector<std::pair<uint32_t, uint32_t>> spans(const std::vector<FreshRange>& ranges) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const FreshRange& r : ranges)
        out.emplace_back(r.address, r.length);
    return out;
}

FreshRange range(uint32_t address, uint32_t length) {
    FreshRange r;
    r.address = address;
    r.length = length;
    return r;
}

// The area is half open, 0x2000 up to but not including 0x2100. The range 0x1000 + 0x2000 ends at
// 0x3000, so it splits into 0x1000 bytes before the area and 0x3000 - 0x2100 = 0xF00 after it.
TEST(BootState, TheReaderAreaIsCutOut) {
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    const struct {
        uint32_t address, length;
        Spans out;
    } cases[] = {
        {0x1000, 0x100, {{0x1000, 0x100}}},                     // before the area
        {0x2010, 0x10, {}},                                     // wholly inside: dropped
        {0x2000, 0x100, {}},                                    // exactly the area
        {0x1F00, 0x180, {{0x1F00, 0x100}}},                     // runs into it
        {0x2080, 0x100, {{0x2100, 0x80}}},                      // runs out of it
        {0x1000, 0x2000, {{0x1000, 0x1000}, {0x2100, 0xF00}}},  // spans it
        {0x2100, 0x100, {{0x2100, 0x100}}},                     // just after
    };
    for (const auto& c : cases)
        EXPECT_EQ(spans(fight_cut_area({range(c.address, c.length)}, 0x2000, 0x2100)), c.out) << std::hex << c.address;
}

TEST(BootState, RangesLeavingGuestMemoryAreDroppedWithALine) {
    std::vector<FreshRange> r;
    // Addresses and lengths are hex. FFFFFFF0 + 20 passes the end of the 32-bit space and is the
    // one range counted as dropped; neither "zz" nor the 1:1 behind it gives a range or adds to
    // that count.
    std::string log =
        control_capturing([&] { r = fight_parse_fresh_ranges("10000000:10, FFFFFFF0:20 10000100:8 zz 1:1", "QV_X"); });
    EXPECT_EQ(spans(r), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000000, 0x10}, {0x10000100, 8}}));
    EXPECT_TRUE(has(log, "QV_X: 1 range(s) leaving guest memory dropped")) << log;
}

class BootStateRun : public ControlTest {
  protected:
    static constexpr uint32_t kArea = 0x10400000;
    void SetUp() override {
        // The base set-up must come first: it provides the guest memory written below and resets
        // the driver, which would undo `persistent`.
        ControlTest::SetUp();
        df_unit.persistent = true;
        std::memset(vm_base + kArea, 0x11, 0x200);
        fight_boot_state = BootState{};
    }
    void TearDown() override {
        fight_boot_state = BootState{};
        ControlTest::TearDown();
    }
};

TEST_F(BootStateRun, KeptOnceRestoredWithTheBytesThatDiffered) {
    TestEnvScope env({{"QV_DF_FRESH_RANGES", "10400000:100,10400100:20"}, {"QV_DF_FRESH_SCAN", "10400180:40"}});
    // With the guard off nothing is cut out, so the two ranges stay whole: 0x100 + 0x20 = 288
    // bytes.
    df_config.reader_guard = false;
    fight_boot_ranges_config();
    ASSERT_EQ(fight_boot_state.boot.size(), 2u);
    std::string log = control_capturing([] { fight_boot_state_keep(5); });
    EXPECT_TRUE(has(log, "frame 5: boot state of 2 area(s), 288 bytes, kept for later opponents (reader busy")) << log;
    vm_base[kArea + 1] = 0x22;
    vm_base[kArea + 2] = 0x22;
    vm_base[kArea + 0x104] = 0x33;
    // Scan words: two differing, two equal, one differing (one run), then three equal and one more.
    for (uint32_t w : {0u, 1u, 4u, 8u})
        vm_base[kArea + 0x180 + 4 * w] = 0x44;
    // A second keep after the bytes changed must leave the first copy alone; otherwise the restore
    // would write 0x22 back.
    control_capturing([] { fight_boot_state_keep(6); });
    df_config.fresh_log = true;
    log = control_capturing([] { fight_boot_state_restore(40); });
    EXPECT_TRUE(has(log, "frame 40: before the restore: reader busy")) << log;
    EXPECT_TRUE(has(log, "frame 40: restore 0x10400000: 11222211 -> 11111111")) << log;
    EXPECT_TRUE(has(log, "frame 40: restore 0x10400104: 33111111 -> 11111111")) << log;
    // Words 0, 1 and 4 form one run because a gap of two equal words does not end it; its end is
    // 0x180 + 5 * 4 = 0x194. The three equal words 5 to 7 do, so word 8 starts a new run at 0x1A0.
    EXPECT_TRUE(has(log, "frame 40: scan 0x10400180..0x10400194 (3 words) now 44111111 boot 11111111")) << log;
    EXPECT_TRUE(has(log, "frame 40: scan 0x104001A0..0x104001A4 (1 words) now 44111111 boot 11111111")) << log;
    EXPECT_TRUE(has(log, "the match state areas are back as at boot (3 bytes differed; reader")) << log;
    EXPECT_EQ(vm_base[kArea + 1], 0x11);
    EXPECT_EQ(vm_base[kArea + 0x104], 0x11);
    EXPECT_EQ(vm_base[kArea + 0x180], 0x44) << "scan ranges are never written";
}

// Each condition is switched off in turn with the other one met, so either alone must stop the
// keep.
TEST_F(BootStateRun, OffWithoutFreshOrOutsideAPersistentGame) {
    fight_boot_state.boot = {range(kArea, 0x10)};
    df_config.fresh = false;
    control_capturing([] { fight_boot_state_keep(1); });
    EXPECT_FALSE(fight_boot_state.kept);
    df_config.fresh = true;
    df_unit.persistent = false;
    control_capturing([] { fight_boot_state_keep(1); });
    EXPECT_FALSE(fight_boot_state.kept);
    std::string log = control_capturing([] { fight_boot_state_restore(2); });
    EXPECT_EQ(log, "") << "nothing kept, nothing restored";
}

TEST_F(BootStateRun, TheDefaultRangeLeavesTheReaderOut) {
    df_config.reader_guard = true;
    fight_boot_ranges_config();
    // The two default pieces leave a hole from 0x1009FE20 to 0x100A0988, 0xB68 bytes for the
    // reader.
    EXPECT_EQ(spans(fight_boot_state.boot),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x1008E000, 0x1009FE20 - 0x1008E000},
                                                          {0x100A0988, 0x100A5000 - 0x100A0988}}));
}

} // namespace
