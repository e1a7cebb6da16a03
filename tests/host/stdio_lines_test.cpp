// Log lines from several threads: a formatted line and a plain one never land inside each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace {

// What the format string in the first thread gives once filled in, without its line end. The two
// must change together, or each of that thread's lines counts as torn.
const char kFormatted[] = "[dbg] console on '/a/rather/long/path/console_cmd' -- write a command, read '/a/rather/long/path/console_cmd.out'";
const char kPlain[] = "[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)";

TEST(StdioLines, FormattedAndPlainLinesFromTwoThreadsStayWhole) {
    constexpr int kLines = 2000;
    testing::internal::CaptureStderr();
    std::thread formatted([] {
        for (int i = 0; i < kLines; i++)
            std::fprintf(stderr, "[dbg] console on '%s' -- write a command, read '%s'%c", "/a/rather/long/path/console_cmd",
                         "/a/rather/long/path/console_cmd.out", '\n');
    });
    std::thread plain([] {
        for (int i = 0; i < kLines; i++) std::fputs("[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)\n", stderr);
    });
    // Both writers must be done before the capture is taken, since taking it ends the redirection
    // of stderr.
    formatted.join();
    plain.join();
    std::istringstream err(testing::internal::GetCapturedStderr());
    // Only the first three torn lines are printed, but all are counted; the totals below also
    // catch a line lost whole.
    int seen[2] = {}, torn = 0;
    for (std::string line; std::getline(err, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == kFormatted) seen[0]++;
        else if (line == kPlain) seen[1]++;
        else if (torn++ < 3) ADD_FAILURE() << "torn line: " << line;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(seen[0], kLines);
    EXPECT_EQ(seen[1], kLines);
}

// A line longer than the formatter's stack buffer is still written whole and counted right.
TEST(StdioLines, LongLineIsWrittenWhole) {
    std::string body(5000, 'x');
    testing::internal::CaptureStderr();
    int n = std::fprintf(stderr, "[long] %s|%d\n", body.c_str(), 42);
    std::string err = testing::internal::GetCapturedStderr();
    // The 11 are "[long] " (7), the bar (1), 42 (2) and the line end (1), so n must be 5011.
    EXPECT_EQ(n, static_cast<int>(body.size()) + 11);
    EXPECT_NE(err.find("[long] " + body + "|42"), std::string::npos);
}

} // namespace
