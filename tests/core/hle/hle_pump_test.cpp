// The handler pump that every library call runs first: guest threads calling in at once never run
// the title's graphics handlers on two threads at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hle_test_support.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_state.h"
#include "src/core/calls/call_watch.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/process/boot.h"
#include "test_support.h"

namespace {

constexpr uint32_t kVblankOpd = 0x0F710010, kUserOpd = 0x0F710020;
constexpr uint32_t NID_ANY = 0x7B0000A1;
constexpr uint32_t kStackSpan = 0x10000;
constexpr int kPumpedAtLeast = 8;

std::atomic<int> g_inside{0}, g_most{0}, g_calls{0};

uint64_t count_call(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    int now = g_inside.fetch_add(1) + 1;
    for (int most = g_most.load(); now > most && !g_most.compare_exchange_weak(most, now);) {
    }
    g_calls.fetch_add(1);
    std::this_thread::yield();
    g_inside.fetch_sub(1);
    return 0;
}

void answer(PpuContext* c) {
    c->gpr[3] = 0;
}

TEST(HlePump, HandlersRunOnOneGuestThreadAtATime) {
    test_guest_memory();
    test_hle_table();
    hle_register_ctx(NID_ANY, "pump-test", answer);
    gcm_state.vblank_opd.set(kVblankOpd);
    gcm_state.user_opd.set(kUserOpd);
    gcm_state.pump_hold.set(0);
    ppu_guest_call_hook = count_call;
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        for (uint32_t n = 1; !stop.load(); n++) {
            cellGcmTickVBlank();
            cellGcmQueueUserCommand(n);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> guests;
    for (int t = 0; t < 4; t++)
        guests.emplace_back([t] {
            PpuContext ctx = test_guest_context(static_cast<uint64_t>(t + 1));
            ctx.gpr[1] = TEST_STACK_POINTER - kStackSpan * static_cast<uint32_t>(t);  // a stack of its own
            // On a busy machine the ticker may first run after the guests' calls: go on until the
            // pump has run handlers a few times.
            for (int i = 0; i < 3000 || g_calls.load() < kPumpedAtLeast; i++)
                ps3_hle_call(NID_ANY, &ctx);
        });
    for (auto& g : guests)
        g.join();
    stop.store(true);
    ticker.join();
    ppu_guest_call_hook = nullptr;
    gcm_state.vblank_opd.set(0);
    gcm_state.user_opd.set(0);
    gcm_state.pump_flags.set(0);
    gcm_state.pending_user_command.set(0);
    EXPECT_EQ(g_most.load(), 1);
    EXPECT_GT(g_calls.load(), 0);
}

// The plain path reads none of the pump's words: a tick raises the call-watch bit, the next call
// takes the watched path, runs the handler and takes the bit down again; later calls are plain.
TEST(HlePump, ATickTakesTheNextCallOffThePlainPathOnce) {
    RUN_ISOLATED({}, [] {
        test_hle_table();
        hle_register_ctx(NID_ANY, "pump-test", answer);
        gcm_state.vblank_opd.set(kVblankOpd);
        gcm_state.pump_hold.set(0);
        ppu_guest_call_hook = count_call;
        PpuContext ctx = test_guest_context();
        ps3_hle_call(NID_ANY, &ctx); // reads the switches: the thread is warm
        ISO_CHECK(!call_watched(CALL_WATCH_HLE_CAUSES) && g_calls.load() == 0);
        cellGcmTickVBlank();
        ISO_CHECK(call_watched(CALL_WATCH_PUMP));
        ps3_hle_call(NID_ANY, &ctx);
        ISO_CHECK(g_calls.load() == 1 && !call_watched(CALL_WATCH_PUMP));
        ps3_hle_call(NID_ANY, &ctx);
        ISO_CHECK(g_calls.load() == 1);
        ppu_guest_call_hook = nullptr;
        return true;
    });
}

} // namespace
