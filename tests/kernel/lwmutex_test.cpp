/*
 * Calls the handlers for lightweight mutexes, condition variables and spinlocks with guest
 * registers and checks r3 together with the records in guest memory. A Caller plays one guest
 * thread, and its id is what a mutex record names as owner, so two Callers on one host thread can
 * contend as long as neither blocks for good; cases with real blocking use host threads. A
 * condition is created with the address of its mutex, so the mutex comes first, and a wait gives
 * that mutex up and takes it back before returning. Cases that depend on environment switches,
 * fill the host table or match stderr run isolated.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "libs/hle_overrides.h"
#include "libs/sys_lwmutex.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"

namespace {

using Handler = void (*)(PpuContext*);

// A guest thread's registers for the lightweight-lock handlers, called as the guest calls them.
struct Caller {
    PpuContext ctx;
    explicit Caller(uint64_t tid) : ctx(test_guest_context(tid)) {}
    // Sets r3 and r4 afresh and leaves the other registers as they were. The default 0 in r4 means
    // no attribute for a create and no time limit for a lock or a wait. The answer is cut to 32
    // bits so that it compares directly with the error codes.
    uint32_t operator()(Handler h, uint64_t r3, uint64_t r4 = 0) {
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        h(&ctx);
        return static_cast<uint32_t>(ctx.gpr[3]);
    }
};

// Scratch memory is never handed out twice, so a new mutex has an address that no earlier scratch
// record used.
uint32_t new_mutex(Caller& c) {
    uint32_t m = test_scratch(LWM_RECORD_SIZE);
    EXPECT_EQ(c(sys_lwmutex_create, m), 0u);
    return m;
}

// An owner word of 0 means the mutex is free; the checks after a last unlock rely on this.
uint32_t owner(uint32_t m) { return be32_at(m + LWM_OWNER); }
uint32_t recursion(uint32_t m) { return be32_at(m + LWM_RECURSION); }

TEST(Lwmutex, CreateWritesTheRecordWithTheAttributeWord) {
    Caller c(7);
    uint32_t m = test_scratch(LWM_RECORD_SIZE), attr = test_scratch(8);
    // The record is filled with a pattern first, so a word that the create fails to write shows
    // up. Every word must end as 0 except the attribute, which is copied from the address in r4.
    for (uint32_t at = 0; at < LWM_RECORD_SIZE; at += 4) put_be32(m + at, 0xDDDDDDDD);
    put_be32(attr, 0x00000022);
    EXPECT_EQ(c(sys_lwmutex_create, m, attr), 0u);
    for (uint32_t at = 0; at < LWM_RECORD_SIZE; at += 4)
        EXPECT_EQ(be32_at(m + at), at == LWM_ATTRIBUTE ? 0x22u : 0u) << at;
}

TEST(Lwmutex, RecursionCountsAndTheLastUnlockFrees) {
    Caller a(7), b(8);
    uint32_t m = new_mutex(a);
    EXPECT_EQ(a(sys_lwmutex_lock, m), 0u);
    EXPECT_EQ(a(sys_lwmutex_lock, m), 0u);
    // A trylock by the owner nests like a lock: two locks and one trylock make a count of 3, and
    // three unlocks are needed before the owner word clears.
    EXPECT_EQ(a(sys_lwmutex_trylock, m), 0u);
    EXPECT_EQ(recursion(m), 3u);
    EXPECT_EQ(a(sys_lwmutex_unlock, m), 0u);
    EXPECT_EQ(a(sys_lwmutex_unlock, m), 0u);
    EXPECT_EQ(owner(m), 7u);
    EXPECT_EQ(recursion(m), 1u);
    EXPECT_EQ(b(sys_lwmutex_trylock, m), CELL_ETIMEDOUT);  // not EBUSY
    EXPECT_EQ(owner(m), 7u);
    EXPECT_EQ(a(sys_lwmutex_unlock, m), 0u);
    EXPECT_EQ(owner(m), 0u);
    EXPECT_EQ(recursion(m), 0u);
    EXPECT_EQ(b(sys_lwmutex_trylock, m), 0u);
    EXPECT_EQ(owner(m), 8u);
    EXPECT_EQ(b(sys_lwmutex_unlock, m), 0u);
}

TEST(Lwmutex, AThreadWithoutAnIdCountsAsTheStandInId) {
    Caller c(0);
    uint32_t m = new_mutex(c);
    EXPECT_EQ(c(sys_lwmutex_lock, m), 0u);
    EXPECT_EQ(owner(m), HLE_NO_THREAD_ID);
    EXPECT_EQ(c(sys_lwmutex_unlock, m), 0u);
}

TEST(Lwmutex, TimeoutsAreWholeMillisecondsRoundedUp) {
    struct Row {
        uint64_t us;
        uint32_t ms;
    };
    // 1001 us rounds up to 2 ms, and 4294967294000 us is exactly 4294967294 ms. One microsecond
    // more would round to 4294967295, the largest 32-bit value, and from there on the longest wait
    // is given instead. The UINT64_MAX row guards the rounding itself: adding 999 before the
    // division would wrap to 998 and give 0 ms.
    for (Row r : {Row{0, LWM_NO_LIMIT}, Row{1, 1}, Row{999, 1}, Row{1000, 1}, Row{1001, 2},
                  Row{4294967294000ull, 4294967294u}, Row{4294967294001ull, LWM_LONGEST_WAIT_MS},
                  Row{4294967295000ull, LWM_LONGEST_WAIT_MS}, Row{UINT64_MAX, LWM_LONGEST_WAIT_MS}})
        EXPECT_EQ(lwm_timeout_ms(r.us), r.ms) << r.us;
}

TEST(Lwmutex, ATimedLockOfAHeldMutexTimesOutAndLeavesTheRecord) {
    Caller a(7), b(8);
    uint32_t m = new_mutex(a);
    ASSERT_EQ(a(sys_lwmutex_lock, m), 0u);
    for (uint64_t us : {uint64_t{1}, uint64_t{1000}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(b(sys_lwmutex_lock, m, us), CELL_ETIMEDOUT);
        EXPECT_GE(ms_since(start), 1.0) << us;  // 1 us is waited as a whole millisecond
        // A lock that timed out must leave no trace in the record: the holder and its count stay
        // as they were.
        EXPECT_EQ(owner(m), 7u);
        EXPECT_EQ(recursion(m), 1u);
    }
    EXPECT_EQ(a(sys_lwmutex_unlock, m), 0u);
    // On a free mutex a time limit plays no part; the lock is taken at once.
    EXPECT_EQ(b(sys_lwmutex_lock, m, 1), 0u);
    EXPECT_EQ(b(sys_lwmutex_unlock, m), 0u);
}

TEST(Lwmutex, CreateOverAHeldLockFreesIt) {
    Caller a(7), b(8);
    uint32_t m = new_mutex(a);
    ASSERT_EQ(a(sys_lwmutex_lock, m), 0u);
    // Another thread creates the mutex anew while thread 7 holds it. The trylock that follows
    // succeeds only if the create resets the lock behind the record as well as the record's words.
    EXPECT_EQ(b(sys_lwmutex_create, m), 0u);
    EXPECT_EQ(b(sys_lwmutex_trylock, m), 0u);
    EXPECT_EQ(b(sys_lwmutex_unlock, m), 0u);
}

TEST(Lwmutex, ABlockedLockTakesTheMutexWhenItIsHandedOver) {
    Caller a(7);
    uint32_t m = new_mutex(a);
    ASSERT_EQ(a(sys_lwmutex_lock, m), 0u);
    std::atomic<bool> got{false};
    std::thread t([&] {
        Caller b(8);
        EXPECT_EQ(b(sys_lwmutex_lock, m), 0u);
        // Set while the mutex is held, so reading it as false before the unlock below shows that
        // the lock has not returned early.
        got = true;
        EXPECT_EQ(owner(m), 8u);
        EXPECT_EQ(b(sys_lwmutex_unlock, m), 0u);
    });
    // Waits until the other thread is counted as blocked. Without this the unlock could come
    // first, and the lock would be taken without any hand-over.
    ASSERT_SOON(lwm_slow_waiters(m) == 1);
    EXPECT_FALSE(got);
    EXPECT_EQ(a(sys_lwmutex_unlock, m), 0u);
    t.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(owner(m), 0u);
    // The waiter count must return to zero, or later unlocks would act for a waiter that is gone.
    EXPECT_EQ(lwm_slow_waiters(m), 0);
}

// Threads add to a plain guest word under one mutex, `rounds` times each: no addition is lost.
bool many_threads_exclude(uint32_t m, int threads, int rounds) {
    // The counter is the word right behind the record, so the caller has to allocate
    // LWM_RECORD_SIZE + 4 bytes.
    uint32_t counter = m + LWM_RECORD_SIZE;
    vm_write32(counter, 0);
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int i = 0; i < threads; i++)
        workers.emplace_back([&, i] {
            // Ids from 100 upwards are distinct and never 0, so the owner check inside the lock
            // identifies exactly this worker.
            Caller c(100 + i);
            for (int k = 0; k < rounds; k++) {
                if (c(sys_lwmutex_lock, m) != 0 || owner(m) != 100u + i) failures++;
                uint32_t v = vm_read32(counter);
                // Yielding between the read and the write widens the gap in which a broken lock
                // would show: two threads that both read 5 would both write 6, and one addition
                // would be lost.
                std::this_thread::yield();
                vm_write32(counter, v + 1);
                if (c(sys_lwmutex_unlock, m) != 0) failures++;
            }
        });
    for (auto& w : workers) w.join();
    // Three things must hold: no call failed, the counter equals threads * rounds (8 * 400 = 3200
    // for the constants below), and the mutex ends free.
    return failures == 0 && vm_read32(counter) == static_cast<uint32_t>(threads * rounds) && owner(m) == 0;
}

constexpr int kThreads = 8, kRounds = 400;

TEST(Lwmutex, ManyThreadsExcludeEachOther) {
    Caller c(7);
    uint32_t m = test_scratch(LWM_RECORD_SIZE + 4);
    ASSERT_EQ(c(sys_lwmutex_create, m), 0u);
    EXPECT_TRUE(many_threads_exclude(m, kThreads, kRounds));
}

TEST(Lwmutex, SemaphoreModeBehavesTheSameTowardsTheGuest) {
    // The switch is set for a separate process, so the other cases keep the default mode. The body
    // repeats recursion, refusal, time-out and exclusion, since the guest must see the same
    // answers and records in both modes.
    RUN_ISOLATED(({{"PS3_LWM_FAST", "0"}}), [] {
        Caller a(7), b(8);
        uint32_t m = test_scratch(LWM_RECORD_SIZE + 4);
        ISO_CHECK(a(sys_lwmutex_create, m) == 0 && a(sys_lwmutex_create, m) == 0);  // a release at one is a no-op
        ISO_CHECK(a(sys_lwmutex_lock, m) == 0 && a(sys_lwmutex_lock, m) == 0 && recursion(m) == 2);
        ISO_CHECK(b(sys_lwmutex_trylock, m) == CELL_ETIMEDOUT);
        ISO_CHECK(b(sys_lwmutex_lock, m, 1) == CELL_ETIMEDOUT && owner(m) == 7);
        ISO_CHECK(a(sys_lwmutex_unlock, m) == 0 && a(sys_lwmutex_unlock, m) == 0 && owner(m) == 0);
        return many_threads_exclude(m, kThreads, kRounds);
    });
}

// Word-aligned records whose probes start at index 4j, four per j: filling the table takes one to
// four probes each. Records may overlap; only their addresses count.
uint32_t filling_record(uint32_t i) {
    // With 65536 entries there are 16384 groups. Multiplying by the inverse undoes the hash
    // factor, so the word index j * inverse, hashed, comes back to j. The four values of k lie
    // 0x10000 bytes, or 16384 words, apart and so fall into the same group. For example, i = 16385
    // gives j = 1 and k = 1, which probes from the same index as i = 1.
    constexpr uint32_t kGroups = LWM_HOST_ENTRIES / 4, kHashFactor = 31153;
    static const uint32_t inverse = [] {
        // Steps through odd numbers only: the inverse of an odd factor modulo a power of two is
        // odd, and one always exists, so the loop ends. Wrap-around of the 32-bit product does no
        // harm, because 2^32 is a multiple of kGroups.
        uint32_t x = 1;
        while (x * kHashFactor % kGroups != 1) x += 2;
        return x;
    }();
    uint32_t j = i % kGroups, k = i / kGroups;
    return 0x20000000 + 0x10000 * k + 4 * (j * inverse % kGroups);
}

// Every entry of the host table claimed: a new mutex shares an overflow lock, which still excludes.
TEST(Lwmutex, AFullHostTableStillExcludes) {
    RUN_ISOLATED_MATCHING({}, "\\[LWM\\] host table full \\(65536 entries\\): further mutexes share 1024 overflow locks\n",
                          [] {
        Caller c(7);
        for (uint32_t i = 0; i < LWM_HOST_ENTRIES; i++) ISO_CHECK(c(sys_lwmutex_create, filling_record(i)) == 0);
        // The filling records end below 0x20040000, so this address is new to the table and finds
        // no entry left.
        uint32_t m = 0x20100000;
        ISO_CHECK(c(sys_lwmutex_create, m) == 0);
        ISO_CHECK(c(sys_lwmutex_lock, m) == 0);
        // The refusal shows that the shared overflow lock is really held, not just that the record
        // names an owner.
        ISO_CHECK(Caller(8)(sys_lwmutex_trylock, m) == CELL_ETIMEDOUT);
        ISO_CHECK(c(sys_lwmutex_unlock, m) == 0);
        return many_threads_exclude(m, 4, 50);  // each call probes the whole table first
    });
}

TEST(Lwmutex, RecordsOutsideTheGuestSpaceAreRefused) {
    Caller c(7);
    // A marker in the last word of guest space. It must survive all the refused calls, which shows
    // that none of them stored part of a record there.
    vm_write32(static_cast<uint32_t>(VM_GUEST_SPACE - 4), 0x5A5A5A5A);
    uint32_t unaligned = test_scratch(LWM_RECORD_SIZE + 4) + 2;
    // In turn: null, a record whose last word lies past the end of guest space, one with only its
    // first word inside, and one that is not word-aligned. Each handler must refuse all four.
    for (uint64_t record : {uint64_t{0}, VM_GUEST_SPACE - LWM_RECORD_SIZE + 4, VM_GUEST_SPACE - 4, uint64_t{unaligned}})
        for (Handler h : {sys_lwmutex_create, sys_lwmutex_lock, sys_lwmutex_trylock, sys_lwmutex_unlock})
            EXPECT_EQ(c(h, record), CELL_EFAULT) << record;
    EXPECT_EQ(vm_read32(static_cast<uint32_t>(VM_GUEST_SPACE - 4)), 0x5A5A5A5Au);
}

class Lwcond : public testing::Test {
  protected:
    // The mutex is made first because the condition's create takes its address in r4 and stores it
    // in the condition record.
    void SetUp() override {
        m = new_mutex(a);
        cond = test_scratch(LWCOND_RECORD_SIZE);
        ASSERT_EQ(a(sys_lwcond_create, cond, m), 0u);
    }
    Caller a{7};
    uint32_t m = 0, cond = 0;
};

TEST_F(Lwcond, CreateNamesTheMutexAndCountsIds) {
    EXPECT_EQ(be32_at(cond + LWCOND_MUTEX), m);
    // The top byte of an id is fixed and the rest counts creates, so the next condition gets the
    // id one higher. Nothing else may create a condition between the two reads.
    uint32_t id = be32_at(cond + LWCOND_ID), other = test_scratch(LWCOND_RECORD_SIZE);
    EXPECT_EQ(id & 0xFF000000, LWCOND_ID_BASE);
    EXPECT_EQ(a(sys_lwcond_create, other, m), 0u);
    EXPECT_EQ(be32_at(other + LWCOND_ID), id + 1);
    EXPECT_EQ(a(sys_lwcond_create, 0, m), CELL_EFAULT);
}

// Three waiters in order: a signal wakes the oldest, signal_all the other two. Each gets its mutex
// back with the recursion it waited with.
TEST_F(Lwcond, SignalWakesTheOldestAndSignalAllTheRest) {
    EXPECT_EQ(a(sys_lwcond_signal, cond), 0u);  // no waiter: nothing changes
    EXPECT_EQ(lwcond_waiter_count(), 0u);
    std::atomic<int> woken[3] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] {
            Caller w(20 + i);
            // Waiter i locks i + 1 times, so the three wait with counts 1, 2 and 3, and a count
            // restored to the wrong waiter is noticed.
            for (int k = 0; k <= i; k++) EXPECT_EQ(w(sys_lwmutex_lock, m), 0u);
            EXPECT_EQ(w(sys_lwcond_wait, cond), 0u);
            EXPECT_EQ(owner(m), 20u + i);
            EXPECT_EQ(recursion(m), 1u + i);
            woken[i] = 1;
            for (int k = 0; k <= i; k++) EXPECT_EQ(w(sys_lwmutex_unlock, m), 0u);
        });
        // The next waiter starts only after this one is queued; the order of waiting, which
        // decides whom the signal wakes, is fixed by this.
        ASSERT_SOON(lwcond_waiter_count() == 1u + i);
    }
    EXPECT_EQ(a(sys_lwcond_signal, cond), 0u);
    // The signal returns before the woken thread has run, so its flag is awaited. Only then is it
    // checked that the other two are still waiting.
    ASSERT_SOON(woken[0] == 1);
    EXPECT_EQ(lwcond_waiter_count(), 2u);
    EXPECT_EQ(woken[1] + woken[2], 0);
    EXPECT_EQ(a(sys_lwcond_signal_all, cond), 0u);
    // Both remaining waiters need the same mutex, so they come back one after the other, each
    // unlocking as often as it locked.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(lwcond_waiter_count(), 0u);
    EXPECT_EQ(owner(m), 0u);
}

TEST_F(Lwcond, ATimedWaitTimesOutWithTheMutexTakenBack) {
    ASSERT_EQ(a(sys_lwmutex_lock, m), 0u);
    ASSERT_EQ(a(sys_lwmutex_lock, m), 0u);
    // The wait gives up both levels of the lock and, when the 1000 us are over, takes the mutex
    // back with the count of 2 before it answers ETIMEDOUT.
    EXPECT_EQ(a(sys_lwcond_wait, cond, 1000), CELL_ETIMEDOUT);
    EXPECT_EQ(owner(m), 7u);
    EXPECT_EQ(recursion(m), 2u);
    EXPECT_EQ(lwcond_waiter_count(), 0u);
    // A second thread is refused, so the mutex is really locked again and the record does not
    // merely say so.
    EXPECT_EQ(Caller(8)(sys_lwmutex_trylock, m), CELL_ETIMEDOUT);
    a(sys_lwmutex_unlock, m);
    a(sys_lwmutex_unlock, m);
}

TEST_F(Lwcond, AConditionWithoutAMutexReturnsAtOnce) {
    uint32_t loose = test_scratch(LWCOND_RECORD_SIZE);
    // A condition may be created with mutex 0. Waiting on it answers 0 at once instead of
    // blocking, and no waiter is left counted.
    EXPECT_EQ(a(sys_lwcond_create, loose, 0), 0u);
    EXPECT_EQ(a(sys_lwcond_wait, loose), 0u);
    EXPECT_EQ(a(sys_lwcond_wait, 0), CELL_EFAULT);
    EXPECT_EQ(lwcond_waiter_count(), 0u);
}

TEST(LwcondPoll, EveryWaitReturnsAfterAMillisecond) {
    RUN_ISOLATED(({{"PS3_LWCOND_POLL", "1"}}), [] {
        Caller a(7);
        uint32_t m = test_scratch(LWM_RECORD_SIZE), cond = test_scratch(LWCOND_RECORD_SIZE);
        ISO_CHECK(a(sys_lwmutex_create, m) == 0 && a(sys_lwcond_create, cond, m) == 0);
        ISO_CHECK(a(sys_lwmutex_lock, m) == 0);
        auto start = std::chrono::steady_clock::now();
        // No one signals here, yet the answer is 0 and not ETIMEDOUT. To the guest it looks like a
        // wake-up, with the mutex held again at its old count.
        ISO_CHECK(a(sys_lwcond_wait, cond) == 0);
        ISO_CHECK(ms_since(start) >= 1.0 && owner(m) == 7 && recursion(m) == 1);
        return lwcond_waiter_count() == 0;
    });
}

constexpr uint32_t kHeldWord = 0x01000000;  // big-endian 1 as the host reads it

TEST(Spinlock, TrylockRefusesHeldAndNullWords) {
    Caller c(7);
    uint32_t w = test_scratch(4);
    // A null word counts as held rather than as a bad address.
    EXPECT_EQ(c(sys_spinlock_trylock, 0), CELL_EBUSY);
    EXPECT_EQ(c(sys_spinlock_trylock, w), 0u);
    EXPECT_EQ(be32_at(w), 1u);
    EXPECT_EQ(c(sys_spinlock_trylock, w), CELL_EBUSY);
    EXPECT_EQ(be32_at(w), 1u);
    c(sys_spinlock_unlock, w);
    EXPECT_EQ(be32_at(w), 0u);
    c(sys_spinlock_lock, w);
    EXPECT_EQ(be32_at(w), 1u);
    c(sys_spinlock_initialize, w);
    EXPECT_EQ(be32_at(w), 0u);
    // A misaligned word and one that runs past the end of guest space answer EFAULT, unlike null
    // above.
    for (uint64_t bad : {uint64_t{w + 1}, VM_GUEST_SPACE - 2}) EXPECT_EQ(c(sys_spinlock_trylock, bad), CELL_EFAULT);
    for (Handler h : {sys_spinlock_initialize, sys_spinlock_lock, sys_spinlock_unlock}) c(h, 0);  // nothing to do
}

TEST(Spinlock, ThreadsExcludeEachOther) {
    // Fewer rounds than the mutexes: eight spinning threads on two slow cores hand the lock over
    // only when the holder is scheduled.
    constexpr int kSpinRounds = 100;
    // The lock word and the counter it protects sit side by side in one block.
    uint32_t w = test_scratch(8), counter = w + 4;
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; i++)
        workers.emplace_back([&, i] {
            Caller c(100 + i);
            for (int k = 0; k < kSpinRounds; k++) {
                c(sys_spinlock_lock, w);
                // The other threads keep trying this word while it is held, so it is loaded
                // atomically. The load does not swap bytes, hence the comparison with the host's
                // view of a big-endian 1.
                EXPECT_EQ(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + w)).load(), kHeldWord);
                uint32_t v = vm_read32(counter);
                std::this_thread::yield();
                vm_write32(counter, v + 1);
                c(sys_spinlock_unlock, w);
            }
        });
    for (auto& t : workers) t.join();
    // 8 threads of 100 rounds must leave 800; anything less means that two threads were inside the
    // lock together.
    EXPECT_EQ(vm_read32(counter), static_cast<uint32_t>(kThreads * kSpinRounds));
}

// A lock that stays held: reported once after 200000 tries, with who holds it; the spinning goes on
// until the holder lets go.
TEST(Spinlock, AWordThatStaysHeldIsReported) {
    RUN_ISOLATED_MATCHING({}, "\\[spinlock\\] STUCK on 0x\\w+ after 200k spins: guest lr=0x00012340, held by tid \\w+, this is tid \\w+\n", [] {
        Caller a(7);
        uint32_t w = test_scratch(4);
        ISO_CHECK(a(sys_spinlock_trylock, w) == 0);
        std::thread t([&] {
            Caller b(8);
            // The link register is set by hand so that the report has a known guest address to
            // print.
            b.ctx.lr = 0x12340;
            b(sys_spinlock_lock, w);
            b(sys_spinlock_unlock, w);
        });
        while (spinlock_stuck_reports() == 0) std::this_thread::yield();
        // The word is released only after the report is counted. Let go earlier, the spinner could
        // succeed before its 200000 tries and print nothing.
        a(sys_spinlock_unlock, w);
        t.join();
        // Exactly one report: the spinning that goes on after it must not print again.
        return spinlock_stuck_reports() == 1 && be32_at(w) == 0;
    });
}

// The traces: contended acquisitions, who a thread blocks behind, and a hold past 100 ms with the
// holder's stack; the create and destroy counts.
TEST(LwmutexTrace, ConvoyAndCountLines) {
    RUN_ISOLATED_MATCHING(({{"PS3_LWMUTEX_TRACE", "1"}, {"LWM_COUNT", "1"}}),
                          "\\[LWM\\] create #1 lwm=0x\\w+ attr=0x00000000\n.*"
                          "\\[LWM-BLOCK\\] tid=8 lwm=0x\\w+ owner=7 recur=1 tmo=1000us\n"
                          "\\[LWM-CONVOY\\] tid=8 BLOCKs lwm=0x\\w+ -> held-by-tid=7 for \\w+us \\(guest-owner=7\\)\n"
                          "\\[LWM-CONVOY\\] tid=8 TIMED-OUT on lwm=0x\\w+ after \\w+us \\(ETIMEDOUT, retry\\)\n.*"
                          "\\[LWM-CONVOY\\] tid=7 RELEASES lwm=0x\\w+ after holding \\w+us \\(LONG HOLD\\) fences=0 cpu=-1us \\(-1% cpu-bound\\) last-hle-from=0x00000000\n"
                          "\\[LWM-CONVOY\\]   holder-bt sp=0x0FE00000 codeptrs: 00012340 00023450\n.*"
                          "\\[LWM\\] destroy #1 lwm=0x\\w+ r4=0x00000000 r5=0x00000000\n",
                          [] {
        Caller a(7), b(8);
        uint32_t m = test_scratch(LWM_RECORD_SIZE);
        // Clears the whole scanned stretch of stack, so that only the words planted next can
        // appear in the holder's backtrace.
        for (uint32_t at = 0; at < 0x3000; at += 4) vm_write32(TEST_STACK_POINTER + at, 0);
        vm_write32(TEST_STACK_POINTER + 0x10, 0x12340);
        vm_write32(TEST_STACK_POINTER + 0x14, 0x12340);  // a repeat is left out
        // The last word inside the 0x3000-byte scan, which must still be listed; the word planted
        // after it lies just outside and must not be.
        vm_write32(TEST_STACK_POINTER + 0x2FFC, 0x23450);
        vm_write32(TEST_STACK_POINTER + 0x3000, 0x34560);  // past the scan
        ISO_CHECK(a(sys_lwmutex_create, m) == 0);
        ISO_CHECK(a(sys_lwmutex_lock, m) == 0);
        // Produces the three lines for thread 8: blocked, waiting behind thread 7, and timed out
        // after the 1000 us given here.
        ISO_CHECK(b(sys_lwmutex_lock, m, 1000) == CELL_ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(110));  // a long hold is one past 100 ms
        ISO_CHECK(a(sys_lwmutex_unlock, m) == 0);
        a.ctx.gpr[4] = 0;
        // The destroy line prints r5, which a Caller never sets, so it is cleared here to make the
        // expected zero certain.
        a.ctx.gpr[5] = 0;
        return a(sys_lwmutex_destroy, m) == 0;
    });
}

TEST(LwcondLog, WaitsSignalsAndTimeOutsWhenAsked) {
    RUN_ISOLATED_MATCHING(({{"PS3_LWCOND_LOG", "2"}, {"PS3_LWCOND_TOLOG", "1"}}),
                          "\\[lwcond\\] wait ea=0x\\w+ lwm=0x\\w+ timeout=1000 tid=7\n"
                          "\\[lwcond\\] TIMEOUT ea=0x\\w+ tid=7 after \\w+us lr=0x00000000\n"
                          "\\[lwcond\\] signal_all ea=0x\\w+ woke=0 tid=7 lwm_owner=0x7\n",
                          [] {
        Caller a(7);
        uint32_t m = test_scratch(LWM_RECORD_SIZE), cond = test_scratch(LWCOND_RECORD_SIZE);
        ISO_CHECK(a(sys_lwmutex_create, m) == 0 && a(sys_lwcond_create, cond, m) == 0);
        ISO_CHECK(a(sys_lwmutex_lock, m) == 0);
        ISO_CHECK(a(sys_lwcond_wait, cond, 1000) == CELL_ETIMEDOUT);
        // No one waits any more, hence woke=0. The owner in the line is 7 because the timed-out
        // wait took the mutex back.
        ISO_CHECK(a(sys_lwcond_signal_all, cond) == 0);
        ISO_CHECK(a(sys_lwcond_signal, cond) == 0);  // past the count: no line
        return a(sys_lwmutex_unlock, m) == 0;
    });
}

// The guest reaches them by NID, through the boot's registration.
TEST(LwSyncByNid, TheRegisteredHandlersAnswer) {
    // Registration has to come before the first call by NID, or the lookup would not reach these
    // handlers.
    hle_register_runtime_overrides();
    Caller c(7);
    uint32_t m = test_scratch(LWM_RECORD_SIZE);
    // Turns the function name into its NID and goes through the dispatcher, so the registration is
    // tested along with the handler. r4 is cleared for the same reason as in Caller: no attribute,
    // no time limit.
    auto call = [&](const char* name, uint64_t r3) {
        c.ctx.gpr[3] = r3;
        c.ctx.gpr[4] = 0;
        ps3_hle_call(hle_nid_from_name(name), &c.ctx);
        return static_cast<uint32_t>(c.ctx.gpr[3]);
    };
    EXPECT_EQ(call("sys_lwmutex_create", m), 0u);
    EXPECT_EQ(call("sys_lwmutex_lock", m), 0u);
    EXPECT_EQ(owner(m), 7u);
    EXPECT_EQ(call("sys_lwmutex_unlock", m), 0u);
    // Destroying answers 0 even for an address at which no condition was created.
    EXPECT_EQ(call("sys_lwcond_destroy", 0x1234), 0u);
    // The nonzero answer is telling: a call that reached no real handler and simply answered 0
    // would fail here.
    EXPECT_EQ(call("sys_spinlock_trylock", 0), CELL_EBUSY);
}

} // namespace
