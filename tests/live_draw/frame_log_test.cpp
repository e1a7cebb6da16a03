// The frame log's rows and the default lines: 71 columns in header and row, parts that do not fit,
// the first row of a run, the counters line's schedule and "[fps]" on an injected clock.
#include "frame_helpers.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "display/pacing_slots.h"
#include "live_draw/frame_log.h"
#include "live_draw/frame_log_ring.h"
#include "live_draw/frame_stats.h"
#include "test_support.h"
#include "rsx/rsx_state.h"

namespace {

// Commas plus one, so empty fields count too. This holds only while no field contains a comma
// itself.
int columns(const std::string& line) {
    return static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1;
}

TEST(LdFrameLogRows, HeaderAndRowHave71Columns) {
    std::string header = ld_frame_log_header();
    EXPECT_EQ(columns(header), static_cast<int>(LD_FRAME_LOG_COLUMNS));
    LdFrameLogRow r{};
    r.frame = 7;
    r.present_status = "ok";
    // The top bit is set, so the value must be printed as unsigned hex to come out as 0x887A0005.
    r.present_hresult = 0x887A0005;
    r.trace_dropped = 3;
    char row[LD_FRAME_LOG_ROW_BYTES];
    int n = ld_frame_log_format(r, row, sizeof row);
    ASSERT_GT(n, 0);
    // The length comes from the return value, so the text ends with the row's newline and leaves
    // out the terminator.
    std::string text(row, n);
    EXPECT_EQ(columns(text), static_cast<int>(LD_FRAME_LOG_COLUMNS));
    EXPECT_EQ(text.rfind("7,0,0,", 0), 0u);
    EXPECT_NE(text.find(",0x887A0005,ok,"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), ",3\n");
    // Neither part may be cut: too small for the first, then for the second.
    EXPECT_EQ(ld_frame_log_format(r, row, 20), -1);
    // The size is worked out from the finished row: enough for the first part, too short for the
    // second. The answer is -1 instead of a cut row, which would have too few columns.
    EXPECT_EQ(ld_frame_log_format(r, row, static_cast<size_t>(text.find(",0,0,0,0,0")) + 100), -1);
}

TEST(LdFrameLogRows, TheFirstRowHasNoIntervalAndDeltasSinceStart) {
    std::filesystem::path dir = test_temp_dir("ld_framelog");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "frames.csv").string();
    RUN_ISOLATED((with({{"PS3_FRAMELOG", path.c_str()}})), [&] {
        // These five flips are counted before the log writes anything. The first row measures from
        // zero and not from an earlier row, so its flip cell must be at least 5.
        pacing_slot_add(PACING_FLIPS, 5);
        Picture back;
        ISO_CHECK(sky_frame(&back));
        for (int i = 0; i < 3; i++) {
            sky_flip();
        }
        // Closing gets the remaining rows into the file, so it has to come before the read.
        ld_frame_log_close();
        std::ifstream f(path);
        std::string line;
        ISO_CHECK(std::getline(f, line) && line.rfind("# qpc_frequency=", 0) == 0);
        ISO_CHECK(std::getline(f, line) && line.rfind("frame,qpc,dt_us,", 0) == 0);
        std::vector<std::string> rows;
        while (std::getline(f, line))
            rows.push_back(line);
        // One row comes from sky_frame and three from the flips.
        ISO_CHECK(rows.size() == 4);
        std::vector<std::string> first;
        std::stringstream cells(rows[0]);
        for (std::string cell; std::getline(cells, cell, ',');)
            first.push_back(cell);
        ISO_CHECK(first.size() == LD_FRAME_LOG_COLUMNS);
        // Cell 2 is dt_us, which is 0 because there is no earlier frame to measure from.
        ISO_CHECK(first[2] == "0");
        ISO_CHECK(std::stoll(first[3]) >= 5);
        // stoul stops at the first comma and so reads only the frame number; the numbers must rise
        // by one with no row lost.
        for (size_t i = 0; i < rows.size(); i++)
            ISO_CHECK(std::stoul(rows[i]) == std::stoul(rows[0]) + i);
        return true;
    });
}

TEST(LdFrameStats, TheCountersLineRunsForThe32FirstFramesThenEvery32nd) {
    std::vector<uint32_t> due;
    for (uint32_t f = 0; f <= 200; f++)
        if (ld_counters_line_due(f)) due.push_back(f);
    // Frames 1 to 32 give 32 lines, then 64, 96, 128, 160 and 192 give five more. Frame 0 is not
    // due.
    ASSERT_EQ(due.size(), 32u + 5u);
    EXPECT_EQ(due[31], 32u);
    EXPECT_EQ(due[32], 64u);
    EXPECT_EQ(due.back(), 192u);
    LdDrawCounters d{};
    d.packets_seen = 3;
    d.packets_queued = 3;
    // The three packets seen are matched by three queued, so their balance is ok. The one group
    // seen has nothing to match it, which makes the line report BAD.
    d.groups_seen = 1;
    char line[1024];
    ld_counters_line(d, 64, line, sizeof line);
    EXPECT_EQ(std::string(line).rfind("[live-draw] frame 64 packets[seen=3 queued=3 ", 0), 0u);
    EXPECT_NE(std::string(line).find("balance[p=ok g=BAD]"), std::string::npos);
    EXPECT_NE(std::string(line).find("textures[cached=0/1024 "), std::string::npos);
}

TEST(LdFrameStats, FpsNeedsTwoSamplesFiveSecondsApart) {
    LdFpsMeter m{};
    char line[128];
    // The first sample only sets the base: time 1000, frame 10.
    EXPECT_FALSE(ld_fps_note(&m, 1000, 10, line, sizeof line));
    // 4999 ms is just too short. The refused sample must not move the base, or the next line would
    // not count from frame 10.
    EXPECT_FALSE(ld_fps_note(&m, 5999, 300, line, sizeof line));
    // 300 frames in 5.0 s give 60.0. This sample becomes the new base, so the next line covers 300
    // frames in 10.0 s, which is 30.0.
    ASSERT_TRUE(ld_fps_note(&m, 6000, 310, line, sizeof line));
    EXPECT_STREQ(line, "[fps] 60.0 (frames 10..310 over 5.0s)\n");
    EXPECT_FALSE(ld_fps_note(&m, 10000, 400, line, sizeof line));
    ASSERT_TRUE(ld_fps_note(&m, 16000, 610, line, sizeof line));
    EXPECT_STREQ(line, "[fps] 30.0 (frames 310..610 over 10.0s)\n");
}

TEST(MethodReport, WrittenRegistersEightALineEveryNthFrame) {
    // An interval of 0 or below turns the report off.
    EXPECT_FALSE(ld_method_report_due(0, 10));
    EXPECT_FALSE(ld_method_report_due(-1, 10));
    EXPECT_TRUE(ld_method_report_due(5, 10));
    EXPECT_FALSE(ld_method_report_due(5, 11));
    // Both register tables reach at least index 0x3FFF, so the state is kept on the heap and not
    // on the stack.
    auto s = std::make_unique<RsxRegisterState>();
    std::memset(s.get(), 0, sizeof *s);
    // Nine registers are one more than a line holds, so the ninth opens a second line. Register
    // 0x3FFF then joins it there, which shows that the scan gets that far and skips registers
    // never written.
    for (uint32_t i = 0; i < 9; i++)
        s->reg_writes[0x100 + i] = i + 1, s->regs[0x100 + i] = 0xA0 + i;
    s->reg_writes[0x3FFF] = 2, s->regs[0x3FFF] = 0xFFFFFFFF;
    char text[1024] = {};
    FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    ld_method_report(s.get(), 60, f);
    // A stream that was written to must be repositioned before it is read.
    std::rewind(f);
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Each entry is the register index, its number of writes and its last value, the index and
    // value in hex and the count in decimal.
    EXPECT_STREQ(text, "[rsx-methods] f=60 0100:1:000000A0 0101:2:000000A1 0102:3:000000A2 0103:4:000000A3 "
                       "0104:5:000000A4 0105:6:000000A5 0106:7:000000A6 0107:8:000000A7\n"
                       "[rsx-methods] f=60 0108:9:000000A8 3FFF:2:FFFFFFFF\n");
}

} // namespace
