// The training overlay: its settings, the input history, and a practice fight in guest memory
// whose blocked jab reaches the training log and whose panels reach the overlay's list.
#include "control/training_overlay.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/df_unit.h"
#include "control/driver_state.h"
#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "display/overlay.h"
#include "display/window_host.h"
#include "host/locale.h"
#include "practice_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(TrainingConfig, ModesRowsAndLanguage) {
    struct Mode {
        const char* text;
        int32_t mode;
    };
    const Mode modes[] = {{"frames", 2}, {"FrameData", 2}, {"all", 2}, {"2", 2},
                          {"inputs", 1}, {"Input", 1},     {"1", 1},   {"ON", 1},
                          {"off", 0},    {"3", 0},         {"", 0},    {"framesx", 0}};
    for (const Mode& m : modes)
        EXPECT_EQ(training_mode_from_text(m.text), m.mode) << m.text;
    struct Rows {
        const char* text;
        int32_t rows;
    };
    // Rows from 4 to 24 are taken as given; a number outside that range or a text that is no
    // number gives 14.
    const Rows rows[] = {{"4", 4}, {"24", 24}, {"3", 14}, {"25", 14}, {"x", 14}, {"10", 10}};
    for (const Rows& r : rows) {
        TestEnvScope env({{"QV_TRAINING_ROWS", r.text}});
        EXPECT_EQ(training_config_from_env().rows, r.rows) << r.text;
    }
    const struct {
        const char* lang;
        bool german;
    } langs[] = {{"de", true}, {"DE_at", true}, {"en", false}, {"d", false}};
    for (const auto& l : langs) {
        TestEnvScope env({{"QV_TRAINING_LANG", l.lang}});
        EXPECT_EQ(training_config_from_env().german, l.german) << l.lang;
    }
    // With the setting empty the host's language decides. The test compares with the host's own
    // answer instead of a fixed value, so it holds on a machine of either language.
    TestEnvScope env({{"QV_TRAINING_LANG", ""}, {"LC_ALL", "de_DE.UTF-8"}});
    EXPECT_EQ(training_config_from_env().german, host_ui_language_german());
    EXPECT_TRUE(host_locale_text_german("de_CH"));
    EXPECT_FALSE(host_locale_text_german("fr_FR"));
    EXPECT_FALSE(host_locale_text_german(nullptr));
}

TEST(TrainingConfig, TurnsAndWhoPlaysWhere) {
    struct Case {
        const char *ab, *net, *ctl;
        uint32_t turns;
        bool local, networked, offline;
    };
    // Exactly one of local, networked and offline is true in each row. A control folder alone
    // makes the session networked, and a replay counts as networked as well. Turns that are
    // negative, empty or not a number become 0.
    const Case cases[] = {
        {"5", "", "", 5, false, false, true},           {"0", "local", "", 0, true, false, false},
        {"-3", "LOCAL", "", 0, true, false, false},     {"x", "host", "", 0, false, true, false},
        {"12", "", "/tmp/ctl", 12, false, true, false}, {"", "replay", "", 0, false, true, false},
    };
    for (const Case& k : cases) {
        TestEnvScope env({{"QV_TRAINING_AB", k.ab}, {"QV_NET_MODE", k.net}, {"QV_CTL_DIR", k.ctl}});
        TrainingConfig c = training_config_from_env();
        EXPECT_EQ(c.ab, k.turns) << k.ab;
        EXPECT_EQ(c.local, k.local) << k.net;
        EXPECT_EQ(c.networked, k.networked) << k.net << " " << k.ctl;
        EXPECT_EQ(c.offline, k.offline) << k.net << " " << k.ctl;
    }
}

// The newest row is at index 0 and the same word pushed again only raises its frame count, so 70
// equal pushes make one row. Letting go pushes direction 5, which moves the 6 to index 1. The 40
// later pushes each change direction and fill the history to its limit.
TEST(TrainingHistory, HeldWordsCountAndReleasesAddANeutralRow) {
    TrainingHistory h;
    for (int i = 0; i < 70; i++)
        training_history_push(h, 6, 0);
    ASSERT_EQ(h.count, 1);
    EXPECT_EQ(h.entries[0].frames, 70u);
    EXPECT_TRUE(training_history_push(h, 5, 0));
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(h.entries[1].direction, 6);
    for (int i = 0; i < 40; i++)
        training_history_push(h, static_cast<uint8_t>(1 + i % 9), training_buttons(PR_SQUARE | PR_CIRCLE));
    EXPECT_EQ(h.count, TRAINING_HISTORY_MAX);
    char text[16];
    training_buttons_text(training_buttons(PR_SQUARE | PR_CIRCLE | PR_CROSS), nullptr, text, sizeof text);
    EXPECT_STREQ(text, "1+3+4");
}

// A practice fight whose overlay settings are set by hand, with `read` already true, instead of
// through training_configure. A test writes both fighters with fighter_frame and then runs
// training_overlay_frame, once for each frame.
class TrainingOverlayTest : public PracticeFightTest {
  protected:
    TrainingOverlayTest() : PracticeFightTest("training") {}
    void SetUp() override {
        PracticeFightTest::SetUp();
        practice.config.folder.clear();
        TrainingConfig& c = training.config;
        c.read = true;
        c.mode = 2;
        training_log = dir / "training.log";
        c.log = host_fs_open(training_log.string().c_str(), "wb");
    }
    // The overlay's lists are global, so panels left in them would still be there for the next
    // test.
    void TearDown() override {
        PracticeFightTest::TearDown();
        overlay_clear();
    }
    // A fighter a frame: free and standing, or busy in a move (attacking or guarding).
    void fighter_frame(int i, bool busy, bool new_move, bool active, uint16_t input) {
        uint32_t r = practice.addrs.fighter[i];
        stand(i, !busy);
        // Player 1 alone gets the attacking class when busy. A busy player 2 keeps class 0 and is
        // thereby guarding, which is how one helper serves both sides.
        hle_store_be32(r + PRF_CLASS, busy && i == 0 ? 0x20 : 0);
        hle_store_u8(r + PRF_NEW_MOVE, new_move ? 1 : 0);
        hle_store_u8(r + PRF_ACTIVE, active ? 1 : 0);
        hle_store_be16(r + PRF_INPUT, input);
        practice_poke_float(r + PRF_HIPS, 100);
        hle_store_u8(r + PRF_SIDE, static_cast<uint8_t>(i));
        // Picks the row by state: a free fighter uses row 0, a busy player 1 row 1 and a busy
        // player 2 row 2. This must agree with the order of the names in write_move_records.
        // Without move records the pointer is not written here.
        if (move_records) hle_store_be32(r + ADV_MOVE_RECORD, kMoveRows + (busy ? 1 + i : 0) * ADV_MR_BYTES);
    }
    // The move records the fighters point at with `move_records`: standing, player 1's jab,
    // player 2's guard.
    void write_move_records() {
        const char* const names[3] = {"sKAM_00", "sJab_00", "sGrd_00"};
        for (uint32_t i = 0; i < 3; i++) {
            uint32_t row = kMoveRows + i * ADV_MR_BYTES, name = kMoveNames + i * 16;
            std::memcpy(vm_base + name, names[i], std::strlen(names[i]) + 1);
            hle_store_be32(row + ADV_MR_NAME, name);
            hle_store_be16(row + ADV_MR_ANIM, static_cast<uint16_t>(i));
            hle_store_be16(row + ADV_MR_LENGTH, i == 1 ? 23 : 0);
            hle_store_u8(row + ADV_MR_HITBOX, i == 1 ? 1 : 0);
            hle_store_u8(row + ADV_MR_CHAR, 3);
        }
        move_records = true;
    }
    // The three rows have to end before the names at +0x100. Both lie within the 0x200 bytes that
    // the comparison test clears from kMoveRows when it is done.
    static constexpr uint32_t kMoveRows = 0x30600000, kMoveNames = 0x30600100;
    bool move_records = false;
    // The jab: pressed at frame 5, active on its 10th and 11th frames, 12 frames of recovery; the
    // defender blocks from the second active frame until 2 frames before the jab recovers.
    void blocked_jab() {
        // Press at f = 5, first active at 14, free at 5 + 10 + 2 - 1 + 12 = 28. The press counts
        // as the move's frame 1, so 14 is its 10th. The guard lasts from 15 to 25 and player 2 is
        // free at 26, two frames before player 1: an advantage of -2. The log's numbers are one
        // higher than f, as the loop starts at 0.
        constexpr int kPress = 5, kFirstActive = kPress + 9, kFree = kPress + 10 + 2 - 1 + 12;
        for (int f = 0; f < 40; f++) {
            bool busy = f >= kPress && f < kFree;
            fighter_frame(0, busy, f == kPress, f >= kFirstActive && f < kFirstActive + 2,
                          f == kPress ? PR_SQUARE : 0);
            bool guard = f >= kFirstActive + 1 && f < kFree - 2;
            fighter_frame(1, guard, f == kFirstActive + 1, false, 0);
            training_overlay_frame(nullptr);
        }
    }
    fs::path training_log;
};

TEST_F(TrainingOverlayTest, ABlockedJabReachesTheLogAndTheListHoldsThePanels) {
    blocked_jab();
    std::fflush(training.config.log);
    std::string log = test_read_file(training_log);
    EXPECT_TRUE(has(log, " result P1 startup 10 block adv -2 total 0 active 10-11 | P1  i10~11  BLOCK -2\n"))
        << log;
    EXPECT_TRUE(has(log, "1 show game type 10 P1 P2 frames\n")) << log;
    EXPECT_TRUE(has(log, " input P1 5+1\n")) << log;
    // The list: player 1's history backdrop and red edge, player 2's blue edge, the results' backdrop.
    struct Rect {
        float x, y, w;
        uint32_t colour;
    };
    // The layout is 1280 wide: player 2's edge ends at 1264, 16 from the right as player 1's panel
    // is 16 from the left, and the results' backdrop is centred, since 410 + 460 leaves 410.
    const Rect want[] = {{16, 186, 156, 0x00000096},
                         {16, 186, 3, 0xE63C3CFF},
                         {1264 - 3, 186, 3, 0x4682FFFF},
                         {410, 172, 460, 0x00000096}};
    OverlayLists& o = overlay_lists();
    std::lock_guard<std::mutex> hold(o.lock);
    const OverlayLayer& l = o.layers[0];
    // Looks through the whole layer, so neither the order of the items nor further ones matter.
    // The heights are not compared.
    for (const Rect& r : want) {
        bool found = false;
        for (uint32_t i = 0; i < l.count; i++) {
            const OverlayItem& it = l.items[i];
            found |= !it.is_text && it.x == r.x && it.y == r.y && it.w == r.w && it.colour == r.colour;
        }
        EXPECT_TRUE(found) << r.x << "," << r.y << " " << std::hex << r.colour;
    }
}

TEST_F(TrainingOverlayTest, TheAdvantageComparisonSetsItsMoveBesideTheBlockedJab) {
    training.config.adv_compare = true;
    write_move_records();
    blocked_jab();
    std::memset(vm_base + kMoveRows, 0, 0x200);
    std::string log = test_read_file(training_log);
    // The move word is first seen at f = 5, which is poll 6, and gone at f = 28, poll 29. The
    // guard is gone at f = 26, poll 27, so the model gets 27 - 29 = -2, the same value as the
    // tracker.
    EXPECT_TRUE(
        has(log, "\n29 adv_compare shadow P1 id=1 edge_poll=6 end_poll=29 move=80020000 char=3 name=sJab_00 "
                 "new=candidate value=-2 flags=3 status=candidate old=unmatched\n"))
        << log;
    // The move line must follow the tracker's result line directly. Active poll 15 is f = 14, the
    // jab's first active frame, and sample 28 is its last busy frame.
    EXPECT_TRUE(has(log, " result P1 startup 10 block adv -2 total 0 active 10-11 | P1  i10~11  BLOCK -2\n"
                         "29 adv_compare move P1 active_poll=15 anchor=old-active-window old=-2 "
                         "old_status=available new=unavailable new_status=candidate sample_poll=28 "
                         "raw_move_word=80020000 anim=1 length=23 hitbox=1 char=3\n"))
        << log;
    EXPECT_FALSE(has(log, "adv_compare mapping")) << log;
}

// Each cause lasts one or more frames but gives one reset line. The number stands still outside
// the fight and under the boot cover: two frames, then the phase change, log 2. The next two fight
// frames are 3 and 4, so the mode change logs 5. The game type logs 9, and the cover logs 11 after
// frames 10 and 11.
TEST_F(TrainingOverlayTest, TheAdvantageComparisonStartsOverForEachReason) {
    training.config.adv_compare = true;
    auto frames = [&](int n) {
        for (int f = 0; f < n; f++) {
            fighter_frame(0, false, false, false, 0);
            fighter_frame(1, false, false, false, 0);
            training_overlay_frame(nullptr);
        }
    };
    const PracticeAddrs& a = practice.addrs;
    std::string err = control_capturing([&] {
        frames(2);
        hle_store_be32(a.phase, 3);
        frames(2);
        hle_store_be32(a.phase, PR_PHASE_FIGHT);
        frames(2);
        training.mode_override = 1;
        frames(2);
        training.mode_override = 2;
        frames(2);
        hle_store_be32(a.game_type, 4);
        frames(1);
        hle_store_be32(a.game_type, PR_GAME_TYPE_PRACTICE);
        frames(2);
        fight_driver.cover = true;
        frames(1);
        fight_driver.cover = false;
        frames(2);
        training.config.ab = 2;
        frames(4);
    });
    std::string log = test_read_file(training_log);
    size_t at = 0;
    std::vector<std::string> resets;
    // Cuts out each reset line from its first character, so the number is compared as well. Going
    // on from the line's end keeps the same match from being found twice.
    while ((at = log.find(" adv_compare reset reason=", at)) != std::string::npos) {
        size_t from = log.rfind('\n', at) + 1, to = log.find('\n', at);
        resets.push_back(log.substr(from, to - from));
        at = to;
    }
    // The fighters have no move records: each start over logs the mapping again.
    EXPECT_EQ(resets, (std::vector<std::string>{"2 adv_compare reset reason=outside-fight",
                                                "5 adv_compare reset reason=disabled-or-ineligible",
                                                "9 adv_compare reset reason=disabled-or-ineligible",
                                                "11 adv_compare reset reason=boot-cover",
                                                "15 adv_compare reset reason=ab-gap"}))
        << log;
    EXPECT_TRUE(has(log, "\n1 adv_compare mapping P1 status=unread raw_move_word=80010000 anim=0 length=0 "
                         "hitbox=0 char=0 indirect=00000000\n"))
        << log;
    // Frame 12 is the first after the cover. A mapping line there shows that the reset also forgot
    // which failure had been reported.
    EXPECT_TRUE(has(log, "\n12 adv_compare mapping P2 status=unread ")) << log;
}

TEST_F(TrainingOverlayTest, TheAdvantageComparisonNeedsAWorkingLog) {
    struct Case {
        const char* compare;
        bool log;
        bool on;
        const char* err;
    };
    const char* const kRefusal = "[training] advantage comparison requires a working QV_TRAINING_LOG file\n";
    // Exactly "1" asks for the comparison. With a trailing space it stays off without a word, and
    // "2" without a log is not refused either, since nothing was asked for. The refusal comes only
    // when the request is valid and the log is not there.
    const Case cases[] = {
        {"1", true, true, ""},
        {"1", false, false, kRefusal},
        {"1 ", true, false, ""},
        {"2", false, false, ""},
    };
    std::string log_file = (dir / "refusal.log").string();
    for (const Case& k : cases) {
        training_reset();
        TestEnvScope env({{"QV_TRAINING_ADV_COMPARE", k.compare},
                          {"QV_TRAINING_LOG", k.log ? log_file.c_str() : ""},
                          {"QV_TRAINING", "2"}});
        std::string err = control_capturing([] { training_configure(); });
        EXPECT_EQ(training.config.adv_compare, k.on) << k.compare << k.log;
        EXPECT_EQ(has(err, kRefusal), k.err[0] != 0) << err;
    }
}

TEST_F(TrainingOverlayTest, TheDiagnosticsFileFollowsTheBlockedJab) {
    fs::path diag = dir / "diag.txt";
    std::string err = control_capturing([&] { training_diag_open(training.diag, diag.string().c_str()); });
    EXPECT_EQ(err, "");
    blocked_jab();
    std::string text = test_read_file(diag);
    // The file is text, opened as the training log is: Windows ends its lines with CR LF.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with the header and the first frame.
    EXPECT_EQ(
        text.rfind("# training diagnostics: offline live frames only; tick is the tracker frame\n"
                   "# timestamps 0 = not recorded; contact flags indexed by attacker; state is after frame\n"
                   "1 tick 0 frame P1.move=",
                   0),
        0u)
        << text.substr(0, 400);
    EXPECT_TRUE(has(text, "\n  contact P1->P2 reaction=1 damage=0\n")) << text;
    EXPECT_TRUE(
        has(text, "\n  result P1 kind=block startup=10 active_end=11 adv=-2 adv_valid=1 noadv=0 total=0\n"))
        << text;
    EXPECT_TRUE(has(text, "\n  P1 cls=00000020 hp=")) << text;
    // A folder in place of the file: the line, and no file.
    TrainingDiag none;
    // A folder cannot be opened as a file to write, which makes this failure work on any platform
    // without touching permissions.
    err = control_capturing([&] { training_diag_open(none, dir.string().c_str()); });
    EXPECT_EQ(err, "[training] cannot open QV_TRAINING_DIAG file\n");
    EXPECT_EQ(none.file, nullptr);
}

// Turns of three frames: shown for 1 to 3, hidden for 4 to 6, shown again for 7 to 9. Each turn's
// start, the first included, writes one line to the error output, hence three. The log notes the
// hiding at frame 4.
TEST_F(TrainingOverlayTest, TurnsOfQvTrainingAbHideTheOverlay) {
    training.config.ab = 3;
    std::vector<bool> shown;
    std::string err = control_capturing([&] {
        for (int f = 0; f < 9; f++) {
            fighter_frame(0, false, false, false, 0);
            fighter_frame(1, false, false, false, 0);
            training_overlay_frame(nullptr);
            shown.push_back(training.shown);
        }
    });
    EXPECT_EQ(shown, (std::vector<bool>{true, true, true, false, false, false, true, true, true}));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_TRUE(err.rfind("[training] ab on qpc ", 0) == 0) << err;
    EXPECT_TRUE(has(err, "\n[training] ab off qpc ")) << err;
    std::fflush(training.config.log);
    EXPECT_TRUE(has(test_read_file(training_log), "\n4 hide phase 17\n"));
}

TEST_F(TrainingOverlayTest, OnlineOnlyTheLocalPlayersOwnInputsShow) {
    struct Case {
        bool local, networked, practice_from_ctl, own;
        int32_t mode;
        bool online, shown;
    };
    // A networked session counts as online unless it is local play or the control channel's
    // Practice. Online, the display also needs the `own` setting; offline it has no effect. The
    // mode is 1 in all rows, so it is not what makes the second one stay hidden.
    const Case cases[] = {
        {false, true, false, true, 1, true, true},    // online, QV_TRAINING_ONLINE: P1's history alone
        {false, true, false, false, 1, true, false},  // online without it: nothing
        {true, true, false, true, 1, false, true},    // local play is offline
        {false, true, true, false, 1, false, true},   // the control channel's Practice is offline
        {false, false, false, false, 1, false, true}, // offline Practice
    };
    for (const Case& k : cases) {
        training_reset();
        training.config.read = true;
        training.config.mode = k.mode;
        training.config.local = k.local;
        training.config.networked = k.networked;
        training.config.online = k.own;
        fight_driver.state = k.practice_from_ctl ? FS_PRACTICE : FS_BOOT;
        df_unit.persistent = k.practice_from_ctl;
        EXPECT_EQ(training_online(), k.online) << k.local << k.networked << k.practice_from_ctl;
        fighter_frame(0, false, false, false, PR_SQUARE);
        fighter_frame(1, false, false, false, PR_CROSS);
        training_overlay_frame(nullptr);
        EXPECT_EQ(training.shown, k.shown) << k.local << k.networked << k.practice_from_ctl << k.own;
        EXPECT_EQ(training.history[0].count, 1);
        // Player 2 presses a button in each row, so an empty history online means that the input
        // was left out, not that there was none. Player 1's is recorded even in the row where
        // nothing is shown.
        EXPECT_EQ(training.history[1].count, k.online ? 0 : 1) << "online keeps the local player's alone";
        overlay_clear();
    }
    // These two are globals outside the training state, so they are put back to keep the control
    // channel's Practice out of later tests.
    fight_driver.state = FS_BOOT;
    df_unit.persistent = false;
}

// The window hooks are plain functions without a context argument, so the test steers them through
// these globals.
bool g_focused = true, g_f2 = false;
bool fake_focused() {
    return g_focused;
}
bool fake_key_held(uint32_t vk) {
    return vk == TRAINING_VK_F2 && g_f2;
}

TEST_F(TrainingOverlayTest, F2StepsTheModeInPracticeAndTheInputDisplayInVersus) {
    DisplayWindowOps saved = display_window_ops;
    display_window_ops.focused = fake_focused;
    display_window_ops.key_held = fake_key_held;
    training.config.mode = 0;
    // One frame with the key down and one with it up. The second is needed so that the next call
    // counts as a new press and not as the same key still held.
    auto press = [] {
        g_f2 = true;
        training_overlay_frame(nullptr);
        g_f2 = false;
        training_overlay_frame(nullptr);
    };
    std::vector<int32_t> modes;
    std::string err = control_capturing([&] {
        for (int i = 0; i < 4; i++) {
            press();
            modes.push_back(training_display_mode());
        }
    });
    EXPECT_EQ(modes, (std::vector<int32_t>{1, 2, 0, 1}));
    EXPECT_TRUE(has(err, "[training] F2: inputs and frame data\n")) << err;
    // Without the focus F2 counts for nothing.
    g_focused = false;
    // The mode stays at 1, where the fourth press left it after going round 1, 2, 0.
    press();
    EXPECT_EQ(training_display_mode(), 1);
    g_focused = true;
    // Offline Versus: the input display goes on and off, the mode stays.
    hle_store_be32(practice.addrs.game_type, 4);
    err = control_capturing([&] { press(); });
    EXPECT_TRUE(training.config.versus);
    EXPECT_TRUE(has(err, "[training] F2: input display in Versus on\n")) << err;
    press();
    EXPECT_FALSE(training.config.versus);
    EXPECT_EQ(training_display_mode(), 1);
    // The hooks are shared by the whole program. The checks above are EXPECTs, which go on after a
    // failure, so this line is reached then too.
    display_window_ops = saved;
}

TEST_F(TrainingOverlayTest, TheBootCoverHidesTheFightAndGoesAway) {
    training_history_push(training.history[0], 6, 0);
    fight_driver.cover = true;
    training_overlay_frame(nullptr);
    EXPECT_EQ(training.history[0].count, 0) << "the histories start again under the cover";
    {
        // The inner block lets go of the lock before the next overlay frame runs, as one thread
        // cannot take a std::mutex twice.
        OverlayLists& o = overlay_lists();
        std::lock_guard<std::mutex> hold(o.lock);
        ASSERT_GE(o.layers[0].count, 2u);
        // The first item is an opaque black rectangle over the whole 1280 by 720 picture, and the
        // text comes after it. The ASSERT above makes sure that both exist before they are read.
        const OverlayItem& r = o.layers[0].items[0];
        EXPECT_EQ(r.w, 1280);
        EXPECT_EQ(r.h, 720);
        EXPECT_EQ(r.colour, 0x000000FFu);
        EXPECT_STREQ(o.layers[0].text + o.layers[0].items[1].text, "Connecting...");
    }
    fight_driver.cover = false;
    training_overlay_frame(nullptr);
    EXPECT_FALSE(training.cover_drawn);
}

} // namespace
