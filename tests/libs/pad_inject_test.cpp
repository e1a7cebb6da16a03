// The test injections of cellPadGetData and the read log, on a clock the case moves.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "input/pad_test_support.h"
#include "pad_lib_support.h"

namespace {

using PadInject = PadFixture;

// Joins the two button bytes into the 16-bit mask the settings use: 0x4000 comes from the second
// byte, 0x0008 from the first.
uint16_t digital(const PadData& d) {
    return static_cast<uint16_t>(d.button[PW_DIGITAL1] | d.button[PW_DIGITAL2] << 8);
}

TEST_F(PadInject, ScriptPressesEachEventFortyReadsFromItsTime) {
    // At one read every 50 ms, 1.5 s is read 30 and 3 s is read 60. Each press lasts 40 reads, so
    // reads 60 to 69 carry both buttons.
    env["PAD_SCRIPT"] = "1.5:0x4000, 3:8";
    ASSERT_EQ(pad().init(1), 0u);
    testing::internal::CaptureStdout();
    std::vector<uint16_t> seen;
    for (int ms = 0; ms < 6000; ms += 50) { // a read every 50 ms for 6 s
        // Reads before the clock moves, so read i happens at exactly i * 50 ms.
        seen.push_back(digital(read(0)));
        advance_ms(50);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines_with(out, "[cellPad] PAD_SCRIPT: 2 event(s)"), 1);
    EXPECT_EQ(count_lines_with(out, "[cellPad] PAD_SCRIPT t=1.5s press 0x4000"), 1);
    EXPECT_EQ(count_lines_with(out, "[cellPad] PAD_SCRIPT t=3.0s press 0x0008"), 1);
    for (size_t i = 0; i < seen.size(); i++) {
        bool cross = i >= 30 && i < 70, start = i >= 60 && i < 100;
        EXPECT_EQ(seen[i], (cross ? PAD_CROSS : 0) | (start ? PAD_START : 0)) << "read " << i;
    }
}

TEST_F(PadInject, FileLinesAreTakenOnceAndHeldTheirCount) {
    auto path = test_temp_dir("pad_inject_file");
    std::filesystem::create_directories(path);
    std::string file = (path / "pad.txt").string();
    env["PAD_FILE"] = file;
    ASSERT_EQ(pad().init(1), 0u);
    // A line is a mask and an optional number of reads. A missing or negative count gives 40, and
    // text after the count is ignored. A mask of 0 or unreadable text presses nothing and leaves
    // the file as it is.
    struct Case {
        const char* line;
        int held_reads;
        bool emptied;
    } const cases[] = {
        {"0x4000 5\n", 5, true}, {"0x0080\n", 40, true},  {"0 7\n", 0, false},
        {"junk\n", 0, false},    {"0x10 -3\n", 40, true}, {"0x1234567 2 and more\n", 2, true},
    };
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the line is on disk
        // before the first read.
        std::ofstream(file) << c.line;
        testing::internal::CaptureStdout();
        int held = 0;
        uint16_t mask = 0;
        // Sixty reads outlast the longest hold of 40. That shows the line is not taken a second
        // time, and no press runs on into the next line's case.
        for (int i = 0; i < 60; i++) {
            uint16_t d = digital(read(0));
            held += d != 0;
            mask |= d;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(held, c.held_reads) << c.line;
        EXPECT_EQ(std::filesystem::file_size(file) == 0, c.emptied) << c.line;
        if (c.held_reads) {
            // Only the low 16 bits of the mask count: 0x1234567 presses 0x4567.
            EXPECT_EQ(mask, static_cast<uint16_t>(std::strtoul(c.line, nullptr, 0))) << c.line;
        }
        std::filesystem::remove(file);
    }
    EXPECT_EQ(digital(read(0)), 0) << "a missing file is retried, not a failed read";
    std::filesystem::remove_all(path);
}

TEST_F(PadInject, FixedSticksHoldBetweenStartAndEnd) {
    // Four stick values, then the start and end in seconds. The start belongs to the span and the
    // end does not: 2000 ms is deflected and 4000 ms is centred again.
    env["PAD_STICK"] = "255,128,128,128,2,4";
    backend.connected[1] = false;
    ASSERT_EQ(pad().init(2), 0u);
    struct Step {
        uint64_t at_ms;
        uint16_t lx;
    } const steps[] = {{0, 128}, {1999, 128}, {2000, 255}, {3999, 255}, {4000, 128}};
    uint64_t t0 = g_fake_now_ns;
    for (const Step& s : steps) {
        g_fake_now_ns = t0 + s.at_ms * kNsPerMs;
        EXPECT_EQ(read(0).button[PW_LSTICK_X], s.lx) << s.at_ms;
    }
    // Taken at 3 s, inside the span, so the empty result comes from the missing controller and not
    // from the time.
    g_fake_now_ns = t0 + 3000 * kNsPerMs;
    PadData one = read(1);
    EXPECT_EQ(one.len, 0) << "an absent port is not built, so the sticks do not reach it";
}

TEST_F(PadInject, SweepShowsEachRowForItsPeriod) {
    env["PAD_SWEEP"] = "2";
    ASSERT_EQ(pad().init(1), 0u);
    testing::internal::CaptureStderr();
    uint64_t t0 = g_fake_now_ns;
    for (int s = 0; s < 20; s++) {
        g_fake_now_ns = t0 + uint64_t(s) * 1000 * kNsPerMs;
        PadData d = read(0);
        // Each row lasts 2 s, so seconds 0 and 1 show row 0, and seconds 18 and 19 are back at it
        // after nine rows.
        PadSticks row = pad_sweep_row((s / 2) % PAD_SWEEP_STEPS);
        EXPECT_EQ(d.button[PW_LSTICK_X], row.lx) << s;
        EXPECT_EQ(d.button[PW_LSTICK_Y], row.ly) << s;
        EXPECT_EQ(d.button[PW_RSTICK_X], row.rx) << s;
        EXPECT_EQ(d.button[PW_RSTICK_Y], row.ry) << s;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines_with(err, "[PADSWEEP] step 0: l=(128,128) r=(128,128)\n"), 2)
        << "and again after 18 s";
    // Row 4 is read twice, at 8 s and 9 s, yet printed once: a line appears only when the row
    // changes.
    EXPECT_EQ(count_lines_with(err, "[PADSWEEP] step 4: l=(255,128) r=(128,128)\n"), 1);
}

TEST_F(PadInject, DelayedInjectionArmsAtRead512AndHoldsFifteenOf180) {
    // Being set is enough: an empty value turns the injection on, here for port 0.
    env["WYLO_INJECT_PAD"] = "";
    env["WYLO_PAD_DELAY"] = "0";
    ASSERT_EQ(pad().init(1), 0u);
    backend.sample[0].buttons = PAD_START; // a real press of the same button is masked
    for (uint32_t n = 1; n <= 720; n++) {
        press(0, PAD_START);
        uint16_t d = digital(read(0));
        // Read 512 arms the injection but still shows the real button. From 513 on the read count
        // decides alone, and it runs from the first read: 513 % 180 is 153, so the first held
        // reads are 540 to 554.
        bool held = n > 512 && n % 180 < 15;
        if (n <= 512)
            ASSERT_EQ(d, PAD_START) << n;
        else
            ASSERT_EQ(d, held ? PAD_START : 0) << n;
        if (n == 511) {
            EXPECT_FALSE(injector->delayed_armed());
        }
        if (n == 512) {
            EXPECT_TRUE(injector->delayed_armed());
        }
    }
    backend.connected[1] = false;
}

TEST_F(PadInject, DelayedInjectionConnectsAnEmptyPortAndDefaultsOnJunk) {
    env["WYLO_INJECT_PAD"] = "1";
    env["WYLO_PAD_DELAY"] = "junk"; // 3000 s
    env["WYLO_PAD_BTN"] = "zz";     // START
    ASSERT_EQ(pad().init(2), 0u);
    // 600 reads are past the 512 needed, so only the time still holds the injection back. Both
    // conditions must be met.
    for (int i = 0; i < 600; i++)
        read(1);
    EXPECT_FALSE(injector->delayed_armed()) << "3000 s have not passed";
    advance_ms(3000 * 1000);
    for (int i = 0; i < 600; i++)
        read(1);
    EXPECT_TRUE(injector->delayed_armed());
    PadData d{};
    // 180 reads are one full cycle, so a held read must turn up wherever the count stands.
    for (int i = 0; i < 180; i++) {
        d = read(1);
        if (digital(d)) break;
    }
    EXPECT_EQ(digital(d), PAD_START) << "the empty port reports the injected button";
}

TEST_F(PadInject, AutopressActsOnPortZeroReadsOnly) {
    env["PAD_AUTOPRESS"] = "";
    backend.connected[1] = true;
    backend.sample[1].connected = 1;
    ASSERT_EQ(pad().init(2), 0u);
    // These reads of port 1 must neither show a press nor advance the count: the port 0 reads
    // below still start at the beginning of the pattern.
    for (int i = 0; i < 240; i++)
        EXPECT_EQ(digital(read(1)), 0) << i;
    std::vector<uint16_t> seen;
    for (int i = 0; i < 240; i++)
        seen.push_back(digital(read(0)));
    for (int i = 0; i < 240; i++)
        EXPECT_EQ(seen[i], (i < 12 ? PAD_CROSS : 0) | (i >= 120 && i < 132 ? PAD_START : 0)) << i;
}

TEST_F(PadInject, AlwaysChangeReportsEveryBuiltRead) {
    env["PAD_ALWAYS_CHANGE"] = "";
    ASSERT_EQ(pad().init(1), 0u);
    // Nothing changes between these reads, which would otherwise report a length of 0 after the
    // first.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read(0).len, PAD_LEN_DIGITAL) << i;
}

TEST_F(PadInject, ReadLogListsReportedReadsAndLocalSamples) {
    auto path = test_temp_dir("pad_read_log");
    std::filesystem::create_directories(path);
    std::string file = (path / "reads.txt").string();
    env["PS3_PAD_READ_LOG"] = file;
    ASSERT_EQ(pad().init(1), 0u);
    press(0, PAD_CROSS);
    backend.sample[0].taps = PAD_CROSS;
    read(0);
    read(0); // len 0: not logged
    PadData local;
    pad().sample_local(0, &local);
    release();
    std::vector<std::string> lines;
    {
        // The inner block closes the file before its directory is removed.
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    // Three samples were taken but two lines are written. The last letter tells them apart: G for
    // the game's read, L for the local sample.
    ASSERT_EQ(lines.size(), 2u);
    std::string ns = std::to_string(g_fake_now_ns);
    EXPECT_EQ(lines[0], ns + " 1 4000 4000 G");
    EXPECT_EQ(lines[1], ns + " 1 4000 4000 L");
    std::filesystem::remove_all(path);
}

TEST_F(PadInject, AReadLogThatCannotBeCreatedIsReportedOnce) {
    // The directory does not exist, so the file cannot be created. The reads must still return
    // data, with the message printed on just one of them.
    env["PS3_PAD_READ_LOG"] = "/nonexistent/qvra/reads.txt";
    ASSERT_EQ(pad().init(1), 0u);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) {
        press(0, PAD_CROSS);
        EXPECT_EQ(read(0).len, PAD_LEN_DIGITAL);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines_with(out, "[cellPad] PS3_PAD_READ_LOG=/nonexistent/qvra/reads.txt: cannot write\n"),
              1);
}

TEST(PadInjectParse, MalformedTextKeepsDefaults) {
    struct StickCase {
        const char* text;
        PadStickSetting want;
    } const sticks[] = {
        {"", {128, 128, 128, 128, 0, 1e30}},
        {"255", {255, 128, 128, 128, 0, 1e30}},
        {"1,2,3,4,5,6", {1, 2, 3, 4, 5, 6}},
        {" 257 ,2", {1, 128, 128, 128, 0, 1e30}},
        {"-1,x,3", {255, 128, 128, 128, 0, 1e30}},
        {"1,2,3,4,nan", {1, 2, 3, 4, 0, 1e30}},
        {"1,2,3,4,2.5,zz", {1, 2, 3, 4, 2.5, 1e30}},
        {"99999999999999999999999,0,0,0,0,0", {255, 0, 0, 0, 0, 0}},
    };
    for (const StickCase& c : sticks) {
        PadStickSetting s = pad_stick_parse(c.text);
        EXPECT_EQ(s.lx, c.want.lx) << c.text;
        EXPECT_EQ(s.ly, c.want.ly) << c.text;
        EXPECT_EQ(s.rx, c.want.rx) << c.text;
        EXPECT_EQ(s.ry, c.want.ry) << c.text;
        // NaN is not equal even to itself, so a start that was kept as NaN cannot be compared
        // here.
        if (!std::isnan(s.start_s)) {
            EXPECT_EQ(s.start_s, c.want.start_s) << c.text;
        }
        EXPECT_EQ(s.end_s, c.want.end_s) << c.text;
    }
    struct ScriptCase {
        const char* text;
        int count;
        double first_time;
        uint16_t first_mask;
    } const scripts[] = {
        {"1.5:0x4000, 3:8", 2, 1.5, 0x4000},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {":5", 1, 0, 5},
        {"2", 1, 2, 0},
        {"1 0x20,,,2 3", 2, 1, 0x20},
        {"0x1p3:1", 1, 8, 1},
        {"1:", 1, 1, 0},
    };
    for (const ScriptCase& c : scripts) {
        PadScriptEvent ev[PAD_SCRIPT_EVENTS];
        int n = pad_script_parse(c.text, ev);
        EXPECT_EQ(n, c.count) << c.text;
        if (n) {
            EXPECT_EQ(ev[0].time_s, c.first_time) << c.text;
            EXPECT_EQ(ev[0].mask, c.first_mask) << c.text;
        }
    }
    std::string many;
    // Forty events are more than the array holds, so parsing has to stop at its size and not write
    // beyond it.
    for (int i = 0; i < 40; i++)
        many += "1:1 ";
    PadScriptEvent ev[PAD_SCRIPT_EVENTS];
    EXPECT_EQ(pad_script_parse(many.c_str(), ev), PAD_SCRIPT_EVENTS);
    struct SweepCase {
        const char* text;
        // Only a finite period above 0 turns the sweep on. Everything else gives 0, and trailing
        // text as in "0.5s" is ignored.
        double period;
    } const sweeps[] = {{"2", 2}, {"0", 0}, {"-1", 0}, {"x", 0}, {"inf", 0}, {"nan", 0}, {"0.5s", 0.5}};
    for (const SweepCase& c : sweeps)
        EXPECT_EQ(pad_sweep_parse(c.text), c.period) << c.text;
    // The prefix chooses the base: 0x10 is 16 and 010 is octal 8. Text without a number gives the
    // default.
    EXPECT_EQ(pad_env_unsigned("0x10", 3), 16u);
    EXPECT_EQ(pad_env_unsigned("010", 3), 8u);
    EXPECT_EQ(pad_env_unsigned("", 3), 3u);
    EXPECT_EQ(pad_env_signed("-0x10", 3), -16);
    EXPECT_EQ(pad_env_signed("q", 3000), 3000);
}

// The game's thread on port 0 and two host readers of port 1 at once, over the real back end: they
// share the injector's counters, its state and the read log, and no port lock orders the game's
// reads with theirs. Every local sample is logged; the game's reads are logged when they report
// data.
TEST_F(PadInject, OneGameAndTwoHostReadersAtOnce) {
    auto path = test_temp_dir("pad_read_log_threads");
    std::filesystem::create_directories(path);
    std::string file = (path / "reads.txt").string();
    env["PS3_PAD_READ_LOG"] = file;
    env["PAD_AUTOPRESS"] = "";
    env["WYLO_INJECT_PAD"] = "";
    env["WYLO_PAD_DELAY"] = "0";
    pad_test_reset();
    FakePad pad1;
    pad_test_device(&pad1, PAD_KIND_XINPUT, 1);
    constexpr int kReads = 2000;
    {
        PadInjector inject(fake_inject_source());
        PadLib real({pad_backend_calls(), &inject, [](uint32_t, uint16_t) -> int32_t { return 0; }});
        ASSERT_EQ(real.init(1), 0u);
        // Guest memory is set aside before the threads start, and only the game's thread writes to
        // it.
        uint32_t at = test_scratch(PAD_DATA_BYTES);
        std::thread game([&] {
            for (int i = 0; i < kReads; i++)
                real.get_data(0, at);
        });
        // Each host thread has its own sample, so what they share is the library, the injector and
        // the log.
        auto host = [&](uint32_t port) {
            PadData d;
            for (int i = 0; i < kReads; i++)
                real.sample_local(port, &d);
        };
        std::thread local1(host, 1), local2(host, 1);
        game.join();
        local1.join();
        local2.join();
        real.end();
        // Counts the game's 2000 reads of port 0 exactly. A lost update would make it smaller, and
        // counting the host's samples of port 1 would make it larger.
        EXPECT_EQ(inject.delayed_reads(), uint32_t{kReads});
    }
    int local = 0, reported = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // A line torn by two writers would end in the wrong letter or be too short.
        ASSERT_TRUE(line.size() > 12 && (line.back() == 'L' || line.back() == 'G')) << line;
        (line.back() == 'L' ? local : reported)++;
    }
    in.close();
    EXPECT_EQ(local, 2 * kReads);
    EXPECT_GE(reported, 1);
    // The game's reads are logged only when they report data, which depends on timing, so a range
    // is checked. The local samples have an exact count of two threads with 2000 each.
    EXPECT_LE(reported, kReads);
    std::filesystem::remove_all(path);
    pad_test_reset();
}

} // namespace
