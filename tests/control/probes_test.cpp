/*
 * Checks the probes that read the game's structures out of guest memory and the code that writes
 * names and records into the HUD block. The fixture clears the reader, its pool and the HUD block
 * and points the game's HUD pointer at that block. Each case then builds a small structure with
 * big-endian stores, calls the function and compares the result, the captured log or the guest
 * bytes. Several cases put broken pointers in place, which have to end in a plain answer instead
 * of being followed.
 */
#include "control/df_addrs.h"
#include "control/game_probes.h"
#include "control/hud_identity.h"
#include "control_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"

namespace {

constexpr uint32_t kHud = 0x10300000;

class Probes : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        std::memset(vm_base + df_addrs.reader, 0, 0x40);
        std::memset(vm_base + df_addrs.reader_pool_from, 0,
                    df_addrs.reader_pool_to - df_addrs.reader_pool_from);
        std::memset(vm_base + kHud, 0, 1000);
        hle_store_be32(df_addrs.hud_pointer, kHud);
    }
    // The HUD pointer goes back to 0, so a later case does not find this block. The block itself
    // keeps its bytes until the next SetUp clears it.
    void TearDown() override {
        std::memset(vm_base + df_addrs.reader, 0, 0x40);
        hle_store_be32(df_addrs.hud_pointer, 0);
        ControlTest::TearDown();
    }
    // Reads a player's banner back as the game stores it: 16-bit big-endian units, up to the first
    // 0 or HUD_BANNER_UNITS of them. The bytes 00 41 become 'A'. The cast to char is enough
    // because the texts in these cases are ASCII.
    std::string banner(int p) const {
        std::string s;
        for (uint32_t i = 0; i < HUD_BANNER_UNITS; i++) {
            uint32_t a = kHud + static_cast<uint32_t>(p) * HUD_PLAYER_BYTES + HUD_BANNER + 2 * i;
            uint16_t u = static_cast<uint16_t>(vm_base[a] << 8 | vm_base[a + 1]);
            if (!u) break;
            s += static_cast<char>(u);
        }
        return s;
    }
};

TEST_F(Probes, ReaderQueues) {
    uint32_t pool = df_addrs.reader_pool_from;
    hle_store_be32(df_addrs.reader + DF_READER_BUSY, 1);
    EXPECT_EQ(fight_reader_status(), "reader busy 1, queue 0x00000000 (0 request(s)), completion tokens -1");
    // Two nodes, the second's next below the pool.
    hle_store_be32(df_addrs.reader + DF_READER_HEAD, pool);
    hle_store_be32(pool + DF_READER_NEXT, pool + 0x20);
    hle_store_be32(pool + 0x20 + DF_READER_NEXT, 0);
    EXPECT_EQ(fight_reader_probe().requests, 2);
    // A queue that loops on itself counts up to its limit.
    hle_store_be32(pool + 0x20 + DF_READER_NEXT, pool);
    EXPECT_EQ(fight_reader_probe().requests, static_cast<int32_t>(PROBE_READER_NODES_MAX));
    // The head lies outside the pool, so no node is followed: the count stays 0 and the flag tells
    // this apart from an empty queue.
    hle_store_be32(df_addrs.reader + DF_READER_HEAD, 0x20000000);
    ReaderStatus r = fight_reader_probe();
    EXPECT_EQ(r.requests, 0);
    EXPECT_TRUE(r.head_outside_pool);
    EXPECT_NE(fight_reader_status().find(", not a pool slot"), std::string::npos);
}

TEST_F(Probes, ClassNames) {
    constexpr uint32_t kObject = 0x10310000, kVtable = 0x10310100, kType = 0x10310200, kName = 0x10310300;
    // The name is reached through three pointers: the object's first word is its vtable, the word
    // before the vtable leads to the type information, and that one's second word to the name. The
    // name carries its length in front, so "10SelectMode" gives "SelectMode"; the 13 bytes copied
    // include the terminator.
    hle_store_be32(kObject, kVtable);
    hle_store_be32(kVtable - 4, kType);
    hle_store_be32(kType + 4, kName);
    std::memcpy(vm_base + kName, "10SelectMode", 13);
    EXPECT_EQ(fight_guest_class_name(kObject), "SelectMode");
    std::memset(vm_base + kName, 'A', 100); // no terminator: cut at 64 bytes
    EXPECT_EQ(fight_guest_class_name(kObject).size(), PROBE_CLASS_NAME_MAX);
    // Each row breaks one link and leaves the others good, so each pointer has to be checked on
    // its own before it is read.
    const struct {
        uint32_t at, vtable, type, name;
    } bad[] = {{0, kVtable, kType, kName},
               {kObject, 0x0FFFFFFF, kType, kName},
               {kObject, kVtable, 0x20000000, kName},
               {kObject, kVtable, kType, 0x10760000}};
    for (const auto& b : bad) {
        hle_store_be32(kObject, b.vtable);
        hle_store_be32(kVtable - 4, b.type);
        hle_store_be32(kType + 4, b.name);
        EXPECT_EQ(fight_guest_class_name(b.at), "?")
            << std::hex << b.vtable << " " << b.type << " " << b.name;
    }
    // The four pieces lie 0x100 apart, so one clear of 0x400 covers them all.
    std::memset(vm_base + kObject, 0, 0x400);
}

TEST_F(Probes, SemaphoreIdsOutsideTheTable) {
    // Ids count from 1, so 0 would name the entry before the table and 65 lies past its end. Id 5
    // has an entry, but no semaphore is active there.
    EXPECT_FALSE(fight_sem_has_waiters(0));
    EXPECT_FALSE(fight_sem_has_waiters(65));
    EXPECT_FALSE(fight_sem_has_waiters(5)) << "not in use";
}

TEST_F(Probes, HudIdentity) {
    FightSpec s;
    // The bar separates the two players. The first name has 20 letters and the banner takes 16;
    // the second holds a letter of two bytes in UTF-8.
    fight_apply_names("ABCDEFGHIJKLMNOPQRST|B\xC3\xA9", false, &s);
    std::string log = control_capturing([&] { hud_write_identity(s, 7); });
    EXPECT_EQ(banner(0), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(banner(1), "B??") << "each byte of a two-byte letter shows as ?";
    EXPECT_EQ(vm_base[kHud + HUD_RANK], 0) << "rank -1 leaves the byte alone";
    EXPECT_TRUE(has(log, "frame 7: HUD identity: P1 'ABCDEFGHIJKLMNOP' rank -1")) << log;
    fight_apply_records("3-4|x", &s);
    // A record left over for the second player must be overwritten. The text "x" is no record, so
    // that player's stays at -1 and -1, which the log prints as "-1--1" and the HUD shows as 0.
    // The log also names the old 9.
    hle_store_be32(kHud + HUD_PLAYER_BYTES + HUD_RECORD1, 9);
    log = control_capturing([&] { hud_write_identity(s, 8); });
    EXPECT_EQ(game_peek32(kHud + HUD_RECORD1), 3u);
    EXPECT_EQ(game_peek32(kHud + HUD_PLAYER_BYTES + HUD_RECORD1), 0u) << "no record shows 0";
    EXPECT_TRUE(has(log, "HUD records: P1 3-4, P2 -1--1 (was 0-0, 9-0)")) << log;
    EXPECT_TRUE(fight_driver.records_shown);
    hle_store_be32(df_addrs.hud_pointer, 0x20000000);
    log = control_capturing([&] { hud_write_identity(s, 9); });
    EXPECT_TRUE(has(log, "HUD identity: custom data pointer 0x20000000 unexpected, left alone")) << log;
}

TEST_F(Probes, BannerTexts) {
    FightSpec s;
    fight_apply_names("Ana|Bo", false, &s);
    control_capturing([&] { hud_write_identity(s, 1); });
    hud_set_name(0, "TIME UP");
    EXPECT_EQ(banner(0), "Ana") << "before the save nothing is shown";
    hud_save_names();
    hud_set_name(0, "TIME UP");
    EXPECT_EQ(banner(0), "TIME UP");
    // The low byte of the first letter is changed behind the function's back. If the same text
    // were written again the T would return, so the X shows that the write was skipped.
    vm_base[kHud + HUD_BANNER + 1] = 'X';
    hud_set_name(0, "TIME UP");
    EXPECT_EQ(banner(0), "XIME UP") << "the same text again writes nothing";
    // The banner now holds "Zed", but the saved copy still dates from hud_save_names, and a null
    // text brings that copy back.
    fight_apply_names("Zed|Bo", false, &s);
    control_capturing([&] { hud_write_identity(s, 2); });
    hud_set_name(0, nullptr);
    EXPECT_EQ(banner(0), "Ana") << "the saved banner, not the identity written later";
    hud_set_name(2, "PICKING...");
    hud_restore_names();
    EXPECT_EQ(banner(1), "Bo");
}

} // namespace
