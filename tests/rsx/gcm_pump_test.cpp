// The guest handlers, the pump that runs them and the user commands written into the ring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gcm_test_support.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_services.h"
#include "src/core/process/boot.h"

namespace {

constexpr uint32_t kFlipOpd = 0x0F710000, kVblankOpd = 0x0F710010, kUserOpd = 0x0F710020;
// A non-zero code word for the descriptors; the handler-fix test zeroes one to imitate a clobbered
// descriptor.
constexpr uint32_t kCode = 0x00A00000;
// The ring is 1 MB long, and its end address is that of its last word.
constexpr uint32_t kPumpRingEnd = TEST_IO_AREA + 0x100000 - 4;

struct Call {
    uint32_t opd;
    uint64_t argument;
};

// The guest calls the pump makes, recorded instead of run.
struct CallLog {
    std::mutex lock;
    std::vector<Call> calls;
    std::atomic<int> inside{0}, most_inside{0};
    // While block is set, a recorded call does not return; entered tells the test thread that a
    // call has arrived.
    std::atomic<bool> block{false}, entered{false};
};
// The hook is a plain function with no object of its own, so it finds the current log here. The
// pointer must be set before a pump can run.
CallLog* g_log;

uint64_t record_call(uint32_t opd, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    int now = g_log->inside.fetch_add(1) + 1;
    int most = g_log->most_inside.load();
    while (now > most && !g_log->most_inside.compare_exchange_weak(most, now)) {
    }
    {
        // The lock covers only the append. It is released before the wait below, so calls() can
        // still read the log while a handler is blocked.
        std::lock_guard<std::mutex> hold(g_log->lock);
        g_log->calls.push_back({opd, a1});
    }
    g_log->entered.store(true);
    while (g_log->block.load())
        std::this_thread::yield();
    g_log->inside.fetch_sub(1);
    return 0;
}

struct PumpFixture : testing::Test {
    CallLog log;
    // Also called by hand for every row of the user command test, so it has to bring ring,
    // context, flags and handlers back to the start each time.
    void SetUp() override {
        gcm_test_fresh();
        fifo_test_reset();
        // Clears packets left in the ring, which the walker could otherwise read as commands.
        std::memset(vm_base + TEST_IO_AREA, 0, 0x100000);
        vm_write32(TEST_CONTEXT + GCM_CTX_BEGIN, TEST_IO_AREA);
        vm_write32(TEST_CONTEXT + GCM_CTX_END, kPumpRingEnd);
        vm_write32(TEST_CONTEXT + GCM_CTX_CURRENT, TEST_IO_AREA);
        for (uint32_t opd : {kFlipOpd, kVblankOpd, kUserOpd})
            vm_write32(opd, kCode);
        g_log = &log;
        ppu_guest_call_hook = record_call;
        GcmState& g = gcm_state;
        g.pump_flags.set(0);
        g.pump_hold.set(0);
        g.driver_info_addr.set(0);
        cellGcmSetFlipHandler(kFlipOpd);
        cellGcmSetVBlankHandler(kVblankOpd);
        cellGcmSetUserHandler(kUserOpd);
    }
    void TearDown() override {
        // The hook goes first, so that no later pump records into a log that is destroyed with the
        // fixture.
        ppu_guest_call_hook = nullptr;
        cellGcmSetFlipHandler(0);
        cellGcmSetVBlankHandler(0);
        cellGcmSetUserHandler(0);
        gcm_state.pump_hold.set(0);
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> hold(log.lock);
        return log.calls;
    }
};

bool operator==(const Call& a, const Call& b) {
    return a.opd == b.opd && a.argument == b.argument;
}

TEST_F(PumpFixture, BitsRaisedUnderTheGcmLockArriveOnceAfterIt) {
    // A result of 1 means the lock was taken; until it is released, the pump below delivers
    // nothing.
    ASSERT_EQ(cellGcm_pump_hold(1, 100), 1u);
    cellGcmTickVBlank();
    cellGcmTickVBlank();
    gcm_state.flip_status.set(GCM_FLIP_WAITING);
    cellGcmTickFlip();
    cellGcmQueueUserCommand(7);
    cellGcmQueueUserCommand(8); // replaces 7
    gcm_pump_handlers();
    EXPECT_TRUE(calls().empty());
    cellGcm_pump_hold(0, 0);
    gcm_pump_handlers();
    // The second pump must add no call, which shows that the first one consumed the raised bits.
    gcm_pump_handlers();
    // Two ticks merge into a single vblank call, and the handlers run in the order vblank, flip,
    // user.
    std::vector<Call> want = {{kVblankOpd, 2}, {kFlipOpd, 1}, {kUserOpd, 8}};
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(gcm_state.flip_status.get(), GCM_FLIP_DONE);
}

TEST_F(PumpFixture, TheGcmLockCannotBeTakenWhileAPumpRuns) {
    log.block.store(true);
    cellGcmTickVBlank();
    // The pump needs a thread of its own because its handler stays inside the hook until block is
    // cleared.
    std::thread pump([] { gcm_pump_handlers(); });
    ASSERT_SOON(log.entered.load());
    EXPECT_EQ(cellGcm_pump_hold(1, 100), 0u);
    // Has to come before the join, or the pump thread would never end.
    log.block.store(false);
    pump.join();
    EXPECT_EQ(cellGcm_pump_hold(1, 100), 1u);
    EXPECT_EQ(cellGcm_pump_hold(0, 0), 0u);
}

TEST_F(PumpFixture, HandlerMaskAndVblankCount) {
    EXPECT_EQ(gcm_state.handler_mask.get(), GCM_HANDLER_VBLANK | GCM_HANDLER_FLIP | GCM_HANDLER_USER);
    // SetUp leaves this address 0. Once it is set, a handler change also updates the bits word in
    // the driver info.
    gcm_state.driver_info_addr.set(gcm_inject(GCM_DRIVER_INFO));
    cellGcmSetVBlankHandler(0);
    EXPECT_EQ(guest_word(gcm_inject(GCM_DRIVER_INFO) + GCM_DRIVER_HANDLER_BITS),
              GCM_HANDLER_FLIP | GCM_HANDLER_USER);
    cellGcmSetFlipHandler(0x20); // an OPD in the null page: kept, its code word is not read
    EXPECT_EQ(gcm_state.flip_opd.get(), 0x20u);
    uint32_t n = cellGcmGetVBlankCount();
    EXPECT_EQ(cellGcmGetVBlankCount(), n + 1);
    // The tick reports both bits even though the vblank handler was removed above.
    EXPECT_EQ(cellGcm_request_tick(), GCM_PUMP_VBLANK | GCM_PUMP_FLIP);
}

TEST(GcmPump, TheHandlerFixRestoresAClobberedOpd) {
    RUN_ISOLATED(({{"WYLO_HANDLERFIX", "1"}}), [] {
        CallLog log;
        g_log = &log;
        gcm_test_fresh();
        vm_write32(kVblankOpd, kCode);
        // The handler is registered while its code word is intact and the word is zeroed
        // afterwards, so the pump has to restore the value seen at registration.
        cellGcmSetVBlankHandler(kVblankOpd);
        vm_write32(kVblankOpd, 0);
        ppu_guest_call_hook = record_call;
        cellGcmTickVBlank();
        gcm_pump_handlers();
        ISO_CHECK(guest_word(kVblankOpd) == kCode);
        ISO_CHECK(log.calls.size() == 1);
        return true;
    });
}

// A pending acquire that became true kicks the walker from the pump.
TEST_F(PumpFixture, APumpClearsASatisfiedAcquire) {
    vm_write32(gcm_inject(0x40), 5);
    gcm_state.pending_acquire_addr.set(gcm_inject(0x40));
    gcm_state.pending_acquire_value.set(6);
    // Memory holds 5 and the acquire waits for 6, so this pump must leave it pending; only the
    // pump after the second write clears it.
    gcm_pump_handlers();
    EXPECT_NE(gcm_state.pending_acquire_addr.get(), 0u);
    vm_write32(gcm_inject(0x40), 6);
    gcm_pump_handlers();
    EXPECT_EQ(gcm_state.pending_acquire_addr.get(), 0u);
}

struct PumpUserCase {
    const char* name;
    uint32_t context, cur, walker_get;
    uint32_t packet_at, jump_at; // 0: none
    bool pending;
    uint32_t put_after;
};

TEST_F(PumpFixture, UserCommandsGoIntoTheRingOrWaitForThePump) {
    // A packet takes 8 bytes. At last, 12 bytes before the end, the command wraps instead: a jump
    // goes to last and the packet to the ring's start, but only if the walker is not there.
    // Otherwise the command waits for the pump.
    const uint32_t mid = TEST_IO_AREA + 0x100, near = kPumpRingEnd - 0x100, last = kPumpRingEnd - 12;
    const PumpUserCase cases[] = {
        {"room", TEST_CONTEXT, mid, 0, mid, 0, false, 0x108},
        {"near the end, room for the packet", TEST_CONTEXT, near, 0, near, 0, false, near + 8 - TEST_IO_AREA},
        {"12 bytes left, walker past the start", TEST_CONTEXT, last, 0x20000, TEST_IO_AREA, last, false, 8},
        {"12 bytes left, walker at the start", TEST_CONTEXT, last, 0, 0, 0, true, 0},
        {"context 0", 0, mid, 0, 0, 0, true, 0},
        {"current 0", TEST_CONTEXT, 0, 0, 0, 0, true, 0},
        {"context in the null page", 0x10, mid, 0, 0, 0, true, 0},
        {"context at the top of memory", 0xFFFFFFF8, mid, 0, 0, 0, true, 0},
        {"current not IO-mapped", TEST_CONTEXT, 0x0F000000, 0, 0, 0, true, 0},
    };
    for (const PumpUserCase& c : cases) {
        SetUp();
        cellGcm_syscall_set_fifo(0, c.walker_get);
        vm_write32(TEST_CONTEXT + GCM_CTX_CURRENT, c.cur);
        vm_write32(0x0F000000, 0);
        cellGcmSetUserCommand(c.context, 0x42);
        // A waiting command is kept as 0x42 in the low half with bit 32 set above it. The exchange
        // also empties the word, so the row leaves nothing pending.
        EXPECT_EQ(gcm_state.pending_user_command.exchange(0), c.pending ? 0x100000042u : 0u) << c.name;
        if (c.packet_at) {
            EXPECT_EQ(guest_word(c.packet_at), GCM_USER_COMMAND_HEADER) << c.name;
            EXPECT_EQ(guest_word(c.packet_at + 4), 0x42u) << c.name;
            EXPECT_EQ(guest_word(TEST_CONTEXT + GCM_CTX_CURRENT), c.packet_at + 8) << c.name;
            // The put register is an IO offset, not an address: for the first row, 0x100 + 8 bytes
            // of packet = 0x108.
            EXPECT_EQ(inject_word(GCM_CONTROL_PUT), c.put_after) << c.name;
        }
        if (c.jump_at) {
            EXPECT_EQ(guest_word(c.jump_at), fifo_jump(0)) << c.name;
        }
    }
}

// The packet reaches the user handler through the walker and the pump, in order with drawing.
TEST_F(PumpFixture, AUserCommandInTheRingReachesTheHandlerThroughTheWalker) {
    cellGcmSetUserCommand(TEST_CONTEXT, 0x99);
    // The walker has to read the packet first; only then does the pump find a user command to
    // deliver.
    fifo_pass();
    gcm_pump_handlers();
    std::vector<Call> want = {{kUserOpd, 0x99}};
    EXPECT_EQ(calls(), want);
}

} // namespace
