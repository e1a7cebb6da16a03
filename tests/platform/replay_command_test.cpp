#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "replay/playback.h"
#include "src/platform/replay_command.h"

namespace {

struct ParseCase {
    const char* text;
    bool valid;
    uint8_t paused, step;
    double speed;
    int32_t control;
    uint8_t seek;
    uint32_t target;
};

constexpr uint32_t kLo = 10, kHi = 500, kNow = 42;

class ReplayCommand : public testing::Test {
  protected:
    void SetUp() override { hook_replay_command_reset(); }
    void TearDown() override { hook_replay_command_reset(); }
    void apply(const std::string& text, bool longer = false) {
        hook_replay_command_apply(text.data(), text.size(), longer, kNow, kLo, kHi);
    }
};

TEST_F(ReplayCommand, ParseCases) {
    const ParseCase cases[] = {
        {"step", true, 1, 1, 1.0, 0, 0, 0},        {"  pause \n", true, 1, 0, 1.0, 0, 0, 0},
        {"resume", true, 0, 0, 1.0, 0, 0, 0},      {"seek 100", true, 0, 0, 1.0, 0, 1, 100},
        {"seek 3", true, 0, 0, 1.0, 0, 1, kLo},    {"seek 99999999999", true, 0, 0, 1.0, 0, 1, kHi},
        {"speed 0.25", true, 0, 0, 0.25, 0, 0, 0}, {"speed 4.0", true, 0, 0, 4.0, 0, 0, 0},
        {"control 1", true, 0, 0, 1.0, 1, 0, 0},   {"seek 12a", false, 0, 0, 1.0, 0, 0, 0},
        {"step 1", false, 0, 0, 1.0, 0, 0, 0},     {"speed 3", false, 0, 0, 1.0, 0, 0, 0},
        {"speed", false, 0, 0, 1.0, 0, 0, 0},      {"control 3", false, 0, 0, 1.0, 0, 0, 0},
        {"seek 1 2", false, 0, 0, 1.0, 0, 0, 0},   {"jump", false, 0, 0, 1.0, 0, 0, 0},
        {"", false, 0, 0, 1.0, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        ReplayCommandState st;
        EXPECT_EQ(hook_replay_command_parse(&st, c.text, kNow, kLo, kHi), c.valid) << c.text;
        EXPECT_EQ(st.paused, c.paused) << c.text;
        EXPECT_EQ(st.step_pending, c.step) << c.text;
        EXPECT_EQ(st.speed, c.speed) << c.text;
        EXPECT_EQ(st.control, c.control) << c.text;
        EXPECT_EQ(st.seek_pending, c.seek) << c.text;
        EXPECT_EQ(st.seek_target, c.target) << c.text;
    }
}

TEST_F(ReplayCommand, SeekNeedsARange) {
    ReplayCommandState st;
    EXPECT_FALSE(hook_replay_command_parse(&st, "seek 5", kNow, 20, 10));
    EXPECT_EQ(st.seek_pending, 0);
}

TEST_F(ReplayCommand, ControlBackToZeroStaysUnverified) {
    apply("control 2");
    EXPECT_EQ(replay_cmd.state.verified, 0);
    EXPECT_EQ(replay_cmd.state.unverified_from, kNow);
    apply("control 0");
    EXPECT_EQ(replay_cmd.state.control, 0);
    EXPECT_EQ(replay_cmd.state.verified, 0);
    EXPECT_EQ(replay_cmd.state.unverified_from, kNow);
    EXPECT_TRUE(replay_cmd.last_error.empty());
}

// The control point is a recorded frame; the player is told it as a playback frame, so with the
// playback running ahead of the recording it lands on the same recorded frame.
TEST_F(ReplayCommand, TakingControlMarksTheRecordedFrameOfTheControlPoint) {
    rp::ReplayPlayback& p = rp::replay_playback();
    const rp::ReplayPlayback saved = p;
    p.sync_offset = 100;
    p.unverified_from = -1;
    apply("control 1");
    EXPECT_EQ(p.unverified_from, int64_t{kNow});
    p = saved;
}

TEST_F(ReplayCommand, QuitForms) {
    const struct {
        std::string text;
        bool latch;
    } cases[] = {{"quit", true},      {"quit\n", true},    {"quit\nseek 4 5 6", false},
                 {"quit\n\n", false}, {"quit\r\n", false}, {"quit now", false},
                 {" quit", false},    {"QUIT", false},     {std::string("quit\0", 5), false}};
    for (const auto& c : cases) {
        hook_replay_command_reset();
        apply(c.text);
        EXPECT_EQ(replay_cmd.select_latch.load(), c.latch ? 1 : 0) << c.text;
        EXPECT_EQ(replay_cmd.last_error, c.latch ? "" : REPLAY_ERROR_INVALID) << c.text;
    }
}

TEST_F(ReplayCommand, InvalidFilesSetTheError) {
    apply("pause");
    EXPECT_TRUE(replay_cmd.last_error.empty());
    apply("");
    EXPECT_EQ(replay_cmd.last_error, REPLAY_ERROR_INVALID);
    apply("pause");
    apply(std::string(REPLAY_COMMAND_MAX, ' '), true);
    EXPECT_EQ(replay_cmd.last_error, REPLAY_ERROR_INVALID);
    apply(std::string(REPLAY_COMMAND_MAX - 5, ' ') + "pause");
    EXPECT_TRUE(replay_cmd.last_error.empty());
}

TEST_F(ReplayCommand, ExitLatch) {
    std::atomic<uint8_t> latch{0};
    EXPECT_EQ(hook_replay_exit_action(false, true, &latch), ReplayExitAction::kResultOnly);
    EXPECT_EQ(latch.load(), 0);
    EXPECT_EQ(hook_replay_exit_action(true, true, &latch), ReplayExitAction::kExit);
    EXPECT_EQ(hook_replay_exit_action(false, false, &latch), ReplayExitAction::kLatched);
}

} // namespace
