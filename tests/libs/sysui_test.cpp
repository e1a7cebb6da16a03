#include <atomic>
#include <thread>

#include "display/window_host.h"
#include "input/pad_test_support.h"
#include "libs/sysui.h"
#include "libs/sysui_draw.h"
#include "libs/sysui_model.h"
#include "libs/sysui_panel_input.h"
#include "savedata_support.h"

namespace {

// A panel height whose list shows exactly `rows` rows.
int32_t height_for_rows(int32_t rows) {
    for (int32_t h = 180; h < 4000; h++)
        if (sysui_list_view(h, 100, 0).visible == rows) return h;
    return 0;
}

TEST(SysuiModel, ListOfTwentyWithRoomForFive) {
    int32_t h = height_for_rows(5);
    ASSERT_NE(h, 0);
    SysuiListView v = sysui_list_view(h, 20, 7);
    EXPECT_EQ(v.first, 3);
    EXPECT_TRUE(v.counter);
    EXPECT_EQ(sysui_list_view(h, 5, 4).first, 0);
    EXPECT_FALSE(sysui_list_view(h, 5, 4).counter);
}

TEST(SysuiModel, GeometryOverTheGameWindow) {
    SysuiRect r = sysui_panel_rect(true, 100, 50, 1920, 1080);
    EXPECT_EQ(r.w, 62 * 1920 / 100);
    EXPECT_EQ(r.h, 66 * 1080 / 100);
    EXPECT_EQ(r.x, 100 + (1920 - r.w) / 2);
    EXPECT_EQ(r.y, 50 + (1080 - r.h) / 2);
    SysuiRect small = sysui_panel_rect(true, 100, 50, 319, 1080),
              none = sysui_panel_rect(false, 9, 9, 1920, 1080);
    EXPECT_EQ(small.w, 62 * 1280 / 100);
    EXPECT_EQ(small.x, (1280 - small.w) / 2);
    EXPECT_EQ(none.h, 66 * 720 / 100);
    EXPECT_EQ(sysui_unit(200), 8);
    EXPECT_EQ(sysui_unit(480), 20);
}

TEST(SysuiModel, ButtonsHeldAtTheStartCountOnlyOnceReleased) {
    SysuiInput in;
    EXPECT_EQ(sysui_input_step(&in, SYSUI_CROSS, 0).end, SYSUI_GOES_ON);
    EXPECT_EQ(sysui_input_step(&in, SYSUI_CROSS, 15).end, SYSUI_GOES_ON);
    EXPECT_EQ(in.previous, SYSUI_START_MARKER);
    EXPECT_EQ(sysui_input_step(&in, 0, 30).end, SYSUI_GOES_ON);
    EXPECT_EQ(sysui_input_step(&in, SYSUI_CROSS, 45).end, SYSUI_CONFIRMED);
    SysuiInput back;
    sysui_input_step(&back, 0, 0);
    EXPECT_EQ(sysui_input_step(&back, SYSUI_CIRCLE, 15).end, SYSUI_BACKED_OUT);
}

TEST(SysuiModel, DirectionsWrapAndRepeat) {
    SysuiItem items[3] = {};
    SysuiPanel list{SYSUI_LIST, "t", nullptr, nullptr, items, 3, 2};
    SysuiInput in;
    sysui_input_step(&in, 0, 0);
    sysui_apply_move(&list, sysui_input_step(&in, SYSUI_DOWN, 100).move);
    EXPECT_EQ(list.selection, 0);                              // wrapped
    EXPECT_EQ(sysui_input_step(&in, SYSUI_DOWN, 499).move, 0); // held, before the first repeat
    EXPECT_EQ(sysui_input_step(&in, SYSUI_DOWN, 500).move, 1);
    EXPECT_EQ(sysui_input_step(&in, SYSUI_DOWN, 609).move, 0);
    EXPECT_EQ(sysui_input_step(&in, SYSUI_DOWN, 610).move, 1);
    EXPECT_EQ(sysui_input_step(&in, SYSUI_UP | SYSUI_DOWN, 611).move, -1); // UP is new
    SysuiPanel question{SYSUI_QUESTION, "t", "q", nullptr, nullptr, 0, 0};
    sysui_apply_move(&question, 1);
    EXPECT_EQ(question.selection, 1);
    sysui_apply_move(&question, 1);
    EXPECT_EQ(question.selection, 1);
    sysui_apply_move(&question, -1);
    EXPECT_EQ(question.selection, 0);
}

// Scripted input and clock for the loop: one held mask per step.
std::vector<uint16_t> g_held_script;
std::atomic<size_t> g_step{0};
uint64_t g_sysui_now = 0;
uint16_t scripted_held() {
    size_t i = g_step++;
    return i < g_held_script.size() ? g_held_script[i] : g_held_script.empty() ? 0 : g_held_script.back();
}
uint64_t scripted_now() {
    return g_sysui_now;
}
void scripted_sleep() {
    g_sysui_now += SYSUI_STEP_MS;
}
const SysuiLoopHooks kScripted = {scripted_held, scripted_now, scripted_sleep};

bool run_scripted(SysuiPanel* p, uint32_t timeout, std::vector<uint16_t> script) {
    g_held_script = std::move(script);
    g_step = 0;
    g_sysui_now = 1000;
    return sysui_panel_loop(p, timeout, kScripted);
}

TEST(SysuiPanel, NoticeTimesOutAndTheSwallowMaskOutlivesThePanel) {
    pad_test_start(); // a panel reads the pads: their back end as the tests start it, no sampler thread
    SysuiPanel notice{SYSUI_NOTICE, "t", "Deleted.", nullptr, nullptr, 0, 0};
    EXPECT_FALSE(run_scripted(&notice, 1500, {0}));
    EXPECT_GE(g_sysui_now, 1000u + 1500u);
    EXPECT_LT(g_sysui_now, 1000u + 1500u + 2 * SYSUI_STEP_MS);
    EXPECT_EQ(sysui_panel_active(), 0);
    // Closed with CROSS held: the port reads neutral until a read with nothing held, which is
    // neutral too; the next read is live.
    SysuiPanel q{SYSUI_QUESTION, "t", "q", nullptr, nullptr, 0, 0};
    EXPECT_TRUE(run_scripted(&q, 0, {0, SYSUI_CROSS}));
    EXPECT_EQ(sysui_pad_swallowed(0, SYSUI_CROSS), 1);
    EXPECT_EQ(sysui_pad_swallowed(0, SYSUI_CROSS), 1);
    EXPECT_EQ(sysui_pad_swallowed(0, 0), 1);
    EXPECT_EQ(sysui_pad_swallowed(0, SYSUI_CROSS), 0);
    EXPECT_EQ(sysui_pad_swallowed(31, SYSUI_CROSS), 0);
    EXPECT_EQ(sysui_pad_swallowed(3, 0), 1); // each port has its own bit
    // Without a timeout it waits for a press.
    SysuiPanel wait{SYSUI_NOTICE, "t", "x", nullptr, nullptr, 0, 0};
    std::vector<uint16_t> idle(300, 0);
    idle.push_back(SYSUI_CIRCLE);
    EXPECT_FALSE(run_scripted(&wait, 0, idle));
    EXPECT_GE(g_step.load(), 301u);
}

TEST(SysuiPanel, DumpHeaderAndPixels) {
    SysuiSurface s;
    s.width = 3;
    s.height = 2;
    s.pixels = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> bmp = sysui_bmp(s);
    ASSERT_EQ(bmp.size(), 54u + 24u);
    auto le32 = [&](size_t at) {
        return uint32_t{bmp[at]} | bmp[at + 1] << 8 | bmp[at + 2] << 16 | uint32_t{bmp[at + 3]} << 24;
    };
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(2), 78u);
    EXPECT_EQ(le32(10), 54u);
    EXPECT_EQ(le32(14), 40u);
    EXPECT_EQ(le32(18), 3u);
    EXPECT_EQ(static_cast<int32_t>(le32(22)), -2);
    EXPECT_EQ(bmp[26], 1);
    EXPECT_EQ(bmp[28], 32);
    EXPECT_EQ(le32(30), 0u);
    EXPECT_EQ(le32(54), 1u);
    EXPECT_EQ(le32(74), 6u);
}

TEST(SysuiPanel, IconsAreCappedAndComposited) {
    // A BMP of w x h, 24 bits, bottom-up, all black.
    auto bmp = [](int32_t w, int32_t h) {
        uint32_t row = (3 * w + 3) & ~3u, pixels = row * static_cast<uint32_t>(h);
        std::string b(54 + pixels, '\0');
        auto put = [&](size_t at, uint32_t v, int n) {
            for (int i = 0; i < n; i++)
                b[at + i] = static_cast<char>(v >> (8 * i));
        };
        b[0] = 'B', b[1] = 'M';
        put(2, static_cast<uint32_t>(b.size()), 4), put(10, 54, 4), put(14, 40, 4);
        put(18, static_cast<uint32_t>(w), 4), put(22, static_cast<uint32_t>(h), 4), put(26, 1, 2),
            put(28, 24, 2);
        put(34, pixels, 4);
        return b;
    };
    std::string two = bmp(2, 1);
    two[54 + 2] = '\xFF'; // pixel 0 red (blue, green, red), pixel 1 green
    two[54 + 4] = '\xFF';
    SysuiIcon icon;
    ASSERT_TRUE(
        sysui_icon_decode(reinterpret_cast<const uint8_t*>(two.data()), two.size(), 0xFF000000, &icon));
    EXPECT_EQ(icon.width, 2);
    EXPECT_EQ(icon.pixels[0], 0xFFFF0000u);
    EXPECT_EQ(icon.pixels[1], 0xFF00FF00u);
    std::string huge = bmp(2049, 1);
    EXPECT_FALSE(sysui_icon_decode(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), 0, &icon));
    std::string junk = "not an image at all";
    EXPECT_FALSE(sysui_icon_decode(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), 0, &icon));
}

TEST(SysuiPanel, EnabledUnlessTheSettingBeginsWithZero) {
    RUN_ISOLATED(({{"PS3_SYSUI", "0"}}), [] { return sysui_enabled() == 0; });
    RUN_ISOLATED(({{"PS3_SYSUI", "yes"}}), [] { return sysui_enabled() == 1; });
    RUN_ISOLATED(({{"PS3_SYSUI", nullptr}}), [] { return sysui_enabled() == 1; });
}

// The deletion panels driven through the window's keyboard: three saves, the second deleted; the
// list comes back with two and the focus on the new second item. The panels' thread reads the
// keyboard a few times a step (itself, and the pads' keyboard port): each entry of the script holds
// for kHold of its focus reads, a few steps, well inside the first repeat.
std::vector<uint32_t> g_keys; // per step: the Windows virtual key held, 0 none
// The pads' own sampler reads the keyboard too: only the panels' thread sees the scripted keys.
std::atomic<size_t> g_key_step{0};
std::thread::id g_panel_thread;
bool test_focused() {
    if (std::this_thread::get_id() != g_panel_thread) return false;
    g_key_step++;
    return true;
}
bool test_key_held(uint32_t vk) {
    if (std::this_thread::get_id() != g_panel_thread) return false;
    constexpr size_t kHold = 12;
    size_t i = (g_key_step.load() - 1) / kHold;
    return i < g_keys.size() && g_keys[i] == vk;
}

TEST(SysuiPanel, DeleteTheSecondOfThreeSaves) {
    pad_test_start();
    save_root_clear();
    cellGame_set_title_id("NPQZ70412");
    for (const char* n : {"NPQZ70412-A", "NPQZ70412-B", "NPQZ70412-C"})
        make_save(n, n);
    auto age = [](const char* n, int s) {
        std::filesystem::last_write_time(save_root() / n / "PARAM.SFO",
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::seconds(s));
    };
    age("NPQZ70412-A", 100), age("NPQZ70412-B", 200), age("NPQZ70412-C", 300); // newest first: A, B, C
    constexpr uint32_t kDown = 0x28, kEnter = 0x0D, kUp = 0x26, kEscape = 0x1B;
    // List: down, enter (B). Question: up (Yes), enter. Notice: enter. List again: escape.
    g_keys = {0, kDown, 0, kEnter, 0, kUp, 0, kEnter, 0, kEnter, 0, kEscape, 0};
    g_key_step = 0;
    g_panel_thread = std::this_thread::get_id();
    DisplayWindowOps saved = display_window_ops;
    display_window_ops.focused = test_focused;
    display_window_ops.key_held = test_key_held;
    TestEnvScope env({{"PS3_SAVEDATA_DELETE", nullptr}});
    testing::internal::CaptureStderr();
    uint64_t rc = savedata_delete2(0);
    std::string err = testing::internal::GetCapturedStderr();
    display_window_ops = saved;
    EXPECT_EQ(rc, 0u);
    EXPECT_FALSE(std::filesystem::exists(save_root() / "NPQZ70412-B"));
    EXPECT_TRUE(std::filesystem::exists(save_root() / "NPQZ70412-A"));
    EXPECT_NE(err.find("[sysui] list 'Delete Saved Data' -> picked 1"), std::string::npos) << err;
    EXPECT_NE(err.find("[sysui] question 'Delete this saved data?' -> yes"), std::string::npos);
    EXPECT_NE(err.find("[sysui] list 'Delete Saved Data': 2 item(s)"), std::string::npos);
    EXPECT_NE(err.find("[sysui] list 'Delete Saved Data' -> back -1"), std::string::npos);
}

} // namespace
