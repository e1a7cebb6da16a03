// The match driver's debug tools: the list parsers, scripted pads, dumps and their names, pokes,
// watched words, the text search, screenshot requests, write guards and hardware watchpoints.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/process.h"

#include "control/df_tools.h"
#include "control_test_support.h"
#include "game_model.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/platform/guest_diag.h"

namespace {

// One past the last guest address. It is 64 bits wide because the sum of an address and a length
// can go beyond 32 bits.
constexpr uint64_t kTop = VM_GUEST_SPACE;

class DfToolsTest : public ControlTest {};

TEST_F(DfToolsTest, AnInlineScriptPressesCrossThenStart) {
    // The @ marks an inline script; without it the text is a file path. An entry is first frame,
    // number of frames and hexadecimal buttons, parted by colons or spaces.
    auto script = fight_load_script("@120:30:4000,200 10 0008");
    ASSERT_EQ(script.size(), 2u);
    // Both edges of each press: 30 frames from 120 cover 120 to 149, and 10 frames from 200 cover
    // 200 to 209.
    const struct {
        uint32_t frame;
        uint16_t buttons;
    } cases[] = {{119, 0}, {120, 0x4000}, {149, 0x4000}, {150, 0}, {200, 0x0008}, {209, 0x0008}, {210, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(fight_script_buttons(script, c.frame), c.buttons) << c.frame;
    // The list ends at its first malformed entry.
    EXPECT_EQ(fight_parse_script("1:2:3 x:1:1 5:5:5").size(), 1u);
    // 10000 is hexadecimal here, one more than 16 bits of buttons can hold, so the entry counts as
    // malformed.
    EXPECT_EQ(fight_parse_script("1:2:10000").size(), 0u);
    std::filesystem::path dir = test_temp_dir("df_script");
    std::filesystem::create_directories(dir);
    std::string file = (dir / "script.txt").string();
    // Mixes a CRLF line end, an empty line and both separators, all of which the file form has to
    // accept.
    std::ofstream(file) << "10 5 0001\r\n\n20:1:2000\n";
    script = fight_load_script(file.c_str());
    ASSERT_EQ(script.size(), 2u);
    EXPECT_EQ(script[1].frame, 20u);
    std::string err = control_capturing([] { EXPECT_TRUE(fight_load_script("/no/such/script").empty()); });
    EXPECT_TRUE(has(err, "script /no/such/script: cannot open")) << err;
}

TEST_F(DfToolsTest, ListsEndAtTheirFirstMalformedEntryAndRangesStayInGuestMemory) {
    // The x ends the list, so the valid 7 after it is lost. Two plus signs count from the start of
    // each fight, one plus sign from the first fight only.
    auto frames = fight_parse_frames("600,++60,+5,x,7");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].kind, DF_FRAME_AFTER_EACH);
    EXPECT_EQ(frames[2].kind, DF_FRAME_AFTER_FIRST);
    std::string err;
    std::vector<DfRange> ranges;
    // The second range has no length, which makes it malformed and ends the list after one entry.
    err =
        control_capturing([&] { ranges = fight_parse_ranges("10000000:1000 20000000", kTop, "dump range"); });
    ASSERT_EQ(ranges.size(), 1u);
    err = control_capturing([&] {
        // Out of bounds is not malformed: such a range is dropped and parsing goes on. FFFFF000
        // plus 2000 is 0x100001000, which in 32 bits would wrap to 0x1000 and look valid.
        ranges = fight_parse_ranges("FFFFF000:2000,10000000:10,FFFFFFFF:FFFFFFFF", kTop, "dump range");
    });
    ASSERT_EQ(ranges.size(), 1u) << "ranges past the top are dropped, the rest kept";
    EXPECT_EQ(ranges[0].start, 0x10000000u);
    EXPECT_TRUE(has(err, "dump range 0xFFFFF000:2000 leaves guest memory: dropped")) << err;
    std::vector<DfPoke> pokes;
    // An entry is frame, address, width and value. Four bytes at FFFFFFFE would end past the top,
    // while one byte at FFFFFFFF just fits, so the third entry ends up at index 1.
    err = control_capturing(
        [&] { pokes = fight_parse_pokes("300:10050000:2:1234 1:FFFFFFFE:4:1 2:FFFFFFFF:1:1", kTop); });
    ASSERT_EQ(pokes.size(), 2u);
    EXPECT_EQ(pokes[1].address, 0xFFFFFFFFu);
    EXPECT_TRUE(has(err, "poke [0xFFFFFFFE] w4 leaves guest memory: refused")) << err;
    // The fifth address is over the cap and is left out.
    auto five = fight_parse_addresses("10 20 30 40 50", kTop, DF_WATCHPOINTS_MAX, "watchpoint");
    EXPECT_EQ(five.size(), 4u);
    // In this list an entry without a colon is skipped and the next one still read. Only commas
    // part the entries, as a text may hold spaces.
    auto finds = fight_parse_finds("30:Rina,nocolon,40:a b");
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_EQ(finds[1].text, "a b");
}

TEST_F(DfToolsTest, DumpsAtAFrameAndAfterEachFightStartWithBothNames) {
    std::filesystem::path dir = test_temp_dir("df_dumps");
    std::filesystem::create_directories(dir);
    TestEnvScope env({{"QV_DF_DUMP", "600,++60"}, {"QV_DF_DUMP_RANGES", "10050000:2000"}});
    fight_debug_config();
    // Set after the configuration, so that the files land in the case's own directory.
    df_tools.dump_dir = dir.string();
    game_poke32(0x10050000, 0xA1B2C3D4);
    std::string err = control_capturing([] {
        fight_debug_frame(600);
        // The ++60 entry counts from this frame: 1000 + 60 = 1060. Its file name carries the
        // fight's start and the offset, fs001000_p60, where a fixed frame has a plain f.
        fight_driver.fight_start_frame = 1000;
        fight_debug_frame(1060);
    });
    EXPECT_TRUE(has(err, "frame 600: memory dumped (f)")) << err;
    EXPECT_TRUE(has(err, "frame 1060: memory dumped (fs001000_p60)")) << err;
    std::filesystem::path a = dir / "df_dump_f_f000600_10050000.bin",
                          b = dir / "df_dump_fs001000_p60_f001060_10050000.bin";
    ASSERT_TRUE(std::filesystem::exists(a));
    ASSERT_TRUE(std::filesystem::exists(b));
    std::ifstream f(a, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(bytes.size(), 0x2000u);
    // The dump holds guest memory byte for byte, so the big-endian word starts with its high byte.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xA1);
}

TEST_F(DfToolsTest, PagesNeverTouchedAreDumpedAsZerosWithoutTouchingThem) {
    // A range far from anything the tests write.
    const uint32_t start = 0x60000000;
    // If the page were already committed, the same check at the end would say nothing about the
    // dump.
    ASSERT_FALSE(host_vm_is_committed(vm_base + start));
    std::filesystem::path dir = test_temp_dir("df_untouched");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "d.bin").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Three whole pages and 7 bytes, so a last part shorter than a page is covered too.
    fight_dump_range(f, start, 3 * DF_PAGE + 7);
    std::fclose(f);
    EXPECT_EQ(std::filesystem::file_size(path), 3u * DF_PAGE + 7);
    EXPECT_FALSE(host_vm_is_committed(vm_base + start));
}

TEST_F(DfToolsTest, APokeWritesItsWidthBigEndianAtItsFrame) {
    TestEnvScope env({{"QV_DF_POKE", "300:10050000:2:1234,300:10050010:1:AB,301:10050020:4:CAFEF00D"}});
    fight_debug_config();
    // Cleared first, so that a poke writing beyond its width would show in the byte after it.
    std::memset(vm_base + 0x10050000, 0, 0x30);
    std::string err = control_capturing([] { fight_debug_frame(300); });
    EXPECT_EQ(vm_base[0x10050000], 0x12);
    EXPECT_EQ(vm_base[0x10050001], 0x34);
    EXPECT_EQ(vm_base[0x10050002], 0x00);
    EXPECT_EQ(vm_base[0x10050010], 0xAB);
    // This poke belongs to frame 301 and must not be made early.
    EXPECT_EQ(game_peek32(0x10050020), 0u);
    control_capturing([] { fight_debug_frame(301); });
    EXPECT_EQ(game_peek32(0x10050020), 0xCAFEF00Du);
    EXPECT_TRUE(has(err, "frame 300: poke [0x10050000] w2 = 0x1234")) << err;
}

TEST_F(DfToolsTest, WatchedWordsLogEveryChange) {
    game_poke32(0x1008F070, 3);
    TestEnvScope env({{"QV_DF_WATCH", "1008F070"}});
    fight_debug_config();
    // The remembered value starts as 0xFFFFFFFF, so frame 1 logs the word's 3 as a change. Frame 2
    // finds it the same and stays silent, and frame 3 logs 17 as 0x11: two lines in all.
    std::string err = control_capturing([] {
        fight_debug_frame(1);
        fight_debug_frame(2);
        game_poke32(0x1008F070, 17);
        fight_debug_frame(3);
    });
    EXPECT_TRUE(has(err, "frame 1: [0x1008F070] 0xFFFFFFFF -> 0x00000003")) << err;
    EXPECT_TRUE(has(err, "frame 3: [0x1008F070] 0x00000003 -> 0x00000011")) << err;
    EXPECT_EQ(count_lines_with(err, "[0x1008F070]"), 2);
}

// The count starts when the title shows, not at the first frame; the call is made once, and a value
// that is not a count leaves the switch off.
TEST_F(DfToolsTest, StartVsCallsStartGameOnceTheGivenFramesAfterTheTitle) {
    // The result is 64 bits wide so that -1 can mean off while every 32-bit count stays usable:
    // 4294967295 is accepted and 4294967296 is not. Spaces around the number are allowed, a sign
    // is not.
    const struct {
        const char* value;
        int64_t parsed;
    } counts[] = {{"30", 30}, {" 7 ", 7},         {"0", 0},    {"4294967295", 4294967295},
                  {"-1", -1}, {"4294967296", -1}, {"12x", -1}, {"", -1},
                  {"+5", -1}};
    for (const auto& c : counts)
        EXPECT_EQ(fight_parse_frame_count(c.value, "QV_DF_STARTVS"), c.parsed) << c.value;
    EXPECT_TRUE(has(control_capturing([] { fight_parse_frame_count("12x", "QV_DF_STARTVS"); }),
                    "QV_DF_STARTVS '12x' is not a number of frames: off"));

    GameModel game;
    game.boot();
    game.set_mode(MODE_SELECT); // not the title yet
    fight_mode_manager_set(GameModel::kManager);
    TestEnvScope env({{"QV_DF_STARTVS", "30"}});
    fight_debug_config();
    std::string err = control_capturing([&] {
        for (uint32_t f = 1; f <= 10; f++)
            fight_debug_frame(f);
        // Frame 11 is the first to see the title, so the call is due at 11 + 30 = 41. Counted from
        // the first frame it would have come at 31.
        game.set_mode(MODE_TITLE);
        for (uint32_t f = 11; f <= 100; f++)
            fight_debug_frame(f);
    });
    EXPECT_EQ(game.start_calls, 1u);
    EXPECT_EQ(game.last_call[0], 4u);
    EXPECT_EQ(game.last_call[1], 3u);
    EXPECT_TRUE(has(err, "frame 41: calling start-game(4 VS, 3) from the title mode\n")) << err;
    EXPECT_TRUE(has(err, "frame 41: start-game returned; game type now 4, mode next=14\n")) << err;
    // One line before the call and one after it; running on to frame 100 shows that it is not
    // repeated.
    EXPECT_EQ(count_lines_with(err, "start-game"), 2);
    // The tools hold the model's manager, so it is taken from them before the model shuts down.
    fight_mode_manager_set(0);
    GameModel::shutdown();
}

TEST_F(DfToolsTest, FindsATextInAsciiAndUtf16) {
    const uint32_t at = 0x10051000;
    std::memcpy(vm_base + at, "Rina", 4);
    // The same name in UTF-16BE, with a zero byte before each letter. Those zeros keep the ASCII
    // search from matching here, so the two hits are one of each kind.
    const uint8_t wide[] = {0, 'R', 0, 'i', 0, 'n', 0, 'a'};
    std::memcpy(vm_base + at + 0x100, wide, sizeof wide);
    std::string err = control_capturing(
        [&] { EXPECT_EQ(fight_find_in("Rina", 9, at, at + DF_PAGE, DF_FIND_MATCHES_MAX), 2u); });
    EXPECT_TRUE(has(err, "frame 9: 'Rina' (ASCII) at 0x10051000")) << err;
    EXPECT_TRUE(has(err, "frame 9: 'Rina' (UTF-16BE) at 0x10051100")) << err;
    // The cap on logged matches: both counted, one logged.
    err = control_capturing([&] { EXPECT_EQ(fight_find_in("Rina", 9, at, at + DF_PAGE, 1), 2u); });
    EXPECT_EQ(count_lines_with(err, "'Rina' ("), 1);
}

TEST_F(DfToolsTest, ShotsNeedTheGateAndOnlyTheExactFrameTriggers) {
    {
        TestEnvScope env({{"QV_DF_SHOT", "10"}});
        std::string err = control_capturing([] { fight_debug_config(); });
        EXPECT_TRUE(has(err, "QV_DF_SHOT needs LD_SURF_DUMP=<dir> and LD_SURF_DUMP_GATE=<file>")) << err;
        // Without the gate file the request is never made, even on the listed frame.
        err = control_capturing([] { fight_debug_frame(10); });
        EXPECT_FALSE(has(err, "screenshot requested"));
    }
    // Drops the first configuration, so the second starts from nothing.
    fight_debug_reset();
    std::filesystem::path dir = test_temp_dir("df_shots");
    std::filesystem::create_directories(dir);
    std::string gate = (dir / "gate").string();
    TestEnvScope env({{"QV_DF_SHOT", "10,20"}, {"LD_SURF_DUMP_GATE", gate.c_str()}});
    fight_debug_config();
    // The request at frame 10 keeps the gate file until frame 40, so the one at 20 falls inside
    // that time and is not made. The loop runs to frame 59 to see the file gone.
    std::string err = control_capturing([] {
        for (uint32_t f = 0; f < 60; f++)
            fight_debug_frame(f);
    });
    EXPECT_TRUE(has(err, "frame 10: screenshot requested")) << err;
    EXPECT_FALSE(has(err, "frame 20: screenshot requested")) << "the first is pending until frame 40";
    EXPECT_FALSE(std::filesystem::exists(gate)) << "deleted 30 frames after the request";
}

TEST_F(DfToolsTest, AGuardedPageReportsItsFirstWriteAndThe33rdIsSilent) {
    // Runs in a process of its own, because the guard changes the protection of guest pages.
    RUN_ISOLATED(({{"QV_DF_GUARD", "10060000:21000"}, {"QV_DF_GUARD_AT", "5"}}), [] {
        fight_debug_config();
        // Committed first: the guard protects pages that exist.
        std::memset(vm_base + 0x10060000, 0, 0x21000);
        std::string err = control_capturing([] { fight_debug_frame(5); });
        ISO_CHECK(has(err, "frame 5: guard on 0x10060000..0x10080FFF (read-only until written)"));
        err = control_capturing([] {
            // The first write to a page is reported and opens the page again, which is why the
            // next one passes without a word.
            vm_base[0x10060004] = 1;
            vm_base[0x10060008] = 2; // the same page: no second report
            for (uint32_t page = 1; page < 0x21; page++)
                vm_base[0x10060000 + page * DF_PAGE] = 3;
        });
        // This page and the 32 of the loop make 33 first writes, one more than the cap, so the
        // last gives no line.
        ISO_CHECK(count_lines_with(err, "GUARD write to") == static_cast<int>(DF_GUARD_REPORTS_MAX));
        ISO_CHECK(has(err, "GUARD write to 0x10060004 by host thread "));
        // A guarded write must still land, both on a reported page and on the silent one.
        ISO_CHECK(vm_base[0x10060008] == 2 && vm_base[0x10060000 + 0x20 * DF_PAGE] == 3);
        // The counter goes on past the cap; only the logging stops.
        ISO_CHECK(df_tools.guard_reports.load() == 33u);
        return true;
    });
}

TEST_F(DfToolsTest, WatchpointsReportAWriteWhereThePlatformAllows) {
    // Armed on this thread, as the tools arm the main guest thread, in a process of its own: the
    // debug registers stay set. The kernel, a sandbox or Wine may refuse, and the armed line says so.
    // Not a test_temp_dir, which the isolated child removes as it ends; named by the program, whose
    // isolated child may be the program started again.
    std::string refused =
        (std::filesystem::temp_directory_path() /
         ("qvra_df_watch_" + std::to_string(std::hash<std::string>{}(host_program_path())) + ".txt"))
            .string();
    // A file left by an earlier run would turn a working run into a skip.
    std::filesystem::remove(refused);
    RUN_ISOLATED(({{"QV_DF_WATCHPOINT", "10070010"}}), [&] {
        fight_debug_config();
        // Written before arming, so this store is not reported and the word has a known value.
        game_poke32(0x10070010, 0);
        std::string err = control_capturing([] { fight_arm_watchpoints(0); });
        // A refusal is no failure: the child ends well and leaves the reason in the file, since a
        // skip has to be declared by the parent.
        if (has(err, "FAILED")) {
            std::ofstream(refused) << err;
            return true;
        }
        ISO_CHECK(has(err, "frame 0: watchpoints armed on the main thread (1): ok"));
        err = control_capturing([] { game_poke32(0x10070010, 0x1234); });
        ISO_CHECK(has(err, "WATCH [0x10070010] = 0x00001234 by lifted "));
        return true;
    });
    if (std::filesystem::exists(refused)) {
        std::ifstream f(refused);
        std::string why((std::istreambuf_iterator<char>(f)), {});
        // Removed before the skip, because GTEST_SKIP returns from the case at once.
        std::filesystem::remove(refused);
        GTEST_SKIP() << why;
    }
}

} // namespace
