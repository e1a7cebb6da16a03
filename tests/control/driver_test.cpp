#include "control/driver.h"

#include "control/fight_files.h"
#include "control/select_drive.h"
#include "control/sessions.h"
#include "control_test_support.h"
#include "game_model.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/platform/control_slots.h"

#include <filesystem>
#include <fstream>

namespace {

TEST(RoundResult, Table) {
    const struct {
        uint32_t w1, w2, kind, fallback, rounds, s1, s2;
        bool complete;
    } cases[] = {
        {2, 1, 1, 0, 2, 2, 1, true},  {1, 1, 3, 0, 2, 1, 1, true},  {0, 0, 1, 0, 2, 2, 0, false},
        {0, 0, 3, 0, 2, 2, 2, false}, {0, 0, 2, 0, 0, 0, 1, false}, {1, 2, 1, 0, 2, 2, 0, false},
        {3, 0, 1, 0, 2, 2, 0, false}, {0, 1, 7, 1, 2, 0, 1, true},  {0, 1, 7, 0, 2, 2, 0, false},
        {1, 0, 7, 5, 2, 1, 0, true},  {0, 0, 7, 5, 2, 0, 0, false},
    };
    for (const auto& c : cases) {
        RoundResult r = fight_round_result(c.w1, c.w2, c.kind, c.fallback, c.rounds);
        EXPECT_EQ(r.score1, c.s1) << c.w1 << "-" << c.w2 << " kind " << c.kind;
        EXPECT_EQ(r.score2, c.s2) << c.w1 << "-" << c.w2 << " kind " << c.kind;
        EXPECT_EQ(r.complete, c.complete) << c.w1 << "-" << c.w2 << " kind " << c.kind;
    }
}

class Driver : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        fight_mode_manager_reset();
        df_unit.armed = true;
        game.boot();
    }
    void TearDown() override {
        GameModel::shutdown();
        fight_mode_manager_reset();
        fight_now_ms = saved_now;
        ControlTest::TearDown();
    }
    void spec(const char* line) {
        control_capturing([&] { ASSERT_TRUE(fight_parse_spec(line, &fight_spec, {})); });
    }
    // Runs frames until the driver is in `state`; the log of those frames.
    std::string run_to(uint32_t state, uint32_t limit = 3000) {
        return control_capturing([&] {
            EXPECT_TRUE(game.run_until(limit, [&] { return fight_driver.state == state; }))
                << "state " << fight_driver.state_name << " at frame " << game.frame;
        });
    }
    GameModel game;
    uint64_t (*saved_now)() = fight_now_ms;
};

TEST_F(Driver, AFightFromTheTitleToTheResult) {
    spec("3,17,20,1 match=m-1");
    std::string log = run_to(FS_TITLE);
    EXPECT_TRUE(has(log, "mode manager at 0x10108000")) << log;
    log = run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "start VS battle from the settled title")) << log;
    EXPECT_EQ(game.last_call[0], 4u);
    EXPECT_EQ(game.last_call[1], 3u);
    EXPECT_TRUE(has(log, "player 1: Dovra (id 3) -> cell 4, color 1")) << log;
    log = run_to(FS_STAGE);
    EXPECT_TRUE(has(log, "select done: P1 Dovra with default (model 0x7), P2 Quill with default (model 0x29)")) << log;
    log = run_to(FS_FIGHT);
    EXPECT_EQ(game_peek32(df_addrs.stage), 20u);
    EXPECT_EQ(vm_base[df_addrs.rounds_to_win], 1);
    EXPECT_TRUE(has(log, "FIGHT START match 1 id m-1: Dovra vs Quill, stage 20 (field 0x14), rounds 1")) << log;
    EXPECT_EQ(fight_match_index(), 1u) << "1 during the first match";
    log = run_to(FS_OVER);
    EXPECT_TRUE(has(log, "MATCH OVER match 1 after ")) << log;
    EXPECT_TRUE(has(log, "P1 1 - P2 0, winner P1")) << log;
    EXPECT_TRUE(has(log, "pads held neutral (the match is decided)")) << log;
    EXPECT_EQ(fight_driver.last_winner, 0);
    log = run_to(FS_NEUTRAL);
    EXPECT_EQ(game.mode(), MODE_SELECT) << "START after the decision goes back to select";
    EXPECT_FALSE(fight_spec.valid);
}

TEST_F(Driver, TheTitleWaitsForItsAutosave) {
    spec("3,17,20,1");
    Lv2PpuThread& t = lv2_thread_table[40];
    t.state.store(LV2_THREAD_JOINABLE);
    std::memset(t.name, 'x', sizeof t.name);
    std::memcpy(t.name, "savedata_autosave", 17); // the rest of the field unterminated
    std::string log = control_capturing([&] { game.run_until(800, [] { return false; }); });
    EXPECT_TRUE(has(log, "waiting for the title's autosave before start VS")) << log;
    EXPECT_TRUE(has(log, "the title's autosave is still running")) << log;
    EXPECT_EQ(fight_driver.state, FS_TITLE);
    t.state.store(LV2_THREAD_FREE);
    std::memset(t.name, 0, sizeof t.name);
    log = run_to(FS_SELECT, 100);
    EXPECT_TRUE(has(log, "the autosave is done")) << log;
}

TEST_F(Driver, TheTitleWaitsForItsLoadsAtMost10Seconds) {
    spec("3,17,20,1");
    hle_store_be32(df_addrs.reader + DF_READER_BUSY, 1);
    std::string log = run_to(FS_SELECT, 1000);
    EXPECT_TRUE(has(log, "waiting for the title's loads before start VS (reader busy 1")) << log;
    EXPECT_TRUE(has(log, "the title still loads after 10 s: going on")) << log;
    EXPECT_GE(game.clock_ms, 9999u);
    hle_store_be32(df_addrs.reader + DF_READER_BUSY, 0);
}

TEST_F(Driver, TheTitleSettleRestartsWhenItsWordsMove) {
    spec("3,17,20,1");
    control_capturing([&] { game.run_until(50, [] { return fight_driver.state == FS_TITLE; }); });
    uint32_t entered = game.frame;
    control_capturing([&] { game.run_until(20, [] { return false; }); });
    hle_store_be32(GameModel::kManager + MODE_MANAGER_NEXT, 6);
    control_capturing([&] { game.step(); });
    hle_store_be32(GameModel::kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
    uint32_t moved = game.frame;
    run_to(FS_SELECT);
    EXPECT_GE(game.frame - moved, DF_TITLE_SETTLE_FRAMES) << "entered at " << entered;
}

TEST_F(Driver, AMirrorMatchHoldsP2sConfirmUntilP1Settles) {
    spec("3,3,20,1");
    run_to(FS_SELECT);
    bool p2_first = false;
    control_capturing([&] {
        game.run_until(2000, [&] {
            if (game.state(1) >= DF_RECORD_COSTUME && game.state(0) < DF_RECORD_SETTLED) p2_first = true;
            return fight_driver.state == FS_STAGE;
        });
    });
    EXPECT_FALSE(p2_first);
    EXPECT_EQ(fight_driver.state, FS_STAGE);
}

TEST_F(Driver, ADrawWritesNoWinner) {
    spec("3,17,20,2 match=d");
    df_config.result_file = (std::filesystem::temp_directory_path() /
                             ("qvra-draw-" + std::to_string(host_process_id()) + ".json"))
                                .string();
    game.won[0] = game.won[1] = 1;
    game.end_kind = 3;
    run_to(FS_FIGHT);
    std::string log = run_to(FS_OVER);
    EXPECT_TRUE(has(log, "P1 1 - P2 1, winner none")) << log;
    EXPECT_TRUE(has(log, "\"winner\": null")) << log;
    EXPECT_EQ(fight_driver.last_winner, FIGHT_WINNER_DRAW);
    std::filesystem::remove(df_config.result_file);
}

TEST_F(Driver, ARollbackTakingTheEndBackReturnsToTheFight) {
    spec("3,17,20,1");
    run_to(FS_FIGHT);
    run_to(FS_OVER);
    vm_base[df_addrs.match_end] = 0;
    game.decided = false;
    game.end_after = 1000000;
    std::string log = run_to(FS_FIGHT, 5);
    EXPECT_TRUE(has(log, "was taken back by a rollback -- the fight goes on")) << log;
    EXPECT_FALSE(has(log, "FIGHT START")) << log;
    EXPECT_EQ(fight_driver.match_counter, 1u);
    EXPECT_FALSE(fight_driver.result_taken);
}

TEST_F(Driver, AMatchEndingZeroZeroIsNotRecorded) {
    spec("3,17,20,1");
    game.won[0] = game.won[1] = 0;
    game.end_kind = 7;
    game.fallback = 9;
    run_to(FS_FIGHT);
    std::string log = control_capturing([&] { game.run_until(80, [] { return false; }); });
    EXPECT_TRUE(game.decided);
    EXPECT_EQ(fight_driver.state, FS_FIGHT);
    EXPECT_FALSE(has(log, "MATCH OVER")) << log;
    EXPECT_FALSE(fight_driver.result_taken);
}

TEST_F(Driver, LeavingTheFightModeGivesNoResult) {
    spec("3,17,20,1");
    run_to(FS_FIGHT);
    game.to_select(4);
    std::string log = run_to(FS_OVER, 2);
    EXPECT_TRUE(has(log, "left the game mode (mode 6) without a result")) << log;
    EXPECT_EQ(fight_driver.last_winner, FIGHT_WINNER_NONE_YET);
}

TEST_F(Driver, TwoFightsFromTheFightFile) {
    namespace fs = std::filesystem;
    fs::path p = fs::temp_directory_path() / ("qvra-two-fights-" + std::to_string(host_process_id()) + ".txt");
    df_config.fight_file = p.string();
    std::ofstream(p) << "ASH,BRN,5,1\n";
    std::string log = run_to(FS_FIGHT);
    EXPECT_TRUE(has(log, "Ashkar vs Brenna, stage 5")) << log;
    std::ofstream(p) << "3,17,6,1\n";
    run_to(FS_OVER);
    log = run_to(FS_FIGHT);
    EXPECT_TRUE(has(log, "FIGHT START match 2: Dovra vs Quill, stage 6")) << log;
    EXPECT_TRUE(fs::exists(p.string() + ".done"));
    fs::remove(p.string() + ".done");
}

} // namespace
