/*
 * Drives the mutex, condition variable and reader-writer lock system calls through TestGuest
 * objects and compares each status with the expected one, or looks straight into the lock tables.
 * The id given to TestGuest is the guest thread that a lock records as its owner, so a case that
 * needs a second guest runs another TestGuest on its own host thread. Where one thread must be
 * asleep before the other acts, the test first polls with ASSERT_SOON for proof of that. The load
 * tests share plain variables between many threads, and only the guest lock under test keeps those
 * consistent.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_mutex.h"
#include "src/kernel/lv2_rwlock.h"

namespace {

constexpr uint32_t kRecursive = 0x10;

// The recursive word sits big-endian at offset 4 of the attribute block. With 0 the holder's
// second lock answers EDEADLK; with kRecursive it succeeds and is counted.
uint32_t create_mutex(TestGuest& g, uint32_t recursive = 0) {
    uint32_t attr = test_scratch(32);
    put_be32(attr + 4, recursive);
    return test_create(g, SYS_MUTEX_CREATE, {attr});
}

// A caller that expects creation to fail passes `result` to receive the status. Otherwise the
// status goes to a local and is dropped.
uint32_t create_cond(TestGuest& g, uint32_t mutex, int64_t* result = nullptr) {
    int64_t unchecked;
    return test_create(g, SYS_COND_CREATE, {mutex, 0}, result ? result : &unchecked);
}

uint32_t create_rwlock(TestGuest& g) {
    return test_create(g, SYS_RWLOCK_CREATE, {0});
}

// The guest thread holding a mutex, read under its guard.
uint64_t owner_of(uint32_t id) {
    // Ids start at 1, so id 1 is slot 0. An id of 0 would index outside the table, which is why
    // callers pass only ids that were created.
    Lv2Mutex& m = lv2_mutex_table[id - 1];
    std::lock_guard<std::mutex> hold(m.lock);
    return m.owner;
}

// Runs `fn` on another host thread as guest thread `tid` and waits for it.
template <typename Fn> void as_other(uint64_t tid, Fn fn) {
    // Thread creation and join are one statement, so `fn` may capture the caller's locals by
    // reference, and the state the caller set up stands still while `fn` runs.
    std::thread([&] {
        TestGuest o(tid);
        fn(o);
    }).join();
}

TEST(Mutex, RelockingAndForeignUnlock) {
    TestGuest g(10);
    uint32_t plain = create_mutex(g), recursive = create_mutex(g, kRecursive);
    EXPECT_EQ(g.sc(SYS_MUTEX_LOCK, {plain, 0}), 0);
    EXPECT_EQ(g.sc(SYS_MUTEX_LOCK, {plain, 0}), ERR(CELL_EDEADLK));
    EXPECT_EQ(g.sc(SYS_MUTEX_LOCK, {recursive, 0}), 0);
    EXPECT_EQ(g.sc(SYS_MUTEX_LOCK, {recursive, 0}), 0);
    EXPECT_EQ(lv2_mutex_table[recursive - 1].count, 2);
    as_other(11, [&](TestGuest& o) {
        EXPECT_EQ(o.sc(SYS_MUTEX_UNLOCK, {plain}), ERR(CELL_EPERM));
        EXPECT_EQ(o.sc(SYS_MUTEX_TRYLOCK, {plain}), ERR(CELL_EBUSY));
    });
    EXPECT_EQ(g.sc(SYS_MUTEX_TRYLOCK, {plain}), 0); // the holder's trylock goes through and counts
    // The first lock and the trylock make two holds, so two unlocks succeed and the third finds no
    // owner and answers EPERM.
    EXPECT_EQ(g.sc(SYS_MUTEX_UNLOCK, {plain}), 0);
    EXPECT_EQ(g.sc(SYS_MUTEX_UNLOCK, {plain}), 0);
    EXPECT_EQ(g.sc(SYS_MUTEX_UNLOCK, {plain}), ERR(CELL_EPERM));
    EXPECT_EQ(g.sc(SYS_MUTEX_UNLOCK, {recursive}), 0);
    EXPECT_EQ(g.sc(SYS_MUTEX_UNLOCK, {recursive}), 0);
    for (uint32_t id : {plain, recursive})
        EXPECT_EQ(g.sc(SYS_MUTEX_DESTROY, {id}), 0);
    // The three kinds of id that name no mutex: 0 lies below the first id, 8193 is one past the
    // 8192 slots, and `plain` was destroyed just above.
    for (uint32_t bad : {0u, 8193u, plain}) {
        EXPECT_EQ(g.sc(SYS_MUTEX_LOCK, {bad, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_MUTEX_TRYLOCK, {bad}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_MUTEX_UNLOCK, {bad}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_MUTEX_DESTROY, {bad}), ERR(CELL_ESRCH));
    }
}

TEST(Mutex, LockTimesOutInMicroseconds) {
    TestGuest g(10);
    uint32_t id = create_mutex(g);
    g.sc(SYS_MUTEX_LOCK, {id, 0});
    as_other(11, [&](TestGuest& o) {
        // Time-outs are in microseconds while ms_since compares in milliseconds: 500 becomes 0.5
        // and 5000 becomes 5. The lower bound catches a wait that ends early; the upper one allows
        // TEST_STALL_MS for a slow host.
        for (uint64_t us : {500u, 5000u}) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(o.sc(SYS_MUTEX_LOCK, {id, us}), ERR(CELL_ETIMEDOUT));
            EXPECT_GE(ms_since(start), us / 1000.0);
            EXPECT_LT(ms_since(start), us / 1000.0 + TEST_STALL_MS);
        }
    });
    g.sc(SYS_MUTEX_UNLOCK, {id});
    g.sc(SYS_MUTEX_DESTROY, {id});
}

TEST(Mutex, DestroyReleasesWaitersWithESRCH) {
    TestGuest g(10);
    uint32_t id = create_mutex(g);
    g.sc(SYS_MUTEX_LOCK, {id, 0});
    // Starts at a value the final check does not accept, so a result that was never stored fails
    // the test.
    std::atomic<int64_t> result{1};
    std::thread waiter([&] {
        TestGuest o(11);
        result = o.sc(SYS_MUTEX_LOCK, {id, 0});
    });
    // Without this wait the destroy could come first. The late lock call would then answer ESRCH
    // for a dead id, and the test would pass without any waiter having been woken.
    ASSERT_SOON(lv2_mutex_waiters(id) == 1);
    EXPECT_EQ(g.sc(SYS_MUTEX_DESTROY, {id}), 0);
    waiter.join();
    EXPECT_EQ(result.load(), ERR(CELL_ESRCH));
}

TEST(Mutex, TheTableHolds8192) {
    TestGuest g;
    std::vector<uint32_t> ids = test_create_all(g, SYS_MUTEX_CREATE, {0});
    // The create call that ended the run left its refusal in r3, so the full table is seen to
    // answer EAGAIN.
    EXPECT_EQ(g.ctx.gpr[3], static_cast<uint64_t>(ERR(CELL_EAGAIN)));
    // The exact count also needs an empty table at the start: a mutex left alive by an earlier
    // test in the same process would make it smaller. Tests here therefore destroy what they
    // create.
    EXPECT_EQ(ids.size(), 8192u);
    for (uint32_t id : ids)
        g.sc(SYS_MUTEX_DESTROY, {id});
}

TEST(Mutex, ManyThreadsCountUnderOneMutex) {
    TestGuest g;
    uint32_t id = create_mutex(g);
    constexpr int kThreads = 8, kRounds = 4000;
    int64_t counter = 0; // plain: only the mutex keeps it whole
    // Counts the successful entries independently of the mutex. If two threads were ever inside
    // together, `counter` could lose an increment and fall behind this one.
    std::atomic<int64_t> entered{0};
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop goes on changing it while the threads start; the
    // shared state is captured by reference and outlives them through the joins below.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            TestGuest t(100 + i);
            for (int n = 0; n < kRounds; n++) {
                // Mixes three ways in: n = 0, 3, 6 use trylock, n = 1, 5, 7 wait without limit,
                // and n = 2, 4, 8 wait at most 50 ms.
                int64_t r =
                    n % 3 ? t.sc(SYS_MUTEX_LOCK, {id, n % 2 ? 0u : 50000u}) : t.sc(SYS_MUTEX_TRYLOCK, {id});
                // A refused or timed-out attempt holds nothing, so the round must skip both the
                // count and the unlock.
                if (r == ERR(CELL_EBUSY) || r == ERR(CELL_ETIMEDOUT)) continue;
                ASSERT_EQ(r, 0);
                counter++;
                entered++;
                ASSERT_EQ(t.sc(SYS_MUTEX_UNLOCK, {id}), 0);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, entered.load());
    // The untimed locks alone guarantee this. They fall on n % 6 equal to 1 or 5, which is 1333 of
    // 4000 rounds, so eight threads make at least 10664 entries.
    EXPECT_GT(counter, kRounds);
    // All threads are joined, so the fields can be read without the guard. A leftover count or
    // holder would mean that some lock and unlock did not pair up.
    EXPECT_EQ(lv2_mutex_table[id - 1].count, 0);
    EXPECT_EQ(lv2_mutex_table[id - 1].holder, 0u);
    g.sc(SYS_MUTEX_DESTROY, {id});
}

TEST(Cond, WaitNeedsTheMutexAndGivesItBack) {
    TestGuest g(20);
    uint32_t m = create_mutex(g, kRecursive), c = create_cond(g, m);
    EXPECT_EQ(g.sc(SYS_COND_WAIT, {c, 0}), ERR(CELL_EPERM));
    // Locked twice so that the wait has to give up both holds at once; releasing just one would
    // leave the signaller blocked for good.
    g.sc(SYS_MUTEX_LOCK, {m, 0});
    g.sc(SYS_MUTEX_LOCK, {m, 0});
    std::thread signaller([&] {
        TestGuest o(21);
        // The main thread has held the mutex since before this thread started, so the lock can
        // succeed only once the wait has released it. The signal therefore cannot arrive before
        // there is a waiter.
        while (o.sc(SYS_MUTEX_LOCK, {m, 0}) != 0) {
        }
        EXPECT_EQ(o.sc(SYS_COND_SIGNAL, {c}), 0);
        EXPECT_EQ(o.sc(SYS_MUTEX_UNLOCK, {m}), 0);
    });
    EXPECT_EQ(g.sc(SYS_COND_WAIT, {c, 0}), 0);
    signaller.join();
    EXPECT_EQ(owner_of(m), 20u);
    // The wait gives back the full depth of two, not a single hold, so both unlocks below are
    // needed.
    EXPECT_EQ(lv2_mutex_table[m - 1].count, 2);
    g.sc(SYS_MUTEX_UNLOCK, {m});
    g.sc(SYS_MUTEX_UNLOCK, {m});
    g.sc(SYS_COND_DESTROY, {c});
    g.sc(SYS_MUTEX_DESTROY, {m});
}

TEST(Cond, ASignalWithNobodyWaitingIsNotRemembered) {
    TestGuest g(20);
    uint32_t m = create_mutex(g), c = create_cond(g, m);
    EXPECT_EQ(g.sc(SYS_COND_SIGNAL, {c}), 0);
    EXPECT_EQ(g.sc(SYS_COND_SIGNAL_ALL, {c}), 0);
    g.sc(SYS_MUTEX_LOCK, {m, 0});
    auto start = std::chrono::steady_clock::now();
    // Both signals came before anyone waited. Had either been stored, this wait would return 0 at
    // once instead of running its full 2000 microseconds.
    EXPECT_EQ(g.sc(SYS_COND_WAIT, {c, 2000}), ERR(CELL_ETIMEDOUT));
    EXPECT_GE(ms_since(start), 2.0);
    EXPECT_EQ(owner_of(m), 20u); // the mutex is back after a time-out too
    g.sc(SYS_MUTEX_UNLOCK, {m});
    g.sc(SYS_COND_DESTROY, {c});
    g.sc(SYS_MUTEX_DESTROY, {m});
}

TEST(Cond, CreateAndDestroyRules) {
    TestGuest g(20);
    int64_t r;
    // 8000 is inside the table's range, but no mutex lives there, so the condition has nothing to
    // bind to.
    create_cond(g, 8000, &r);
    EXPECT_EQ(r, ERR(CELL_ESRCH));
    uint32_t m = create_mutex(g), c = create_cond(g, m);
    std::atomic<int> locked{0};
    std::thread waiter([&] {
        TestGuest o(22);
        o.sc(SYS_MUTEX_LOCK, {m, 0});
        locked = 1;
        EXPECT_EQ(o.sc(SYS_COND_WAIT, {c, 0}), 0);
        o.sc(SYS_MUTEX_UNLOCK, {m});
    });
    // The waiter queues itself on the condition before it lets the mutex go.
    ASSERT_SOON(locked.load());
    // `locked` has to be seen first, because the owner is also not 22 before the waiter starts.
    // After that, the mutex can leave 22 only through the wait.
    ASSERT_SOON(owner_of(m) != 22);
    // A condition with a sleeper refuses destruction, unlike a mutex, whose destruction wakes its
    // waiters with ESRCH. It can go once the signal has let the waiter out.
    EXPECT_EQ(g.sc(SYS_COND_DESTROY, {c}), ERR(CELL_EBUSY));
    EXPECT_EQ(g.sc(SYS_COND_SIGNAL, {c}), 0);
    waiter.join();
    EXPECT_EQ(g.sc(SYS_COND_DESTROY, {c}), 0);
    EXPECT_EQ(g.sc(SYS_COND_DESTROY, {c}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_COND_SIGNAL, {c}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_COND_WAIT, {9000, 0}), ERR(CELL_ESRCH));
    g.sc(SYS_MUTEX_DESTROY, {m});
}

// The mutex of a condition wait is destroyed while the waiter sleeps, and perhaps made anew in its
// slot: the woken waiter cannot take back what it held, and says so.
TEST(Cond, AWaitWhoseMutexWentAnswersESRCH) {
    for (bool made_anew : {false, true}) {
        SCOPED_TRACE(made_anew ? "made anew" : "destroyed");
        TestGuest g(20);
        uint32_t m = create_mutex(g), c = create_cond(g, m);
        std::atomic<int> locked{0};
        std::atomic<int64_t> result{1};
        std::thread waiter([&] {
            TestGuest o(23);
            o.sc(SYS_MUTEX_LOCK, {m, 0});
            locked = 1;
            result = o.sc(SYS_COND_WAIT, {c, 0});
        });
        ASSERT_SOON(locked.load() && owner_of(m) != 23); // asleep on the condition
        EXPECT_EQ(g.sc(SYS_MUTEX_DESTROY, {m}), 0);
        uint32_t again = made_anew ? create_mutex(g) : 0;
        // The condition outlives its mutex and still accepts the signal; the failure is reported
        // to the waiter, which can no longer lock again.
        EXPECT_EQ(g.sc(SYS_COND_SIGNAL, {c}), 0);
        waiter.join();
        EXPECT_EQ(result.load(), ERR(CELL_ESRCH));
        if (made_anew) {
            // The new mutex has the same id as the old one, so the waiter cannot tell them apart
            // by id alone.
            EXPECT_EQ(again, m);
            EXPECT_EQ(owner_of(again), 0u); // not taken by the old waiter
            EXPECT_EQ(g.sc(SYS_MUTEX_TRYLOCK, {again}), 0);
            g.sc(SYS_MUTEX_UNLOCK, {again});
            g.sc(SYS_MUTEX_DESTROY, {again});
        }
        g.sc(SYS_COND_DESTROY, {c});
    }
}

TEST(Cond, SpuriousLimitEndsAnUntimedWait) {
    // Nobody signals here and the time-out is 0, so without the 50 ms limit from the environment
    // the wait would not end.
    RUN_ISOLATED(({{"PS3_COND_SPURIOUS_MS", "50"}}), [] {
        TestGuest g(20);
        uint32_t m = create_mutex(g), c = create_cond(g, m);
        g.sc(SYS_MUTEX_LOCK, {m, 0});
        auto start = std::chrono::steady_clock::now();
        ISO_CHECK(g.sc(SYS_COND_WAIT, {c, 0}) == ERR(CELL_ETIMEDOUT));
        ISO_CHECK(ms_since(start) >= 50);
        return true;
    });
}

// A bounded queue of one item between producers and consumers: every item is consumed once.
TEST(Cond, ProducersAndConsumersHandOverEveryItem) {
    TestGuest g;
    uint32_t m = create_mutex(g), c = create_cond(g, m);
    constexpr int kPairs = 4, kItems = 1500;
    // Plain variables: `slot_full` and `consumed` are touched only with `m` held until the threads
    // are joined.
    int slot_full = 0;
    int64_t consumed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kPairs; i++) {
        threads.emplace_back([&, i] {
            TestGuest p(200 + i);
            for (int n = 0; n < kItems; n++) {
                p.sc(SYS_MUTEX_LOCK, {m, 0});
                // Tested again after every wake, because a broadcast also wakes producers that
                // lose the race for the slot, and every fourth round waits only 3 ms and may time
                // out. The mutex is held again in both cases.
                while (slot_full)
                    p.sc(SYS_COND_WAIT, {c, n % 4 ? 0u : 3000u});
                slot_full = 1;
                // Producers and consumers sleep on the same condition. Waking just one could pick
                // another producer, which would go back to sleep while the consumers never hear of
                // the item.
                p.sc(SYS_COND_SIGNAL_ALL, {c});
                p.sc(SYS_MUTEX_UNLOCK, {m});
            }
        });
        threads.emplace_back([&, i] {
            TestGuest q(300 + i);
            for (int n = 0; n < kItems; n++) {
                q.sc(SYS_MUTEX_LOCK, {m, 0});
                while (!slot_full)
                    q.sc(SYS_COND_WAIT, {c, n % 4 ? 0u : 3000u});
                slot_full = 0;
                consumed++;
                q.sc(SYS_COND_SIGNAL_ALL, {c});
                q.sc(SYS_MUTEX_UNLOCK, {m});
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(consumed, kPairs * kItems);
    g.sc(SYS_COND_DESTROY, {c});
    g.sc(SYS_MUTEX_DESTROY, {m});
}

TEST(RwLock, ExclusionRulesAndRefusals) {
    TestGuest g(30);
    uint32_t id = create_rwlock(g);
    EXPECT_EQ(g.sc(SYS_RWLOCK_READ_UNLOCK, {id}), ERR(CELL_EPERM)); // no shared holder to release
    EXPECT_EQ(g.sc(SYS_RWLOCK_WRITE_LOCK, {id, 0}), 0);
    EXPECT_EQ(g.sc(SYS_RWLOCK_WRITE_LOCK, {id, 0}), ERR(CELL_EDEADLK));
    // The writer's own try form also answers EDEADLK, whereas another thread gets EBUSY for the
    // same call below.
    EXPECT_EQ(g.sc(SYS_RWLOCK_TRY_WRITE_LOCK, {id}), ERR(CELL_EDEADLK));
    as_other(31, [&](TestGuest& o) {
        EXPECT_EQ(o.sc(SYS_RWLOCK_TRY_READ_LOCK, {id}), ERR(CELL_EBUSY));
        EXPECT_EQ(o.sc(SYS_RWLOCK_TRY_WRITE_LOCK, {id}), ERR(CELL_EBUSY));
        EXPECT_EQ(o.sc(SYS_RWLOCK_WRITE_UNLOCK, {id}), ERR(CELL_EPERM));
    });
    EXPECT_EQ(g.sc(SYS_RWLOCK_WRITE_UNLOCK, {id}), 0);
    // One thread takes two shared holds, so the lock stays closed to writers until both read
    // unlocks have been made.
    EXPECT_EQ(g.sc(SYS_RWLOCK_READ_LOCK, {id, 0}), 0);
    EXPECT_EQ(g.sc(SYS_RWLOCK_TRY_READ_LOCK, {id}), 0);
    EXPECT_EQ(g.sc(SYS_RWLOCK_WRITE_UNLOCK, {id}), ERR(CELL_EPERM)); // a reader is no writer
    as_other(31, [&](TestGuest& o) { EXPECT_EQ(o.sc(SYS_RWLOCK_TRY_WRITE_LOCK, {id}), ERR(CELL_EBUSY)); });
    EXPECT_EQ(g.sc(SYS_RWLOCK_READ_UNLOCK, {id}), 0);
    EXPECT_EQ(g.sc(SYS_RWLOCK_READ_UNLOCK, {id}), 0);
    EXPECT_EQ(g.sc(SYS_RWLOCK_DESTROY, {id}), 0);
    // 0 is below the first id, 257 is one past the 256 slots, and `id` has just been destroyed.
    for (uint32_t bad : {0u, 257u, id}) {
        EXPECT_EQ(g.sc(SYS_RWLOCK_READ_LOCK, {bad, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_RWLOCK_WRITE_LOCK, {bad, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_RWLOCK_DESTROY, {bad}), ERR(CELL_ESRCH));
    }
}

TEST(RwLock, TheTableHolds256AndDestroyReleasesWaiters) {
    TestGuest g(30);
    std::vector<uint32_t> ids = test_create_all(g, SYS_RWLOCK_CREATE, {0});
    EXPECT_EQ(ids.size(), 256u);
    // Held for writing and not released, so the reader has to queue and only the destroy can end
    // its wait.
    g.sc(SYS_RWLOCK_WRITE_LOCK, {ids[0], 0});
    std::atomic<int64_t> result{1};
    std::thread reader([&] {
        TestGuest o(31);
        result = o.sc(SYS_RWLOCK_READ_LOCK, {ids[0], 0});
    });
    // As with the mutex, destroying before the reader has queued would give the same ESRCH without
    // testing the wake.
    ASSERT_SOON(lv2_rwlock_waiters(ids[0]) == 1);
    for (uint32_t id : ids)
        g.sc(SYS_RWLOCK_DESTROY, {id});
    reader.join();
    EXPECT_EQ(result.load(), ERR(CELL_ESRCH));
}

// Writers move two counters together; readers must never see them apart.
TEST(RwLock, ReadersNeverSeeAHalfWrite) {
    TestGuest g;
    uint32_t id = create_rwlock(g);
    constexpr int kThreads = 4, kRounds = 3000;
    int64_t a = 0, b = 0;
    // Atomic, unlike `a` and `b`, because several readers may hold the lock at the same time and
    // count together.
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            TestGuest w(400 + i);
            for (int n = 0; n < kRounds; n++) {
                ASSERT_EQ(w.sc(SYS_RWLOCK_WRITE_LOCK, {id, 0}), 0);
                a++;
                b++;
                ASSERT_EQ(w.sc(SYS_RWLOCK_WRITE_UNLOCK, {id}), 0);
            }
        });
        threads.emplace_back([&, i] {
            TestGuest r(500 + i);
            for (int n = 0; n < kRounds; n++) {
                ASSERT_EQ(r.sc(SYS_RWLOCK_READ_LOCK, {id, 0}), 0);
                if (a != b) torn++;
                ASSERT_EQ(r.sc(SYS_RWLOCK_READ_UNLOCK, {id}), 0);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    // Equal counters alone would not show an increment lost from both, so the total of 4 * 3000 =
    // 12000 checks that writers exclude each other.
    EXPECT_EQ(a, kThreads * kRounds);
    g.sc(SYS_RWLOCK_DESTROY, {id});
}

} // namespace
