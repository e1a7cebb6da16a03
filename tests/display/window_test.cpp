// The game window's fit, keys and title, the null backend, and both windows on the host's own
// window system (Xvfb on Linux, Wine on Windows).
#include <cstring>
#include <string>

#include "display/game_window.h"
#include "display/null_backend.h"
#include "display/renderer/renderer.h"
#include "display/renderer/validation.h"
#include "display/status_font.h"
#include "display/window_fit.h"
#include "test_support.h"

namespace {

// Checks window sizing, Esc and title rules, the null backend's recording, validation messages and
// the status font by calling them directly, then drives real host windows through posted keys and
// message pumping. The direct tests are mostly tables of cases, run in a loop with the case named
// in the trace. The window tests skip when the host has no display, and most run their body
// through the isolation macros because the windows, hooks and flags are globals. Tests that swap a
// global operation table or hook in place save it first and put it back before they end.
TEST(WindowFit, ScalesShrinksAndCentres) {
    struct Case {
        const char* name;
        uint32_t dpi;
        DisplayRect work;  // w 0: no monitor
        uint32_t w, h;
        int32_t x, y;
    };
    for (Case c : {
             // The request is scaled by dpi / 96, then compared with the work area. At 144 dpi
             // 1280x720 becomes 1920x1080, which fills a 1080p work area, so 90% of that area is
             // used, 1728x972, centred at (1920 - 1728) / 2 = 96 and (1080 - 972) / 2 = 54. On
             // 1366x728 the result does not go below the unscaled 1280x720, which leaves margins
             // of 43 and 4. When even that does not fit, the window starts at the monitor's own
             // corner (1920, 0) instead of a negative offset from it.
             Case{"96 dpi fits", 96, {0, 0, 1920, 1040}, 1280, 720, 320, 160},
             Case{"144 dpi on 1080p is shrunk", 144, {0, 0, 1920, 1080}, 1728, 972, 96, 54},
             Case{"144 dpi on a small screen keeps the request", 144, {0, 0, 1366, 728}, 1280, 720, 43, 4},
             Case{"192 dpi on 4K", 192, {0, 0, 3840, 2160}, 2560, 1440, 640, 360},
             Case{"second monitor, too small: from its edge", 96, {1920, 0, 1024, 600}, 1280, 720, 1920, 0},
             Case{"no monitor", 144, {0, 0, 0, 0}, 1920, 1080, 0, 0},
         }) {
        SCOPED_TRACE(c.name);
        DisplayMonitor m{c.work, c.work, 0};
        // A null monitor means there is nothing to fit into: the size is still scaled by dpi, but
        // the result is marked as not positioned and x and y stay 0.
        DisplayFit fit = display_fit_window(1280, 720, c.dpi, c.work.w ? &m : nullptr);
        EXPECT_EQ(fit.client_w, c.w);
        EXPECT_EQ(fit.client_h, c.h);
        EXPECT_EQ(fit.positioned, c.work.w != 0);
        EXPECT_EQ(fit.x, c.x);
        EXPECT_EQ(fit.y, c.y);
    }
}

TEST(WindowFit, SettingsOutsideTheirRangeGiveDefaults) {
    struct DpiCase {
        const char* test_dpi;
        uint32_t monitor, dpi;
    };
    // The setting wins over the monitor's value when it is a whole number in range: 48 is
    // accepted, while 47 falls back to the monitor's 120. Trailing letters, a minus sign or a
    // number too large to hold also reject the setting, and with the monitor's value at 0 the
    // answer is then 96.
    for (DpiCase c : {DpiCase{"144", 96, 144}, DpiCase{"48", 0, 48}, DpiCase{"47", 120, 120}, DpiCase{"abc", 0, 96},
                      DpiCase{"", 30, 96}, DpiCase{nullptr, 120, 120}, DpiCase{"144dpi", 0, 96},
                      DpiCase{"99999999999999999999", 0, 96}, DpiCase{"-144", 0, 96}}) {
        SCOPED_TRACE(c.test_dpi ? c.test_dpi : "unset");
        EXPECT_EQ(display_choose_dpi(c.test_dpi, c.monitor), c.dpi);
    }
    struct PointCase {
        const char* text;
        bool ok;
        int32_t x, y;
    };
    for (PointCase c : {PointCase{"100,200", true, 100, 200}, PointCase{"-1920,0", true, -1920, 0},
                        PointCase{"abc", false, 0, 0}, PointCase{"1,", false, 0, 0}, PointCase{",1", false, 0, 0},
                        PointCase{"1;2", false, 0, 0}, PointCase{"99999999999,1", false, 0, 0},
                        PointCase{nullptr, false, 0, 0}}) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        // Both start at 7 so that a rejected text has to write zeros; leaving the outputs
        // untouched would fail the checks below.
        int32_t x = 7, y = 7;
        EXPECT_EQ(display_parse_point(c.text, &x, &y), c.ok);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

// The Esc rules ask a hook of this shape whether a match is running: nonzero means closing needs a
// second Esc, 0 means one is enough. The host window tests further down install the same function.
int32_t online_match() { return 1; }
int32_t offline() { return 0; }

TEST(WindowKeys, EscRules) {
    struct Press {
        uint64_t ms;
        bool repeat, panel, fullscreen;
        DisplayEscAction action;
    };
    struct Case {
        const char* name;
        int32_t (*hook)();
        std::vector<Press> presses;
    };
    // A warning lasts about 3 s and a late press starts a new one: after 1000 the press at 4500 is
    // 3500 ms later and warns again, and 5500 is only 1000 ms after that, so it closes. A first
    // press at clock 0 must still count as a press, and one 3000 ms later closes. Key repeats and
    // presses under the panel are ignored, and in fullscreen Esc leaves fullscreen instead of
    // closing.
    const Case cases[] = {
        {"no hook: one Esc closes", nullptr, {{5, false, false, false, DISPLAY_ESC_CLOSE}}},
        {"hook says offline", offline, {{5, false, false, false, DISPLAY_ESC_CLOSE}}},
        {"online: Esc, Esc 3.5 s later, Esc 1 s later",
         online_match,
         {{1000, false, false, false, DISPLAY_ESC_WARN},
          {4500, false, false, false, DISPLAY_ESC_WARN},
          {5500, false, false, false, DISPLAY_ESC_CLOSE}}},
        {"online at the very start of the clock", online_match,
         {{0, false, false, false, DISPLAY_ESC_WARN}, {3000, false, false, false, DISPLAY_ESC_CLOSE}}},
        {"held down, panel shown, fullscreen",
         nullptr,
         {{5, true, false, false, DISPLAY_ESC_IGNORE},
          {6, false, true, false, DISPLAY_ESC_IGNORE},
          {7, false, false, true, DISPLAY_ESC_LEAVE_FULLSCREEN}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is fresh for each case but carried through its presses, since the decision for
        // a second Esc depends on the time of the first.
        DisplayEscState s{};
        for (const Press& p : c.presses)
            EXPECT_EQ(display_esc_decide(&s, p.repeat, p.panel, p.fullscreen, c.hook, p.ms), p.action) << p.ms;
    }
}

TEST(WindowTitle, LineForms) {
    char line[256];
    display_title_line(line, sizeof line, "Lantern", false, 59.94);
    // The live-draw renderer names its internal resolution: native with no setting.
    EXPECT_STREQ(line, "Lantern | FPS: 59.94 | draws: 0 | Native (720p)");
    // While the warning is up it replaces the whole status part, so the frame rate passed here
    // does not appear.
    display_title_line(line, sizeof line, "Lantern", true, 59.94);
    EXPECT_STREQ(line, "Lantern | Press Esc again to close the game -- an online match counts as a loss");
    std::string long_base(300, 'x');
    // The stated capacity is 64 although the buffer holds 256, so a 300 character title must be
    // cut to 63 characters and a terminator.
    display_title_line(line, 64, long_base.c_str(), false, 1);
    EXPECT_EQ(std::strlen(line), 63u);
}

TEST(NullBackend, SlotsColoursLinesAndFrames) {
    const RsxBackendOps& t = null_backend_ops;
    EXPECT_EQ(t.user_data, &null_backend);
    EXPECT_TRUE(t.init && t.shutdown && t.begin_frame && t.end_frame && t.present && t.set_render_target &&
                t.set_viewport && t.clear && t.draw_arrays && t.draw_indexed);
    // These slots are left null, so a caller has to test them before calling, unlike the ones
    // checked above.
    EXPECT_FALSE(t.set_blend || t.set_depth_stencil || t.set_color_mask || t.set_alpha_test || t.set_shader ||
                 t.set_vertex_attribs || t.bind_texture);
    // Red and blue change places and alpha is dropped: in 0xFF284060 red 28, green 40 and blue 60
    // come out as 0x604028, the order a Windows COLORREF uses.
    EXPECT_EQ(null_backend_colorref(0xFF284060), 0x604028u);
    EXPECT_EQ(null_backend_colorref(0x00FF0000), 0x0000FFu);
    // The backend is one global object, so its frames, recorded operations and print counters are
    // reset before anything is counted.
    null_backend_reset(DISPLAY_INITIAL_CLEAR);
    testing::internal::CaptureStdout();
    t.clear(t.user_data, 0xF3, 0xFF284060, 1.0f, 0);
    // One clear and two draws per turn make 1 + 2 * (NULL_BACKEND_FRAME_OPS + 20) operations, more
    // than a frame can hold. Each kind of draw is also called more than 20 times, so the limit on
    // printed lines is reached for both.
    for (uint32_t i = 0; i < NULL_BACKEND_FRAME_OPS + 20; i++) {
        t.draw_arrays(t.user_data, 8, i * 4, 4);
        t.draw_indexed(t.user_data, 5, i, 3);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines_with(out, "[RSX null] draw_arrays(prim=8, first="), 20);
    EXPECT_EQ(count_lines_with(out, "[RSX null] draw_indexed(prim=5, offset="), 20);
    EXPECT_EQ(null_backend.clear_colorref, 0x604028u);
    // Operations gather in the frame under way and can be read only after end_frame, so the last
    // frame is still empty here.
    EXPECT_EQ(null_backend_last_frame().count, 0u);  // nothing finished yet
    t.end_frame(t.user_data);
    NullFrame f = null_backend_last_frame();
    ASSERT_EQ(f.count, NULL_BACKEND_FRAME_OPS);
    // What does not fit is counted, not stored: everything issued, clear included, less the
    // NULL_BACKEND_FRAME_OPS that were kept.
    EXPECT_EQ(f.overflow, 1 + 2 * (NULL_BACKEND_FRAME_OPS + 20) - NULL_BACKEND_FRAME_OPS);
    EXPECT_EQ(f.ops[0].kind, NULL_OP_CLEAR);
    EXPECT_EQ(f.ops[0].a, 0xF3u);
    EXPECT_EQ(f.ops[0].b, 0xFF284060u);
    EXPECT_EQ(f.ops[1].kind, NULL_OP_DRAW_ARRAYS);
    // The order is clear, arrays, indexed, arrays, so entry 3 is the draw_arrays of turn i = 1:
    // its first vertex is 1 * 4 = 4 and its count is 4.
    EXPECT_EQ(f.ops[3].c, 4u);
    EXPECT_EQ(f.ops[3].b, 4u);
    EXPECT_EQ(null_backend.frames, 1u);
    t.end_frame(t.user_data);  // an empty frame replaces it
    EXPECT_EQ(null_backend_last_frame().count, 0u);
}

TEST(WindowFit, PictureKeepsItsAspect) {
    struct Case {
        uint32_t client_w, client_h;
        DisplayRect picture;
    };
    // The 1280x720 picture is scaled to the tighter side and centred. In 1000x360 the height
    // limits it: 360 * 16 / 9 = 640 wide, with (1000 - 640) / 2 = 180 on either side. In 1000x1000
    // the exact height is 562.5, and the whole-pixel result is 218 above, 563 of picture and 219
    // below. A 1x1 client area still gets a 1x1 picture, not an empty one.
    for (Case c : {
             Case{1280, 720, {0, 0, 1280, 720}},
             Case{640, 360, {0, 0, 640, 360}},
             Case{1000, 360, {180, 0, 640, 360}}, // bands left and right
             Case{960, 720, {0, 90, 960, 540}},   // bands above and below
             Case{2560, 1080, {320, 0, 1920, 1080}},
             Case{1000, 1000, {0, 218, 1000, 563}}, // the far edge rounded
             Case{1, 1, {0, 0, 1, 1}},
         }) {
        SCOPED_TRACE(std::to_string(c.client_w) + "x" + std::to_string(c.client_h));
        DisplayRect r = display_fit_picture(c.client_w, c.client_h, 1280, 720);
        EXPECT_EQ(r.x, c.picture.x);
        EXPECT_EQ(r.y, c.picture.y);
        EXPECT_EQ(r.w, c.picture.w);
        EXPECT_EQ(r.h, c.picture.h);
    }
}

TEST(WindowFit, OutputSizesAreClampedAndToldOnce) {
    // The message is printed once however often a size is clamped, so this needs a run in which
    // nothing has been clamped before.
    RUN_ISOLATED({}, [] {
        struct Case {
            uint32_t w, h, largest, want_w, want_h;
            bool clamped;
        };
        testing::internal::CaptureStdout();
        // The two sides are clamped separately, without keeping the aspect: 16384x600 becomes
        // 8192x600. A side exactly at the limit is accepted and does not count as clamped. The
        // last case passes a lower limit of its own.
        for (Case c : {Case{1280, 720, DISPLAY_MAX_SIDE, 1280, 720, false},
                       Case{16384, 16384, DISPLAY_MAX_SIDE, 8192, 8192, true},
                       Case{16384, 600, DISPLAY_MAX_SIDE, 8192, 600, true},
                       Case{8192, 8192, DISPLAY_MAX_SIDE, 8192, 8192, false},
                       Case{8192, 720, 4096, 4096, 720, true}}) {
            uint32_t w = c.w, h = c.h;
            ISO_CHECK(display_clamp_size(&w, &h, c.largest) == c.clamped);
            ISO_CHECK(w == c.want_w && h == c.want_h);
        }
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(
                      out, "[rsx] RSX_W x RSX_H 16384x16384 is larger than the renderer takes: the picture "
                           "is 8192x8192\n") == 1);
        // Three of the five cases clamp, yet only the first, 16384x16384, may have printed a line.
        return count_lines_with(out, "larger than the renderer takes") == 1;
    });
}

TEST(Validation, EachTextOnceThenItsCount) {
    D3d12Validation v{};
    testing::internal::CaptureStderr();
    // "first" comes three times and "second" once. A text is printed when it is first seen, and
    // the summary adds a count only for texts that came again, so there is a "3 times" line for
    // "first" and none for "second".
    for (const char* line : {"first", "second", "first", "first"})
        d3d12_validation_note(&v, line);
    d3d12_validation_summary(&v);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v.kinds, 2u);
    EXPECT_EQ(v.total, 4u);
    EXPECT_EQ(count_lines_with(err, "[D3D12] validation: first\n"), 1);
    EXPECT_EQ(count_lines_with(err, "[D3D12] validation: second\n"), 1);
    EXPECT_EQ(count_lines_with(err, "[D3D12] validation: 3 times: first\n"), 1);
    EXPECT_EQ(count_lines_with(err, "times: second"), 0);
    EXPECT_EQ(count_lines_with(err, "[D3D12] validation: 4 messages, 2 different\n"), 1);
}

TEST(Validation, QuietRunSaysNothingAndTheTableHasALimit) {
    D3d12Validation v{};
    testing::internal::CaptureStderr();
    // With nothing noted the summary prints nothing; the line count below would be one too high
    // otherwise.
    d3d12_validation_summary(&v);
    // Every number is a new text, so the last three find the table full. The output is one line
    // per tracked text plus a single notice that the table is full, and the three are counted as
    // untracked.
    for (uint32_t i = 0; i < D3D12_VALIDATION_KINDS + 3; i++)
        d3d12_validation_note(&v, std::to_string(i).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines_with(err, "[D3D12] validation: "), static_cast<int>(D3D12_VALIDATION_KINDS) + 1);
    EXPECT_EQ(count_lines_with(err, "the rest are counted only"), 1);
    EXPECT_EQ(v.untracked, 3u);
}

TEST(StatusFont, GlyphsAndClipping) {
    // Lower and upper case share a glyph, so the font needs only one set of letters.
    EXPECT_EQ(status_glyph('a'), status_glyph('A'));
    for (char c : std::string("tidemill null backend | 60 FPS | frame 123 Clear: #604028")) {
        if (c != ' ') {
            EXPECT_NE(status_glyph(c), nullptr) << c;
        }
    }
    // A character without a glyph gives null, which a caller must allow for.
    EXPECT_EQ(status_glyph('~'), nullptr);
    uint32_t px[8 * 8] = {};
    status_draw_text(px, 8, 8, 8, -3, -3, 2, 0xFFFFFF, "||||");  // mostly outside: clipped, no write past
    int lit = 0;
    for (uint32_t p : px) lit += p != 0;
    // Clipping has to cut the text per pixel: dropping a string because it starts at -3 would
    // leave the buffer dark.
    EXPECT_GT(lit, 0);
}

// Windows need a display: Xvfb under the test script, Wine's own under Windows.
bool have_display() { return display_window_ops.start(); }

// Pumps until `holds` or the test wait limit.
template <typename Holds> bool pump_until(int32_t (*pump)(), Holds holds) {
    // Messages are pumped before the condition is tested on each try, and the pump's result is
    // dropped, so the -1 it returns after a close does not end the wait.
    return test_wait_until([&] {
        pump();
        return holds();
    });
}

TEST(GameWindow, KeysOnTheHostWindow) {
    if (!have_display()) GTEST_SKIP() << "no display";
    RUN_ISOLATED(({{"PS3_TEST_DPI", "144"}, {"PS3_WINDOW_MONITOR", "0,0"}}), [] {
        ISO_CHECK(display_create_window(640, 360, "Lantern Clash") == 0);
        ISO_CHECK(game_window.dpi == 144);
        // The requested client area is scaled by 144 / 96 = 1.5, so 640x360 becomes 960x540.
        ISO_CHECK(game_window.client_w == 960 && game_window.client_h == 540);
        DisplayWindow* w = game_window.window;
        // A posted key takes effect only when messages are pumped, so each step waits for the
        // state it should change before the next key is posted.
        display_window_ops.post_key(w, DISPLAY_KEY_F11, false);
        ISO_CHECK(pump_until(display_pump_messages, [] { return game_window.fullscreen.load() == 1; }));
        display_window_ops.post_key(w, DISPLAY_KEY_ENTER, true);
        ISO_CHECK(pump_until(display_pump_messages, [] { return game_window.fullscreen.load() == 0; }));
        // Online: the first Esc only warns; a plain key does nothing.
        display_set_esc_hook(online_match);
        display_window_ops.post_key(w, DISPLAY_KEY_OTHER, false);
        display_window_ops.post_key(w, DISPLAY_KEY_ESCAPE, false);
        // Waiting for the recorded press time proves the first Esc was handled; testing closed
        // straight after posting would pass even if the key had not arrived.
        ISO_CHECK(pump_until(display_pump_messages, [] { return game_window.esc.first_press_ms != 0; }));
        ISO_CHECK(game_window.closed == 0);
        display_window_ops.post_key(w, DISPLAY_KEY_ESCAPE, false);
        ISO_CHECK(pump_until(display_pump_messages, [] { return game_window.closed == 1; }));
        // After the close the pump keeps answering -1, so a loop that asks again gets the same
        // answer, and the window handle reads 0.
        ISO_CHECK(display_pump_messages() == -1);
        ISO_CHECK(display_pump_messages() == -1);
        ISO_CHECK(display_window_handle() == 0);
        return true;
    });
}

TEST(GameWindow, BackgroundModes) {
    if (!have_display()) GTEST_SKIP() << "no display";
    struct Case {
        const char* background;
        const char* hidden;
    };
    // Fullscreen is requested in all three cases, so the check for 0 below shows that the
    // background setting overrides it.
    for (Case c : {Case{"1", nullptr}, Case{"2", nullptr}, Case{"2", "1"}}) {
        SCOPED_TRACE(c.background);
        RUN_ISOLATED_MATCHING(({{"PS3_WINDOW_BACKGROUND", c.background}, {"PS3_WINDOW_HIDDEN", c.hidden},
                                {"PS3_FULLSCREEN", "1"}}),
                              "", [] {
                                  ISO_CHECK(display_create_window(320, 200, nullptr) == 0);
                                  ISO_CHECK(game_window.fullscreen.load() == 0);  // not in the background
                                  // A null title falls back to the built-in name.
                                  ISO_CHECK(std::strcmp(game_window.base_title, "tidemill") == 0);
                                  ISO_CHECK(display_pump_messages() == 0);
                                  return true;
                              });
    }
}

TEST(BackendWindow, EscAndCloseWithTheSameRule) {
    if (!have_display()) GTEST_SKIP() << "no display";
    RUN_ISOLATED({}, [] {
        ISO_CHECK(d3d12_backend_init(320, 200, nullptr) == 0);
        ISO_CHECK(std::strcmp(d3d12_backend.title, "tidemill") == 0);
        DisplayWindow* w = d3d12_backend.window;
        display_set_esc_hook(online_match);
        display_window_ops.post_key(w, DISPLAY_KEY_ESCAPE, false);
        ISO_CHECK(pump_until(d3d12_pump_messages, [] { return d3d12_backend.esc.first_press_ms != 0; }));
        ISO_CHECK(d3d12_backend.window_closed == 0);
        // The gate still counts a frame while the Esc warning is up: a first Esc must not stop
        // presenting.
        d3d12_present_gate();
        ISO_CHECK(d3d12_backend.frame_counter == 1);
        // Without a hook one Esc closes, so the second press does not have to land within the
        // warning's time.
        display_set_esc_hook(nullptr);
        display_window_ops.post_key(w, DISPLAY_KEY_ESCAPE, false);
        ISO_CHECK(pump_until(d3d12_pump_messages, [] { return d3d12_backend.window_closed == 1; }));
        ISO_CHECK(d3d12_pump_messages() == -1);
        return true;
    });
}

// A client area that changed: the swap chain follows at the next present, with the picture fitted.
TEST(BackendWindow, ResizedClientAreaRefitsThePicture) {
    if (!have_display()) GTEST_SKIP() << "no display";
    RUN_ISOLATED({}, [] {
        ISO_CHECK(d3d12_backend_init(320, 200, nullptr) == 0);
        testing::internal::CaptureStdout();
        // The 320x200 picture is refitted to a wider and then a narrower client area. At 640x200
        // the height limits it, so it stays 320x200 at (640 - 320) / 2 = 160. At 160x200 the width
        // limits it to 160x100, placed at (200 - 100) / 2 = 50.
        for (uint32_t w : {640u, 160u}) {
            DisplayEvent e{DISPLAY_EVENT_RESIZE, DISPLAY_KEY_OTHER, false, false, w, 200};
            // The event goes straight to the window procedure, so the test does not depend on the
            // host really resizing a window. The procedure only marks the resize as pending; the
            // present gate applies it and clears the mark.
            d3d12_window_proc(&d3d12_backend, e);
            ISO_CHECK(d3d12_backend.resize_pending == 1);
            d3d12_present_gate();
            ISO_CHECK(d3d12_backend.resize_pending == 0 && d3d12_backend.ready);
        }
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[D3D12] window 640x200: picture 320x200 at 160,0\n") == 1);
        ISO_CHECK(count_lines_with(out, "[D3D12] window 160x200: picture 160x100 at 0,50\n") == 1);
        return true;
    });
}

bool refuse_start() { return false; }
uint32_t no_error() { return 0; }

TEST(BackendWindow, NoDisplayFailsCleanly) {
    // The operation table is a global shared by both windows, so the copy is put back before the
    // results are checked and later tests get the host's own functions.
    DisplayWindowOps saved = display_window_ops;
    display_window_ops.start = refuse_start;
    display_window_ops.last_error = no_error;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d3d12_backend_init(1280, 720, "x"), -1);
    EXPECT_EQ(display_create_window(1280, 720, "x"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    display_window_ops = saved;
    EXPECT_EQ(count_lines_with(out, "[D3D12] ERROR: Window creation failed"), 1);
    // The 0 in the message is the value from no_error, which shows that the error code comes
    // through the replaced table.
    EXPECT_EQ(count_lines_with(out, "[RSX null] ERROR: CreateWindow failed (0)"), 1);
    EXPECT_EQ(d3d12_backend.window, nullptr);
    EXPECT_EQ(game_window.window, nullptr);
}

// The operation table holds plain function pointers, which cannot carry a capture, so the count
// lives in a global and is set to 0 before use.
int g_invalidates = 0;
void count_invalidate(DisplayWindow*) {
    g_invalidates++;
}

// The null backend's present repaints the game window's status through the hook the window's making
// installs (even a making the host refused), and not while the painting is suppressed.
TEST(NullBackend, PresentRepaintsTheGameWindowThroughItsHook) {
    void (*saved_hook)() = null_backend_present_hook;
    DisplayWindowOps saved = display_window_ops;
    DisplayWindow* saved_window = game_window.window;
    // The hook may have been left by an earlier test, so it is cleared to try a present with none
    // and to prove that the call below installs it.
    null_backend_present_hook = nullptr;
    null_backend_ops.present(null_backend_ops.user_data); // no hook: nothing
    display_window_ops.start = refuse_start;
    display_window_ops.last_error = no_error;
    display_window_ops.invalidate = count_invalidate;
    testing::internal::CaptureStdout();
    EXPECT_EQ(display_create_window(1280, 720, "x"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(null_backend_present_hook, &display_invalidate_status);
    // A repaint needs a window pointer that is not null, but none was created. The counting
    // function never reads through the pointer, so aligned storage is enough.
    alignas(8) static char fake_window[8];
    game_window.window = reinterpret_cast<DisplayWindow*>(fake_window);
    g_invalidates = 0;
    null_backend_ops.present(null_backend_ops.user_data);
    EXPECT_EQ(g_invalidates, 1);
    // The count must stay at 1 while painting is suppressed. Suppression is a global switch too,
    // so it is turned off again below.
    display_set_gdi_suppressed(1);
    null_backend_ops.present(null_backend_ops.user_data);
    EXPECT_EQ(g_invalidates, 1);
    display_set_gdi_suppressed(0);
    game_window.window = saved_window;
    display_window_ops = saved;
    null_backend_present_hook = saved_hook;
}

} // namespace
