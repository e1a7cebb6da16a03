/*
 * Covers the text parsers behind the hook settings, the mapping of US memory ranges into another
 * build, and the small pieces of state the hooks share. The parsers share one habit: they read up
 * to the first thing that does not fit and keep what came before it. Mapping takes a parsed range
 * and gives its address and length in the chosen build, or ends the process when there is none.
 * Tests that touch the semaphore table restore it, and the stall tests use a FrameBoundaryContext
 * of their own.
 */
#include <string>
#include <vector>

#include "src/kernel/lv2_semaphore.h"
#include "src/platform/game_build.h"
#include "src/platform/hook_ranges.h"
#include "src/platform/hook_state.h"
#include "src/platform/qv_addr.h"
#include "test_support.h"

namespace {
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
// Turns the ranges into plain pairs, which the test macros can compare and print.
Ranges pairs(const std::vector<HashRange>& list) {
    Ranges out;
    for (const HashRange& r : list)
        out.push_back({r.address, r.length});
    return out;
}
} // namespace

// Entries are hexadecimal address:length, with or without 0x, separated by commas or blanks. An
// incomplete entry ends the parse, while a complete one that leaves the 4 GB space is only
// skipped: FFFFFFF0 + 20 passes the end, whereas FFFFFFF0 + 10 stops exactly at it and is kept.
TEST(HookRanges, PairsParseUntilTheFirstIncompleteOne) {
    struct Case {
        const char* text;
        Ranges expect;
    } const cases[] = {
        {"1000:10,abc", {{0x1000, 0x10}}},
        {"", {}},
        {"0x10:+20 ,, 30:4", {{0x10, 0x20}, {0x30, 4}}},
        {"  1008E000:B80", {{0x1008E000, 0xB80}}},
        {"-1:4,10:4", {}},                                 // no signed wrap-around
        {"FFFFFFF0:20,FFFFFFF0:10", {{0xFFFFFFF0, 0x10}}}, // the first leaves the 4 GB space
        {"123456789:4,10:4", {{0x10, 4}}},                 // saturates, then leaves it
        {"10:FFFFFFFF0", {}},
        {"1:", {}},
        {":4", {}},
        {"1;2", {}},
        {"10:4 20", {{0x10, 4}}},
        {"0x:4", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pairs(hook_parse_ranges(c.text)), c.expect) << c.text;
    EXPECT_TRUE(hook_parse_ranges(nullptr).empty());
}

TEST(HookRanges, TheBuiltInListsAreWhole) {
    EXPECT_EQ(hook_parse_ranges(HOOK_HASH_RANGES).size(), 13u);
    EXPECT_EQ(hook_parse_ranges(HOOK_HASH_RANGES_CROSS).size(), 12u);
    EXPECT_EQ(hook_parse_ranges(HOOK_HASH_SKIPS).size(), 25u);
    EXPECT_EQ(pairs(hook_parse_ranges(HOOK_DUMP_RANGES)), (Ranges{{0x10000000, 0x760000}}));
    // The cross-program list is the built-in one without its eighth range.
    std::vector<HashRange> all = hook_parse_ranges(HOOK_HASH_RANGES);
    all.erase(all.begin() + 7);
    EXPECT_EQ(pairs(all), pairs(hook_parse_ranges(HOOK_HASH_RANGES_CROSS)));
    // Each built-in range has an EU Online counterpart.
    for (const char* list : {HOOK_HASH_RANGES, HOOK_HASH_SKIPS})
        for (const HashRange& r : hook_parse_ranges(list)) {
            // A range without a counterpart would end the process inside this call, so getting
            // through the loop is itself part of the check.
            HashRange m = hook_hash_range_map_for(GAME_BUILD_EU_ONLINE, r.address, r.length);
            EXPECT_NE(m.address, 0u) << std::hex << r.address;
        }
}

// Start and length can both change, because data does not move by one fixed distance. For
// 0x1008E000 with length 0xB80 the start moves by 0x840 but the end, 0x1008EB80, goes to
// 0x1008F388, a shift of 0x808, which leaves a length of 0xB48.
TEST(HookRanges, RangesMapIntoTheRunningBuild) {
    struct Case {
        uint32_t build, address, length, expect_address, expect_length;
    } const cases[] = {
        {GAME_BUILD_US, 0x1008E000, 0xB80, 0x1008E000, 0xB80},
        {GAME_BUILD_NONE, 0x106D4520, 0xF0, 0x106D4520, 0xF0},
        {GAME_BUILD_EU_ONLINE, 0x1008E000, 0xB80, 0x1008E840, 0xB48},
        {GAME_BUILD_EU_ONLINE, 0x1008E000, 0x17000, 0x1008E840, 0x171A0},
        {GAME_BUILD_EU_ONLINE, 0x106D4520, 0xF0, 0x106DC500, 0x100},
        {GAME_BUILD_EU_ONLINE, 0x106D4D88, 8, 0x106DCD88, 8},
        {GAME_BUILD_EU_ONLINE, 0x104CCDFC, 0x40, 0x104CD77C, 0x40},
    };
    for (const Case& c : cases) {
        HashRange r = hook_hash_range_map_for(c.build, c.address, c.length);
        EXPECT_EQ(r.address, c.expect_address) << std::hex << c.address;
        EXPECT_EQ(r.length, c.expect_length) << std::hex << c.address;
    }
    // This test program runs no executable: the reference build's identity.
    EXPECT_EQ(pairs(hook_builtin_ranges(HOOK_HASH_RANGES)), pairs(hook_parse_ranges(HOOK_HASH_RANGES)));
}

TEST(HookRanges, ARangeWithoutCounterpartStops) {
    // Needs a child process, as the call exits with status 3 instead of returning. The expected
    // message is a regular expression, hence the escaped characters.
    EXPECT_EXIT(hook_hash_range_map_for(GAME_BUILD_EU_ONLINE, 0x10052F08, 4), testing::ExitedWithCode(3),
                "no \\? address for the US address 0x10052F08 \\(\\+0x4\\)");
}

TEST(HookLists, DecimalListsAndFields) {
    // Starts at 7 so that the zero expected after the first parse must have been written.
    uint32_t dropped = 7;
    // The letter ends the list, so the 4 behind it is neither returned nor counted as dropped.
    EXPECT_EQ(hook_parse_decimal_list("1,2, 3 x 4", 64, &dropped), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(hook_parse_decimal_list("5,-6,7", 64, nullptr), (std::vector<uint32_t>{5}));
    EXPECT_EQ(hook_parse_decimal_list("99999999999", 64, nullptr), (std::vector<uint32_t>{0xFFFFFFFF}));
    // With room for two values, the remaining two are counted in dropped. Too large a number, as
    // in the case above, becomes 0xFFFFFFFF instead of wrapping.
    EXPECT_EQ(hook_parse_decimal_list("1,2,3,4", 2, &dropped), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(dropped, 2u);
    EXPECT_TRUE(hook_parse_decimal_list("", 64, nullptr).empty());
    EXPECT_TRUE(hook_parse_decimal_list(nullptr, 64, nullptr).empty());
    // The result is the number of fields read, capped at the array size: "7:8:9:10" gives 3. A
    // minus sign gives 0 and leaves the first field at zero.
    struct Case {
        const char* text;
        int count;
        uint32_t first;
    } const cases[] = {
        {"5:10:3", 3, 5}, {"5", 1, 5}, {"5:", 1, 5},       {"-5:1:2", 0, 0},
        {"", 0, 0},       {"x", 0, 0}, {"7:8:9:10", 3, 7},
    };
    for (const Case& c : cases) {
        uint32_t f[3] = {};
        EXPECT_EQ(hook_scan_fields(c.text, ':', f, 3), c.count) << c.text;
        EXPECT_EQ(f[0], c.first) << c.text;
    }
}

TEST(HookLists, OnlyIds1To63AreDrained) {
    // Left uninitialised on purpose: the parser has to write each slot, not just the marked ones.
    uint8_t table[HOOK_DRAIN_SLOTS];
    hook_parse_drain("0,64,8", table);
    for (uint32_t id = 0; id < HOOK_DRAIN_SLOTS; id++)
        EXPECT_EQ(table[id], id == 8 ? 1 : 0) << id;
    hook_parse_drain("8,10", table);
    // A sum of 2 means both are marked, as a slot holds 0 or 1.
    EXPECT_EQ(table[8] + table[10], 2);
    hook_parse_drain("", table);
    for (uint8_t marked : table)
        EXPECT_EQ(marked, 0);
    EXPECT_EQ(hook_drain_sem_list(table), "");
    // Blanks and empty entries are passed over, and the oversized number falls outside 1 to 63.
    hook_parse_drain(" 63 1,,99999999999", table);
    EXPECT_EQ(table[63] + table[1], 2);

    // Ids start at 1, so the record of id n is at index n - 1.
    Lv2Semaphore& s = lv2_semaphore_table[9]; // id 10
    int32_t old = s.value.exchange(3);
    hook_parse_drain("10", table);
    EXPECT_EQ(hook_drain_sem_list(table), " sem10:value3/waiters0");
    s.value.store(old);
}

// The fields are the stall in milliseconds and the smallest and largest countdown. A missing or
// unusable span falls back to 120 to 600 while the stall is kept: 5:10:3 has its limits reversed
// and 5:0:4 starts at zero, so both give a stall of 5 with the default span.
TEST(HookState, TheTestStallReadsItsThreeFields) {
    struct Case {
        const char* text;
        uint32_t ms, min, max;
    } const cases[] = {
        {nullptr, 0, 120, 600}, {"20:1:1", 20, 1, 1}, {"5:10:3", 5, 120, 600}, {"5", 5, 120, 600},
        {"5:0:4", 5, 120, 600}, {"7:2:9", 7, 2, 9},   {"-1:2:3", 0, 120, 600},
    };
    for (const Case& c : cases) {
        FrameBoundaryContext fbc;
        hook_read_hitch(c.text, &fbc);
        EXPECT_EQ(fbc.stall_ms, c.ms) << (c.text ? c.text : "unset");
        EXPECT_EQ(fbc.stall_min, c.min) << (c.text ? c.text : "unset");
        EXPECT_EQ(fbc.stall_max, c.max) << (c.text ? c.text : "unset");
        EXPECT_GE(fbc.stall_countdown, c.min);
        EXPECT_LE(fbc.stall_countdown, c.max);
    }
    // The generator's first draw from its seed.
    FrameBoundaryContext fbc;
    // Even without a setting the generator is seeded and the first countdown is drawn.
    hook_read_hitch(nullptr, &fbc);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    EXPECT_EQ(fbc.stall_rng, x);
    // The default span holds 600 - 120 + 1 = 481 values, so both limits can be drawn.
    EXPECT_EQ(fbc.stall_countdown, 120 + x % 481);
}

TEST(HookState, InputsTravelAsOneWordAndAddressesMapOnce) {
    // Distinct values in each field, so a swap during packing would show in the fields checked
    // below.
    NetInput in{0x0908, 1, 2, 3, 4};
    NetInput back = hook_input_of(hook_input_word(in));
    EXPECT_EQ(back.buttons, 0x0908);
    EXPECT_EQ(back.ry, 4);
    NetInput n = hook_neutral_input();
    EXPECT_EQ(n.buttons, 0);
    EXPECT_EQ(n.lx, 0x80);
    EXPECT_EQ(n.ry, 0x80);
    hook_map_addresses(); // the reference build: unchanged
    EXPECT_EQ(hook_addrs.keyread_sem, 0x104CB5C0u);
    EXPECT_EQ(hook_addrs.step_count, 0x13F91Cu);
    EXPECT_EQ(hook_addrs.toc_word, 0x470540u);
    hook_clear_policy_buffers();
    hook_start_ring[5] = 1;
    // Marking the last byte shows that the clear reaches the end of the ring.
    hook_health_ring[HOOK_HEALTH_RING_BYTES - 1] = 1;
    hook_clear_policy_buffers();
    EXPECT_EQ(hook_start_ring[5] + hook_health_ring[HOOK_HEALTH_RING_BYTES - 1], 0);
}

// A signal is remembered when nobody is waiting, is used up by the first wait that succeeds, and
// can be withdrawn by clear. Zero timeouts turn each wait into a poll, so the test needs no second
// thread.
TEST(HookState, TheAutoEventLetsOneWaiterThrough) {
    HookAutoEvent e;
    EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(0)));
    e.signal();
    EXPECT_TRUE(e.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(0)));
    e.signal();
    e.clear();
    EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(0)));
}
