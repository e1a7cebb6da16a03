#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_lwsync.h"

namespace {

constexpr uint64_t kAny = 0xFFFFFFFF;

uint32_t create_lwmutex(TestGuest& g, uint64_t protocol = 1) {
    return test_create(g, SYS_LWMUTEX_CREATE, {protocol});
}

uint32_t create_lwcond(TestGuest& g, uint32_t mutex) {
    return test_create(g, SYS_LWCOND_CREATE, {mutex});
}

TEST(LwSync, IdsCarryAPrefixAndACounter) {
    TestGuest g;
    uint32_t m = create_lwmutex(g);
    EXPECT_EQ(m & 0xFF000000, 0x95000000u);
    uint32_t c = create_lwcond(g, m);
    EXPECT_EQ(c & 0xFF000000, 0x97000000u);
    uint32_t out = test_scratch(8);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_CREATE, {out, 0}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_LWMUTEX_CREATE, {out, 4}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_LWCOND_CREATE, {out, 0x95FFFFFF}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_LWCOND_DESTROY, {c}), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_DESTROY, {m}), 0);
    // A stale id is refused everywhere, also once its slot is reused.
    uint32_t again = create_lwmutex(g);
    EXPECT_NE(again, m);
    for (int number : {SYS_LWMUTEX_DESTROY, SYS_LWMUTEX_LOCK, SYS_LWMUTEX_UNLOCK, SYS_LWMUTEX_TRYLOCK,
                       SYS_LWMUTEX_UNLOCK_BUSY})
        EXPECT_EQ(g.sc(number, {m, 0}), ERR(CELL_ESRCH)) << number;
    for (int number : {SYS_LWCOND_DESTROY, SYS_LWCOND_WAIT})
        EXPECT_EQ(g.sc(number, {c, again, 0}), ERR(CELL_ESRCH)) << number;
    g.sc(SYS_LWMUTEX_DESTROY, {again});
}

TEST(LwSync, UnlockWithoutWaitersIsRememberedForTheNextLock) {
    TestGuest g;
    uint32_t m = create_lwmutex(g);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_TRYLOCK, {m}), ERR(CELL_EBUSY));
    EXPECT_EQ(g.sc(SYS_LWMUTEX_UNLOCK, {m}), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_LOCK, {m, 0}), 0); // at once, and the signal is gone
    EXPECT_EQ(g.sc(SYS_LWMUTEX_UNLOCK_BUSY, {m}), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_LOCK, {m, 0}), ERR(CELL_EBUSY));
    EXPECT_EQ(g.sc(SYS_LWMUTEX_UNLOCK, {m}), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_TRYLOCK, {m}), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.sc(SYS_LWMUTEX_LOCK, {m, 1500}), ERR(CELL_ETIMEDOUT));
    EXPECT_GE(ms_since(start), 1.5);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_DESTROY, {m}), 0);
}

std::atomic<int> g_order[3];
std::atomic<int> g_woken{0};

void lock_then_pass_on(PpuContext* ctx) {
    uint64_t id = ctx->gpr[3];
    EXPECT_EQ(test_sc(ctx, SYS_LWMUTEX_LOCK, {id, 0}), 0);
    g_order[g_woken++] = static_cast<int>(ctx->tid);
    test_sc(ctx, SYS_LWMUTEX_UNLOCK, {id});
}

TEST(LwSync, PriorityProtocolWakesTheLowestValueFirst) {
    TestGuest g;
    uint32_t m = create_lwmutex(g, 2);
    g_woken = 0;
    uint32_t opd = test_guest_function(lock_then_pass_on);
    uint64_t ids[3];
    int32_t priorities[3] = {1000, 500, 500};
    for (int i = 0; i < 3; i++) {
        ids[i] = test_guest_thread(opd, m, priorities[i]);
        ASSERT_SOON(lv2_lwmutex_waiters(m) == i + 1); // queued in this order
    }
    EXPECT_EQ(g.sc(SYS_LWMUTEX_UNLOCK, {m}), 0);
    for (uint64_t id : ids)
        test_join(g, id);
    EXPECT_EQ(g_order[0], static_cast<int>(ids[1]));
    EXPECT_EQ(g_order[1], static_cast<int>(ids[2]));
    EXPECT_EQ(g_order[2], static_cast<int>(ids[0]));
    g.sc(SYS_LWMUTEX_DESTROY, {m});
}

TEST(LwSync, SignalRefusals) {
    TestGuest g;
    uint32_t m = create_lwmutex(g), c = create_lwcond(g, m);
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 0}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 4}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 3}), ERR(CELL_ENOENT));
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 1}), ERR(CELL_EPERM));
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 2}), 0);
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, 1, 1}), ERR(CELL_EPERM));  // main has a slot and does not wait
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, 63, 1}), ERR(CELL_ESRCH)); // no such thread
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, 0x95000000, kAny, 1}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL_ALL, {c, m, 3}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL_ALL, {c, m, 1}), 0);
    g.sc(SYS_LWCOND_DESTROY, {c});
    g.sc(SYS_LWMUTEX_DESTROY, {m});
}

std::atomic<int> g_waits_done{0};
void wait_on_cond(PpuContext* ctx) {
    uint64_t c = ctx->gpr[3] >> 32, m = ctx->gpr[3] & 0xFFFFFFFF;
    EXPECT_EQ(test_sc(ctx, SYS_LWCOND_WAIT, {c, m, 0}), 0);
    g_waits_done++;
    test_sc(ctx, SYS_LWMUTEX_UNLOCK, {m}); // holds the mutex now: hand it on
}

TEST(LwSync, SignalAllModeOneMovesEveryWaiterToTheMutex) {
    TestGuest g;
    uint32_t m = create_lwmutex(g), c = create_lwcond(g, m);
    g_waits_done = 0;
    uint32_t opd = test_guest_function(wait_on_cond);
    uint64_t ids[3];
    for (uint64_t& id : ids)
        id = test_guest_thread(opd, uint64_t{c} << 32 | m);
    ASSERT_SOON(lv2_lwcond_waiters(c) == 3);
    // Every wait handed the mutex on; the last hand-over is kept.
    EXPECT_EQ(g.sc(SYS_LWMUTEX_LOCK, {m, 0}), 0);
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL_ALL, {c, m, 1}), 3);
    EXPECT_EQ(lv2_lwcond_waiters(c), 0);
    EXPECT_EQ(lv2_lwmutex_waiters(m), 3);
    EXPECT_EQ(g_waits_done.load(), 0); // queued on the mutex, not woken
    EXPECT_EQ(g.sc(SYS_LWMUTEX_UNLOCK, {m}), 0); // one unlock starts the chain of hand-overs
    for (uint64_t id : ids)
        test_join(g, id);
    EXPECT_EQ(g_waits_done.load(), 3);
    g.sc(SYS_LWCOND_DESTROY, {c});
    g.sc(SYS_LWMUTEX_DESTROY, {m});
}

std::atomic<int64_t> g_wait_result{1};
void wait_on_cond_once(PpuContext* ctx) {
    g_wait_result = test_sc(ctx, SYS_LWCOND_WAIT, {ctx->gpr[3] >> 32, ctx->gpr[3] & 0xFFFFFFFF, 0});
}

TEST(LwSync, DestroyWaitsForAConditionWaitToEnd) {
    TestGuest g;
    uint32_t m = create_lwmutex(g), c = create_lwcond(g, m);
    uint64_t waiter = test_guest_thread(test_guest_function(wait_on_cond_once), uint64_t{c} << 32 | m);
    ASSERT_SOON(lv2_lwcond_waiters(c) == 1);
    std::atomic<int64_t> destroyed{1};
    std::thread destroyer([&] {
        TestGuest d(7000);
        destroyed = d.sc(SYS_LWMUTEX_DESTROY, {m}); // the mutex is busy while the wait lasts
    });
    ASSERT_SOON(lv2_lwmutex_destroy_waiting(m));
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_LOCK, {m, 0}), 0);           // the wait's hand-over
    EXPECT_EQ(g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 2}), 0); // wakes it without the mutex
    destroyer.join();
    test_join(g, waiter);
    EXPECT_EQ(g_wait_result.load(), ERR(CELL_EBUSY)); // signalled in mode 2: woken without the mutex
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_DESTROY, {m}), ERR(CELL_ESRCH));
    g.sc(SYS_LWCOND_DESTROY, {c});
}

// Signal mode 1 moves the waiter to the mutex's list; when its time-out comes first after that, it
// leaves that list, and a later unlock is remembered instead of handed to nobody.
TEST(LwSync, ATimedOutWaiterMovedToTheMutexLeavesItsList) {
    TestGuest g;
    uint32_t m = create_lwmutex(g), c = create_lwcond(g, m);
    int64_t moved = ERR(CELL_EPERM);
    std::atomic<int64_t> result{1};
    // The signal must come before the time-out: a slow machine gets longer time-outs.
    for (uint64_t timeout_us = 50000; moved == ERR(CELL_EPERM) && timeout_us < 60000000; timeout_us *= 4) {
        result = 1;
        std::thread waiter([&] {
            TestGuest w(8000);
            result = w.sc(SYS_LWCOND_WAIT, {c, m, timeout_us});
        });
        ASSERT_SOON(lv2_lwcond_waiters(c) == 1 || result != 1);
        moved = g.sc(SYS_LWCOND_SIGNAL, {c, m, kAny, 1});
        if (moved == 0) {
            EXPECT_EQ(lv2_lwmutex_waiters(m), 1);
        }
        waiter.join();
        EXPECT_EQ(result.load(), ERR(CELL_ETIMEDOUT));
        g.sc(SYS_LWMUTEX_TRYLOCK, {m}); // takes what the wait handed on
    }
    ASSERT_EQ(moved, 0);
    EXPECT_EQ(lv2_lwmutex_waiters(m), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_UNLOCK, {m}), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_TRYLOCK, {m}), 0); // the unlock was kept for the next lock
    EXPECT_EQ(g.sc(SYS_LWCOND_DESTROY, {c}), 0);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_DESTROY, {m}), 0);
}

// Unlocks racing the destroy of their mutex and the creation of the next one in its slot. One
// that found the old mutex must not reach the new one, or a lock of the new mutex would pass
// without any unlock of it. As many unlockers as processors: each time this thread wakes, one of
// them is stopped halfway through an unlock of the live mutex.
TEST(LwSync, AStaleUnlockNeverReachesTheNextMutexInItsSlot) {
    constexpr int kRounds = 20;
    TestGuest g;
    // Each create now takes the one slot.
    std::vector<uint32_t> others = test_create_all(g, SYS_LWMUTEX_CREATE, {1});
    ASSERT_FALSE(others.empty());
    std::atomic<uint32_t> aimed{others.back()};
    others.pop_back();
    const int unlockers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    struct alignas(64) Unlocker {
        std::atomic<uint64_t> done{0}; // unlocks finished
    };
    std::vector<Unlocker> state(unlockers);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < unlockers; i++)
        threads.emplace_back([&, i] {
            TestGuest u(8100 + i);
            while (!stop.load(std::memory_order_relaxed)) { // little beside the unlock itself
                u.sc(SYS_LWMUTEX_UNLOCK, {aimed.load(std::memory_order_relaxed)});
                state[i].done.store(state[i].done.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_release);
            }
        });
    auto each_finishes_one = [&] { // every unlock under way has ended
        std::vector<uint64_t> before;
        for (Unlocker& u : state)
            before.push_back(u.done.load());
        for (int i = 0; i < unlockers; i++)
            EXPECT_TRUE(test_wait_until([&] { return state[i].done.load() > before[i]; }));
    };
    for (int round = 0; round < kRounds && !HasFailure(); round++) {
        each_finishes_one(); // on the live mutex
        EXPECT_EQ(g.sc(SYS_LWMUTEX_DESTROY, {aimed.load()}), 0);
        uint32_t fresh = create_lwmutex(g);
        each_finishes_one();
        EXPECT_EQ(g.sc(SYS_LWMUTEX_TRYLOCK, {fresh}), ERR(CELL_EBUSY))
            << "round " << round << ": an old unlock reached it";
        aimed = fresh;
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    g.sc(SYS_LWMUTEX_DESTROY, {aimed.load()});
    for (uint32_t id : others)
        g.sc(SYS_LWMUTEX_DESTROY, {id});
}

// The sleep queue used as a lock: lock sleeps until an unlock hands over, unlock hands over to one
// sleeper or leaves the lock free. Every pass through the critical section is counted once.
TEST(LwSync, ManyThreadsPassTheLockOnExactly) {
    TestGuest g;
    uint32_t m = create_lwmutex(g);
    g.sc(SYS_LWMUTEX_UNLOCK, {m}); // free
    constexpr int kThreads = 8, kRounds = 3000;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            TestGuest t(600 + i);
            for (int n = 0; n < kRounds; n++) {
                ASSERT_EQ(t.sc(SYS_LWMUTEX_LOCK, {m, 0}), 0);
                counter++;
                ASSERT_EQ(t.sc(SYS_LWMUTEX_UNLOCK, {m}), 0);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(g.sc(SYS_LWMUTEX_TRYLOCK, {m}), 0); // free at the end
    g.sc(SYS_LWMUTEX_DESTROY, {m});
}

} // namespace
