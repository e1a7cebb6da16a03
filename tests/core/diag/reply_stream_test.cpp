#include <fstream>
#include <sstream>
#include <thread>

#include "diag_fixture.h"
#include "src/core/diag/console.h"
#include "src/core/diag/report.h"

namespace {

const char* const kHelp[] = {"  threads          stacks of every guest thread, symbolised",
                             "  prof <tid> [s]   sample one host thread ~1kHz, hottest functions",
                             "  hle              last HLE call the runtime dispatched",
                             "  stat             flips, HLE breadcrumb, uptime",
                             "  mem <hex> [len]  hexdump guest memory",
                             "  poke32 <hex> <v> write a guest u32",
                             "  poke16 <hex> <v> write a guest u16",
                             "  knobs [prefix]   diagnostics this run was started with"};
constexpr int kHelpLines = sizeof kHelp / sizeof kHelp[0];

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// Each echo is followed by the whole help text; returns the number of answers, -1 when one is cut.
int whole_answers(const std::vector<std::string>& lines) {
    int answers = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] != "[dbg] > help") continue;
        for (int k = 0; k < kHelpLines; k++)
            if (i + 1 + k >= lines.size() || lines[i + 1 + k] != kHelp[k]) return -1;
        answers++;
    }
    return answers;
}

// The console answering commands while the watchdog writes its report: every answer lands whole in
// the reply file, which holds nothing else, and on standard error each report is one run of lines
// that no answer splits.
TEST(ReplyStream, ConsoleAnswersAndWatchdogReportsAreWrittenWhole) {
    static constexpr int kRounds = 12;
    std::filesystem::create_directories(test_temp_dir("reply"));
    std::string reply = (test_temp_dir("reply") / "cmd.out").string();
    std::filesystem::remove(reply);
    std::string err = captured_stderr([&] {
        std::thread console([&] {
            for (int i = 0; i < kRounds; i++)
                debug_console_answer("help", reply.c_str());
        });
        std::thread watchdog([] {
            for (int i = 0; i < kRounds; i++)
                diag_thread_report("race");
        });
        console.join();
        watchdog.join();
    });
    std::vector<std::string> replied = lines_of(test_read_text(reply));
    EXPECT_EQ(whole_answers(replied), kRounds);
    EXPECT_EQ(replied.size(), size_t{kRounds} * (kHelpLines + 2))
        << "only the answers, each after an empty line";

    std::vector<std::string> said = lines_of(err);
    EXPECT_EQ(whole_answers(said), kRounds);
    // A report runs from its first line to the first line that is not the watchdog's; none of its
    // lines may come after that.
    int reports = 0, splits = 0;
    bool in_report = false, after_report = false;
    for (const std::string& line : said) {
        bool header = line.rfind("[WATCHDOG] race; last HLE call", 0) == 0;
        bool report_line = line.rfind("[WATCHDOG]", 0) == 0;
        reports += header;
        if (header)
            in_report = true, after_report = false;
        else if (!report_line && in_report)
            in_report = false, after_report = true;
        else if (report_line && after_report)
            splits++;
    }
    EXPECT_EQ(reports, kRounds);
    EXPECT_EQ(splits, 0) << "an answer split a report";
    std::filesystem::remove(reply);
}

} // namespace
