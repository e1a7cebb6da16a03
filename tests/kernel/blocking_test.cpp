// Every kind of kernel object that a call sleeps on, driven alike: destroyed and made anew in its
// slot while its sleepers leave, and waited on with time-outs as long as a guest can ask for.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_event_flag.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_lwsync.h"
#include "src/kernel/lv2_mutex.h"
#include "src/kernel/lv2_rwlock.h"
#include "src/kernel/lv2_semaphore.h"

namespace {

constexpr uint64_t kHolderTid = 900, kSleeperTid = 910;
constexpr uint64_t kAnyThread = 0xFFFFFFFF;
constexpr int64_t kNotBack = 1; // no call answers 1

uint32_t lo(uint64_t id) {
    return static_cast<uint32_t>(id);
}
uint32_t hi(uint64_t id) {
    return static_cast<uint32_t>(id >> 32);
}

// Each kind of object a call sleeps on: how to make one that lets nobody through until its holder
// says, the sleeping call, its sleepers, the holder's word that lets one through, and the destroy.
// The id of a lightweight condition holds its mutex's id in the low half.
struct Semaphore {
    static uint64_t make(TestGuest& g) { return test_create(g, SYS_SEMAPHORE_CREATE, {0, 0, 1 << 30}); }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t t) { return w.sc(SYS_SEMAPHORE_WAIT, {id, t}); }
    static int32_t sleepers(uint64_t id) { return lv2_waiters_of(lv2_semaphore_table, lo(id)); }
    static void let_one_through(TestGuest& g, uint64_t id) { g.sc(SYS_SEMAPHORE_POST, {id, 1}); }
    static void destroy(TestGuest& g, uint64_t id) { g.sc(SYS_SEMAPHORE_DESTROY, {id}); }
};
struct Mutex {
    static uint64_t make(TestGuest& g) {
        uint32_t id = test_create(g, SYS_MUTEX_CREATE, {0});
        g.sc(SYS_MUTEX_LOCK, {id, 0});
        return id;
    }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t t) { return w.sc(SYS_MUTEX_LOCK, {id, t}); }
    static int32_t sleepers(uint64_t id) { return lv2_mutex_waiters(lo(id)); }
    static void let_one_through(TestGuest& g, uint64_t id) { g.sc(SYS_MUTEX_UNLOCK, {id}); }
    static void destroy(TestGuest& g, uint64_t id) { g.sc(SYS_MUTEX_DESTROY, {id}); }
};
// Held by a reader, so that a writer sleeps; a sleeping writer holds back new readers.
struct RwLock {
    static uint64_t make(TestGuest& g) {
        uint32_t id = test_create(g, SYS_RWLOCK_CREATE, {0});
        g.sc(SYS_RWLOCK_READ_LOCK, {id, 0});
        return id;
    }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t) { return w.sc(SYS_RWLOCK_WRITE_LOCK, {id, 0}); }
    static int32_t sleepers(uint64_t id) { return lv2_rwlock_waiters(lo(id)); }
    static void let_one_through(TestGuest& g, uint64_t id) { g.sc(SYS_RWLOCK_READ_UNLOCK, {id}); }
    static void destroy(TestGuest& g, uint64_t id) { g.sc(SYS_RWLOCK_DESTROY, {id}); }
    static bool holds_back_others(TestGuest& g, uint64_t id) {
        int64_t r = g.sc(SYS_RWLOCK_TRY_READ_LOCK, {id});
        if (r == 0) g.sc(SYS_RWLOCK_READ_UNLOCK, {id});
        return r == ERR(CELL_EBUSY);
    }
};
struct EventQueue {
    static uint64_t make(TestGuest& g) { return test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 8}); }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t t) {
        return w.sc(SYS_EVENT_QUEUE_RECEIVE, {id, 0, t});
    }
    static int32_t sleepers(uint64_t id) { return lv2_event_queue_waiters(lo(id)); }
    static void let_one_through(TestGuest&, uint64_t id) { lv2_event_queue_push(lo(id), 1, 2, 3, 4); }
    static void destroy(TestGuest& g, uint64_t id) { g.sc(SYS_EVENT_QUEUE_DESTROY, {id}); }
};
// Waits for bit 0 and clears it, so that one set lets one sleeper through.
struct EventFlag {
    static uint64_t make(TestGuest& g) { return test_create(g, SYS_EVENT_FLAG_CREATE, {0, 0}); }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t t) {
        return w.sc(SYS_EVENT_FLAG_WAIT, {id, 1, 0x10, 0, t});
    }
    static int32_t sleepers(uint64_t id) { return lv2_event_flag_waiters(lo(id)); }
    static void let_one_through(TestGuest& g, uint64_t id) { g.sc(SYS_EVENT_FLAG_SET, {id, 1}); }
    static void destroy(TestGuest& g, uint64_t id) { g.sc(SYS_EVENT_FLAG_DESTROY, {id}); }
};
struct LwMutex {
    static uint64_t make(TestGuest& g) { return test_create(g, SYS_LWMUTEX_CREATE, {1}); }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t t) { return w.sc(SYS_LWMUTEX_LOCK, {id, t}); }
    static int32_t sleepers(uint64_t id) { return lv2_lwmutex_waiters(lo(id)); }
    static void let_one_through(TestGuest& g, uint64_t id) { g.sc(SYS_LWMUTEX_UNLOCK, {id}); }
    static void destroy(TestGuest& g, uint64_t id) { g.sc(SYS_LWMUTEX_DESTROY, {id}); }
};
struct LwCond {
    static uint64_t make(TestGuest& g) {
        uint32_t m = test_create(g, SYS_LWMUTEX_CREATE, {1});
        return uint64_t{test_create(g, SYS_LWCOND_CREATE, {m})} << 32 | m;
    }
    static int64_t wait(TestGuest& w, uint64_t id, uint64_t t) {
        return w.sc(SYS_LWCOND_WAIT, {hi(id), lo(id), t});
    }
    static int32_t sleepers(uint64_t id) { return lv2_lwcond_waiters(hi(id)); }
    static void let_one_through(TestGuest& g, uint64_t id) {
        g.sc(SYS_LWCOND_SIGNAL, {hi(id), lo(id), kAnyThread, 3});
    }
    static void destroy(TestGuest& g, uint64_t id) {
        g.sc(SYS_LWCOND_DESTROY, {hi(id)});
        g.sc(SYS_LWMUTEX_DESTROY, {lo(id)});
    }
};

struct Blocker {
    const char* name;
    uint64_t (*make)(TestGuest& holder);
    int64_t (*wait)(TestGuest& w, uint64_t id, uint64_t timeout_us);
    int32_t (*sleepers)(uint64_t id);
    void (*let_one_through)(TestGuest& holder, uint64_t id);
    void (*destroy)(TestGuest& holder, uint64_t id);
    bool timed;            // its sleeping call takes a time-out
    bool destroy_releases; // a destroy sends its sleepers away with ESRCH
    // Only where the object promises more than one sleeper's release: true when it does.
    bool (*holds_back_others)(TestGuest& holder, uint64_t id);
};

template <typename K> constexpr Blocker blocker(const char* name, bool timed, bool destroy_releases) {
    bool (*holds_back)(TestGuest&, uint64_t) = nullptr;
    if constexpr (requires { K::holds_back_others; }) holds_back = K::holds_back_others;
    return {name,       K::make, K::wait,          K::sleepers, K::let_one_through,
            K::destroy, timed,   destroy_releases, holds_back};
}

const Blocker kBlockers[] = {
    blocker<Semaphore>("semaphore (92)", true, true),
    blocker<Mutex>("mutex (102)", true, true),
    blocker<RwLock>("reader-writer lock (125)", false, true),
    blocker<EventQueue>("event queue (130)", true, true),
    blocker<EventFlag>("event flag (85)", true, true),
    blocker<LwMutex>("lightweight mutex (97)", true, false),
    blocker<LwCond>("lightweight condition (113)", true, false),
};

// Old sleepers are sent away by a destroy; a new object takes the slot and a new sleeper sleeps on
// it before they have all left. The old sleepers must leave the new object's count alone: one
// wake-up of it reaches the new sleeper. False when something failed.
bool churn_once(const Blocker& b) {
    constexpr int kOld = 4;
    TestGuest g(kHolderTid);
    uint64_t old_id = b.make(g);
    std::atomic<uint64_t> new_id{0};
    std::atomic<int64_t> new_result{kNotBack};
    std::atomic<int> old_refused{0};
    std::thread new_sleeper([&] { // stands ready, to sleep the moment the new object exists
        TestGuest w(kSleeperTid);
        while (!new_id.load())
            std::this_thread::yield();
        new_result = b.wait(w, new_id.load(), 0);
    });
    std::vector<std::thread> old;
    for (int i = 0; i < kOld; i++)
        old.emplace_back([&, i] {
            TestGuest w(kSleeperTid + 1 + i);
            if (b.wait(w, old_id, 0) == ERR(CELL_ESRCH)) old_refused++;
        });
    bool ok = test_wait_until([&] { return b.sleepers(old_id) == kOld; });
    b.destroy(g, old_id);
    uint64_t id = b.make(g);
    new_id = id;
    for (auto& t : old)
        t.join();
    EXPECT_TRUE(ok) << "the old sleepers never slept";
    EXPECT_EQ(id, old_id) << "the new object took another slot";
    EXPECT_EQ(old_refused.load(), kOld);
    bool counted = test_wait_until([&] { return b.sleepers(id) == 1; });
    EXPECT_TRUE(counted) << "the new sleeper is not counted";
    bool holds_back = !b.holds_back_others || b.holds_back_others(g, id);
    EXPECT_TRUE(holds_back) << "the new sleeper holds nobody back";
    b.let_one_through(g, id);
    bool through = test_wait_until([&] { return new_result.load() != kNotBack; });
    EXPECT_TRUE(through) << "the wake-up did not reach the new sleeper";
    b.destroy(g, id); // sends it away when the wake-up was lost
    new_sleeper.join();
    EXPECT_EQ(new_result.load(), through ? 0 : ERR(CELL_ESRCH));
    return ok && counted && holds_back && through && old_refused.load() == kOld;
}

TEST(Blocking, DestroyAndRecreateWhileSleepersLeave) {
    constexpr int kRounds = 10; // the old sleepers leave late in most rounds, not in all
    for (const Blocker& b : kBlockers) {
        if (!b.destroy_releases) continue;
        SCOPED_TRACE(b.name);
        for (int round = 0; round < kRounds; round++)
            if (!churn_once(b)) break;
    }
}

struct LongWait {
    const Blocker* blocker;
    uint64_t timeout_us;
    uint64_t id;
    std::atomic<int64_t> result{kNotBack};
    std::thread thread;
};

// Time-outs the counter arithmetic once wrapped: a product by 10^9 that passes 2^64 (about 5.1
// hours), and values past the signed range of every clock.
TEST(Blocking, GuestSizedTimeOutsWaitUntilWoken) {
    constexpr uint64_t kTimeOuts[] = {18446744074ull, uint64_t{1} << 63, ~uint64_t{0}};
    TestGuest g(kHolderTid);
    std::vector<std::unique_ptr<LongWait>> waits;
    for (const Blocker& b : kBlockers) {
        if (!b.timed) continue;
        for (uint64_t timeout : kTimeOuts) {
            auto w = std::make_unique<LongWait>();
            w->blocker = &b;
            w->timeout_us = timeout;
            w->id = b.make(g);
            LongWait* at = w.get();
            w->thread = std::thread([at, tid = kSleeperTid + waits.size()] {
                TestGuest me(tid);
                at->result = at->blocker->wait(me, at->id, at->timeout_us);
            });
            waits.push_back(std::move(w));
        }
    }
    for (auto& w : waits)
        EXPECT_TRUE(
            test_wait_until([&] { return w->blocker->sleepers(w->id) == 1 || w->result != kNotBack; }));
    // Far longer than a wrapped time-out lasted (a few milliseconds, or none at all).
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    test_wait_until([&] { return std::chrono::steady_clock::now() >= until; });
    for (auto& w : waits) {
        SCOPED_TRACE(testing::Message() << w->blocker->name << ", time-out " << w->timeout_us << " us");
        EXPECT_EQ(w->result.load(), kNotBack) << "the wait ended by itself";
        w->blocker->let_one_through(g, w->id);
        w->thread.join();
        EXPECT_EQ(w->result.load(), 0);
        w->blocker->destroy(g, w->id);
    }
}

} // namespace
