/*
 * Checks how guest memory becomes bytes and hashes that can be compared between runs and between
 * the US and EU editions. The fixture builds one edition's sync tables, fills that edition's
 * regions with a pattern tied to reference addresses, and gathers them into a shared buffer. A
 * mixed gather also rewrites pointer fields to US values and replaces the prefix region with a
 * short checked block. The remaining cases test the parts alone: the pointer translation, the JSON
 * layout, and the prefix check against a reference image.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rollback/cross_hash.h"
#include "rollback/page_hash.h"
#include "rollback/prefix_guard.h"
#include "rollback/sync_state.h"
#include "rollback_test_support.h"
#include "src/platform/qv_addr.h"
#include "src/platform/state_hash.h"
#include "test_support.h"

namespace {

// Sizes for the US tables. The mixed form leaves out the 2,944-byte prefix region, 22156 - 2944 =
// 19212, so what it adds comes to 360 bytes net. A change to a region's length or to an added
// block moves these totals.
constexpr uint32_t kUsSyncBytes = 22156, kMixedBytes = 19572;

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The constants pin the hash itself: a change to the mixing or to the page walk shows here even if
// both sides of a comparison would still agree with each other. The last check wants the form that
// takes an address to give the same result as the plain one for this page.
TEST(RbHashes, GoldenValues) {
    EXPECT_EQ(rb_mix(0), 0x9E3779BD8EF1B1DEull);
    EXPECT_EQ(rb_mix(1), 0x90DC9A5C769A5073ull);
    std::vector<uint8_t> zero(RB_PAGE, 0);
    EXPECT_EQ(rb_hash_page_bytes(zero.data()), 0xCCA2EC097A247905ull);
    rb_tiers_build(GAME_BUILD_US);
    EXPECT_EQ(rb_page_hash_of_bytes(zero.data(), 0x10000000, {}), 0xCCA2EC097A247905ull);
}

// Guest memory laid out for one edition: the sync regions filled with bytes that depend only on
// their place in the region, pointer fields with that edition's values.
class RbSync : public testing::Test {
  protected:
    void SetUp() override {
        mem = rb_test_memory(HOST_WATCH_AUTO);
        ASSERT_NE(mem, nullptr);
    }
    // The sync tables are global and a case may leave the European ones built, so the US ones are
    // put back for whatever test runs next.
    void TearDown() override { rb_sync_tables_build(GAME_BUILD_US); }

    // The order matters. The tables come first because they supply the region addresses, the
    // pattern comes before the pointer fields that overwrite parts of it, and the reference is
    // copied only once the prefix holds its final bytes.
    void lay_out(uint32_t build) {
        rb_sync_tables_build(build);
        bool eu = build == GAME_BUILD_EU_ONLINE;
        for (const RbSyncRegion& r : rb_sync_tables.regions) {
            host_vm_zero(mem + r.address, r.length);
            // The pattern uses the US address even for the European layout, so both editions hold
            // the same byte at the same place in a region. A region at US address 0x1008F0D0
            // starts with 0x0D and goes on with 0x14.
            for (uint32_t k = 0; k < r.length; k++)
                mem[r.address + k] = uint8_t(k * 7 + (r.us_address >> 4));
            // Left as pattern bytes, a pointer field would read as an unknown pointer and be
            // counted as unresolved, whereas 0 passes uncounted. The k + 4 bound keeps the last
            // word inside the region.
            for (uint32_t k = 0; k + 4 <= r.length; k += 4)
                if (rb_is_typed_pointer_field(r.us_address + k)) put_be32(mem + r.address + k, 0);
        }
        // Each pair here is one thing at its two edition addresses. A mixed gather has to bring
        // the European value to the US one, for example 0x10001040 to 0x10001030.
        at_us(0x1008EB90, eu ? 0x003D7884 : 0x003C7100);
        at_us(RB_SYNC_OBJECT_ROOT_US, 0x40000000);
        at_us(0x100900A0, eu ? 0x1041CB50 : 0x1041C170); // a pointer of the pair table
        at_us(0x10090174, eu ? 0x10001040 : 0x10001030); // the low table
        const RbPrefixLayout& l = rb_prefix_layout(eu);
        for (uint32_t i = 0; i < RB_CRT1_COPIES; i++)
            for (uint32_t k = 0; k < RB_CRT1_COPY_BYTES[i]; k++)
                mem[l.copies[i] + k] = uint8_t(i * 31 + k);
        put_be32(mem + l.base + l.callback, 0x2A);
        std::memset(mem + 0x40000000 + RB_SYNC_OBJECT_OFFSET, 0x5C, RB_SYNC_OBJECT_BYTES);
        // Taking the reference from live memory makes the prefix check pass by construction, the
        // callback word included.
        reference.bytes.assign(mem + l.base, mem + l.base + l.length);
        reference.good = true;
        if (eu) {
            // These two words are written after the reference was copied, so the European prefix
            // differs from it here. The gather must still report nothing unresolved, which shows
            // that the check lets these words vary.
            put_be32(mem + l.base + 0xB40, 1);
            put_be32(mem + l.base + 0xB44, 0x10770000);
        }
    }
    // A word at the running edition's place of a reference address inside region 8 or 9.
    void at_us(uint32_t us, uint32_t value) {
        // An address that lies in no region is dropped without a word, so a mistyped address would
        // leave the memory as it was. Testing us >= r.us_address first keeps the unsigned
        // subtraction from wrapping.
        for (const RbSyncRegion& r : rb_sync_tables.regions)
            if (us >= r.us_address && us - r.us_address < r.length)
                put_be32(mem + r.address + (us - r.us_address), value);
    }
    // Returns the number of bytes gathered. The reference goes in by pointer, so a case that
    // clears reference.good changes the next gather, and each gather overwrites the buffer, so a
    // case that compares two must copy the first.
    uint32_t gather(bool mixed, uint32_t* unresolved, bool hash_full = false) {
        RbSyncGather g = {mem, mixed, hash_full, &reference};
        return rb_sync_gather_with(g, buffer, sizeof buffer, unresolved);
    }

    uint8_t* mem = nullptr;
    RbPrefixReference reference;
    uint8_t buffer[RB_SYNC_BUFFER];
};

TEST_F(RbSync, GathersTheRegionsWithTheSkipsZeroed) {
    lay_out(GAME_BUILD_US);
    // Starting from 9 proves that the gather writes the count, even when it is 0.
    uint32_t unresolved = 9;
    EXPECT_EQ(gather(false, &unresolved), kUsSyncBytes);
    EXPECT_EQ(unresolved, 0u);
    // 0x1008F088 + 4 is a skip inside region 9 (0x1008F0D0 starts it; 0x1008F0D0 + 4 is one too).
    const RbSyncRegion& r9 = rb_sync_tables.regions[9];
    // A plain gather lays the regions end to end in table order, so region 9 begins after the
    // lengths of regions 0 to 8.
    uint32_t at = 0;
    for (uint32_t i = 0; i < 9; i++)
        at += rb_sync_tables.regions[i].length;
    EXPECT_EQ(std::memcmp(buffer + at, "\0\0\0\0", 4), 0);
    EXPECT_EQ(buffer[at + 4], mem[r9.address + 4]);
    std::vector<uint8_t> skipped(buffer, buffer + kUsSyncBytes);
    EXPECT_EQ(gather(false, &unresolved, true), kUsSyncBytes);
    EXPECT_EQ(buffer[at], mem[r9.address]); // QV_RB_HASH_FULL keeps the skips' bytes
    EXPECT_NE(hook_fnv1a64(buffer, kUsSyncBytes), hook_fnv1a64(skipped.data(), kUsSyncBytes));
    // Hashing no bytes gives back the hash's start value, which pins that constant.
    EXPECT_EQ(hook_fnv1a64(buffer, 0), 0x14650FB0739D0383ull);
}

// Both layouts hold the same logical state at different addresses and with different pointer
// values. The mixed bytes must match one for one, since a single untranslated pointer would give
// the two editions different hashes.
TEST_F(RbSync, BothEditionsGatherTheSameMixedState) {
    lay_out(GAME_BUILD_US);
    uint32_t unresolved = 9;
    ASSERT_EQ(gather(true, &unresolved), kMixedBytes);
    EXPECT_EQ(unresolved, 0u);
    std::vector<uint8_t> us(buffer, buffer + kMixedBytes);
    lay_out(GAME_BUILD_EU_ONLINE);
    ASSERT_EQ(gather(true, &unresolved), kMixedBytes);
    EXPECT_EQ(unresolved, 0u);
    for (uint32_t i = 0; i < kMixedBytes; i++)
        ASSERT_EQ(buffer[i], us[i]) << "byte " << i;
    EXPECT_EQ(std::memcmp(buffer + kMixedBytes - RB_CRT1_BYTES, "CRT1", 4), 0);
}

TEST_F(RbSync, RootPointersAndUnknownValues) {
    struct Case {
        // A root of 0 is accepted as no object. The rejected ones lie close to accepted ones:
        // 0x45EFFFE0 is 16 bytes above the highest root taken here, and 0x40000008 is 8 bytes
        // above the lowest. A rejected root adds 2 to the count, not 1.
        uint32_t root;
        uint32_t unresolved;
    } const cases[] = {{0x40000000, 0}, {0x45EFFFD0, 0}, {0, 0}, {0x45EFFFE0, 2}, {0x40000008, 2}};
    for (const Case& c : cases) {
        lay_out(GAME_BUILD_US);
        at_us(RB_SYNC_OBJECT_ROOT_US, c.root);
        uint32_t unresolved = 0;
        gather(true, &unresolved);
        EXPECT_EQ(unresolved, c.unresolved) << std::hex << c.root;
    }
    lay_out(GAME_BUILD_US);
    at_us(0x10090570, 0x12345678); // no rule knows it: counted at every gather
    uint32_t unresolved = 0;
    gather(true, &unresolved);
    EXPECT_EQ(unresolved, 1u);
    gather(true, &unresolved);
    EXPECT_EQ(unresolved, 1u);
    reference.good = false; // no executable: one more, and no "CRT1" block
    EXPECT_EQ(gather(true, &unresolved), kMixedBytes - RB_CRT1_BYTES);
    EXPECT_EQ(unresolved, 2u);
}

TEST(RbCrossHash, MadeUpEuropeanValues) {
    // The field is a US address in both editions and picks the rule, while value is the word found
    // there. The word is rewritten in place, and one that no rule knows keeps its value and counts
    // as 1.
    struct Case {
        uint32_t field, value;
        bool eu;
        uint32_t want;
        uint32_t unresolved;
    } const cases[] = {
        {0x100900A0, 0, true, 0, 0},                    // 0 stays, uncounted
        {0x100900A0, 0x10001042, true, 0x10001032, 0},  // the low table
        {0x100900A0, 0x10001041, true, 0x10001041, 1},  // odd: no rule
        {0x100900A0, 0x10000B88, true, 0x10000B78, 0},  // a EU value that is another row's US value
        {0x100900A0, 0x10000B88, false, 0x10000B88, 0}, // the US build only tests
        {0x10090BCC, 0x40001230, true, 0x40001230, 0},  // a heap pointer kept
        {0x10090570, 0x40001230, true, 0x40001230, 1},  // but not in other fields
        {0x1008EB90, 0x003D7884, true, 0x003C7100, 0},
        {0x1008EB90, 0x003D7884, false, 0x003D7884, 1},
        {0x1008EBA0, 0x40000010, true, 1, 0},
        {0x1008EBA4, 0x12345678, true, 0x12345678, 0}, // not a pointer field
    };
    for (const Case& c : cases) {
        uint8_t word[4];
        put_be32(word, c.value);
        EXPECT_EQ(cross_hash(c.field, word, 4, c.eu), c.unresolved) << std::hex << c.field << " " << c.value;
        uint32_t got = uint32_t{word[0]} << 24 | uint32_t{word[1]} << 16 | uint32_t{word[2]} << 8 | word[3];
        EXPECT_EQ(got, c.want) << std::hex << c.field << " " << c.value;
    }
    // The edition map: a value inside a row's EU range maps by that row.
    const GameAddrRow& row = game_addr_map[10];
    // The offset of 4 shows that the distance from the row's start is carried over, not just the
    // start itself.
    uint32_t us = 0;
    ASSERT_TRUE(rb_resolve_pointer(row.eu_start + 4, true, &us));
    EXPECT_EQ(us, row.us_start + 4);
}

TEST_F(RbSync, TheJsonDescribesTheLayout) {
    lay_out(GAME_BUILD_US);
    RbSyncGather g = {mem, false, false, &reference};
    // The hash is the caller's and is printed as given, in 16 hex digits, while addresses are
    // printed in decimal: 269066020 is 0x10099F24.
    std::string json = rb_sync_regions_json_with(g, kUsSyncBytes, 0xABCDEF, 0);
    EXPECT_EQ(json.rfind("{\"schema\":1,\"program\":", 0), 0u) << json;
    EXPECT_NE(json.find("\"mixed\":false,\"unresolved_state_items\":0,\"hash\":\"0000000000abcdef\","
                        "\"ranges\":[{\"offset\":0,"
                        "\"address\":269066020,\"length\":112,\"us_address\":269066020,\"us_length\":112}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("],\"skips\":[{\"address\":"), std::string::npos);
    EXPECT_NE(json.find("],\"bytes\":22156}\n"), std::string::npos);
    g.hash_full = true;
    EXPECT_NE(rb_sync_regions_json_with(g, kUsSyncBytes, 0, 0).find("\"skips\":[]"), std::string::npos);
    g.mixed = true;
    std::string mixed = rb_sync_regions_json_with(g, kMixedBytes, 0, 0);
    EXPECT_NE(mixed.find("\"dynamic\":true,\"root_us\":269020064,\"object_offset\":24}"), std::string::npos)
        << mixed;
    EXPECT_NE(mixed.find("\"semantic\":\"validated-crt\",\"guard_length\":2944}"), std::string::npos)
        << mixed;
    EXPECT_EQ(mixed.find("\"address\":269017088,\"length\":2944"), std::string::npos); // region 7 left out
}

// QV_NET_DESYNC_DUMP: an unresolved field is named, and the first failed prefix check leaves its
// three files (once per process).
TEST(RbPrefixGuard, TheDumpFiles) {
    // The files are written once per process, so the case runs isolated, where no earlier failed
    // check can have used up that one dump.
    RUN_ISOLATED_MATCHING(
        ({{"QV_NET_DESYNC_DUMP", "1"}}),
        "\\[cross_hash\\] unresolved typed pointer field 10090570 value 12345678 \\(EU\\)\n", [] {
            uint8_t word[4] = {0x12, 0x34, 0x56, 0x78};
            ISO_CHECK(cross_hash(0x10090570, word, 4, true) == 1);
            auto dir = std::filesystem::temp_directory_path() / "rb_prefix_dump";
            std::filesystem::create_directories(dir);
            // The dump files have relative names, so the working directory decides where they
            // land.
            std::filesystem::current_path(dir);
            RbPrefixReference ref;
            ref.bytes.assign(RB_PREFIX_US_BYTES, 0);
            ref.good = true;
            std::memset(vm_base + RB_PREFIX_US, 0, RB_PREFIX_US_BYTES);
            vm_base[RB_PREFIX_US + 0x40] = 1;
            uint8_t out[RB_CRT1_BYTES];
            // The result packs two numbers: the unresolved count in the high 32 bits and the bytes
            // written to out in the low 32.
            ISO_CHECK(rb_prefix_guard_with(vm_base, false, ref, out, sizeof out) >> 32 == 1);
            vm_base[RB_PREFIX_US + 0x41] = 1; // a second failure writes nothing more
            ISO_CHECK(rb_prefix_guard_with(vm_base, false, ref, out, sizeof out) >> 32 == 2);
            ISO_CHECK(std::filesystem::file_size("prefix_guard_actual.bin") == RB_PREFIX_US_BYTES);
            ISO_CHECK(std::filesystem::file_size("prefix_guard_reference.bin") == RB_PREFIX_US_BYTES);
            std::FILE* f = std::fopen("prefix_guard_failure.json", "r");
            ISO_CHECK(f != nullptr);
            char line[512] = {};
            ISO_CHECK(std::fgets(line, sizeof line, f) != nullptr);
            std::fclose(f);
            // The process steps out of the directory first, because some platforms refuse to
            // remove a current directory.
            std::filesystem::current_path(std::filesystem::temp_directory_path());
            std::filesystem::remove_all(dir);
            // The offset 64 is the byte changed at 0x40, and unresolved is 1 although the second
            // check returned 2, so the file still describes the first failure.
            ISO_CHECK(std::string(line) ==
                      "{\"schema\":1,\"base\":269017088,\"length\":2944,\"program\":0,\"reference_good\":"
                      "true,\"unresolved\":1,\"reason\":\"immutable_byte_change\",\"first_immutable_"
                      "mismatch_offset\":64,\"callback_index\":0,\"argc\":0,\"argv\":0}\n");
            return true;
        });
}

#ifdef RB_TEST_EBOOT
// The reference read from the generated executable, and from a copy with one byte changed.
TEST(RbPrefixGuard, AgainstTheGeneratedExecutableAndADamagedCopy) {
    uint8_t* mem = rb_test_memory(HOST_WATCH_AUTO);
    RbPrefixReference ref;
    ref.good = rb_elf_read_guest_bytes_path(RB_TEST_EBOOT, RB_PREFIX_US, RB_PREFIX_US_BYTES, &ref.bytes);
    ASSERT_TRUE(ref.good);
    ASSERT_EQ(ref.bytes.size(), RB_PREFIX_US_BYTES);
    std::memcpy(mem + RB_PREFIX_US, ref.bytes.data(), ref.bytes.size()); // as the loader puts it
    put_be32(mem + RB_PREFIX_US + 0x1B0, 7);                             // the callback index may change
    uint8_t out[RB_CRT1_BYTES];
    uint64_t r = rb_prefix_guard_with(mem, false, ref, out, sizeof out);
    EXPECT_EQ(r >> 32, 0u);
    EXPECT_EQ(static_cast<uint32_t>(r), RB_CRT1_BYTES);
    EXPECT_EQ(std::memcmp(out, "CRT1\0\0\0\7", 8), 0);
    // With a buffer one byte too small the check counts one failure and reports 0 bytes written.
    EXPECT_EQ(rb_prefix_guard_with(mem, false, ref, out, RB_CRT1_BYTES - 1), uint64_t{1} << 32);

    std::string damaged = test_temp_file("rb_damaged_eboot.bin");
    std::filesystem::copy_file(RB_TEST_EBOOT, damaged, std::filesystem::copy_options::overwrite_existing);
    {
        std::FILE* f = std::fopen(damaged.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The prefix sits at 0x1008E000, so this comes to 0x470000 + 0x8E000 + 0x20 = 0x4FE020.
        const long at = 0x470000 + (RB_PREFIX_US - 0x10000000) + 0x20; // the data segment's file offset
        std::fseek(f, at, SEEK_SET);
        int c = std::fgetc(f);
        // Seeking again is needed twice over: the read moved the position, and a stream open for
        // update requires a seek between a read and a write.
        std::fseek(f, at, SEEK_SET);
        std::fputc(c ^ 0x5A, f);
        std::fclose(f);
    }
    RbPrefixReference bad;
    bad.good = rb_elf_read_guest_bytes_path(damaged.c_str(), RB_PREFIX_US, RB_PREFIX_US_BYTES, &bad.bytes);
    ASSERT_TRUE(bad.good);
    // Live memory still holds the undamaged bytes, so the one changed byte of the reference is the
    // single mismatch.
    EXPECT_EQ(rb_prefix_guard_with(mem, false, bad, out, sizeof out) >> 32, 1u);
    std::filesystem::remove(damaged);
    std::vector<uint8_t> none;
    EXPECT_FALSE(rb_elf_read_guest_bytes_path(nullptr, RB_PREFIX_US, 16, &none));
    EXPECT_FALSE(rb_elf_read_guest_bytes_path(RB_TEST_EBOOT, RB_PREFIX_US, 0x10001, &none));
    EXPECT_FALSE(rb_elf_read_guest_bytes_path(RB_TEST_EBOOT, 0x20000000, 16, &none)); // no segment holds it
}
#endif

} // namespace
