// Press scripts, pad-press files, the local input's sources, the port choice, controls.ini and
// the button layout from the save.
#include <cstring>

#include "netplay/pad_port.h"
#include "netplay_test_support.h"

namespace {

// Checks the ways in which local button presses arise and how they are combined, filtered and
// remapped. Scripts and press files are parsed from temporary files, which the tests remove again;
// the port choice is fed samples with made-up times; the settings file and the save's layout are
// read from buffers. The tests of the input sources and of START change global input controls, so
// they set the fields they depend on before using them.
std::string write_temp(const char* name, const std::string& text) {
    std::string path = testing::TempDir() + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

std::string read_all(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // The marker tells a file that cannot be opened from an empty one, which the press-file test
    // needs: there the file must still exist with nothing in it.
    if (!f) return "<none>";
    std::string text;
    char piece[256];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
        text.append(piece, n);
    std::fclose(f);
    return text;
}

TEST(NetScript, InlineScriptsAndFiles) {
    // A leading "@" marks an inline script: first frame, frame count and buttons joined by colons,
    // with commas between presses. Numbers may be hex with 0x or decimal.
    std::vector<NetPress> p = net_parse_press_script("@100:30:0x4000,200:6:8");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].first, 100u);
    EXPECT_EQ(p[0].count, 30u);
    EXPECT_EQ(p[0].buttons, 0x4000);
    EXPECT_EQ(p[1].buttons, 8);
    // The two forms do not mix: spaces are refused inline, and colons are refused in a file a few
    // lines down.
    EXPECT_TRUE(net_parse_press_script("@100 30").empty());
    EXPECT_TRUE(net_parse_press_script(nullptr).empty());
    std::string colons = write_temp("netplay_script_colons.txt", "100:30:0x4000\n");
    EXPECT_TRUE(net_parse_press_script(colons.c_str()).empty());
    // In a file only the order of the numbers matters, not the line breaks: 100 30 0x4000 is one
    // press and 200 6 8 the next. The comment's digits are skipped, and the final 9 does not make
    // a full group of three, so it adds no press.
    std::string file = write_temp("netplay_script.txt", "# a comment 1 2 3\n100 30\n0x4000\n200 6 8 9\n");
    p = net_parse_press_script(file.c_str());
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].first, 200u);
    // The press covers 30 frames from 100, so 129 is its last and 130 is already outside.
    EXPECT_EQ(net_presses_at(p, 129), 0x4000);
    EXPECT_EQ(net_presses_at(p, 130), 0);
    EXPECT_EQ(net_presses_at(p, 99), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(net_parse_press_script("/nonexistent/netplay/script").empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("script /nonexistent/netplay/script: cannot open"),
              std::string::npos);
    std::remove(colons.c_str());
    std::remove(file.c_str());
}

TEST(NetScript, PressesNeverWrapAtTheTopFrame) {
    // The end, 0xFFFFFFF0 + 0x20, becomes 0x10 in 32 bits, and a plain test against it would miss
    // the top frame. Counted from the start, that frame is number 15 of 32 and is inside, while
    // frame 5 lies before the start.
    std::vector<NetPress> p = {{0xFFFFFFF0u, 0x20, 1}};
    EXPECT_EQ(net_presses_at(p, 0xFFFFFFFFu), 1);
    EXPECT_EQ(net_presses_at(p, 5), 0);
}

TEST(NetPadFile, PressesForSixFramesAndEmptiesTheFile) {
    // With no count in the file the press lasts six frames: 10 to 15 are pressed and 16 is not.
    std::string path = write_temp("netplay_padfile.txt", "0x8");
    NetPadFile f;
    f.path = path;
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(net_padfile_press(f, 10 + i), 8) << i;
    EXPECT_EQ(net_padfile_press(f, 16), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": press 0x0008 for 6 frames from frame 10"),
              std::string::npos);
    // Emptying the file is what keeps one request from being taken again after its frames are
    // over.
    EXPECT_EQ(read_all(path), "");
    // A value of 0 is no press, and the file is left as it is.
    write_temp("netplay_padfile.txt", "0");
    EXPECT_EQ(net_padfile_press(f, 20), 0);
    EXPECT_EQ(read_all(path), "0");
    // The second number is the frame count, so 30 and 31 are pressed and 32 is not.
    write_temp("netplay_padfile.txt", "0x4000 2");
    EXPECT_EQ(net_padfile_press(f, 30), 0x4000);
    EXPECT_EQ(net_padfile_press(f, 31), 0x4000);
    EXPECT_EQ(net_padfile_press(f, 32), 0);
    std::remove(path.c_str());
    // With its path left at the default, the reader gives no press.
    NetPadFile off;
    EXPECT_EQ(net_padfile_press(off, 0), 0);
}

TEST_F(NetCase, LocalInputSourcesAddUp) {
    // Real devices are turned off, so a pad on the test machine cannot add buttons.
    s().local_devices = false;
    // Each entry is first frame, count and buttons: these cover frames 5 and 6, and the second
    // player's cover only frame 0.
    s().presses = {{5, 2, 0x0010}};
    s().presses2 = {{0, 1, 0x0020}};
    net_input_controls().extra_buttons = 0x0100;
    EXPECT_EQ(net_local_input(5).buttons, 0x0100); // scripted presses are off
    net_input_controls().scripted = 1;
    // With scripts on, the sources are joined bit by bit: 0x0100 | 0x0010 = 0x0110.
    EXPECT_EQ(net_local_input(5).buttons, 0x0110);
    // Forced buttons replace the other sources instead of joining them, and the sticks go to
    // neutral.
    net_force_local_buttons(true, 0x8000);
    NetInput forced = net_local_input(5);
    EXPECT_EQ(forced.buttons, 0x8000);
    EXPECT_EQ(forced.ry, NET_AXIS_NEUTRAL);
    net_force_local_buttons(false, 0);
    // The second player's script runs on this count of pad calls. From 0, the first call falls on
    // frame 0 and is pressed; the second falls on frame 1, past the one-frame press.
    net_input_controls().pad_calls[1] = 0;
    EXPECT_EQ(net_pad_input_for_player(1).buttons, 0x0020);
    EXPECT_EQ(net_pad_input_for_player(1).buttons, 0);
}

TEST(NetPadRecord, StartIsObservedAndBlocked) {
    uint16_t words[64] = {};
    words[2] = 0x08; // START
    words[3] = 0x40; // cross
    // The right stick comes before the left in these words, so 1 and 2 come back as rx and ry, and
    // 3 and 4 as lx and ly.
    words[4] = 1, words[5] = 2, words[6] = 3, words[7] = 4;
    net_input_controls().start_observed = 0;
    testing::internal::CaptureStderr();
    NetInput a = net_input_from_pad(words, true);
    // A second record with START still down is blocked as well, but the message must appear only
    // once.
    NetInput b = net_input_from_pad(words, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.buttons, 0x4000);
    EXPECT_EQ(b.buttons, 0x4000);
    EXPECT_EQ(a.lx, 3);
    EXPECT_EQ(a.ly, 4);
    EXPECT_EQ(a.rx, 1);
    EXPECT_EQ(a.ry, 2);
    EXPECT_EQ(count_of(err, "blocked by no-pause online before sending"), 1);
    // Unblocked, START stays: 0x40 in the high byte and 0x08 in the low one give 0x4008.
    EXPECT_EQ(net_input_from_pad(words, false).buttons, 0x4008);
    // Blocked presses count as observed too: two blocked and one let through make 3.
    EXPECT_EQ(net_input_controls().start_observed.load(), 3u);
}

// Builds a sample of a connected pad with its sticks at the centre, 128; only the left stick's x
// can be moved.
PadPortSample present(uint16_t buttons, uint8_t lx = 128) {
    return {1, buttons, {lx, 128, 128, 128}};
}

TEST(NetPortChoice, LastPressedControllerWithItsHold) {
    PadPortSelector sel = {};
    PadPortSample samples[NET_PAD_PORTS] = {};
    samples[0] = present(0);
    samples[2] = present(0);
    bool changed = false;
    // Nobody has pressed anything yet, so the lowest connected port is chosen.
    EXPECT_EQ(net_pick_active_port(&sel, samples, 1000, &changed), 0);
    samples[2] = present(0x4000);
    EXPECT_EQ(net_pick_active_port(&sel, samples, 1010, &changed), 2); // port 0 was never pressed
    EXPECT_TRUE(changed);
    samples[2] = present(0);
    net_pick_active_port(&sel, samples, 1020, &changed);
    // Port 2 was pressed at 1010, and 1050 is only 40 ms later, so this press does not take over.
    samples[0] = present(0x0010);
    EXPECT_EQ(net_pick_active_port(&sel, samples, 1050, &changed), 2); // within 100 ms of the last press
    // The button has to come up first, because only a change from up to down is a press. The next
    // one, at 1200, is 190 ms after port 2's and wins.
    samples[0] = present(0);
    net_pick_active_port(&sel, samples, 1060, &changed);
    samples[0] = present(0x0010);
    EXPECT_EQ(net_pick_active_port(&sel, samples, 1200, &changed), 0);
    // The current pad gone: the lowest present port at once.
    samples[0] = {};
    // Only 10 ms have passed since port 0's press, but the hold does not protect a pad that is
    // gone.
    EXPECT_EQ(net_pick_active_port(&sel, samples, 1210, &changed), 2);
    EXPECT_TRUE(changed);
}

TEST(NetPortChoice, StickZonesHaveHysteresis) {
    PadPortSelector sel = {};
    PadPortSample samples[NET_PAD_PORTS] = {};
    samples[0] = present(0);
    samples[1] = present(0, 128);
    // The first call records the centred sticks, against which later moves are judged. The pointer
    // for the change flag may be null.
    net_pick_active_port(&sel, samples, 0, nullptr);
    samples[1] = present(0, 50);
    EXPECT_EQ(net_pick_active_port(&sel, samples, 10, nullptr), 1);
    // From 50 back to 70 the stick stays in its zone, 58 from the centre, so it is not released.
    samples[1] = present(0, 70);
    net_pick_active_port(&sel, samples, 20, nullptr);
    samples[0] = present(0, 200); // 128 -> 200: a press on port 0
    EXPECT_EQ(net_pick_active_port(&sel, samples, 500, nullptr), 0);
    // Moving out again to 60 is therefore no new press, and port 0 keeps its place although 400 ms
    // have passed.
    samples[1] = present(0, 60); // still in its zone: no new press
    EXPECT_EQ(net_pick_active_port(&sel, samples, 900, nullptr), 0);
}

TEST(NetControls, Port1Device) {
    struct Case {
        const char* text;
        bool fixed;
    };
    // Names and values are matched without regard to case. A ";" starts a comment only after a
    // space, so "none; no pad" is not read as "none". When [port1] appears twice, a device in the
    // second is not used.
    const Case cases[] = {{"[port1]\ndevice = xinput:1\n", true},
                          {"[port1]\ndevice = auto\n", false},
                          {"[port1]\ndevice = none ; no pad\n", true},
                          {"[port1]\ndevice = none; no pad\n", false},
                          {"[PORT1]\ndevice = DInput:2\n", true},
                          {"[port2]\ndevice = xinput\n", false},
                          {"[port1]\nbuttons = 1\n[port1]\ndevice = xinput\n", false},
                          {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(net_controls_port1_device_text(c.text, static_cast<int64_t>(std::strlen(c.text))), c.fixed)
            << c.text;
}

TEST(NetLayout, SaveSizesAndTheDefault) {
    std::vector<uint8_t> save(NET_PAD_SAVE_BYTES, 0);
    const char* why = nullptr;
    // The size must match exactly: one byte short and one byte over are refused with the same
    // reason, while a null save gets a reason of its own.
    EXPECT_FALSE(net_pad_layout_from_save(save.data(), NET_PAD_SAVE_BYTES - 1, &why).active);
    EXPECT_STREQ(why, "not a SYS-DATA of this game");
    net_pad_layout_from_save(save.data(), NET_PAD_SAVE_BYTES + 1, &why);
    EXPECT_STREQ(why, "not a SYS-DATA of this game");
    net_pad_layout_from_save(nullptr, 0, &why);
    EXPECT_STREQ(why, "the player's save cannot be read (none yet?)");
    // A save that holds the default layout is valid but needs no remapping, so the result is
    // inactive with no reason given.
    const uint8_t defaults[8] = {0, 11, 0, 0, 2, 4, 3, 1};
    std::memcpy(save.data() + NET_PAD_LAYOUT_AT, defaults, 8);
    EXPECT_FALSE(net_pad_layout_from_save(save.data(), save.size(), &why).active);
    EXPECT_EQ(why, nullptr);
}

TEST(NetLayout, ShoulderActionsAddAndFaceButtonsAreReplaced) {
    std::vector<uint8_t> save(NET_PAD_SAVE_BYTES, 0);
    // Compared with the defaults, the value 1 has moved from index 7 to index 2, and 11 from index
    // 1 to index 7, so this layout is active.
    const uint8_t layout[8] = {0, 0, 1, 0, 2, 4, 3, 11};
    std::memcpy(save.data() + NET_PAD_LAYOUT_AT, layout, 8);
    const char* why = nullptr;
    NetPadLayout l = net_pad_layout_from_save(save.data(), save.size(), &why);
    ASSERT_TRUE(l.active);
    // A shoulder button keeps its own bit and gains the action's: 0x0400 | 0x8000 = 0x8400. A face
    // button is replaced instead, so its bit can disappear, as in the next check.
    EXPECT_EQ(net_pad_layout_apply(l, 0x0400), 0x8400); // L1 presses LP (square) too
    EXPECT_EQ(net_pad_layout_apply(l, 0x8000), 0);      // square is off
    EXPECT_EQ(net_pad_layout_apply(l, 0x4008), 0x4008); // cross stays cross, START kept
}

} // namespace
