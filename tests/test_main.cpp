#include <gtest/gtest.h>

#if defined(_WIN32)
#include "host/process.h"
#else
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
#if defined(_WIN32)
    // Ended as the runtime ends itself: the C runtime's exit would run static destructors while
    // detached guest and SPU threads still finish, and under Wine one of them can be cut off
    // holding the thread-key lock those destructors wait for.
    host_exit_now(RUN_ALL_TESTS());
#else
    return RUN_ALL_TESTS();
#endif
}
