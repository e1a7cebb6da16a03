// The connection line: when it shows, what it says, its colours, F3 and its refresh, on a session
// the case sets up and the real overlay lists.
#include "display/overlay.h"
#include "netplay/connection_line.h"
#include "netplay_test_support.h"
#include "rollback/net_loop.h"
#include "test_support.h"

namespace {

// Drives the connection line with a made-up clock and checks what reaches its overlay layer, its
// text and the log. Most session tests set the mode, call tick() to move time on by one frame and
// step the line, then count the layer's items. Others call the drawing or colour function directly
// with fixed facts. The line's state, the overlay lists and rb_net are global, so the fixture
// resets what it touches on both sides of each test.
constexpr int64_t kFrequency = 1000000;
// Integer division gives 16666 ticks, so the measured rate is 1000000 / 16666, about 60.002, which
// the line prints as 60 fps.
constexpr int64_t kFrameTicks = kFrequency / 60;

// Reads the count under the lists' lock, which is released on return, so no test holds it while
// stepping the line.
uint32_t layer_items() {
    std::lock_guard<std::mutex> hold(overlay_lists().lock);
    return overlay_lists().layers[NET_LINE_LAYER].count;
}

class ConnectionLine : public NetCase {
  protected:
    void SetUp() override {
        NetCase::SetUp();
        net_connection_line_test_reset();
        // The layer is emptied as well as the line's own state, since items left by an earlier
        // test would upset the counts.
        overlay_clear_layer(NET_LINE_LAYER);
    }
    void TearDown() override {
        net_connection_line_test_reset();
        rb_net.running = false;
        rb_net.line_rollbacks = rb_net.line_depth = 0;
        NetCase::TearDown();
    }
    void tick(bool f3 = false) {
        // Time moves before the step, so the first step sees 16666 and not 0.
        now += kFrameTicks;
        net_connection_line_step(f3, now, kFrequency);
    }
    int64_t now = 0;
};

TEST_F(ConnectionLine, ShownThirtyFramesIntoTheSession) {
    net_env_override_set("QV_NET_LINE", "1");
    connect_as(NET_MODE_HOST);
    // Ticks 1 to 29 must leave the layer empty; the tick after the loop is the thirtieth and draws
    // the line.
    for (int i = 1; i < 30; i++) {
        tick();
        ASSERT_EQ(layer_items(), 0u) << "tick " << i;
    }
    testing::internal::CaptureStderr();
    tick();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(layer_items(), 3u);
    EXPECT_NE(log.find("connection line: Ping ?  |  Delay 3  |  Lockstep  |  -  |  60 fps"),
              std::string::npos)
        << log;
    {
        // The session's fields are changed under its mutex, and the braces release it before
        // tick() runs.
        std::lock_guard<std::mutex> lock(net_session_mutex());
        s().mode = NET_MODE_OFF;
    }
    tick();
    EXPECT_EQ(layer_items(), 0u) << "leaving the session removes the line";
}

TEST_F(ConnectionLine, OffUnlessTheSettingStartsWithOne) {
    // None of these begins with "1", and the empty text has no first character at all. Sixty ticks
    // are twice the thirty after which a line that is on would show.
    for (const char* value : {"0", "yes", ""}) {
        net_connection_line_test_reset();
        net_env_override_set("QV_NET_LINE", value);
        connect_as(NET_MODE_HOST);
        for (int i = 0; i < 60; i++)
            tick();
        EXPECT_EQ(layer_items(), 0u) << value;
    }
}

TEST_F(ConnectionLine, F3HeldTogglesOnce) {
    connect_as(NET_MODE_JOIN);
    testing::internal::CaptureStderr();
    // F3 is down for all forty ticks, but only the first is a change from up to down, so it
    // toggles once. No setting is given here: the key alone turns the line on.
    for (int i = 0; i < 40; i++)
        tick(true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines_with(log, "connection line on (F3)"), 1) << log;
    EXPECT_TRUE(net_connection_line().switched_on);
    EXPECT_EQ(layer_items(), 3u);
    testing::internal::CaptureStderr();
    // One tick with the key up is needed before the next press counts as new.
    tick(false);
    tick(true);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("connection line off (F3)"), std::string::npos) << log;
    EXPECT_EQ(layer_items(), 0u);
}

TEST_F(ConnectionLine, Parts) {
    // In these rows a ping of -1 prints as "?" and an empty last text as "-". The extra delay of 2
    // shows as "(+2)" in the rollback rows but not in the lockstep one, although that row carries
    // it too; an extra of 0 prints nothing.
    struct Case {
        const char* what;
        NetConnectionStatus facts;
        const char* want;
    } const cases[] = {
        {"before the peer answers",
         {1, 0, 1, -1, 0, 3, 2, ""},
         "Ping ?  |  Delay 3 (+2)  |  Waiting for the opponent  |  -  |  60 fps"},
        {"lockstep",
         {1, 1, 0, 42, 3, 3, 2, "direct"},
         "Ping 42 ms  |  Delay 3  |  Lockstep  |  direct  |  60 fps"},
        {"rollback, extra delay",
         {1, 1, 1, 42, 3, 3, 2, "relay"},
         "Ping 42 ms  |  Delay 3 (+2)  |  Rollbacks 2.5/s  max 4  |  relay  |  60 fps"},
        {"rollback, no extra delay",
         {1, 1, 1, 42, 3, 3, 0, "relay"},
         "Ping 42 ms  |  Delay 3  |  Rollbacks 2.5/s  max 4  |  relay  |  60 fps"},
    };
    for (const Case& c : cases) {
        net_connection_line_test_reset();
        net_connection_line_draw(c.facts, 60.0, 2.5, 4);
        EXPECT_EQ(net_connection_line().text, c.want) << c.what;
    }
}

TEST_F(ConnectionLine, PingColours) {
    // Both limits belong to the lower band: 80 still has the first band's colour and 81 the next,
    // and likewise 150 and 151. A ping of -1, not yet known, has a colour of its own.
    struct Case {
        int32_t ping;
        uint32_t colour;
    } const cases[] = {{-1, 0xAAAAAAFF}, {0, 0x6EDC6EFF},   {80, 0x6EDC6EFF},
                       {81, 0xFFD648FF}, {150, 0xFFD648FF}, {151, 0xFF6E6EFF}};
    for (const Case& c : cases)
        EXPECT_EQ(net_connection_line_ping_colour(c.ping), c.colour) << c.ping;
}

TEST_F(ConnectionLine, UnchangedLineIsNotDrawnAgainAndTheLogThinsOut) {
    NetConnectionStatus facts = {1, 1, 1, 20, 3, 3, 0, ""};
    testing::internal::CaptureStderr();
    // Five equal draws count as one, because the text did not change.
    for (int i = 0; i < 5; i++)
        net_connection_line_draw(facts, 60.0, 0.0, 0);
    EXPECT_EQ(net_connection_line().draw_counter, 1u);
    // The rate alternates between 61 and 62, so each call differs from the one before: 1 + 85 = 86
    // draws. The log takes one in forty, and the next after 81 would be 121.
    for (int i = 0; i < 85; i++)
        net_connection_line_draw(facts, 61.0 + (i % 2), 0.0, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(net_connection_line().draw_counter, 86u);
    EXPECT_EQ(count_lines_with(log, "connection line: Ping 20 ms"), 3) << "draws 1, 41 and 81";
}

TEST_F(ConnectionLine, LargestDepthKeptForEightRefreshes) {
    net_env_override_set("QV_NET_LINE", "1");
    connect_as(NET_MODE_HOST);
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        // Both sides offer rollback here because the lockstep text has no "max" part to check.
        s().offers_rollback = s().peer_offers_rollback = true;
    }
    rb_net.running = true;
    for (int i = 0; i < 15; i++)
        tick();
    auto refresh = [&](uint32_t depth) {
        // The depth is set before a full refresh period of ticks, so the text returned has taken
        // it in.
        rb_net.line_depth = depth;
        for (uint32_t i = 0; i < NET_LINE_REFRESH_FRAMES; i++)
            tick();
        return net_connection_line().text;
    };
    EXPECT_NE(refresh(9).find("max 9"), std::string::npos);
    // The 9 shows in its own refresh and in the seven after it, eight in all; the ninth drops it
    // and shows 0.
    for (int i = 1; i < 8; i++)
        EXPECT_NE(refresh(0).find("max 9"), std::string::npos) << i;
    EXPECT_NE(refresh(0).find("max 0"), std::string::npos);
}

} // namespace
