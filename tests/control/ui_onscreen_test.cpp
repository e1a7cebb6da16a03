/*
 * Runs the in-game question one frame at a time and checks what it draws, logs and answers. A test
 * puts a prompt or an acknowledgement into the channel's slot, runs a frame at a chosen time with
 * chosen buttons, and then looks at the state, the answer slot and the overlay layer. Clock, pad
 * and overlay check are replaced through function pointers. Those pointers, the channel and the
 * layer are shared by the whole process, so the fixture resets them before and after each test.
 * The last test adds the file thread and the real clock.
 */
#include "control/ui_onscreen.h"

#include "control/ui_channel.h"
#include "control_test_support.h"
#include "display/overlay.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Globals, because the clock and the ports are plain function pointers and a lambda given to them
// cannot capture the fixture.
uint64_t g_onscreen_now = 0;
uint16_t g_pad = 0;
bool g_pad_ok = true;

int32_t read_pad(PadData* out) {
    // A failed read leaves the caller's data as it was.
    if (!g_pad_ok) return -1;
    // The 16-bit mask is split over two bytes, the low one first, so the button 0x1000 arrives as
    // 0x10 in the second.
    out->button[PW_DIGITAL1] = g_pad & 0xFF;
    out->button[PW_DIGITAL2] = g_pad >> 8;
    return 0;
}

// A copy of one overlay item; an empty text marks a rectangle.
struct Shown {
    float x, y, w, h;
    uint32_t colour;
    std::string text;
};

class Onscreen : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        ui_reset();
        ui_onscreen_reset();
        overlay_clear_layer(UI_LAYER);
        UiChannel& c = ui_channel;
        c.enabled = true;
        c.generation = "g1";
        c.session = "s1";
        // Saved before they are replaced below, so that TearDown can put the real ones back.
        saved_ports = ui_ports;
        saved_now = ui_now_ms;
        ui_ports = {[] { return true; }, [](const char*) { return true; }, read_pad};
        ui_now_ms = [] { return g_onscreen_now; };
        g_onscreen_now = 1000;
        g_pad = 0;
        g_pad_ok = true;
    }
    // Without the restore, later tests in this process would run on a clock that stands still and
    // a scripted pad.
    void TearDown() override {
        ui_ports = saved_ports;
        ui_now_ms = saved_now;
        ui_reset();
        ui_onscreen_reset();
        overlay_clear_layer(UI_LAYER);
        ControlTest::TearDown();
    }
    // Replaces the whole slot, so anything set by an earlier ack is gone. The generation and
    // session match those given to the channel in SetUp.
    void offer(uint64_t rev, const char* kind, std::vector<std::string> allowed, uint64_t remaining = 10000,
               const char* prompt = "p1") {
        UiPrompt p;
        p.rev = rev;
        p.generation = "g1";
        p.session = "s1";
        p.prompt = prompt;
        p.match = "m1";
        p.kind = kind;
        p.remaining_ms = remaining;
        p.allowed = std::move(allowed);
        p.title = "Rematch?";
        p.confirm = "Yes";
        p.cancel = "No";
        // The prompt is dated with the time of the last frame, not of the one to come. Offered at
        // 1000 with 300 ms, it has run out at 1300.
        p.received_tick = g_onscreen_now;
        std::lock_guard hold(ui_channel.lock);
        ui_channel.prompt_slot = p;
    }
    // Changes only the answer's fields and the rev and leaves the question itself in place, so the
    // same question goes on under a higher rev.
    void ack(uint64_t rev, uint64_t seq, const char* status) {
        std::lock_guard hold(ui_channel.lock);
        ui_channel.prompt_slot.rev = rev;
        ui_channel.prompt_slot.ack_seq = seq;
        ui_channel.prompt_slot.ack_status = status;
        ui_channel.prompt_slot.received_tick = g_onscreen_now;
    }
    // Time and pad are set first, since the frame reads both. The return value is what the frame
    // logged.
    std::string frame(uint64_t at, uint16_t pad) {
        g_onscreen_now = at;
        g_pad = pad;
        return control_capturing([] { ui_onscreen_frame(); });
    }
    std::vector<Shown> layer() {
        const OverlayLayer& l = overlay_lists().layers[UI_LAYER];
        std::vector<Shown> out;
        for (uint32_t i = 0; i < l.count; i++) {
            const OverlayItem& it = l.items[i];
            // Items hold an offset into the layer's text buffer. Copying the string keeps the list
            // valid after the layer is drawn again.
            out.push_back(
                {it.x, it.y, it.w, it.h, it.colour, it.is_text ? std::string(l.text + it.text) : ""});
        }
        return out;
    }
    bool has_rect(float x, float y, float w, float h, uint32_t colour) {
        for (const Shown& s : layer())
            if (s.text.empty() && s.x == x && s.y == y && s.w == w && s.h == h && s.colour == colour)
                return true;
        return false;
    }
    const Shown* text(const std::string& t) {
        // Static, because the vector from layer() is gone when this returns. The next successful
        // call overwrites it, so a result must be used before another text is looked up.
        static Shown found;
        for (const Shown& s : layer())
            if (s.text == t) return &(found = s);
        return nullptr;
    }
    UiOnscreenPorts saved_ports{};
    uint64_t (*saved_now)() = nullptr;
};

TEST_F(Onscreen, ArmingAfter700MsAndOnePressAnswers) {
    offer(1, "rematch", {"accept", "decline"});
    std::string log = frame(1000, UI_CROSS);
    EXPECT_TRUE(
        has(log, "[df] in-game question shown: rematch for match m1 (10000 ms, buttons Cross/Circle)"))
        << log;
    EXPECT_TRUE(ui_channel.ready.load());
    EXPECT_EQ(ui_channel.adopted_rev.load(), 1u);
    // The 700 ms are over at 1700, but the button has been down since the question appeared.
    // Arming also needs a frame with the buttons up.
    frame(1710, UI_CROSS);
    EXPECT_FALSE(ui_state.armed) << "a press held since before the question";
    frame(1720, 0);
    EXPECT_TRUE(ui_state.armed);
    frame(1730, UI_CROSS | UI_CIRCLE);
    EXPECT_EQ(ui_state.pending.seq, 0u) << "two buttons at once";
    // The release between presses is needed, as only a button that goes down counts.
    frame(1740, 0);
    log = frame(1750, UI_CROSS);
    EXPECT_TRUE(has(log, "in-game question answered: accept (match m1)")) << log;
    EXPECT_EQ(ui_channel.action_slot.seq, 1u);
    EXPECT_EQ(ui_channel.action_slot.action, "accept");
    // The second press comes while answer 1 still waits for its acknowledgement and must not
    // replace it.
    frame(1760, 0);
    frame(1770, UI_CIRCLE);
    EXPECT_EQ(ui_state.pending.action, "accept") << "one answer outstanding";
    ack(2, 1, "pending");
    frame(1780, 0);
    EXPECT_EQ(ui_state.pending.seq, 1u) << "pending keeps it";
    ack(3, 1, "ok");
    frame(1790, 0);
    EXPECT_EQ(ui_state.pending.seq, 0u);
    // Taken at once and numbered 2: the acks raised the rev from 1 to 3 for the same question
    // without starting the 700 ms again.
    log = frame(1800, UI_CIRCLE);
    EXPECT_EQ(ui_state.pending.seq, 2u);
    EXPECT_EQ(ui_state.pending.action, "decline");
}

// The order of the allowed list does not decide: Cross gives "ready" although "lobby" stands
// first. Two buttons may share an action, and a button without one gives an empty string, not
// null.
TEST_F(Onscreen, TheActionTable) {
    UiPromptState s;
    s.prompt.allowed = {"lobby", "ready"};
    EXPECT_STREQ(ui_action_for_button(s, UI_CROSS), "ready");
    EXPECT_STREQ(ui_action_for_button(s, UI_CIRCLE), "lobby");
    EXPECT_STREQ(ui_action_for_button(s, UI_SQUARE), "lobby");
    EXPECT_STREQ(ui_action_for_button(s, 0x1000), "");
    s.prompt.allowed = {"back_to_line", "sit_out", "next", "decline"};
    EXPECT_STREQ(ui_action_for_button(s, UI_CROSS), "back_to_line");
    EXPECT_STREQ(ui_action_for_button(s, UI_CIRCLE), "decline");
    EXPECT_STREQ(ui_action_for_button(s, UI_SQUARE), "next");
}

TEST_F(Onscreen, TheChallengerHoldsThePadsUntilAllAreUp) {
    // With 500 ms from 1000 the question is over at 1500, before the next frame at 1600.
    offer(1, "challenger", {"accept"}, 500);
    frame(1000, 0);
    EXPECT_TRUE(ui_onscreen_holds_pads());
    frame(1600, UI_CROSS);
    EXPECT_TRUE(ui_onscreen_holds_pads()) << "over, but a button is still down";
    // A failed read does not count as all buttons up; only the good read at 1620 lets the pads go.
    g_pad_ok = false;
    frame(1610, 0);
    EXPECT_TRUE(ui_onscreen_holds_pads()) << "an unreadable pad keeps it";
    g_pad_ok = true;
    frame(1620, 0);
    EXPECT_FALSE(ui_onscreen_holds_pads());
    EXPECT_TRUE(has_rect(0, 0, 1280, 720, 0x00000048) || layer().empty());
}

TEST_F(Onscreen, ThePanelAndItsHints) {
    offer(1, "rematch", {"accept", "decline"});
    frame(1000, 0);
    EXPECT_TRUE(has_rect(250, 232, 780, 268, 0x080a12f8));
    EXPECT_TRUE(has_rect(250, 232, 780, 4, 0xffd648ff));
    ASSERT_NE(text("Rematch?"), nullptr);
    EXPECT_EQ(text("Rematch?")->colour, 0xffd648ffu);
    ASSERT_NE(text("A"), nullptr);
    EXPECT_EQ(text("A")->x, 280 + 32);
    ASSERT_NE(text("B"), nullptr);
    EXPECT_GE(text("B")->x, 640 + 32);
    // The mask changes only the last byte, ff to 55: 0x6ed26eff becomes 0x6ed26e55, the same
    // colour at a lower opacity.
    EXPECT_EQ(text("A")->colour, 0x6ed26effu & 0xefdf7f55u) << "dim for 700 ms";
    size_t items = layer().size();
    frame(1100, 0);
    EXPECT_EQ(layer().size(), items) << "the same draw key leaves the layer";
    frame(1800, 0);
    EXPECT_EQ(text("A")->colour, 0x6ed26effu);
    ui_onscreen_reset();
    overlay_clear_layer(UI_LAYER);
    // With "lobby" alone there is nothing for Cross, so its hint is left out and the Circle hint
    // moves into the first place at 280.
    offer(2, "rematch", {"lobby"}, 10000, "p2");
    std::string log = frame(2000, 0);
    EXPECT_TRUE(has(log, "buttons Circle)")) << log;
    EXPECT_EQ(text("A"), nullptr);
    ASSERT_NE(text("B"), nullptr);
    EXPECT_EQ(text("B")->x, 280 + 32);
}

TEST_F(Onscreen, HiddenAndRunOutPromptsClearTheLayer) {
    // No time left from the start, so it is never drawn.
    offer(1, "rematch", {"accept"}, 0);
    frame(1000, 0);
    EXPECT_TRUE(layer().empty()) << "remaining 0";
    offer(2, "rematch", {"accept"}, 300);
    frame(1000, 0);
    EXPECT_FALSE(layer().empty());
    frame(1300, 0);
    EXPECT_TRUE(layer().empty()) << "run out";
    offer(3, "hidden", {});
    frame(1400, 0);
    EXPECT_TRUE(layer().empty());
}

// Seconds are rounded up, so 3001 ms still shows 4 and the last millisecond shows 1. The colour
// changes at exactly 3000 ms left, together with the step to 3.
TEST_F(Onscreen, CountdownSecondsAndColours) {
    const struct {
        uint64_t left;
        uint32_t seconds;
        uint32_t colour;
    } cases[] = {{4000, 4, 0xf5f5f5ff}, {3001, 4, 0xf5f5f5ff}, {3000, 3, 0xff6e6eff}, {1, 1, 0xff6e6eff}};
    for (const auto& c : cases) {
        // Each case offers rev 1 again, so what was remembered of the last one has to go first.
        ui_onscreen_reset();
        overlay_clear_layer(UI_LAYER);
        // Set before the offer, which takes its date from this clock; the case before has moved it
        // on.
        g_onscreen_now = 1000;
        offer(1, "rematch", {"accept"});
        {
            std::lock_guard hold(ui_channel.lock);
            // Written after the offer, which replaces the slot, and before the frame that reads
            // it. The question's own 10000 ms outlast the 5000 ms countdown.
            ui_channel.prompt_slot.countdown_ms = 5000;
            ui_channel.prompt_slot.total_ms = 5000;
        }
        frame(1000 + 5000 - c.left, 0);
        const Shown* s = text(std::to_string(c.seconds));
        ASSERT_NE(s, nullptr) << c.left;
        EXPECT_EQ(s->colour, c.colour) << c.left;
    }
}

// Text needs the large form if a character lies outside the font or a UTF-8 sequence is cut off,
// as in "ab" with a lone lead byte. Two-byte characters alone are no reason for it.
TEST_F(Onscreen, TextOutsideTheFontIsDrawnLarger) {
    EXPECT_TRUE(ui_text_needs_large("\xE6\x97\xA5\xE6\x9C\xAC"));
    EXPECT_TRUE(ui_text_needs_large("ab\xC3"));
    EXPECT_FALSE(ui_text_needs_large("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"));
    EXPECT_FALSE(ui_text_needs_large("plain"));
    overlay_begin_layer(UI_LAYER);
    ui_draw_text_line("one\ntwo", 280, 332, 2, 1, 720);
    // The last argument is the widest the line may be: ten letters are shortened to fit 30, but
    // not to nothing.
    ui_draw_text_line("abcdefghij", 280, 366, 2, 1, 30);
    overlay_end();
    std::vector<Shown> l = layer();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].text, "one") << "the first line only";
    EXPECT_LE(overlay_text_width(l[1].text.c_str(), 2), 30) << l[1].text;
    EXPECT_FALSE(l[1].text.empty());
}

TEST_F(Onscreen, AnOverlayThatIsNotUsableKeepsThePromptHidden) {
    ui_ports.overlay_usable = [] { return false; };
    offer(1, "rematch", {"accept"});
    frame(1000, 0);
    EXPECT_FALSE(ui_channel.ready.load());
    EXPECT_TRUE(layer().empty());
    // Frames are counted even while nothing can be shown, so the count says that frames run and
    // `ready` says whether a question can appear.
    EXPECT_EQ(ui_channel.frame_counter.load(), 1u);
}

// One prompt goes the whole way round: file, thread, slot, frame, and then back through the
// channel's ready flag and rev into the ready file.
TEST_F(Onscreen, BothSidesTogether) {
    auto dir = test_temp_dir("qvra-ui-both");
    std::filesystem::create_directories(dir);
    ui_channel.ui_dir = dir.string();
    // Nothing moves the fake clock in this test, so the real one is put back before the thread
    // starts.
    ui_now_ms = saved_now;
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the thread looks for it.
    std::ofstream(dir / "ui.json", std::ios::binary)
        << R"({"v": 1, "rev": 2, "generation": "g1", "session": "s1", "prompt": "p", "match": "m", "kind": "notice", )"
           R"("remaining_ms": 60000, "allowed": [], "body": "hello"})";
    ui_channel.thread = std::thread(ui_file_thread, &ui_channel);
    ASSERT_SOON([] {
        control_capturing([] { ui_onscreen_frame(); });
        return ui_state.prompt.rev == 2;
    }());
    ASSERT_SOON([&] {
        control_capturing([] { ui_onscreen_frame(); });
        std::ifstream in(dir / "ui_ready.json", std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), {});
        // A missing or half-written file lacks one of the two members, and the wait simply tries
        // again.
        return text.find("\"ready\":true") != std::string::npos &&
               text.find("\"rev\":2}") != std::string::npos;
    }());
    // Stops the thread first, so it no longer works in the directory removed below.
    ui_close();
    ui_channel.ui_dir.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
