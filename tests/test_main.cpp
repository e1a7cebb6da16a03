#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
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

void test_temp_dir_remember(const std::filesystem::path& dir);
void test_temp_dirs_remove();

namespace {

constexpr const char* kTempTagVariable = "QVRA_TEST_TEMP_TAG";

std::mutex g_temp_dirs_lock;
std::vector<std::filesystem::path> g_temp_dirs;
std::string g_temp_tag;
bool g_temp_tag_inherited = false;

void set_variable(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// Set before any case runs, so that every process a case starts inherits them. GoogleTest's
// TempDir (its captured streams, and the cases' fixed-name files) becomes a folder of the
// program's own, removed with the rest when it ends.
void temp_tag_init() {
    auto stamp = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const char* inherited = std::getenv(kTempTagVariable);
    g_temp_tag_inherited = inherited && inherited[0];
    g_temp_tag = g_temp_tag_inherited ? std::string(inherited) + "_" + stamp : stamp;
    if (g_temp_tag_inherited) return;
    set_variable(kTempTagVariable, g_temp_tag);
    std::error_code ec;
    auto gtest_dir = std::filesystem::temp_directory_path(ec) / ("gtest_" + g_temp_tag);
    if (!ec && std::filesystem::create_directories(gtest_dir, ec)) {
        test_temp_dir_remember(gtest_dir);
        set_variable("TEST_TMPDIR", gtest_dir.string());
    }
}

// The folders processes this program started left: their names hold "_<tag>_".
void remove_started_processes_folders() {
    std::error_code ec;
    const std::string mark = "_" + g_temp_tag + "_";
    for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(ec), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().find(mark) == std::string::npos) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

struct TempDirsRemoved : testing::Environment {
    void TearDown() override {
        test_temp_dirs_remove();
        if (!g_temp_tag_inherited) remove_started_processes_folders();
    }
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

const std::string& test_temp_tag() {
    return g_temp_tag;
}

int main(int argc, char** argv) {
    temp_tag_init();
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
