/*
 * Saves the emulated memory's state as one block of bytes, loads it back, and checks what the load
 * restores, what it leaves alone and which blocks it refuses. The parameterised cases work on a
 * store with its memory and run once per write-watch mechanism. The byte cases share one capsule
 * made for the suite, and each damages a copy of it before asking rb_capsule_valid. The last case
 * works on the global store's exclusion list and puts it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rollback/capsule.h"
#include "rollback_test_support.h"
#include "tests/test_support.h"

namespace {

constexpr uint32_t kUsPages = 25158;
// A 12-byte header, then for each page a 4-byte address and its 4096 bytes: 12 + 25158 * 4100 =
// 103147812.
constexpr size_t kUsBytes = 103147812;

// Overwrites four bytes in place, low byte first, the order of the capsule's own numbers.
void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

using RbCapsule = RbStoreCase;

TEST_P(RbCapsule, SaveChangeLoadGivesAllBackButTheLiveBytes) {
    init();
    const uint32_t kept = rb_tiers.kept_live[1].address;
    put32(0x10010000, 1);
    put32(0x40600000, 1);
    put32(kept, 1);
    put32(RB_LIVE_HEAD, 1);
    put32(RB_GCM_FIFO.address, 1); // excluded: not in the capsule, left alone by the load
    std::vector<uint8_t> c;
    ASSERT_TRUE(rb_store_capsule_save(s, &c));
    EXPECT_EQ(c.size(), kUsBytes);
    EXPECT_EQ(std::memcmp(c.data(), "QVS2", 4), 0);
    EXPECT_EQ(c[4] | c[5] << 8 | c[6] << 16 | c[7] << 24, static_cast<int>(kUsPages));
    // Four pages and not five: the write to the excluded range is not counted.
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 4u);
    put32(0x10010000, 2);
    put32(0x40600000, 2);
    put32(kept, 2);
    put32(RB_LIVE_HEAD, 2);
    put32(RB_GCM_FIFO.address, 2);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 4u);
    ASSERT_TRUE(rb_store_capsule_load(s, c.data(), c.size()));
    EXPECT_EQ(get32(0x10010000), 1u);
    EXPECT_EQ(get32(0x40600000), 1u);
    // The live bytes keep the value from before the load, here and at RB_LIVE_HEAD, though both
    // lie in pages the commits count.
    EXPECT_EQ(get32(kept), 2u);
    EXPECT_EQ(get32(RB_LIVE_HEAD), 2u);
    EXPECT_EQ(get32(RB_GCM_FIFO.address), 2u);
    // The load ends the store's history: neither the frames committed above nor the ones around
    // them can be restored.
    for (uint32_t t = 0; t <= 3; t++)
        EXPECT_FALSE(rb_store_can_restore(s, t)) << t;
    // The running hash has to follow the loaded pages, so it is compared with one computed from
    // the whole state.
    EXPECT_EQ(s.state_hash, full_rehash());
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(rb_store_commit(s, 3, nullptr, nullptr), 0u); // the load's writes are no dirt
}

// A capsule made under other run-time exclusions still loads: pages excluded now are skipped,
// pages excluded only when it was made stay as they are.
TEST_P(RbCapsule, ACapsuleOfAnotherConfigurationLoads) {
    init();
    const uint32_t saved_out = 0x40700000, now_out = 0x40800000;
    ASSERT_TRUE(rb_store_exclude(s, saved_out, RB_PAGE));
    put32(saved_out, 1);
    put32(now_out, 1);
    std::vector<uint8_t> c;
    ASSERT_TRUE(rb_store_capsule_save(s, &c));
    // Replaces the list, so saved_out is included again and now_out is excluded. The capsule has
    // no page for the first and a page it must skip for the second, and both keep their 2.
    s.exclude_extra = {{now_out, RB_PAGE}};
    put32(saved_out, 2);
    put32(now_out, 2);
    ASSERT_TRUE(rb_store_capsule_load(s, c.data(), c.size()));
    EXPECT_EQ(get32(saved_out), 2u);
    EXPECT_EQ(get32(now_out), 2u);
    // With nothing excluded, the same capsule now does write now_out back to 1.
    s.exclude_extra.clear();
    ASSERT_TRUE(rb_store_capsule_load(s, c.data(), c.size()));
    EXPECT_EQ(get32(now_out), 1u);
    EXPECT_EQ(get32(saved_out), 2u); // not in the capsule
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, RbCapsule,
                         testing::Values(RbMechanism{"best", HOST_WATCH_AUTO},
                                         RbMechanism{"fallback", HOST_WATCH_FALLBACK}),
                         rb_mechanism_name);

// The capsule of the store's exclusions, made once for the cases below.
class RbCapsuleBytes : public testing::Test {
  protected:
    // Built once and copied by the cases, as a capsule takes about 103 MB.
    static void SetUpTestSuite() {
        rb_tiers_build(GAME_BUILD_US);
        RbStore s;
        s.mem = rb_test_memory(HOST_WATCH_AUTO);
        capsule = new std::vector<uint8_t>;
        ASSERT_TRUE(rb_store_capsule_save(s, capsule));
    }
    static void TearDownTestSuite() {
        delete capsule;
        capsule = nullptr;
    }
    static bool valid(const std::vector<uint8_t>& c) { return rb_capsule_valid(c.data(), c.size()); }
    static std::vector<uint8_t>* capsule;
};
std::vector<uint8_t>* RbCapsuleBytes::capsule = nullptr;

TEST_F(RbCapsuleBytes, RejectsWhatIsNotWhole) {
    EXPECT_TRUE(valid(*capsule));
    // One byte short of the 12-byte header.
    std::vector<uint8_t> c(capsule->begin(), capsule->begin() + 11);
    EXPECT_FALSE(valid(c));
    c = *capsule;
    c[3] = '1';
    EXPECT_FALSE(valid(c));
    c = *capsule;
    // The size must match exactly: one byte too many is refused like one too few.
    c.push_back(0);
    EXPECT_FALSE(valid(c));
    c = *capsule;
    // The first record now names the page of the second, so the addresses no longer follow the
    // order of the state's pages.
    put_le32(c.data() + RB_CAPSULE_HEADER, RB_STATE_REGIONS[0].address + RB_PAGE); // the second page first
    EXPECT_FALSE(valid(c));
    c = *capsule;
    c.pop_back();
    EXPECT_FALSE(valid(c));
}

TEST_F(RbCapsuleBytes, PairsAreCheckedAndBounded) {
    rb_tiers_build(GAME_BUILD_US);
    RbStore s;
    s.mem = rb_test_memory(HOST_WATCH_AUTO);
    // Every pair covers a different single page, so each takes exactly one page record out of the
    // capsule.
    for (uint32_t i = 0; i < RB_CAPSULE_PAIRS_MAX; i++)
        s.exclude_extra.push_back({0x40600000 + i * RB_PAGE, RB_PAGE});
    std::vector<uint8_t> c;
    ASSERT_TRUE(rb_store_capsule_save(s, &c));
    EXPECT_TRUE(valid(c)); // 4096 pairs load
    // A pair adds 8 bytes and saves a record of 4100: 103147812 + 32768 - 16793600 = 86386980.
    EXPECT_EQ(c.size(),
              kUsBytes + 8 * RB_CAPSULE_PAIRS_MAX - size_t{RB_CAPSULE_RECORD} * RB_CAPSULE_PAIRS_MAX);
    // One pair more, the size still right: refused.
    std::vector<uint8_t> more(c.begin(), c.begin() + RB_CAPSULE_HEADER);
    // The pair count sits at offset 8, after the magic and the page count. It is raised to 4097 to
    // agree with the pair inserted below, which leaves the bound as the reason to refuse.
    put_le32(more.data() + 8, RB_CAPSULE_PAIRS_MAX + 1);
    uint8_t pair[8];
    put_le32(pair, 0x40600000);
    put_le32(pair + 4, RB_PAGE);
    more.insert(more.end(), pair, pair + 8);
    more.insert(more.end(), c.begin() + RB_CAPSULE_HEADER, c.end());
    EXPECT_FALSE(valid(more));
    // The save refuses a count no load takes.
    s.exclude_extra.push_back({0x41000000, RB_PAGE});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rb_store_capsule_save(s, &c));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("capsule: 4097 run-time exclusions, more than the 4096 a capsule holds -- not saved"),
              std::string::npos)
        << err;
    EXPECT_FALSE(rb_store_capsule_save(s, nullptr));
    // A pair of length 0 or off a page boundary.
    struct Case {
        uint32_t address, length;
    } const bad[] = {{0x40600000, 0}, {0x40600010, RB_PAGE}, {0x40600000, 0x10}, {0xFFFFF000, 0x2000}};
    // The last pair is page-aligned but runs past the end of the 32-bit address space: 0xFFFFF000
    // + 0x2000 wraps to 0x1000.
    for (const Case& b : bad) {
        std::vector<uint8_t> one(capsule->begin(), capsule->begin() + RB_CAPSULE_HEADER);
        put_le32(one.data() + 8, 1);
        put_le32(pair, b.address);
        put_le32(pair + 4, b.length);
        one.insert(one.end(), pair, pair + 8);
        one.insert(one.end(), capsule->begin() + RB_CAPSULE_HEADER, capsule->end());
        EXPECT_FALSE(valid(one)) << std::hex << b.address << "+" << b.length;
    }
}

// A capsule taken outside a rollback mode (the practice tools' round start) leaves out the pairs of
// QV_RB_EXCLUDE, as the store's own set-up takes them; asked again, it adds none twice.
TEST(RbCapsuleExclusions, TheSettingReachesACapsuleWithoutTheStoreSetUp) {
    TestEnvScope env({{"QV_RB_EXCLUDE", "10060000:5000,10080010:10"}});
    // The global store may already hold exclusions, so only what is added behind them is looked
    // at.
    std::vector<RbRange> was = rb_store.exclude_extra;
    rb_state_exclude_configured();
    rb_state_exclude_configured();
    std::vector<RbRange> added(rb_store.exclude_extra.begin() + static_cast<long>(was.size()),
                               rb_store.exclude_extra.end());
    // Put back before the assertions, since a failing ASSERT leaves the test at once.
    rb_store.exclude_extra = was;
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].address, 0x10060000u);
    EXPECT_EQ(added[0].length, 0x5000u);
    // The setting's 16 bytes at 10080010 widen to the page around them, 0x10080000 with length
    // 0x1000.
    EXPECT_EQ(added[1].address, 0x10080000u); // whole pages
    EXPECT_EQ(added[1].length, 0x1000u);
}

} // namespace
