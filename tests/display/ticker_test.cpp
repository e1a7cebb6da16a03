// The vblank ticker as a thread: it walks the command FIFO once a vblank, and closing its window
// ends the game.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "display/pacing.h"
#include "display/pacing_slots.h"
#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "host/thread.h"
#include "src/core/process/boot.h"

namespace {

TEST(Ticker, WalksTheFifoEveryVblank) {
    // The ticker thread is detached and this test never stops or joins it, so the body runs under
    // RUN_ISOLATED.
    RUN_ISOLATED({}, [] {
        gcm_test_fresh();
        fifo_test_reset();
        FifoWriter f;
        f.method(RSX_TRANSFORM_PROGRAM, {1, 2, 3});
        f.put();
        ISO_CHECK(host_thread_start_detached(pacing_vblank_ticker, nullptr, 1 << 20, "vblank"));
        // A non-zero ticker_host_tid shows the thread is running, so the next wait measures FIFO
        // progress and not thread start-up.
        ISO_CHECK(test_wait_until([] { return ticker_host_tid.load() != 0; }));
        // GET reaching f.at, the writer's position after put(), means the queued words have been
        // consumed.
        ISO_CHECK(test_wait_until([&] { return inject_word(GCM_CONTROL_GET) == f.at; }));
        // It keeps walking: the next commands are taken without anyone asking.
        f.method(RSX_TRANSFORM_PROGRAM, {4});
        f.put();
        ISO_CHECK(test_wait_until([&] { return inject_word(GCM_CONTROL_GET) == f.at; }));
        ISO_CHECK(pacing_slot_read(PACING_FIFO_TICKS) > 0);
        return true;
    });
}

// Writes to stderr because the test sends stdout to a file; RUN_ISOLATED_MATCHING looks for this
// text.
void close_hook() { std::fprintf(stderr, "close hook ran\n"); }

TEST(Ticker, ClosingTheWindowEndsTheGameWithZero) {
    if (!display_window_ops.start()) GTEST_SKIP() << "no display";
    std::string out = testing::TempDir() + "qvra_ticker_close_stdout.txt";
    // Drops output left by an earlier run, which could otherwise satisfy the line counts at the
    // end.
    std::remove(out.c_str());
    RUN_ISOLATED_MATCHING({}, "close hook ran\n", [&out] {
        ISO_CHECK(std::freopen(out.c_str(), "w", stdout) != nullptr);
        gcm_test_fresh();
        boot_set_window_close_hook(close_hook);
        ISO_CHECK(host_thread_start_detached(pacing_vblank_ticker, nullptr, 1 << 20, "vblank"));
        // The key goes to d3d12_backend.window, so the backend must be ready first.
        ISO_CHECK(test_wait_until([] { return d3d12_backend.ready != 0; }));
        display_window_ops.post_key(d3d12_backend.window, DISPLAY_KEY_ESCAPE, false);
        // The condition is never true: the wait only gives the ticker time to exit, and reaching
        // the return below is a failure.
        test_wait_until([] { return false; });  // the ticker ends the process
        return false;
    });
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(count_lines_with(text.str(), "[rsx] backend init OK -- window open\n"), 1);
    EXPECT_EQ(count_lines_with(text.str(), "[rsx] the game window was closed: the game ends\n"), 1);
}

} // namespace
