/*
 * Runs the fight driver frame by frame over a scripted game and checks its states, its log and the
 * game's memory. A fight goes from the title through select, stage and fight to over, then back to
 * neutral. It is set up by a parsed line, a fight file or a pending session command. The
 * select-screen pick cases replace the driver's pick callbacks with scripted ones. Logs are
 * captured per stretch of frames, so a message must appear in the stretch that is checked for it.
 */
#include "control/driver.h"

#include "control/fight_files.h"
#include "control/select_drive.h"
#include "control/sessions.h"
#include "control_test_support.h"
#include "driver_fixture.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/platform/control_slots.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

// Rows give rounds won, end kind, fallback and rounds to win, then the expected scores and whether
// the counts were kept. Counts 1-2 with kind 1 and 2 rounds give 2-0 and complete false, while
// counts 0-1 with kind 7 stay for fallback 1 but become 2-0 for fallback 0. With rounds to win 0,
// a kind 2 end at 0-0 still gives 0-1.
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

class Driver : public DriverFixture {};

// Walks one whole fight and checks each step's messages on the way. Every run_to returns only the
// log of its own frames, so the order of the steps is checked too.
TEST_F(Driver, AFightFromTheTitleToTheResult) {
    line("3,17,20,1 match=m-1");
    std::string log = run_to(FS_TITLE);
    EXPECT_TRUE(has(log, "mode manager at 0x10108000")) << log;
    log = run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "start VS battle from the settled title")) << log;
    // The two arguments of the driver's last call into the game, which here is the one that starts
    // VS.
    EXPECT_EQ(game.last_call[0], 4u);
    EXPECT_EQ(game.last_call[1], 3u);
    EXPECT_TRUE(has(log, "player 1: Dovra (id 3) -> cell 4, color 1")) << log;
    log = run_to(FS_STAGE);
    EXPECT_TRUE(
        has(log, "select done: P1 Dovra with default (model 0x7), P2 Quill with default (model 0x29)"))
        << log;
    log = run_to(FS_FIGHT);
    EXPECT_EQ(game_peek32(df_addrs.stage), 20u);
    EXPECT_EQ(vm_base[df_addrs.rounds_to_win], 1);
    EXPECT_TRUE(has(log, "FIGHT START match 1 id m-1: Dovra vs Quill, stage 20 (field 0x14), rounds 1"))
        << log;
    EXPECT_EQ(fight_match_index(), 1u) << "1 during the first match";
    log = run_to(FS_OVER);
    EXPECT_TRUE(has(log, "MATCH OVER match 1 after ")) << log;
    EXPECT_TRUE(has(log, "P1 1 - P2 0, winner P1")) << log;
    EXPECT_TRUE(has(log, "pads held neutral (the match is decided)")) << log;
    EXPECT_EQ(fight_driver.last_winner, 0);
    log = run_to(FS_NEUTRAL);
    // The used line is no longer valid in neutral, so the finished fight is not left standing as a
    // request.
    EXPECT_EQ(game.mode(), MODE_SELECT) << "START after the decision goes back to select";
    EXPECT_FALSE(fight_spec.valid);
}

// Makes a slot in the thread table look like a live autosave thread and expects the driver to stay
// in FS_TITLE until the slot is free.
TEST_F(Driver, TheTitleWaitsForItsAutosave) {
    line("3,17,20,1");
    Lv2PpuThread& t = lv2_thread_table[40];
    t.state.store(LV2_THREAD_JOINABLE);
    std::memset(t.name, 'x', sizeof t.name);
    // Copies 17 characters without a terminator in front of the x filling, so the driver has to
    // recognise the name by its beginning and not by a full string compare.
    std::memcpy(t.name, "savedata_autosave", 17); // the rest of the field unterminated
    std::string log = control_capturing([&] { game.run_until(800, [] { return false; }); });
    EXPECT_TRUE(has(log, "waiting for the title's autosave before start VS")) << log;
    EXPECT_TRUE(has(log, "the title's autosave is still running")) << log;
    EXPECT_EQ(fight_driver.state, FS_TITLE);
    // Frees the slot and clears the name, which ends the wait and also leaves the global table
    // without the fake thread.
    t.state.store(LV2_THREAD_FREE);
    std::memset(t.name, 0, sizeof t.name);
    log = run_to(FS_SELECT, 100);
    EXPECT_TRUE(has(log, "the autosave is done")) << log;
}

TEST_F(Driver, TheTitleWaitsForItsLoadsAtMost10Seconds) {
    line("3,17,20,1");
    // The busy word stays set for the whole run, so only the time limit can let the driver go on.
    hle_store_be32(df_addrs.reader + DF_READER_BUSY, 1);
    std::string log = run_to(FS_SELECT, 1000);
    EXPECT_TRUE(has(log, "waiting for the title's loads before start VS (reader busy 1")) << log;
    EXPECT_TRUE(has(log, "the title still loads after 10 s: going on")) << log;
    // Shows that the wait really lasted by the game's clock, and that the driver did not merely
    // log it.
    EXPECT_GE(game.clock_ms, 9999u);
    hle_store_be32(df_addrs.reader + DF_READER_BUSY, 0);
}

// Lets 20 frames of settling pass, disturbs the manager's next-mode word for one frame and
// measures from there. If the driver kept counting from before the change, select would come too
// early and the difference would fall below DF_TITLE_SETTLE_FRAMES.
TEST_F(Driver, TheTitleSettleRestartsWhenItsWordsMove) {
    line("3,17,20,1");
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

// Both players take character 3, and player 2's confirm must not get ahead of player 1's.
TEST_F(Driver, AMirrorMatchHoldsP2sConfirmUntilP1Settles) {
    line("3,3,20,1");
    run_to(FS_SELECT);
    bool p2_first = false;
    control_capturing([&] {
        game.run_until(2000, [&] {
            // Looked at inside the run because the order cannot be seen from the end state; once
            // set, the flag stays set.
            if (game.state(1) >= DF_RECORD_COSTUME && game.state(0) < DF_RECORD_SETTLED) p2_first = true;
            return fight_driver.state == FS_STAGE;
        });
    });
    EXPECT_FALSE(p2_first);
    // The result of the run is not checked above, so this line rules out a pass where the 2000
    // frames ran out before select was done.
    EXPECT_EQ(fight_driver.state, FS_STAGE);
}

TEST_F(Driver, ADrawWritesNoWinner) {
    line("3,17,20,2 match=d");
    // The process id in the name keeps test processes running at the same time from sharing a
    // result file.
    df_config.result_file = (std::filesystem::temp_directory_path() /
                             ("qvra-draw-" + std::to_string(host_process_id()) + ".json"))
                                .string();
    // One round each with end kind 3 is the 1-1 row of the round result table, where the counts
    // are kept as they are.
    game.won[0] = game.won[1] = 1;
    game.end_kind = 3;
    run_to(FS_FIGHT);
    std::string log = run_to(FS_OVER);
    EXPECT_TRUE(has(log, "P1 1 - P2 1, winner none")) << log;
    EXPECT_TRUE(has(log, "\"winner\": null")) << log;
    EXPECT_EQ(fight_driver.last_winner, FIGHT_WINNER_DRAW);
    std::filesystem::remove(df_config.result_file);
}

// Takes the end of the match back after the driver has recorded it, as a rollback would. The same
// match has to go on: no new FIGHT START, the counter still at 1, and result_taken cleared so that
// the real end can be taken later.
TEST_F(Driver, ARollbackTakingTheEndBackReturnsToTheFight) {
    line("3,17,20,1");
    run_to(FS_FIGHT);
    run_to(FS_OVER);
    vm_base[df_addrs.match_end] = 0;
    game.decided = false;
    // Pushes the scripted end far away; otherwise the game could decide the match again during the
    // next frames.
    game.end_after = 1000000;
    std::string log = run_to(FS_FIGHT, 5);
    EXPECT_TRUE(has(log, "was taken back by a rollback -- the fight goes on")) << log;
    EXPECT_FALSE(has(log, "FIGHT START")) << log;
    EXPECT_EQ(fight_driver.match_counter, 1u);
    EXPECT_FALSE(fight_driver.result_taken);
}

// Kind 7 with no rounds won and fallback 9 names no winner, so the driver stays in FS_FIGHT and
// takes no result.
TEST_F(Driver, AMatchEndingZeroZeroIsNotRecorded) {
    line("3,17,20,1");
    game.won[0] = game.won[1] = 0;
    game.end_kind = 7;
    game.fallback = 9;
    run_to(FS_FIGHT);
    std::string log = control_capturing([&] { game.run_until(80, [] { return false; }); });
    // Proves that the game did end the match within the 80 frames; without this the missing MATCH
    // OVER would say nothing.
    EXPECT_TRUE(game.decided);
    EXPECT_EQ(fight_driver.state, FS_FIGHT);
    EXPECT_FALSE(has(log, "MATCH OVER")) << log;
    EXPECT_FALSE(fight_driver.result_taken);
}

// Moves the game to select in mid-fight. The driver goes to FS_OVER within two frames, and the
// winner stays at the none-yet value, which is distinct from a draw.
TEST_F(Driver, LeavingTheFightModeGivesNoResult) {
    line("3,17,20,1");
    run_to(FS_FIGHT);
    game.to_select(4);
    std::string log = run_to(FS_OVER, 2);
    EXPECT_TRUE(has(log, "left the game mode (mode 6) without a result")) << log;
    EXPECT_EQ(fight_driver.last_winner, FIGHT_WINNER_NONE_YET);
}

// The second line is written while the first fight runs and is picked up after it ends, so the
// match number goes on to 2. A taken file is found again under its name with .done added.
TEST_F(Driver, TwoFightsFromTheFightFile) {
    namespace fs = std::filesystem;
    fs::path p =
        fs::temp_directory_path() / ("qvra-two-fights-" + std::to_string(host_process_id()) + ".txt");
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

// A select screen the driver takes as used: a reset restarts it, then the driver waits in neutral.
std::string restart_select(GameModel& game, bool inplace) {
    // Chooses between the two ways to restart: in place, or through the mode manager.
    df_config.select_restart_inplace = inplace;
    control_capturing([&] { game.run_until(3000, [] { return fight_driver.state == FS_SELECT; }); });
    // No fight has been played here, so the screen would count as fresh and the reset would skip
    // the restart. Clearing the flag makes it count as used.
    fight_driver.fresh_select = false;
    fight_set_state(FS_RESET, "reset", game.frame);
    return control_capturing([&] { game.run_until(300, [] { return fight_driver.state == FS_NEUTRAL; }); });
}

TEST_F(Driver, TheSelectScreenRestartsThroughTheModeManager) {
    line("3,17,20,1");
    uint32_t object = game.mode_object;
    std::string log = restart_select(game, false);
    EXPECT_TRUE(
        has(log, "select screen restart (start VS at the select screen, select mode 0x10108800 ended"))
        << log;
    EXPECT_TRUE(has(log, "select screen restarted (1 in this game)")) << log;
    // A restart through the mode manager ends the old select mode, so the game has another mode
    // object afterwards.
    EXPECT_NE(game.mode_object, object);
    EXPECT_TRUE(fight_driver.fresh_select);
}

TEST_F(Driver, TheSelectScreenRestartsInPlace) {
    line("3,17,20,1");
    // Read before the case runs any frame and compared at the end, so it covers the restart and
    // the way to the select screen.
    uint32_t object = game.mode_object;
    std::string log = restart_select(game, true);
    EXPECT_TRUE(
        has(log, "select screen restart in place (func_0004E9DC(4, 3) at the select screen; no fight since "
                 "the title; QV_DF_SELECT_RESTART=inplace)"))
        << log;
    EXPECT_TRUE(has(log, "select screen restarted (1 in this game)")) << log;
    EXPECT_EQ(game.mode_object, object) << "the manager's words are never written";
}

// The counterpart of the two restart cases: with the flag set, the reset reaches neutral within 10
// frames and leaves the screen alone.
TEST_F(Driver, AFreshSelectScreenNeedsNoRestart) {
    line("3,17,20,1");
    run_to(FS_SELECT);
    fight_driver.fresh_select = true;
    fight_set_state(FS_RESET, "reset", game.frame);
    std::string log = run_to(FS_NEUTRAL, 10);
    EXPECT_TRUE(has(log, "the select screen is fresh already (no fight since the title)")) << log;
}

// Stands in for the player's pad, the random source and the netplay peer. The members are static,
// so the functions can be handed to the driver without an object, and a case steers them by
// setting the fields between frames.
struct PickScript {
    static inline uint16_t buttons = 0;
    static inline uint64_t random = 0;
    static inline uint32_t sent_key = 0, sent_pick = 0;
    static inline bool peer_has = false;
    static inline uint32_t peer_word = 0;
    static void set_pick(uint32_t key, uint32_t pick) {
        sent_key = key;
        sent_pick = pick;
    }
    // Leaves the output untouched and returns false until a case sets peer_has, which is how a
    // peer that has not picked yet looks to the driver.
    static bool peer_pick(uint32_t, uint32_t* out) {
        if (peer_has) *out = peer_word;
        return peer_has;
    }
    static uint16_t host() { return buttons; }
    static uint64_t bits() { return random; }
    // Statics outlive a case, so they are reset each time. peer_word can keep its old value
    // because it is read only while peer_has is set.
    static void install() {
        buttons = 0;
        random = 0;
        sent_key = sent_pick = 0;
        peer_has = false;
        fight_pick_peers = {set_pick, peer_pick, host, bits};
    }
};

class Pick : public Driver {
  protected:
    void SetUp() override {
        Driver::SetUp();
        // The real callbacks are kept before install replaces them, since TearDown puts them back.
        saved = fight_pick_peers;
        PickScript::install();
    }
    void TearDown() override {
        fight_pick_peers = saved;
        // The session object is shared and one case plays as slot 1, so the slot goes back to 0
        // for the next case.
        net_session().slot = 0;
        Driver::TearDown();
    }
    // Reads one 16-bit character of a player's banner, high byte first. Player blocks are 500
    // bytes apart and the text starts 308 bytes in, so banner(1, 0) reads 0x10300328 and
    // 0x10300329.
    uint16_t banner(int p, int unit) const {
        uint32_t a = 0x10300000 + static_cast<uint32_t>(p) * 500 + 308 + 2 * static_cast<uint32_t>(unit);
        return static_cast<uint16_t>(vm_base[a] << 8 | vm_base[a + 1]);
    }
    PickPeers saved{};
};

// Follows a local pick without netplay: the buttons reach the game's cursor, the pick replaces the
// line's first character, and player 2 keeps the line's character.
TEST_F(Pick, TheLocalPlayerPicksWithTheCountdownAndTheOtherKeepsTheLine) {
    line("3,17,20,1 pick=5 names=Ana|Bo");
    std::string log = run_to(FS_PICK);
    EXPECT_TRUE(has(log,
                    "in-game select: player 1 picks on the select screen (5 s, else Dovra), exchange key "
                    "70000001 (no netplay: the other side keeps the line's character)"))
        << log;
    PickScript::buttons = DF_BUTTON_CROSS; // held when the screen goes live: ignored until released
    log = control_capturing([&] { game.run_until(20, [] { return false; }); });
    EXPECT_TRUE(has(log, "the select screen is live, player 1's cursor at cell 0 (Vexa)")) << log;
    EXPECT_EQ(banner(0, 0), 'C') << "CHOOSE";
    EXPECT_EQ(game.state(0), DF_RECORD_CHOOSING);
    // The button must be seen released for a while, because a press held from before the screen
    // went live does not count.
    PickScript::buttons = 0;
    control_capturing([&] { game.run_until(2, [] { return false; }); });
    PickScript::buttons = DF_BUTTON_RIGHT;
    control_capturing([&] { game.run_until(2, [] { return false; }); });
    EXPECT_EQ(game.cell(0), 1) << "the player's d-pad reaches the game";
    PickScript::buttons = DF_BUTTON_SQUARE;
    log = run_to(FS_SELECT, 200);
    EXPECT_TRUE(has(log, "in-game select: player 1 picked Rhosyn with Square (LP) (cell 1, model 0x2B)"))
        << log;
    EXPECT_TRUE(has(log, "no netplay -- player 2 plays Quill (the line's character)")) << log;
    // The line asked for character 3; the pick has overwritten it with 18.
    EXPECT_EQ(fight_spec.p1, 18);
    EXPECT_EQ(banner(0, 0), 'A') << "the banners are put back";
    PickScript::buttons = 0;
    log = run_to(FS_FIGHT);
    EXPECT_TRUE(has(log,
                    "fighters: P1 Rhosyn with Square (LP) (model 0x2B), P2 Quill with default (model 0x29) "
                    "(in-game select)"))
        << log;
}

// No button is pressed, so when the 2 s are over the driver itself confirms the line's character.
TEST_F(Pick, TimeUpTakesTheLaunchersCharacter) {
    line("3,17,20,1 pick=2");
    run_to(FS_PICK);
    std::string log = run_to(FS_SELECT, 400);
    EXPECT_TRUE(has(log, "no pick within 2 s -- Dovra (the launcher's character) for player 1")) << log;
    EXPECT_TRUE(has(log, "player 1 picked Dovra with Cross (LK) (cell 4, model 0x7)")) << log;
    EXPECT_TRUE(has(log, "(by the driver)")) << log;
}

TEST_F(Pick, SelectGivesOneRandomPick) {
    line("3,17,20,1 pick=30");
    run_to(FS_PICK);
    // Gives the screen a few frames without buttons first, so that Select arrives as a new press.
    control_capturing([&] { game.run_until(3, [] { return false; }); });
    PickScript::random = 5;
    PickScript::buttons = DF_BUTTON_SELECT; // held across frames: one pick
    std::string log = control_capturing([&] { game.run_until(5, [] { return false; }); });
    const std::string line = "Select -- random pick for player 1: ";
    EXPECT_TRUE(has(log, line)) << log;
    // First and last position are equal only if the line occurs once; the check above has already
    // ruled out that it is missing.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    // Taken from the driver and not written as a number, so the case does not depend on how the
    // random bits map to a character.
    int32_t chosen = fight_pick.chosen_character;
    EXPECT_TRUE(has(log, line + fight_character_name(chosen) + " with ")) << log;
    PickScript::buttons = 0;
    log = run_to(FS_SELECT, 400);
    EXPECT_EQ(fight_spec.p1, chosen);
}

// With the local player in slot 1, the choice is made at once but its confirm is held back until
// player 1's pick is known and settled on screen.
TEST_F(Pick, AsPlayerTwoTheConfirmWaitsForPlayerOnesPick) {
    line("3,17,20,1 pick=30");
    df_unit.netplay_driven = true;
    net_session().slot = 1;
    std::string log = run_to(FS_PICK);
    EXPECT_TRUE(has(log, "player 2 picks on the select screen (30 s, else Quill), exchange key 70000001"))
        << log;
    control_capturing([&] { game.run_until(3, [] { return false; }); });
    PickScript::buttons = DF_BUTTON_CROSS;
    log = control_capturing([&] { game.run_until(3, [] { return false; }); });
    EXPECT_TRUE(has(log, "player 2 chose cell 0 (Vexa) with Cross (LK) -- confirmed once P1's pick is in"))
        << log;
    EXPECT_EQ(banner(1, 0), 'R') << "READY";
    PickScript::buttons = 0;
    log = control_capturing([&] { game.run_until(60, [] { return false; }); });
    EXPECT_EQ(game.state(1), DF_RECORD_CHOOSING) << "held while P1's pick is unknown";
    EXPECT_EQ(banner(0, 0), 'P') << "PICKING...";
    PickScript::peer_has = true;
    // A pick word that does not decode sensibly must not end the wait; the driver logs it and goes
    // on asking.
    PickScript::peer_word = 0x25000000;
    log = control_capturing([&] { game.run_until(5, [] { return false; }); });
    EXPECT_TRUE(has(log, "the opponent's pick 25000000 makes no sense -- waiting for another")) << log;
    // Carries id 3, cell 4 and model 7, the same values the log gives for Dovra.
    PickScript::peer_word = pick_key_encode(3, 4, 3, 7);
    // Stops on the first frame where player 2's record leaves choosing, so the check on player 1's
    // record below looks at that very moment.
    log =
        control_capturing([&] { game.run_until(400, [&] { return game.state(1) != DF_RECORD_CHOOSING; }); });
    EXPECT_TRUE(has(log, "player 1 (the opponent) picked Dovra with Cross (LK) (model 0x7)")) << log;
    EXPECT_TRUE(has(log, "P1 is settled (model 0x7) -- player 2's confirm Cross (LK) goes in now")) << log;
    EXPECT_GE(game.state(0), DF_RECORD_SETTLED);
    // Appended to the earlier log, since the message may fall on either side of the stop above.
    log += control_capturing([&] { game.run_until(200, [] { return fight_driver.state == FS_SELECT; }); });
    EXPECT_TRUE(has(log, "player 2 picked Vexa with Cross (LK) (cell 0")) << log;
    EXPECT_EQ(PickScript::sent_key, 0x70000001u);
    EXPECT_EQ(PickScript::sent_pick, pick_key_encode(23, 0, 3, 51));
}

TEST_F(Pick, NoPeerPickWithin90SecondsEndsTheSession) {
    line("3,17,20,1 pick=1");
    df_unit.netplay_driven = true;
    // With a pick time of 1 s the local pick is soon done and only the peer's is missing. The 91 s
    // in the message are this second plus the 90 s of waiting.
    run_to(FS_PICK_WAIT, 400);
    std::string log =
        control_capturing([&] { game.run_until(6000, [] { return fight_pick.peer_timed_out; }); });
    EXPECT_TRUE(has(log, "no pick came from the opponent within 91 s -- the session ends")) << log;
    EXPECT_EQ(fight_driver.state, FS_PICK_WAIT);
}

// The log covers everything up to FS_SELECT, so a pick phase started on the way would show in it.
TEST_F(Pick, PickTimeZeroNeverStartsAnInGameSelect) {
    line("3,17,20,1 pick=0");
    std::string log = run_to(FS_SELECT);
    EXPECT_FALSE(has(log, "in-game select")) << log;
}

class Session : public Driver {};

// Plays a first match from a pending command, a rematch in the same session and then the session's
// end. The session number stays 1 while the match index goes to 2.
TEST_F(Session, StartRematchAndEnd) {
    df_unit.persistent = true;
    fight_pending_command = {};
    fight_pending_command.seq = 3;
    fight_pending_command.match = "s-1";
    fight_pending_command.env = {{"QV_FIGHT", "3,17,20,1"}};
    // Set after the command is filled in, because this flag is what tells the driver to take it.
    fight_driver.fight_pending = true;
    std::string log = run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "session 1: no netplay (offline fight), match s-1")) << log;
    EXPECT_EQ(fight_driver.session_number, 1u);
    run_to(FS_OVER);
    EXPECT_EQ(fight_match_index(), 1u);
    fight_pending_command.match = "s-2";
    fight_pending_command.env = {{"QV_FIGHT", "3,17,21,1"}};
    fight_driver.fight_pending = true;
    // Makes the second command a rematch of the running session and not the start of a new one.
    fight_driver.rematch_in_place = true;
    log = run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "rematch in session 1, match s-2")) << log;
    log = run_to(FS_FIGHT);
    EXPECT_EQ(fight_match_index(), 2u);
    log = control_capturing([&] { fight_session_end(game.frame, "idle"); });
    EXPECT_TRUE(has(log, "session 1 ended (idle)")) << log;
    EXPECT_TRUE(has(log, "pads held neutral (the session ended)")) << log;
    EXPECT_EQ(fight_driver.state, FS_LEAVE);
    log = run_to(FS_RESET, 200);
    EXPECT_TRUE(has(log, "leaving the fight (mode request 6)")) << log;
    // With the flag off, the reset goes by way of the title to get a fresh select screen.
    fight_driver.rematch_in_place = false;
    log = run_to(FS_NEUTRAL, 400);
    EXPECT_TRUE(has(log, "to the title for a fresh select screen (mode request 1)")) << log;
    // Drops the overrides taken from the commands' env, so that they do not carry over into later
    // cases.
    net_env_overrides_clear();
}

// An unknown character name sends the driver back to neutral with an error text in place of a
// fight.
TEST_F(Session, ABadFightLineReportsBadFight) {
    df_unit.persistent = true;
    fight_pending_command = {};
    fight_pending_command.env = {{"QV_FIGHT", "nobody,17,20"}};
    fight_driver.fight_pending = true;
    std::string log = run_to(FS_NEUTRAL);
    EXPECT_TRUE(has(log, "no usable QV_FIGHT ('nobody,17,20')")) << log;
    EXPECT_EQ(fight_driver.error_text, "bad_fight");
    net_env_overrides_clear();
}

TEST_F(Session, ThePracticeEntryReachesPractice) {
    df_unit.persistent = true;
    fight_driver.practice_requested = true;
    std::string log = run_to(FS_PRACTICE_LOADING);
    EXPECT_TRUE(has(log, "start Practice from the settled title")) << log;
    EXPECT_EQ(game.last_call[0], 10u);
    // The scripted game does not reach practice by itself here, so the mode and phase the driver
    // is waiting for are set by hand.
    game.set_mode(MODE_FIGHT);
    game.set_phase(DF_PHASE_FIGHT);
    log = run_to(FS_PRACTICE, 5);
    EXPECT_TRUE(has(log, "offline Practice ready: type=10 phase=17 (local pads, no session)")) << log;
    EXPECT_TRUE(fight_practice_active());
}

TEST_F(Session, TheBootCoverIsUpUntilTheFight) {
    df_config.fast_boot = true;
    line("3,17,20,1");
    run_to(FS_SELECT);
    EXPECT_TRUE(fight_df_boot_cover());
    run_to(FS_FIGHT);
    // The cover is checked 30 frames into the fight, not on the frame that enters it.
    control_capturing([&] { game.run_until(30, [] { return false; }); });
    EXPECT_FALSE(fight_df_boot_cover()) << "the fight is under way";
}

} // namespace
