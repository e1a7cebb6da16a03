#include <atomic>
#include <thread>

#include "diag_fixture.h"
#include "host/vm.h"
#include "src/core/diag/console.h"
#include "src/core/memory/page_close.h"

namespace {

// A page closing and opening again while the console pokes and dumps it, as a stack's guard page
// does when a thread starts and ends: each command finds it open or closed, and none faults.
TEST(ConsolePages, APageThatClosesMeanwhileIsNeverTouchedClosed) {
    test_guest_memory();
    constexpr uint32_t kToggled = 0x0D200000;
    constexpr int kCommands = 2000;
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done.load()) {
            vm_guard_pages_close(kToggled, HOST_WATCH_PAGE);
            vm_guard_pages_reopen(kToggled, HOST_WATCH_PAGE);
        }
    });
    std::string said = captured_stderr([&] {
        for (int i = 0; i < kCommands; i++) {
            debug_console_run("poke32 D200000 1");
            debug_console_run("mem D200000 4");
        }
    });
    done.store(true);
    closer.join();
    EXPECT_EQ(count_lines_with(said, "  [0x0D200000] = 0x00000001") +
                  count_lines_with(said, "  [0x0D200000] is closed"),
              kCommands);
    // A dump before the first poke that found the page open shows zeros.
    EXPECT_EQ(count_lines_with(said, "  0x0D200000 00 00 00 0") +
                  count_lines_with(said, "  0x0D200000 ?? ?? ?? ?? "),
              kCommands);
}

} // namespace
