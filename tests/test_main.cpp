#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <csignal>
#endif

#if defined(QVRA_TSAN_SUPPRESSIONS)
// Under ThreadSanitizer the one suppression file applies however the program is started.
extern "C" const char* __tsan_default_options() { return "suppressions=" QVRA_TSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Isolated cases re-run this program rather than fork it: threads and handlers stay sane.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if !defined(_WIN32)
    // As the runtime does: a write to a pipe whose reader has gone is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return RUN_ALL_TESTS();
}
