/*
 * Saves the fight driver's state into a byte block, restores it and checks which blocks are
 * refused. The fixture plays a scripted game up to FS_FIGHT, so a case starts with a fight under
 * way. A block is a driver part of DRIVER_BLOCK_BYTES followed by a unit part of UNIT_BLOCK_BYTES,
 * and the cases damage it by byte offset. The last argument of the restore call decides whether an
 * accepted block is applied or only checked.
 */
#include "control/driver_checkpoint.h"

#include <cstring>
#include <functional>

#include "driver_fixture.h"

namespace {

// Writes v at offset at with the lowest byte first: put(b, 28, 1024) stores 00 04 00 00 in bytes
// 28 to 31. The vector must already hold at + 4 bytes, because nothing here grows it.
void put(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

class Checkpoint : public DriverFixture {
  protected:
    void SetUp() override {
        DriverFixture::SetUp();
        // The refusal table depends on this line: stage 21 and rounds 2 count as different only
        // because the fight has stage 20 and rounds 1.
        line("3,17,20,1 match=m-1");
        run_to(FS_FIGHT);
    }
};

TEST_F(Checkpoint, RoundTrip) {
    std::vector<uint8_t> block;
    ASSERT_TRUE(fight_driver_block_save(&block));
    ASSERT_EQ(block.size(), DRIVER_BLOCK_BYTES + UNIT_BLOCK_BYTES);
    // Copied before the game runs on to FS_OVER, so the comparisons below use the values at the
    // time of the save.
    FightDriverState taken = fight_driver;
    uint32_t unit_frame = df_unit.frame.load(), manager = fight_mode_manager_address();
    run_to(FS_OVER);
    EXPECT_TRUE(fight_driver_block_restore(block.data(), block.size(), false));
    EXPECT_EQ(fight_driver.state, FS_OVER) << "the checks change nothing";
    ASSERT_TRUE(fight_driver_block_restore(block.data(), block.size(), true));
    const FightDriverState& d = fight_driver;
    EXPECT_EQ(d.state, FS_FIGHT);
    EXPECT_EQ(d.state_name, "fight");
    EXPECT_EQ(d.state_frame, taken.state_frame);
    EXPECT_EQ(d.fight_start_frame, taken.fight_start_frame);
    EXPECT_EQ(d.match_counter, taken.match_counter);
    EXPECT_EQ(d.session_fights, taken.session_fights);
    EXPECT_EQ(d.result_taken, taken.result_taken);
    EXPECT_EQ(d.fight_started, taken.fight_started);
    EXPECT_EQ(d.decided, taken.decided);
    EXPECT_EQ(d.last_winner, taken.last_winner);
    EXPECT_EQ(d.model[0], taken.model[0]);
    EXPECT_EQ(d.previous_character[1], taken.previous_character[1]);
    EXPECT_EQ(df_unit.frame.load(), unit_frame);
    EXPECT_EQ(fight_mode_manager_address(), manager);
    std::vector<uint8_t> again;
    ASSERT_TRUE(fight_driver_block_save(&again));
    // Cutting both blocks to the driver part leaves the unit part out, and zeroing the word at
    // offset 16 in both keeps it from deciding the comparison.
    again.resize(DRIVER_BLOCK_BYTES);
    block.resize(DRIVER_BLOCK_BYTES);
    put(again, 16, 0);
    put(block, 16, 0);
    EXPECT_EQ(again, block) << "the same fields back";
}

TEST_F(Checkpoint, FromTheOverStateTheResultIsTakenAlready) {
    run_to(FS_OVER);
    std::vector<uint8_t> block;
    ASSERT_TRUE(fight_driver_block_save(&block));
    ASSERT_TRUE(fight_driver_block_restore(block.data(), block.size(), true));
    EXPECT_TRUE(fight_driver.result_taken);
    // The predicate stays false, so all 20 frames run; a second MATCH OVER would mean the restored
    // result was taken again.
    std::string log = control_capturing([&] { game.run_until(20, [] { return false; }); });
    EXPECT_FALSE(has(log, "MATCH OVER")) << log;
}

TEST_F(Checkpoint, OnlyInFightOrOver) {
    std::vector<uint8_t> block = {1, 2, 3};
    fight_driver.state = FS_SELECT;
    EXPECT_FALSE(fight_driver_block_save(&block));
    EXPECT_EQ(block.size(), 3u) << "left as it was";
    fight_driver.state = FS_FIGHT;
    // The state is back to FS_FIGHT, so this refusal can only come from the unit not being armed.
    df_unit.armed = false;
    EXPECT_FALSE(fight_driver_block_save(&block));
}

TEST_F(Checkpoint, RefusedBlocks) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(fight_driver_block_save(&good));
    using Change = std::function<void(std::vector<uint8_t>&)>;
    // Each row spoils a fresh copy of a good block. The rules row flips one bit of the current
    // rules word, so it differs whatever rules the line gave.
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"one byte longer", [](auto& b) { b.push_back(0); }},
        {"one byte shorter", [](auto& b) { b.pop_back(); }},
        {"shorter than the fixed part", [](auto& b) { b.resize(139); }},
        {"version 2", [](auto& b) { put(b, 0, 2); }},
        {"flags 1024", [](auto& b) { put(b, 28, 1024); }},
        {"state select", [](auto& b) { put(b, 12, FS_SELECT); }},
        {"other stage", [](auto& b) { put(b, 52, 21); }},
        {"other rounds", [](auto& b) { put(b, 56, 2); }},
        {"winner -3", [](auto& b) { put(b, 60, static_cast<uint32_t>(-3)); }},
        {"other rules", [](auto& b) { put(b, 32, fight_rules_word_of(fight_spec.rules) ^ FIGHT_RULE_TRAINING); }},
        {"unit version 2", [](auto& b) { put(b, DRIVER_BLOCK_BYTES, 2); }},
        {"manager outside both heaps", [](auto& b) { put(b, DRIVER_BLOCK_BYTES + 8, 0x20000000); }},
        {"manager not a multiple of 4", [](auto& b) { put(b, DRIVER_BLOCK_BYTES + 8, 0x10108002); }},
        {"manager past the heap", [](auto& b) { put(b, DRIVER_BLOCK_BYTES + 8, 0x45EFFF04); }},
        {"P1 press active 2", [](auto& b) { put(b, 128, 2); }},
        {"P2 press buttons 0x10000", [](auto& b) { put(b, 108, 0x10000); }},
        {"P1 score 256", [](auto& b) { put(b, 64, 256); }},
        {"P2 score 256", [](auto& b) { put(b, 68, 256); }},
        {"other p1", [](auto& b) { put(b, 36, 4); }},
        {"other b2", [](auto& b) { put(b, 48, 3); }},
        {"a unit block of 23 bytes", [](auto& b) {
             // The size word at 136 is lowered along with the real length, so the two agree and
             // the unit size itself has to cause the refusal.
             b.pop_back();
             put(b, 136, UNIT_BLOCK_BYTES - 1);
         }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        c.change(b);
        FightDriverState before = fight_driver;
        // Asks for a real restore, so a block accepted by mistake could show up in the state or
        // the match counter as well as in the return value.
        EXPECT_FALSE(fight_driver_block_restore(b.data(), b.size(), true)) << c.what;
        EXPECT_EQ(fight_driver.state, before.state) << c.what;
        EXPECT_EQ(fight_driver.match_counter, before.match_counter) << c.what;
    }
    std::vector<uint8_t> heap = good;
    // Forms a boundary pair with the 0x45EFFF04 row: this address is accepted and the next word is
    // refused.
    put(heap, DRIVER_BLOCK_BYTES + 8, 0x45EFFF00);
    EXPECT_TRUE(fight_driver_block_restore(heap.data(), heap.size(), false)) << "the heap's last word";
    put(heap, DRIVER_BLOCK_BYTES + 8, 0);
    EXPECT_TRUE(fight_driver_block_restore(heap.data(), heap.size(), false)) << "no manager";
    // The untouched block still passes, so the refusals above came from the changes.
    EXPECT_TRUE(fight_driver_block_restore(good.data(), good.size(), false));
}

} // namespace
