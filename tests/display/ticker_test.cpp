// The vblank ticker walks the command FIFO once a vblank.
#include "display/pacing.h"
#include "display/pacing_slots.h"
#include "gcm_test_support.h"
#include "host/thread.h"

namespace {

TEST(Ticker, WalksTheFifoEveryVblank) {
    RUN_ISOLATED({}, [] {
        gcm_test_fresh();
        fifo_test_reset();
        FifoWriter f;
        f.method(RSX_TRANSFORM_PROGRAM, {1, 2, 3});
        f.put();
        ISO_CHECK(host_thread_start_detached(pacing_vblank_ticker, nullptr, 1 << 20, "vblank"));
        ISO_CHECK(test_wait_until([] { return ticker_host_tid.load() != 0; }));
        ISO_CHECK(test_wait_until([&] { return inject_word(GCM_CONTROL_GET) == f.at; }));
        // It keeps walking: the next commands are taken without anyone asking.
        f.method(RSX_TRANSFORM_PROGRAM, {4});
        f.put();
        ISO_CHECK(test_wait_until([&] { return inject_word(GCM_CONTROL_GET) == f.at; }));
        ISO_CHECK(pacing_slot_read(PACING_FIFO_TICKS) > 0);
        return true;
    });
}

} // namespace
