/*
 * Checks the glue between settings, environment and a netplay session: parsing texts, holding
 * buttons, flushing a pending result, and setting up or ending a session. Everything meets in
 * hook_match and hook_fbc, which tests fill by hand before a call and inspect afterwards. Whether
 * hook_fbc.control_dir is set decides if setup and end do their work, so the fixture clears it
 * before and after each test.
 */
#include "src/platform/session_glue.h"

#include <chrono>
#include <string>

#include "hook_test_support.h"
#include "src/platform/hook_state.h"
#include "test_support.h"

namespace {

// Resets on both sides: SetUp gives a body its starting state, and TearDown removes what the
// environment and setup tests leave in the globals.
class SessionGlue : public testing::Test {
  protected:
    void SetUp() override {
        hook_match.result = HookPendingResult{};
        // -1 stands for no automatic press; 0 would be a valid frame count.
        hook_match.press_frames[0] = hook_match.press_frames[1] = -1;
        hook_fbc.hold_mask = 0;
        hook_fbc.pads_taken = 0;
        hook_fbc.paused = 0;
        hook_fbc.control_dir = 0;
    }
    void TearDown() override {
        hook_fbc.hold_mask = 0;
        hook_fbc.control_dir = 0;
        hook_fbc.start_mode = 0;
        hook_fbc.start_frame = 0;
        hook_match.rounds_to_win = 0;
        hook_match.result_file.clear();
        hook_match.match_id.clear();
    }
};

// Tables of good, odd and oversized texts for the three parsers, which must cope with whatever a
// user puts in the environment.
TEST_F(SessionGlue, SettingsTextsGiveTheirValues) {
    struct Rounds {
        const char* text;
        int32_t want;
    };
    // 0 is the answer for an unusable text. The whole text must be a number, so "3x" is refused,
    // and 6 is already too many rounds.
    for (Rounds c : {Rounds{"0", 0}, Rounds{"6", 0}, Rounds{"x", 0}, Rounds{"3", 3}, Rounds{"3x", 0},
                     Rounds{"", 0}, Rounds{"-1", 0}, Rounds{"99999999999999999999", 0}})
        EXPECT_EQ(hook_parse_rounds(c.text), c.want) << c.text;
    struct Press {
        const char* text;
        bool ok;
        int32_t a, b;
    };
    // One number serves both places, and so does "7:" with nothing after the colon. Values are
    // clamped, not refused: below zero becomes -1 and too large becomes INT32_MAX.
    for (Press c : {Press{"40", true, 40, 40}, Press{"-5:20", true, -1, 20}, Press{"7:", true, 7, 7},
                    Press{"x", false, 0, 0}, Press{"", false, 0, 0},
                    Press{"99999999999", true, INT32_MAX, INT32_MAX}, Press{"3:-99999999999", true, 3, -1}}) {
        int32_t out[2] = {0, 0};
        EXPECT_EQ(hook_parse_skip_press(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out[0], c.a) << c.text;
        EXPECT_EQ(out[1], c.b) << c.text;
    }
    struct Start {
        const char* text;
        int32_t mode;
        uint32_t frame;
    };
    // Case does not matter. An unknown word such as "fram" gives the fallback mode passed in, here
    // 0, while a frame number too large for 32 bits stops at UINT32_MAX.
    for (Start c : {Start{"FrAmE:300", 2, 300}, Start{"frame:", 2, 0}, Start{"EXTERNAL", 1, 7},
                    Start{"boot", 0, 7}, Start{"frame:99999999999", 2, UINT32_MAX}, Start{"fram", 0, 7}}) {
        // The preset 7 shows who writes the frame: texts with the "frame:" prefix replace it, even
        // with 0 when no number follows, and the others leave it alone.
        uint32_t frame = 7;
        EXPECT_EQ(hook_parse_start(c.text, 0, &frame), c.mode) << c.text;
        EXPECT_EQ(frame, c.frame) << c.text;
    }
}

// Runs the same parsers through the environment and checks that their values land in the right
// fields and in the log.
TEST_F(SessionGlue, EnvironmentFillsTheMatchState) {
    TestEnvScope env({{"QV_NET_MATCH", "m/1"},
                      {"QV_TEST_SKIP_PRESS", "-5:20"},
                      {"QV_NET_ROUNDS", "3"},
                      {"QV_NET_RESULT_FILE", "r.json"},
                      {"QV_NET_ON_LOST", "IDLE"},
                      {"QV_NET_START", "frame:300"},
                      {"QV_FIGHT", nullptr},
                      {"QV_FIGHT_FILE", nullptr}});
    std::string err = capturing([] { hook_session_env(); });
    // The id is stored as given, slash included; cleaning it is left to the code that writes the
    // result.
    EXPECT_EQ(hook_match.match_id, "m/1");
    // The -5 has been clamped to -1, and the log line further down shows the clamped value too.
    EXPECT_EQ(hook_match.press_frames[0], -1);
    EXPECT_EQ(hook_match.press_frames[1], 20);
    EXPECT_EQ(hook_match.rounds_to_win, 3);
    EXPECT_EQ(hook_match.result_file, "r.json");
    EXPECT_TRUE(hook_match.on_lost_idle);
    EXPECT_EQ(hook_fbc.start_mode, 2);
    EXPECT_EQ(hook_fbc.start_frame, 300u);
    EXPECT_NE(err.find("presses START -1 frames into every intro and 20 after every round"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("rounds to win: 3 (QV_NET_ROUNDS"), std::string::npos) << err;
    EXPECT_NE(err.find("lockstep starts at a fixed main loop frame"), std::string::npos) << err;
    // TearDown does not reset this flag, so the test has to.
    hook_match.on_lost_idle = false;
}

// Player numbers other than 0 and 1 must be ignored, since they would index past the two entries
// of held buttons.
TEST_F(SessionGlue, HeldButtonsOnlyForTheTwoPlayers) {
    hook_pad_hold(0, true, 0x0800);
    hook_pad_hold(2, true, 0x1234);
    hook_pad_hold(-1, true, 0x1234);
    // One bit per player: holding player 0 gives 1. After player 1 is held and player 0 released,
    // just bit 1 is left, which reads as 2.
    EXPECT_EQ(hook_fbc.hold_mask.load(), 1);
    EXPECT_EQ(hook_fbc.held[0].load(), 0x0800);
    hook_pad_hold(1, true, 0x0008);
    hook_pad_hold(0, false, 0);
    EXPECT_EQ(hook_fbc.hold_mask.load(), 2);
    // A refused pause must also leave no request behind that could take effect later.
    EXPECT_EQ(hook_request_pause(), 0) << "no pads taken over";
    EXPECT_EQ(hook_fbc.pause_request.load(), 0);
    EXPECT_EQ(hook_netplay_owns_pads(), 0);
}

// A result may arrive before its hash, so an unforced flush holds it back for a while, then writes
// it without one.
TEST_F(SessionGlue, PendingResultWaitsForItsHashAtMostThreeSeconds) {
    using namespace std::chrono;
    // The age of a result is measured on the steady clock in milliseconds, so the test takes its
    // times from the same clock.
    uint64_t now =
        static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    hook_match.result = {true, 10, 2, 0, 0, false, now};
    EXPECT_EQ(count_lines_with(capturing([] { hook_result_flush(false); }), "result:"), 0);
    EXPECT_TRUE(hook_match.result.pending);
    // One millisecond past the limit of 3000, so this flush must write.
    hook_match.result.seen_ms = now - 3001;
    EXPECT_EQ(count_lines_with(capturing([] { hook_result_flush(false); }), "result:"), 1);
    hook_match.result = {true, 10, 2, 0, 0, false, now};
    EXPECT_EQ(count_lines_with(capturing([] { hook_result_flush(true); }), "result:"), 1) << "forced";
    EXPECT_FALSE(hook_match.result.pending);
}

// With control_dir at 0, setup and end must change nothing, and the queries must give answers that
// suit a game without netplay.
TEST_F(SessionGlue, OutsideAControlDirectoryNothingIsSetUpOrEnded) {
    // Left set on purpose: setup and end must not consume it, and asking twice through
    // qv_netplay_start must not either.
    hook_fbc.start_request = 1;
    EXPECT_FALSE(hook_session_setup());
    hook_session_end("quit");
    EXPECT_EQ(hook_fbc.start_request.load(), 1);
    EXPECT_EQ(qv_netplay_start(), 1);
    EXPECT_EQ(qv_netplay_start(), 1);
    hook_fbc.start_request = 0;
    EXPECT_TRUE(hook_match_end_confirmed()) << "no rollback loop";
    EXPECT_EQ(hook_random_stage(), 0u) << "no netplay";
    // Taking the reason also clears it, so one end is handed out a single time.
    hook_fbc.end_reason = "no_peer";
    EXPECT_STREQ(hook_take_end_reason(), "no_peer");
    EXPECT_EQ(hook_take_end_reason(), nullptr);
}

// Setup returns false because the environment asks for no netplay, yet it must still clear what an
// earlier session left behind.
TEST_F(SessionGlue, ControlDirectorySetUpResetsTheBookkeeping) {
    hook_fbc.control_dir = 1;
    // Stale values of an earlier session, each of which has to be gone after setup.
    hook_fbc.frame = 500;
    hook_fbc.hold_mask = 3;
    hook_fbc.pause_request = 1;
    hook_match.match_begun = true;
    std::string err = capturing([] { EXPECT_FALSE(hook_session_setup()); });
    EXPECT_NE(err.find("set up (no netplay in the environment)"), std::string::npos) << err;
    EXPECT_EQ(hook_fbc.frame, 0u);
    EXPECT_EQ(hook_fbc.hold_mask.load(), 0);
    EXPECT_EQ(hook_fbc.pause_request.load(), 0);
    EXPECT_FALSE(hook_match.match_begun);
    EXPECT_EQ(hook_fbc.start_mode, 1) << "external start in a control-directory session";
    // A one-character marker instead of an empty text, so that a match without an id does not look
    // already reported.
    EXPECT_EQ(hook_match.last_reported_id, "\x01");
}

} // namespace
