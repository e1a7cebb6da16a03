// The practice driver over a practice fight in guest memory: fight start and leave, recordings
// through the SELECT combinations, resets, the dummy's action bytes, the menu and status line.
#include "control/practice_driver.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/practice_files.h"
#include "control/practice_guest.h"
#include "control/practice_menu.h"
#include "control/training_overlay.h"
#include "practice_test_support.h"

namespace {

namespace fs = std::filesystem;
// Two guest addresses for the pointer chain that leads to the character's id: the chain word
// points to P, the word at P + 4 points to Q, and the id is a halfword at Q + 0x40.
constexpr uint32_t kChainP = 0x10100000, kChainQ = 0x10100100;

// Runs the practice driver one frame at a time without a game behind it. The tests set up guest
// memory, pass pad words through practice_frame and then check the returned words, the practice
// state, guest memory or the log. The first frame in a fight is what makes the driver read its
// files and the character, so most tests begin with a neutral frame.
class PracticeDriverTest : public PracticeFightTest {
  protected:
    PracticeDriverTest() : PracticeFightTest("practice") {}
    void SetUp() override {
        PracticeFightTest::SetUp();
        const PracticeAddrs& a = practice.addrs;
        hle_store_be32(a.character_chain, kChainP);
        hle_store_be32(kChainP + 4, kChainQ);
        hle_store_be16(kChainQ + 0x40, 3);
    }
    void TearDown() override {
        PracticeFightTest::TearDown();
        // Guest memory outlives the fixture, so the chain's links are cleared for the tests that
        // come after. The four bytes at Q + 0x40 cover the id halfword.
        for (uint32_t w : {kChainP + 4, kChainQ + 0x40})
            std::memset(vm_base + w, 0, 4);
    }
    // Guest words are big-endian, so the value's low byte sits at offset 3.
    uint8_t action() { return practice_peek8(practice.addrs.dummy_action[0] + 3); }
    // One frame: the words the game would read.
    std::pair<uint16_t, uint16_t> frame(uint16_t p1, uint16_t p2 = 0) {
        // The driver edits both words in place: a command combination is swallowed from the
        // player's word, and playback appears in the dummy's.
        practice_frame(&p1, &p2);
        return {p1, p2};
    }
    void frames(int n, uint16_t p1 = 0) {
        for (int i = 0; i < n; i++)
            frame(p1);
    }
};

TEST_F(PracticeDriverTest, AFightStartReadsTheFilesAndTheCharacter) {
    // The files have to be there before the first frame, because the fight start reads them then.
    fs::create_directories(dir / "practice");
    {
        std::ofstream(dir / "practice" / "settings.txt")
            << "QVRA practice settings 1\nrestart remembered\ndelay 2\n";
        // Slots are numbered from 1 in the file and from 0 in memory, so "slot 2 3" is three words
        // in counts[1].
        std::ofstream(dir / "practice" / "char03.txt")
            << "QVRA practice recordings 1\nslot 2 3\n0040 0040 0040\n";
    }
    frame(0);
    EXPECT_TRUE(practice.fight.in_fight);
    EXPECT_EQ(practice.settings.delay, 2);
    // The file asks for the remembered position, but none exists in a new fight, so the setting
    // drops to the round start.
    EXPECT_EQ(practice.settings.restart, PRS_ROUND_START) << "nothing remembered yet";
    EXPECT_EQ(practice.recordings.loaded_character, 3);
    EXPECT_EQ(practice.recordings.counts[1], 3);
    std::string l = log();
    EXPECT_TRUE(has(l, "0 slots for character 3: 1 recorded\n")) << l;
    EXPECT_TRUE(has(l, "round start: P1 -300.0 0.0 1.571 dummy 300.0 0.0 -1.571\n")) << l;
    EXPECT_TRUE(has(
        l, "practice start: round 0 phase 17 P1 y 0.0 hips 0.0 move 80010000 class 00000000 act 1 right 0 "
           "dummy y 0.0 hips 0.0 move 80010000 class 00000000 act 1 right 1\n"))
        << l;
}

TEST_F(PracticeDriverTest, TheCharacterChainIsReadOnlyWithinItsRanges) {
    struct Case {
        uint32_t p, q;
        uint16_t id;
        int32_t want;
    };
    // Id 34 is the last one accepted, and 35 reads as -1. The other rows break one link at a time:
    // a first pointer that is too low or too high, then a second pointer outside the range. Such a
    // chain must end in -1 rather than in a read through the bad address.
    const Case cases[] = {{kChainP, kChainQ, 34, 34},   {kChainP, kChainQ, 35, -1},
                          {0x8000, kChainQ, 3, -1},     {0xF0000000, kChainQ, 3, -1},
                          {kChainP, 0x0FFFFFFF, 3, -1}, {kChainP, 0xD0000000, 3, -1}};
    for (const Case& c : cases) {
        // The character is looked up at a fight start, so the fight is left to make the next frame
        // count as one. The -2 is neither a real id nor the -1 of a failed lookup, so it shows
        // whether the lookup ran.
        practice_leave_fight();
        practice.recordings.loaded_character = -2;
        hle_store_be32(practice.addrs.character_chain, c.p);
        hle_store_be32(kChainP + 4, c.q);
        hle_store_be16(kChainQ + 0x40, c.id);
        frame(0);
        EXPECT_EQ(practice.recordings.loaded_character, c.want)
            << std::hex << c.p << " " << c.q << " " << c.id;
    }
}

TEST_F(PracticeDriverTest, RecordingThenPlayingBackMirrored) {
    frame(0);
    // SELECT goes down a frame before SQUARE, as a player would press them; the command fires on
    // the button pressed while SELECT is held.
    frame(PR_SELECT);
    frame(PR_SELECT | PR_SQUARE); // record
    EXPECT_EQ(practice.recordings.recorder, PREC_RECORDING);
    frames(1, PR_SELECT); // the latch: a neutral frame recorded
    frames(1, 0);
    // The player drives the dummy, which stands on the right: the stored words are mirrored.
    for (int i = 0; i < 3; i++) {
        auto w = frame(PR_RIGHT);
        EXPECT_EQ(w.first, 0);
        EXPECT_EQ(w.second, PR_RIGHT);
    }
    // This SELECT frame is still recorded, as a neutral word, before SQUARE ends the recording on
    // the next one. The slot thus holds LEFT three times and one 0, four words in all, after the
    // neutral frames ahead of the first RIGHT are dropped.
    frame(PR_SELECT);
    frame(PR_SELECT | PR_SQUARE); // stop: leading neutral words dropped, the latch's frame kept
    EXPECT_EQ(practice.recordings.recorder, PREC_IDLE);
    ASSERT_EQ(practice.recordings.counts[0], 4);
    EXPECT_EQ(practice.recordings.slots[0][0], PR_LEFT);
    EXPECT_EQ(practice.recordings.slots[0][3], 0);
    EXPECT_TRUE(fs::exists(dir / "practice" / "char03.txt"));
    EXPECT_TRUE(has(log(), "slots saved for character 3: 1 recorded\n"));
    // Played with the dummy now on the left: the word comes out as it was stored.
    hle_store_u8(practice.addrs.fighter[1] + PRF_SIDE, 0);
    frame(0);
    frame(PR_SELECT);
    // Playback begins on the very frame of the command, so that frame's dummy word is already the
    // first recorded one. Four more frames give LEFT, LEFT, the recorded 0 and then a 0 after the
    // slot has run out.
    std::vector<uint16_t> played = {frame(PR_SELECT | PR_TRIANGLE).second};
    EXPECT_EQ(practice.recordings.recorder, PREC_PLAY_ONCE);
    for (int i = 0; i < 4; i++)
        played.push_back(frame(0).second);
    EXPECT_EQ(played, (std::vector<uint16_t>{PR_LEFT, PR_LEFT, PR_LEFT, 0, 0}));
    EXPECT_EQ(practice.recordings.recorder, PREC_IDLE);
    EXPECT_TRUE(has(log(), "play slot 1\n"));
}

TEST_F(PracticeDriverTest, AResetWaitsUntilBothStand) {
    frame(0);
    fighter(0, 900, 0, 0);
    // With the dummy not standing, the combination below can only leave the reset pending.
    // Meanwhile both pad words are zeroed and the dummy's action byte is switched to
    // PR_ACTION_RESET.
    stand(1, false);
    frame(PR_SELECT);
    auto w = frame(PR_SELECT | PR_CROSS);
    EXPECT_EQ(practice.fight.pending_reset, 1);
    EXPECT_EQ(w.first, 0);
    EXPECT_EQ(w.second, 0);
    EXPECT_EQ(action(), PR_ACTION_RESET);
    char status[PR_STATUS_BYTES];
    ASSERT_TRUE(practice_status_text(status, false));
    EXPECT_STREQ(status, "RESET WHEN BOTH STAND");
    ASSERT_TRUE(practice_status_text(status, true));
    EXPECT_STREQ(status, "RESET, SOBALD BEIDE STEHEN");
    w = frame(PR_RIGHT);
    EXPECT_EQ(w.first, 0) << "the player's word is held back while the reset waits";
    // The wait is checked again on each frame, so the first frame with both standing runs the
    // reset and puts player 1 back at -300.
    stand(1, true);
    frame(0);
    EXPECT_EQ(practice.fight.pending_reset, 0);
    EXPECT_FLOAT_EQ(x(0), -300);
    std::string l = log();
    EXPECT_TRUE(has(l, "reset after waiting 1 frames\n")) << l;
    EXPECT_TRUE(has(l, "reset round start: P1 -300.0")) << l;
}

TEST_F(PracticeDriverTest, AResetWhoseFightersNeverStandRunsAfter240Frames) {
    frame(0);
    stand(1, false);
    frame(PR_SELECT);
    frame(PR_SELECT | PR_CROSS);
    // The limit counts frames after the command: 239 leave the reset pending, and the next one
    // runs it although the dummy still does not stand.
    frames(239);
    EXPECT_EQ(practice.fight.pending_reset, 1);
    frame(0);
    EXPECT_EQ(practice.fight.pending_reset, 0);
    EXPECT_TRUE(has(log(), "reset after waiting 240 frames (they did not stand: anyway)\n"));
}

TEST_F(PracticeDriverTest, RestartSettingsTable) {
    struct Case {
        const char* name;
        uint8_t restart, switched;
        bool remember;
        float p1_x, dummy_x;
        const char* line;
    };
    const Case cases[] = {
        {"round start", PRS_ROUND_START, 0, false, -300, 300, "reset round start:"},
        {"switched", PRS_ROUND_START, 1, false, 300, -300, "reset round start:"},
        {"remembered with none", PRS_REMEMBERED, 0, false, -300, 300, "reset round start:"},
        {"remembered", PRS_REMEMBERED, 0, true, 50, 250, "reset remembered:"},
    };
    for (const Case& c : cases) {
        // The rows call SetUp and TearDown themselves so that no row inherits a remembered
        // position or log text from the one before. This happens inside the framework's own calls,
        // so both must bear being run twice in a row.
        SetUp();
        frame(0);
        if (c.remember) {
            fighter(0, 50, 0, PR_TEST_PI / 2);
            fighter(1, 250, 0, -PR_TEST_PI / 2);
            frame(PR_SELECT);
            // SELECT + START stores where both fighters stand now, which is what the last row
            // restarts from: 50 and 250.
            frame(PR_SELECT | PR_START);
            frame(0);
            EXPECT_TRUE(has(log(), "remembered: P1 50.0")) << c.name;
            char status[PR_STATUS_BYTES];
            ASSERT_TRUE(practice_status_text(status, true));
            EXPECT_STREQ(status, "POSITION REMEMBERED: SELECT+3 RESTARTS HERE") << "the same in German";
        }
        practice.settings.restart = c.restart;
        practice.settings.switched = c.switched;
        // Both are moved far from any expected position, so a reset that did nothing cannot pass.
        fighter(0, 1000, 0, 0);
        fighter(1, 1500, 0, 0);
        frame(PR_SELECT);
        frame(PR_SELECT | PR_CROSS);
        EXPECT_FLOAT_EQ(x(0), c.p1_x) << c.name;
        EXPECT_FLOAT_EQ(x(1), c.dummy_x) << c.name;
        EXPECT_TRUE(has(log(), c.line)) << c.name;
        // Switching swaps headings along with positions: player 1 lands at 300 facing -pi/2, the
        // dummy's own start heading, and so still faces the opponent.
        if (c.switched) {
            EXPECT_FLOAT_EQ(practice_peek_float(practice.addrs.fighter[0] + PRF_HEADING), -PR_TEST_PI / 2)
                << "the other's heading";
        }
        TearDown();
    }
}

// The game's walls at x = +-1800: a fighter put past one ends on it.
void walls() {
    // Nothing else in the test stops a fighter at a wall, so this has to run between frames while
    // a wall reset is under way.
    for (uint32_t r : practice.addrs.fighter) {
        float x = practice_peek_float(r + PRF_X);
        if (x > 1800) practice_poke_float(r + PRF_X, 1800);
        if (x < -1800) practice_poke_float(r + PRF_X, -1800);
    }
}

TEST_F(PracticeDriverTest, WallResetsAndTheBackTurn) {
    struct Case {
        uint8_t restart;
        bool back_turned;
        int moved;
        float wall;
        bool turned;
    };
    // The first two modes send the dummy to the wall, the last two the player. The back turn needs
    // both the setting and PRS_WALL_FRONT: the first row has the setting on too, but there the
    // dummy is at the wall and no turn follows.
    const Case cases[] = {{PRS_DUMMY_WALL_FRONT, true, 1, 1800, false},
                          {PRS_DUMMY_WALL_BACK, false, 1, -1800, false},
                          {PRS_WALL_FRONT, true, 0, 1800, true},
                          {PRS_WALL_BACK, false, 0, -1800, false}};
    for (const Case& c : cases) {
        SetUp();
        frame(0);
        practice.settings.restart = c.restart;
        practice.settings.back_turned = c.back_turned;
        frame(PR_SELECT);
        frame(PR_SELECT | PR_CROSS);
        // A wall reset takes several frames, and the "wall:" line marks its end. The loop gives it
        // up to 80 frames, clamping positions before each one.
        for (int i = 0; i < 80 && !has(log(), "wall:"); i++) {
            walls();
            frame(0);
        }
        ASSERT_TRUE(has(log(), "wall:")) << int(c.restart);
        EXPECT_NEAR(x(c.moved), c.wall, 100) << int(c.restart);
        // The other fighter ends 1100 units away whichever wall was used; with one at 1800, for
        // example, the other is at 700.
        EXPECT_NEAR(std::fabs(x(0) - x(1)), 1100, 1) << int(c.restart);
        // The back turn comes after the wall line, so it gets three more frames before the log is
        // searched.
        frames(3);
        EXPECT_EQ(has(log(), "back turned:"), c.turned) << int(c.restart);
        TearDown();
    }
}

TEST_F(PracticeDriverTest, ACommandMessageAndTheSlotLineLastFor120Ticks) {
    frame(0);
    frame(PR_SELECT);
    frame(PR_SELECT | PR_RIGHT);
    // The behaviour changes on a tap, with RIGHT let go while SELECT stays down. RIGHT counts as
    // forward here because the player starts on the left.
    frame(PR_SELECT); // tap forward: the next behaviour
    EXPECT_EQ(practice.settings.behaviour, PB_BLOCK);
    char status[PR_STATUS_BYTES];
    ASSERT_TRUE(practice_status_text(status, false));
    EXPECT_STREQ(status, "SLOT 1 (0.0s)  DUMMY: BLOCK AFTER HIT");
    ASSERT_TRUE(practice_status_text(status, true));
    EXPECT_STREQ(status, "PLATZ 1 (0.0s)  DUMMY: BLOCKT NACH TREFFER");
    // The text was set by the last SELECT frame, so 120 frames without a command are enough to run
    // it out.
    frames(120);
    EXPECT_FALSE(practice_status_text(status, false));
}

TEST_F(PracticeDriverTest, DummyActionBytes) {
    struct Case {
        int32_t value;
        uint8_t want;
        const char* line;
    };
    // The player's own setting here is 2, and -1 asks for it back. That row follows two overrides
    // on purpose: it would give 4 if an override were mistaken for the player's value.
    // saved_action must still be 2 after the last row.
    const Case cases[] = {
        {10, 10, "training dummy setting 10\n"},
        {4, 4, "training dummy setting 4\n"},
        {-1, 2, "training dummy setting 2 (the player's)\n"},
        {0, 0, "training dummy setting 0\n"},
    };
    for (const Case& c : cases) {
        practice_set_dummy_action(c.value);
        for (uint32_t w : practice.addrs.dummy_action)
            EXPECT_EQ(practice_peek8(w + 3), c.want) << c.value;
        EXPECT_TRUE(has(log(), c.line)) << c.value;
    }
    EXPECT_EQ(practice.saved_action, 2);
    // The bytes' other words are left alone.
    EXPECT_EQ(game_peek32(practice.addrs.dummy_action[1]) & 0xFFFFFF00u, 0u);
}

TEST_F(PracticeDriverTest, LeavingTheFightGivesThePlayersSettingBack) {
    practice.settings.behaviour = PB_WALK;
    practice.config.dummy = PB_WALK;
    frame(0);
    EXPECT_EQ(action(), PR_ACTION_PAD);
    frame(PR_SELECT);
    frame(PR_SELECT | PR_SQUARE); // recording when the fight is left
    // One neutral frame and one UP go into the recording. The neutral word at its start is dropped
    // on saving, which leaves a count of 1.
    frame(0);
    frame(PR_UP);
    // Phase 9 is not a fight phase, and the driver notices on the next frame. Leaving must then
    // stop the recorder, save the slot and restore the player's dummy setting; without the last
    // step the game would keep PR_ACTION_PAD after practice.
    hle_store_be32(practice.addrs.phase, 9);
    frame(0);
    EXPECT_FALSE(practice.fight.in_fight);
    EXPECT_EQ(action(), 2);
    EXPECT_EQ(practice.recordings.recorder, PREC_IDLE);
    EXPECT_EQ(practice.recordings.counts[0], 1) << "the recording's leading neutral word dropped";
    EXPECT_TRUE(has(log(), "slots saved for character 3: 1 recorded\n"));
}

TEST_F(PracticeDriverTest, NoFolderWritesNothing) {
    // An empty folder name means that nothing goes to disk. Recording still works in memory, and
    // the log says so with "(not written)".
    practice.config.folder.clear();
    frame(0);
    frame(PR_SELECT);
    frame(PR_SELECT | PR_SQUARE);
    frame(0);
    frame(PR_UP);
    frame(PR_SELECT);
    frame(PR_SELECT | PR_SQUARE);
    EXPECT_TRUE(has(log(), "slots saved for character 3: 1 recorded (not written)\n")) << log();
    EXPECT_FALSE(fs::exists(dir / "practice"));
}

TEST_F(PracticeDriverTest, OffTheToolsChangeNothing) {
    struct Case {
        bool on, offline;
        uint32_t game_type;
    };
    // The tools need three things at once: switched on, an offline session and game type 10. Each
    // row takes one away, and that must be enough to pass both pad words through unchanged, even a
    // reset combination.
    const Case cases[] = {{false, true, 10}, {true, false, 10}, {true, true, 4}};
    for (const Case& c : cases) {
        practice.config.on = c.on;
        practice.config.offline = c.offline;
        hle_store_be32(practice.addrs.game_type, c.game_type);
        auto w = frame(PR_SELECT | PR_CROSS, PR_UP);
        EXPECT_EQ(w.first, PR_SELECT | PR_CROSS);
        EXPECT_EQ(w.second, PR_UP);
        EXPECT_FALSE(practice.fight.in_fight);
    }
}

TEST_F(PracticeDriverTest, PausedFramesKeepTheFightButChangeNothing) {
    frame(0);
    // A cleared fight_runs byte means the fight stands still. The words pass through and the
    // combination has no effect, but in_fight stays true; if it dropped, the next running frame
    // would count as a new fight start.
    hle_store_u8(practice.addrs.fight_runs, 0);
    auto w = frame(PR_SELECT | PR_CROSS, PR_UP);
    EXPECT_EQ(w.first, PR_SELECT | PR_CROSS);
    EXPECT_EQ(w.second, PR_UP);
    EXPECT_TRUE(practice.fight.in_fight);
    EXPECT_TRUE(has(log(), "fight runs byte 0\n"));
}

TEST_F(PracticeDriverTest, TheMenuOpensOnStartAndThePausePulseWaitsForRelease) {
    frame(0);
    frame(PR_START);
    ASSERT_TRUE(practice_menu_open());
    // The menu acts on new presses, so the START that opened it has to be released before it can
    // do anything else.
    EXPECT_EQ(frame(PR_START).first, 0) << "START held while the menu opens does not close it";
    EXPECT_TRUE(practice_menu_open());
    for (int i = 0; i < 2; i++) { // up twice: GAME'S PAUSE MENU
        // A neutral frame between the two UPs makes the second a new press; held on, it would have
        // to wait for the repeat.
        frame(0);
        frame(PR_UP);
    }
    EXPECT_EQ(practice.menu.cursor, PMR_PAUSE_MENU);
    frame(0);
    frame(PR_CROSS);
    EXPECT_FALSE(practice_menu_open());
    EXPECT_EQ(frame(PR_CROSS).first, 0) << "the closing press is held back";
    // The pulse is START for three frames and begins once the pad is released. Otherwise the CROSS
    // that chose the row would reach the game together with its pause menu.
    auto w = frame(0);
    EXPECT_EQ(w.first, PR_START) << "released: the pulse starts";
    EXPECT_EQ(frame(0).first, PR_START);
    EXPECT_EQ(frame(0).first, PR_START);
    EXPECT_EQ(frame(0).first, 0);
    EXPECT_TRUE(has(log(), "the game's pause menu\n"));
    // The menu leaves the settings file behind although no value was changed.
    EXPECT_TRUE(fs::exists(dir / "practice" / "settings.txt"));
}

TEST_F(PracticeDriverTest, MenuRepeatTable) {
    frame(0);
    frame(PR_START);
    frame(0);
    practice.menu.cursor = 0;
    // DOWN held: once at once, again after 18 frames and every 5 after; DOWN+LEFT repeats only down.
    for (uint16_t held : {uint16_t(PR_DOWN), uint16_t(PR_DOWN | PR_LEFT)}) {
        practice.menu.cursor = 0;
        practice.settings.behaviour = 0;
        // Releases what the previous round held, so the first frame of the loop is a new press and
        // moves the cursor at frame 0.
        frame(0);
        std::vector<int> moves;
        for (int f = 0; f < 30; f++) {
            int before = practice.menu.cursor;
            frame(held);
            if (practice.menu.cursor != before) moves.push_back(f);
        }
        // 18 is the first repeat, then 23 and 28 at steps of 5; the next, at 33, lies past the 30
        // frames tried.
        EXPECT_EQ(moves, (std::vector<int>{0, 18, 23, 28})) << std::hex << held;
        EXPECT_EQ(practice.settings.behaviour, 0);
    }
}

TEST_F(PracticeDriverTest, MenuValuesTable) {
    struct Case {
        int row;
        std::vector<int> deltas;
        const char* text;
    };
    // Choice rows wrap around: one step down from EVERY TIME gives EVERY 5TH TIME, and one down
    // from the first slot gives slot 8. The delay does not wrap but stops at its ends: -1 from 0
    // stays 0, and seven steps up give 6. PMR_RECORD shows a fixed text and PMR_PLAY_ONCE none.
    const Case cases[] = {
        {PMR_COUNTER_EVERY, {}, "EVERY TIME"},
        {PMR_COUNTER_EVERY, {-1}, "EVERY 5TH TIME"},
        {PMR_COUNTER_EVERY, {1}, "EVERY 2ND TIME"},
        {PMR_COUNTER_EVERY, {1, 1}, "EVERY 3RD TIME"},
        {PMR_COUNTER_EVERY, {-1, 1}, "EVERY TIME"},
        {PMR_COUNTER, {-1}, "AFTER A BLOCK OR HIT"},
        {PMR_COUNTER_WITH, {1}, "SLOT 1 (EMPTY)"},
        {PMR_COUNTER_WITH, {-1}, "SLOT 8 (EMPTY)"},
        {PMR_SLOT, {-1}, "8  (EMPTY)"},
        {PMR_RESTART_AT, {1}, "REMEMBERED POSITION (NONE YET)"},
        {PMR_RESTART_AT, {-1}, "YOU AT THE WALL BEHIND"},
        {PMR_DELAY, {-1}, "0 FRAMES"},
        {PMR_DELAY, {1}, "1 FRAME"},
        {PMR_DELAY, {1, 1, 1, 1, 1, 1, 1}, "6 FRAMES"},
        {PMR_BEHAVIOUR, {-1}, "WAVEDASH"},
        {PMR_TRAINING_DISPLAY, {-1}, "INPUTS + FRAME DATA"},
        {PMR_RECORD, {}, "YOU PLAY THE DUMMY"},
        {PMR_PLAY_ONCE, {}, ""},
    };
    for (const Case& c : cases) {
        // Deltas build on the current value, so the rows start from default settings and the first
        // slot.
        practice.settings = PracticeSettings{};
        practice.recordings.selected = 0;
        training_reset();
        training.config.read = true;
        for (int d : c.deltas)
            practice_menu_change(c.row, d);
        char text[PR_MENU_VALUE_BYTES];
        practice_menu_value_text(c.row, text);
        EXPECT_STREQ(text, c.text) << practice_menu_label(c.row);
    }
    training_reset();
    // The close row holds no value to step through, so the change is refused.
    EXPECT_FALSE(practice_menu_change(PMR_CLOSE, 1));
}

TEST_F(PracticeDriverTest, DeleteNeedsTwoPressesWithNothingBetween) {
    frame(0);
    practice.recordings.counts[0] = 5;
    // The menu is opened by hand and fed events directly, which leaves pad timing out of the test.
    practice.menu.open = true;
    practice_menu_event({PME_ACTIVATE, PMR_DELETE, 0});
    char text[PR_MENU_VALUE_BYTES];
    practice_menu_value_text(PMR_DELETE, text);
    EXPECT_STREQ(text, "PRESS AGAIN TO DELETE");
    practice_menu_event({PME_MOVED, PMR_DELETE, 0});
    // The first press armed the row and the move disarmed it, so this press only arms it again and
    // the five words stay. The next one, with nothing between, deletes them.
    practice_menu_event({PME_ACTIVATE, PMR_DELETE, 0});
    EXPECT_EQ(practice.recordings.counts[0], 5) << "moving disarmed it";
    practice_menu_event({PME_ACTIVATE, PMR_DELETE, 0});
    EXPECT_EQ(practice.recordings.counts[0], 0);
    EXPECT_TRUE(has(log(), "slot 1 deleted\n"));
}

TEST_F(PracticeDriverTest, DelayLogsTheSquareBothWays) {
    frame(0);
    practice.settings.delay = 3;
    // The four neutral frames outlast the delay of 3, so the square is a new press with nothing
    // but neutral words ahead of it. Three more frames then bring it out at the game's end.
    frames(4);
    frame(PR_SQUARE);
    frames(3, 0);
    std::string l = log();
    EXPECT_TRUE(has(l, "delay 3: square pressed\n")) << l;
    EXPECT_TRUE(has(l, "delay 3: square reaches the game\n")) << l;
}

TEST_F(PracticeDriverTest, TheEnvironmentTable) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool on, offline;
        uint8_t dummy;
        const char* folder;
        bool test;
        uint32_t n, m;
    };
    // Only "1" switches the tools on, and dummy names are case-sensitive, so "KBD" falls back to
    // PB_GAME. A folder of "-" becomes empty. A net mode or a replay file makes the session not
    // offline, unless QV_CTL_DIR is set along with the net mode. The state test reads
    // frames:passes: "300" alone means one pass, while a frame count that is no number or zero
    // passes leaves the test off.
    const Case cases[] = {
        {{{"QV_PRACTICE", "1"}}, true, true, PB_GAME, "practice", false, 0, 1},
        {{{"QV_PRACTICE", "yes"}, {"QV_PRACTICE_DUMMY", "kbd"}},
         false,
         true,
         PB_KBD,
         "practice",
         false,
         0,
         1},
        {{{"QV_PRACTICE", "1"}, {"QV_PRACTICE_DUMMY", "KBD"}, {"QV_PRACTICE_DIR", "-"}},
         true,
         true,
         PB_GAME,
         "",
         false,
         0,
         1},
        {{{"QV_PRACTICE", "1"}, {"QV_NET_MODE", "host"}}, true, false, PB_GAME, "practice", false, 0, 1},
        {{{"QV_PRACTICE", "1"}, {"QV_NET_MODE", "host"}, {"QV_CTL_DIR", "c"}},
         true,
         true,
         PB_GAME,
         "practice",
         false,
         0,
         1},
        {{{"QV_PRACTICE", "1"}, {"QV_REPLAY_FILE", "r.rpl"}}, true, false, PB_GAME, "practice", false, 0, 1},
        {{{"QV_PRACTICE", "1"}, {"QV_PRACTICE_STATE_TEST", "300:2"}, {"QV_PRACTICE_DIR", "p q"}},
         true,
         true,
         PB_GAME,
         "p q",
         true,
         300,
         2},
        {{{"QV_PRACTICE", "1"}, {"QV_PRACTICE_STATE_TEST", "300"}},
         true,
         true,
         PB_GAME,
         "practice",
         true,
         300,
         1},
        {{{"QV_PRACTICE", "1"}, {"QV_PRACTICE_STATE_TEST", "x:2"}},
         true,
         true,
         PB_GAME,
         "practice",
         false,
         0,
         2},
        {{{"QV_PRACTICE", "1"}, {"QV_PRACTICE_STATE_TEST", "300:0"}},
         true,
         true,
         PB_GAME,
         "practice",
         false,
         300,
         0},
    };
    const char* names[] = {"QV_PRACTICE", "QV_PRACTICE_DUMMY", "QV_PRACTICE_DIR",       "QV_NET_MODE",
                           "QV_CTL_DIR",  "QV_REPLAY_FILE",    "QV_PRACTICE_STATE_TEST"};
    std::vector<std::pair<const char*, const char*>> clear;
    for (const char* n : names)
        clear.push_back({n, nullptr});
    // Unsets these variables for the whole test, so values in the developer's own environment
    // cannot leak into a row. The scope inside the loop adds one row's variables and ends with
    // that row.
    TestEnvScope none(clear);
    for (const Case& c : cases) {
        TestEnvScope scope(c.env);
        PracticeConfig got = practice_config_from_env();
        EXPECT_EQ(got.on, c.on) << c.env[0].second;
        EXPECT_EQ(got.offline, c.offline) << c.env.size();
        EXPECT_EQ(got.dummy, c.dummy) << c.env.size();
        EXPECT_EQ(got.folder, c.folder) << c.env.size();
        EXPECT_EQ(got.test, c.test) << c.env.size();
        // The frame and pass counts are compared just for rows with the test on; in the others n
        // and m are not checked.
        if (c.test) {
            EXPECT_EQ(got.test_frames, c.n);
            EXPECT_EQ(got.test_passes, c.m);
        }
    }
    // Being switched on is not enough: a net mode without QV_CTL_DIR keeps the tools out of the
    // game. The log line must say both, and the reset combination below must pass through
    // untouched.
    TestEnvScope online({{"QV_PRACTICE", "1"}, {"QV_NET_MODE", "host"}, {"QV_PRACTICE_DUMMY", "walk"}});
    practice_reset();
    std::string err = control_capturing([] { practice_configure(); });
    EXPECT_EQ(
        err,
        "[practice] tools on (Practice, offline): SELECT combos, START menu, dummy walk -- not in this game "
        "(started for online play, a replay or spectating)\n");
    uint16_t p1 = PR_SELECT | PR_CROSS, p2 = PR_UP;
    practice_frame(&p1, &p2);
    EXPECT_EQ(p1, PR_SELECT | PR_CROSS);
    EXPECT_EQ(p2, PR_UP);
}

TEST_F(PracticeDriverTest, TheDeterminismScriptTable) {
    struct Case {
        uint32_t t;
        uint16_t word;
    };
    // The script opens with 30 neutral frames and then holds RIGHT for 60; the rows test both
    // edges of each stretch.
    const Case cases[] = {{0, 0}, {29, 0}, {30, PR_RIGHT}, {89, PR_RIGHT}};
    for (const Case& c : cases)
        EXPECT_EQ(practice_test_script_word(c.t), c.word) << c.t;
    // Past 90 a block of 16 frames draws one of twelve patterns; each is one of the listed words.
    for (uint32_t t = 90; t < 90 + 16 * 64; t++) {
        // The loop covers 64 blocks. Which pattern a block draws is left open, so the checks hold
        // for any of them: first, that no bit outside the directions and face buttons is set.
        uint16_t w = practice_test_script_word(t);
        EXPECT_EQ(w & ~(PR_RIGHT | PR_LEFT | PR_UP | PR_DOWN | PR_FACE), 0) << t;
        // The last five frames of a block, offsets 11 to 15, carry no attack: t = 101 is the first
        // such frame, and t = 106 begins the next block. A pattern therefore ends in neutral or
        // RIGHT before another one starts.
        if ((t - 90) % 16 >= 11) {
            EXPECT_TRUE(w == 0 || w == PR_RIGHT) << t;
        }
    }
}

} // namespace
