#include "live_draw/fatal.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/process.h"
#include "src/core/process/env.h"

namespace {
std::atomic<bool> g_fatal_in_progress{false};
} // namespace

void ld_fatal_error(uint32_t code, const char* caption, const char* text) {
    if (g_fatal_in_progress.exchange(true)) {
        // The process is about to end under this thread.
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::fprintf(stderr, "[gpu] FATAL (exit code %u): %s\n", code, text);
    std::fflush(stderr);
    std::fflush(stdout);
    if (!env_get("PS3_WINDOW_BACKGROUND") && !env_get("PS3_NO_DIALOGS"))
        host_message_box_error(caption, text);
    // Other threads still run the game: the end-of-run work, then no static destructor under them.
    host_run_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    host_exit_now(static_cast<int>(code));
}
