/*
 * Checks the milestone log by sending keys to it under a chosen output path and reading the file
 * back. A new key gets a line with its ordinal, and repeats only raise a count that appears as a
 * range in the counts sections. The final section is written by milestone_at_exit, which the tests
 * call by hand when they need to read the finished log. Other tests cover a log that cannot be
 * opened, a full key table and the spacing of the sections.
 */
#include <fstream>
#include <sstream>

#include "diag_fixture.h"
#include "src/core/diag/milestone.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folder is created first, since opening a log for writing does not create missing folders.
std::string log_path(const char* name) {
    std::filesystem::create_directories(test_temp_dir("milestone"));
    return (test_temp_dir("milestone") / name).string();
}

TEST(Milestone, BucketsFollowTheCount) {
    // Holds the lowest and highest count of each range, so a comparison that is off by one, such
    // as 9 landing in 10-99, fails.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "0"},          {1, "1"},          {2, "2-9"},        {9, "2-9"},       {10, "10-99"},
        {99, "10-99"},     {100, "100-999"}, {999, "100-999"}, {1000, "1k-9k"},  {9999, "1k-9k"},
        {10000, "10k-99k"}, {99999, "10k-99k"}, {100000, "100k+"}, {UINT32_MAX, "100k+"}};
    for (const auto& c : cases) EXPECT_STREQ(milestone_bucket(c.first), c.second) << c.first;
}

TEST(Milestone, KeysAppearOnceInOrderWithCountsAndAnEndAtExit) {
    std::string path = log_path("order.log");
    RUN_ISOLATED(({{"PS3_MILESTONE_OUT", path.c_str()}}), [&] {
        diag_milestone_kv("load:functions", 42);
        diag_milestone("boot:init_done");
        // 999 is the last count of 100-999 and the 1000 below is the first of 1k-9k, so the final
        // section tests that boundary through the real counting path.
        for (int i = 0; i < 999; i++) diag_milestonef("sys:%u", 403u);
        for (int i = 0; i < 1000; i++) diag_milestone("hle:printf");
        diag_milestone("");
        // A null key must leave no trace; the exact comparison of the last section would show an
        // additional entry.
        diag_milestone(nullptr);
        // Longer than a stored key. Both calls must be cut to the same 95 characters and share one
        // entry, whose count of 2 reads as 2-9.
        std::string long_key(200, 'k');
        diag_milestone(long_key.c_str());
        diag_milestone(long_key.c_str());
        // Called directly so that the last section and the end mark are in the file before it is
        // read.
        milestone_at_exit();
        diag_milestone("after:end");  // counted, not written
        std::string text = read_file(path);
        // Searches from the back, because an earlier counts section may already be in the file.
        std::string tail = text.substr(text.rfind("# counts\n"));
        std::string k95(95, 'k');
        // The key with a value is written without an ordinal, so the first plain milestone still
        // gets number 1 although it comes second.
        ISO_CHECK(text.rfind("# tidemill milestone log v1\nkv\tload:functions\t42\n1\tboot:init_done\n", 0) == 0);
        ISO_CHECK(text.find("2\tsys:403\n") != std::string::npos);
        ISO_CHECK(text.find("3\thle:printf\n") != std::string::npos);
        ISO_CHECK(text.find("4\t" + k95 + "\n") != std::string::npos);
        ISO_CHECK(count_lines_with(text, "\t" + k95) == 2);  // its ordinal line and the section at exit
        ISO_CHECK(tail == "# counts\ncount\tboot:init_done\t1\ncount\tsys:403\t100-999\ncount\thle:printf\t1k-9k\n"
                          "count\t" + k95 + "\t2-9\n# end\n");
        ISO_CHECK(text.find("after:end") == std::string::npos);
        return true;
    });
}

TEST(Milestone, AnUnopenableLogIsReportedOnceAndTheRunGoesOn) {
    RUN_ISOLATED_MATCHING(({{"PS3_MILESTONE_OUT", "/nonexistent-folder/x/m.log"}}),
                          "^\\[milestone\\] cannot open /nonexistent-folder/x/m.log -- log disabled\n$", [] {
                              // Two milestones but one expected message: the failed open must
                              // disable the log and not be tried again with output.
                              diag_milestone("a");
                              diag_milestone("b");
                              return !milestone_enabled();
                          });
    RUN_ISOLATED(({{"PS3_MILESTONE_OUT", ""}}), [] { return diag_milestone("a"), !milestone_enabled(); });
}

TEST(Milestone, TheTableHoldsAtMost2048KeysAndKnownKeysGoOnCounting) {
    std::string path = log_path("full.log");
    RUN_ISOLATED_MATCHING(({{"PS3_MILESTONE_OUT", path.c_str()}}),
                          "^\\[milestone\\] table full at 2048 keys -- dropping this key and later ones; raise MS_CAP\n$",
                          [&] {
                              // Sends k0 to k2049. The last one stored is k2047 with ordinal 2048;
                              // two further keys are dropped, yet the message may appear once.
                              for (int i = 0; i < 2050; i++) diag_milestonef("k%d", i);
                              // Adds 20 to the first count of k0, giving 21 and the range 10-99.
                              // This shows that a full table still finds its old keys.
                              for (int i = 0; i < 20; i++) diag_milestone("k0");
                              milestone_at_exit();
                              std::string text = read_file(path);
                              ISO_CHECK(text.find("2048\tk2047\n") != std::string::npos);
                              ISO_CHECK(text.find("k2048") == std::string::npos);
                              ISO_CHECK(text.find("count\tk0\t10-99\n") != std::string::npos);
                              return true;
                          });
}

TEST(Milestone, CountSectionsComeAtMostEveryTwoSecondsBeforeTheEnd) {
    std::string path = log_path("spacing.log");
    RUN_ISOLATED(({{"PS3_MILESTONE_OUT", path.c_str()}}), [&] {
        // Forty keys reach 125 calls each, so counts pass through several ranges without a new
        // section being allowed.
        for (int i = 0; i < 5000; i++) diag_milestonef("k%d", i % 40);
        std::string text = read_file(path);
        // The first key writes the first section; within two seconds no other follows.
        ISO_CHECK(count_lines_with(text, "# counts") == 1);
        // milestone_at_exit has not run here, so an end mark would mean that the log was closed
        // too early.
        ISO_CHECK(text.find("# end") == std::string::npos);
        return true;
    });
}

} // namespace
