#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "src/core/process/report_cap.h"

#if defined(_WIN32)
#include "host/process.h"
#else
#include <csignal>
#endif

#if defined(QVRA_TSAN_SUPPRESSIONS)
// Under ThreadSanitizer the one suppression file applies however the program is started.
extern "C" const char* __tsan_default_options() { return "suppressions=" QVRA_TSAN_SUPPRESSIONS; }
#endif

void test_temp_dirs_remove();

namespace {

std::mutex g_temp_dirs_lock;
std::vector<std::filesystem::path> g_temp_dirs;

struct TempDirsRemoved : testing::Environment {
    void TearDown() override { test_temp_dirs_remove(); }
};

// Each case sees the runtime's capped lines from their first, whichever cases ran before it in the
// process (repeated, shuffled).
struct ReportCapsPerCase : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { report_caps_reset(); }
};

} // namespace

void test_temp_dir_remember(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> hold(g_temp_dirs_lock);
    if (std::find(g_temp_dirs.begin(), g_temp_dirs.end(), dir) == g_temp_dirs.end()) g_temp_dirs.push_back(dir);
}

void test_temp_dirs_remove() {
    std::lock_guard<std::mutex> hold(g_temp_dirs_lock);
    for (const auto& dir : g_temp_dirs) {
        std::error_code ignored;  // a file still open elsewhere stays; the rest goes
        std::filesystem::remove_all(dir, ignored);
    }
    g_temp_dirs.clear();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new TempDirsRemoved);
    testing::UnitTest::GetInstance()->listeners().Append(new ReportCapsPerCase);
    // Isolated cases re-run this program rather than fork it: threads and handlers stay sane.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if !defined(_WIN32)
    // As the runtime does: a write to a pipe whose reader has gone is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(_WIN32)
    // Ended as the runtime ends itself: the C runtime's exit would run static destructors while
    // detached guest and SPU threads still finish, and under Wine one of them can be cut off
    // holding the thread-key lock those destructors wait for.
    host_exit_now(RUN_ALL_TESTS());
#else
    return RUN_ALL_TESTS();
#endif
}
