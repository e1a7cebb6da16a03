/*
 * Checks the cellSync primitives: ticket mutex, barrier, reader-writer buffer, queue and LFQueue.
 * Mutex, barrier and queue keep their state in the guest record itself, so the cases read and even
 * forge its words. The other two also need an entry in a host table, and their records come from
 * shared pools so that repeated initialising does not use the tables up. Single-threaded cases fix
 * the return codes and record layout, and threaded ones check that nothing is lost, torn or let
 * through early.
 */
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellSync.h"
#include "libs/hle_call.h"
#include "src/core/memory/coherency.h"

namespace {

// Asks for align extra bytes and rounds the address up, so the block always fits. align must be a
// power of two: 0x1004 with 32 gives 0x1023 and, with the low five bits cleared, 0x1020.
uint32_t aligned_scratch(uint32_t bytes, uint32_t align) {
    uint32_t at = test_scratch(bytes + align);
    return (at + align - 1) & ~(align - 1);
}

// A guest word other threads change at the same time, read in one access.
uint32_t shared_be32(uint32_t at) {
    // A plain read would be a data race with the threads that change the word. The address has to
    // be 4-byte aligned for the atomic access, and the swap turns the guest's big-endian value
    // into a host number.
    return __builtin_bswap32(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + at)).load());
}

// Records of the objects kept in host tables: every case takes its records from these, so that
// initialising one again reuses its entry and the tables never fill across cases.
template <uint32_t N> struct RecordPool {
    uint32_t base = 0;
    // Allocates on first use, because the global pools are built before a case has set up guest
    // memory; a base of 0 marks a pool not allocated yet. There is no lock, so take records before
    // starting threads.
    uint32_t at(uint32_t i) {
        if (!base) base = aligned_scratch(N * 64, 64);
        return base + i * 64;
    }
};
// Each pool has exactly as many records as its host table has entries, which lets one case fill
// the table using pool records alone.
RecordPool<SYNC_RWM_OBJECTS> g_rwm_records;
RecordPool<SYNC_LFQUEUE_OBJECTS> g_lfq_records;

// Runs body(0) to body(n - 1) at the same time and returns when they have all ended, so a body may
// refer to the caller's local variables.
void run_threads(int n, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back(body, i);
    for (std::thread& t : threads)
        t.join();
}

// The low half of the word counts tickets taken and the high half tickets served. The mutex is
// free when they are equal: 0x00000001 is held, 0x00010001 is free again.
TEST(Sync, MutexTicketsAreServedInTurnAndBothHalvesWrap) {
    test_guest_memory();
    uint32_t m = test_scratch(4);
    put_be32(m, 0xDEADBEEF);
    EXPECT_EQ(call(cellSyncMutexInitialize, m), 0u);
    EXPECT_EQ(be32_at(m), 0u);
    EXPECT_EQ(call(cellSyncMutexLock, m), 0u);
    EXPECT_EQ(be32_at(m), 0x00000001u);
    EXPECT_EQ(call(cellSyncMutexTryLock, m), SYNC_EBUSY);
    // A failed try must not take a ticket. Nobody would ever serve it, and later lockers would
    // wait behind it.
    EXPECT_EQ(be32_at(m), 0x00000001u);
    EXPECT_EQ(call(cellSyncMutexUnlock, m), 0u);
    EXPECT_EQ(be32_at(m), 0x00010001u);
    // One round is done already and 65535 follow, 65536 in all, so both halves come back to 0. In
    // the last round the low half goes from 0xFFFF to 0 and must not carry into the high half.
    for (uint32_t i = 1; i < 0x10000; i++) {
        ASSERT_EQ(call(cellSyncMutexTryLock, m), 0u) << i;
        ASSERT_EQ(call(cellSyncMutexUnlock, m), 0u);
    }
    EXPECT_EQ(be32_at(m), 0u);
    EXPECT_EQ(call(cellSyncMutexLock, m), 0u);
    EXPECT_EQ(call(cellSyncMutexUnlock, m), 0u);
    EXPECT_EQ(call(cellSyncMutexLock, 0), SYNC_ENULL);
    EXPECT_EQ(call(cellSyncMutexLock, m + 1), SYNC_EALIGN);
}

TEST(Sync, MutexSecondLockerWaitsForTheUnlock) {
    test_guest_memory();
    uint32_t m = test_scratch(4);
    call(cellSyncMutexInitialize, m);
    call(cellSyncMutexLock, m);
    std::atomic<bool> entered{false};
    std::thread second([&] {
        call(cellSyncMutexLock, m);
        entered = true;
        call(cellSyncMutexUnlock, m);
    });
    // Two tickets taken and none served shows that the second thread is in the line. Only then
    // does the check that it has not entered mean anything.
    ASSERT_SOON(shared_be32(m) == 0x00000002u); // its ticket is taken
    EXPECT_FALSE(entered.load());
    call(cellSyncMutexUnlock, m);
    second.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(be32_at(m), 0x00020002u);
}

TEST(Sync, MutexKeepsFourThreadsOutOfEachOther) {
    test_guest_memory();
    uint32_t m = test_scratch(4);
    call(cellSyncMutexInitialize, m);
    constexpr int kThreads = 4, kRounds = 2000;
    uint64_t guarded = 0; // plain: the mutex is its only guard
    std::vector<uint32_t> order;
    run_threads(kThreads, [&](int) {
        for (int i = 0; i < kRounds; i++) {
            call(cellSyncMutexLock, m);
            // Read while the mutex is held, so the high half is this holder's own ticket. The
            // vector needs no other lock.
            order.push_back(shared_be32(m) >> 16);
            guarded++;
            call(cellSyncMutexUnlock, m);
        }
    });
    // Four threads of 2000 rounds make 8000. An overlap between two holders could lose an
    // increment and leave less.
    EXPECT_EQ(guarded, uint64_t{kThreads} * kRounds);
    // Each holder saw the ticket it was served under: 0, 1, 2 ... in order.
    for (size_t i = 0; i < order.size(); i++)
        ASSERT_EQ(order[i], i & 0xFFFF) << i;
}

TEST(Sync, MutexLockBreaksAReservationOnItsLine) {
    test_guest_memory();
    // Aligned to 128 bytes so that the mutex and the reserved address 0x40 further on share one
    // reservation line.
    uint32_t m = aligned_scratch(128, 128);
    call(cellSyncMutexInitialize, m);
    // The reservation is made with the coherency lock held, and the lock is released before the
    // mutex call.
    spu_coh_lock();
    spu_coh_ppu_reserve(m + 0x40);
    spu_coh_unlock();
    ASSERT_EQ(spu_coh_ppu_resv_valid(m + 0x40), 1);
    EXPECT_EQ(call(cellSyncMutexLock, m), 0u);
    // The mutex wrote a different word of the line, and the reservation is lost all the same.
    EXPECT_EQ(spu_coh_ppu_resv_valid(m + 0x40), 0);
    call(cellSyncMutexUnlock, m);
    // Gives the reservation up, so that it does not reach into the next case.
    spu_coh_ppu_resv_release();
}

TEST(Sync, BarrierCountsArrivalsAndCompletesPhases) {
    test_guest_memory();
    uint32_t b = test_scratch(12);
    EXPECT_EQ(call(cellSyncBarrierInitialize, b, 0), SYNC_EINVAL);
    // Only 16 bits of the total are kept, so 0x10002 becomes 2.
    EXPECT_EQ(call(cellSyncBarrierInitialize, b, 0x10002), 0u); // 16 bits of total
    EXPECT_EQ(host_word(b + 4), 2u);
    EXPECT_EQ(call(cellSyncBarrierTryWait, b), 0u);
    EXPECT_EQ(call(cellSyncBarrierNotify, b), 0u);
    // The record has three words in host order: arrivals in this phase, the total at +4 and the
    // number of completed phases at +8. The second arrival sets the first word back to 0 and
    // raises the last to 1.
    EXPECT_EQ(host_word(b), 1u);
    EXPECT_EQ(call(cellSyncBarrierTryWait, b), SYNC_EBUSY);
    EXPECT_EQ(call(cellSyncBarrierNotify, b), 0u);
    EXPECT_EQ(host_word(b), 0u);
    EXPECT_EQ(host_word(b + 8), 1u);
    // Wait ends at the next change of the generation.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        call(cellSyncBarrierWait, b);
        done = true;
    });
    // The waiter may start after any given notify, so a fixed number of them could miss it. Each
    // poll notifies once more, every second one completes a phase, and that goes on until the
    // waiter is through.
    ASSERT_SOON((call(cellSyncBarrierNotify, b), done.load()));
    waiter.join();
}

TEST(Sync, BarrierPhasesHoldEveryThreadUntilAllArrived) {
    test_guest_memory();
    constexpr int kThreads = 4, kPhases = 200;
    uint32_t b = test_scratch(12);
    call(cellSyncBarrierInitialize, b, kThreads);
    std::array<std::atomic<int>, kPhases> arrivals{};
    std::atomic<int> early{0};
    run_threads(kThreads, [&](int) {
        for (int k = 0; k < kPhases; k++) {
            // The arrival is counted before the notify, so once a phase completes, its count must
            // already be 4.
            arrivals[k]++;
            call(cellSyncBarrierNotify, b);
            // Waits on the phase counter itself: phase k is over once the counter exceeds k. A
            // thread that comes here late goes straight on, where cellSyncBarrierWait would wait
            // for the next change.
            while (std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + b + 8)).load() <=
                   uint32_t(k))
                std::this_thread::yield();
            // A thread that gets past the barrier before all four have arrived sees a smaller
            // count.
            if (arrivals[k] != kThreads) early++;
        }
    });
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(host_word(b + 8), uint32_t{kPhases});
}

TEST(Sync, RwmCopiesWholeBuffersAndChecksItsRecord) {
    test_guest_memory();
    uint32_t rwm = g_rwm_records.at(0), buffer = test_scratch(64), data = test_scratch(64);
    EXPECT_EQ(call(cellSyncRwmInitialize, 0, buffer, 64), SYNC_ENULL);
    EXPECT_EQ(call(cellSyncRwmInitialize, rwm, 0, 64), SYNC_ENULL);
    EXPECT_EQ(call(cellSyncRwmInitialize, rwm, buffer, 0), SYNC_EINVAL);
    // 0xFFFFFFF0 + 64 is 0x100000030, beyond a 32-bit address.
    EXPECT_EQ(call(cellSyncRwmInitialize, rwm, 0xFFFFFFF0u, 64), SYNC_EINVAL); // past 4 GB
    ASSERT_EQ(call(cellSyncRwmInitialize, rwm, buffer, 64), 0u);
    EXPECT_EQ(host_word(rwm + SYNC_RWM_SIZE_AT), 64u);
    std::memset(vm_base + data, 0x5A, 64);
    EXPECT_EQ(call(cellSyncRwmWrite, rwm, data), 0u);
    EXPECT_EQ(vm_base[buffer + 63], 0x5A);
    uint32_t out = test_scratch(64);
    EXPECT_EQ(call(cellSyncRwmTryRead, rwm, out), 0u);
    EXPECT_EQ(std::memcmp(vm_base + out, vm_base + data, 64), 0);
    EXPECT_EQ(call(cellSyncRwmTryWrite, rwm, data), 0u);
    EXPECT_EQ(call(cellSyncRwmRead, rwm, 0xFFFFFFF0u), SYNC_EINVAL);
    // A copy of the record from before a new initialisation, and an overwritten one, name nothing.
    uint8_t old[16];
    std::memcpy(old, vm_base + rwm, 16);
    ASSERT_EQ(call(cellSyncRwmInitialize, rwm, buffer, 32), 0u);
    uint32_t copy = g_rwm_records.at(1);
    uint8_t now[16];
    std::memcpy(now, vm_base + rwm, 16);
    std::memcpy(vm_base + rwm, old, 16);
    EXPECT_EQ(call(cellSyncRwmRead, rwm, out), SYNC_ESTAT);
    std::memcpy(vm_base + rwm, now, 16);
    EXPECT_EQ(call(cellSyncRwmRead, rwm, out), 0u);
    // A record is tied to its own address as well as to its tag, so a guest that copies the
    // structure cannot use the copy.
    std::memcpy(vm_base + copy, now, 16); // the same tag at another address
    EXPECT_EQ(call(cellSyncRwmRead, copy, out), SYNC_ESTAT);
    std::memset(vm_base + rwm, 0, 16);
    EXPECT_EQ(call(cellSyncRwmRead, rwm, out), SYNC_ESTAT);
}

// Thread 0 writes and the other three read. Each write fills the buffer with one byte value, so a
// reader that finds two different values has seen part of two writes.
TEST(Sync, RwmReadersNeverSeeAHalfWrittenBuffer) {
    test_guest_memory();
    constexpr uint32_t kBytes = 256;
    uint32_t rwm = g_rwm_records.at(2), buffer = test_scratch(kBytes);
    ASSERT_EQ(call(cellSyncRwmInitialize, rwm, buffer, kBytes), 0u);
    std::atomic<int> torn{0};
    run_threads(4, [&](int i) {
        uint32_t mine = test_scratch(kBytes);
        for (int k = 0; k < 300; k++) {
            if (i == 0) {
                std::memset(vm_base + mine, k & 0xFF, kBytes);
                // Odd rounds use the waiting call and even rounds the trying one. A try may fail,
                // which only means that nothing is written in that round.
                call(k & 1 ? cellSyncRwmWrite : cellSyncRwmTryWrite, rwm, mine);
            } else {
                // After a failed try, mine was not filled by this call, so the comparison is
                // skipped.
                if (call(k & 1 ? cellSyncRwmRead : cellSyncRwmTryRead, rwm, mine) != 0) continue;
                for (uint32_t j = 1; j < kBytes; j++)
                    if (vm_base[mine + j] != vm_base[mine]) {
                        torn++;
                        break;
                    }
            }
        }
    });
    EXPECT_EQ(torn.load(), 0);
}

TEST(Sync, RwmAndLFQueueTablesAnswerAnErrorWhenFull) {
    test_guest_memory();
    uint32_t buffer = test_scratch(64);
    // The objects may share one buffer, because the table counts records and not buffers.
    for (uint32_t i = 0; i < SYNC_RWM_OBJECTS; i++)
        ASSERT_EQ(call(cellSyncRwmInitialize, g_rwm_records.at(i), buffer, 16), 0u) << i;
    uint32_t extra = test_scratch(64);
    // The record is at an address the table does not know and no entry is free, so the answer is
    // an error, while pool record 7 can still be initialised again.
    EXPECT_EQ(call(cellSyncRwmInitialize, extra, buffer, 16), SYNC_ENOMEM);
    EXPECT_EQ(call(cellSyncRwmInitialize, g_rwm_records.at(7), buffer, 16), 0u); // its own entry again
    for (uint32_t i = 0; i < SYNC_LFQUEUE_OBJECTS; i++)
        ASSERT_EQ(call(cellSyncLFQueueInitialize, g_lfq_records.at(i), buffer, 16, 4, 0), 0u) << i;
    EXPECT_EQ(call(cellSyncLFQueueInitialize, extra, buffer, 16, 4, 0), SYNC_ENOMEM);
}

// The record is aligned to 32 bytes and the buffer to 16, as the initialisation demands. The
// buffer's address goes back through the pointer, for cases that look into the slots.
uint32_t queue_with(uint32_t size, uint32_t depth, uint32_t* buffer) {
    uint32_t q = aligned_scratch(32, 32);
    *buffer = aligned_scratch(size * depth, 16);
    EXPECT_EQ(call(cellSyncQueueInitialize, q, *buffer, size, depth), 0u);
    return q;
}

// Each call allocates a new 16-byte aligned element; only its first word is set.
uint32_t element(uint32_t value) {
    uint32_t at = aligned_scratch(16, 16);
    put_be32(at, value);
    return at;
}

TEST(Sync, QueueInitialisationChecksItsArgumentsInOrder) {
    test_guest_memory();
    uint32_t q = aligned_scratch(64, 32), buffer = aligned_scratch(64, 16);
    // Each failing row spoils one argument. q + 16 breaks the 32-byte alignment of the record and
    // buffer + 8 the 16-byte alignment of the buffer. The last row is valid and must stay last,
    // because the checks below read the record it leaves.
    struct Case {
        uint32_t q, buffer, size, depth, answer;
    } cases[] = {
        {0, buffer, 16, 2, SYNC_ENULL},
        {q, 0, 16, 2, SYNC_ENULL},
        {q, buffer, 8, 2, SYNC_EINVAL},
        {q, buffer, 16, 0, SYNC_EINVAL},
        {q + 16, buffer, 16, 2, SYNC_EALIGN},
        {q, buffer + 8, 16, 2, SYNC_EALIGN},
        {q, 0xFFFFFF00u, 0x100, 2, SYNC_EINVAL}, // size × depth past 4 GB
        {q, buffer, 16, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(cellSyncQueueInitialize, c.q, c.buffer, c.size, c.depth), c.answer)
            << c.q << " " << c.size;
    EXPECT_EQ(be32_at(q + SYNC_QUEUE_SIZE_AT), 16u);
    EXPECT_EQ(be32_at(q + SYNC_QUEUE_DEPTH_AT), 2u);
    EXPECT_EQ(be64_at(q + SYNC_QUEUE_BUFFER_AT), buffer);
    // A record the guest changed since is checked again.
    put_be32(q + SYNC_QUEUE_DEPTH_AT, 0x01000000);
    EXPECT_EQ(call(cellSyncQueueTryPush, q, element(1)), SYNC_EINVAL);
}

TEST(Sync, QueueOfDepthTwoWrapsItsWritePosition) {
    test_guest_memory();
    uint32_t buffer;
    uint32_t q = queue_with(16, 2, &buffer);
    uint32_t out = aligned_scratch(16, 16), size = test_scratch(4);
    EXPECT_EQ(call(cellSyncQueuePush, q, element(10)), 0u);
    EXPECT_EQ(call(cellSyncQueueTryPush, q, element(11)), 0u);
    // The refused 12 is not stored: after 10 is popped it is pushed again, and 11 still comes out
    // first.
    EXPECT_EQ(call(cellSyncQueueTryPush, q, element(12)), SYNC_EBUSY);
    EXPECT_EQ(call(cellSyncQueueSize, q, size), 0u);
    EXPECT_EQ(be32_at(size), 2u);
    // A peek copies the oldest element and leaves it in place, so the pop that follows gives 10
    // again.
    EXPECT_EQ(call(cellSyncQueuePeek, q, out), 0u);
    EXPECT_EQ(be32_at(out), 10u);
    EXPECT_EQ(call(cellSyncQueueTryPop, q, out), 0u);
    EXPECT_EQ(be32_at(out), 10u);
    EXPECT_EQ(call(cellSyncQueuePush, q, element(12)), 0u);
    EXPECT_EQ(be32_at(buffer), 12u); // slot 0 again
    EXPECT_EQ(call(cellSyncQueuePop, q, out), 0u);
    EXPECT_EQ(be32_at(out), 11u);
    EXPECT_EQ(call(cellSyncQueueClear, q), 0u);
    // Clearing sets the first eight bytes, where the queue keeps its positions and count, to zero.
    EXPECT_EQ(be64_at(q), 0u);
    EXPECT_EQ(call(cellSyncQueueTryPop, q, out), SYNC_EBUSY);
}

TEST(Sync, QueueSizeLeavesOutThePushBusyByte) {
    test_guest_memory();
    uint32_t buffer;
    uint32_t q = queue_with(16, 4, &buffer), size = test_scratch(4);
    call(cellSyncQueuePush, q, element(1));
    // The top byte marks a push under way, and the low part holds the count of 1. Taken as a
    // whole, the word would report 16777217 elements.
    put_be32(q + 4, 0x01000001); // a push in progress
    EXPECT_EQ(call(cellSyncQueueSize, q, size), 0u);
    EXPECT_EQ(be32_at(size), 1u);
    // Three of the four slots are free, so it is the busy mark alone that turns this push away.
    EXPECT_EQ(call(cellSyncQueueTryPush, q, element(2)), SYNC_EBUSY);
}

// Threads 0 and 1 push 1 to items each, and threads 2 and 3 pop the same number. The queue must be
// empty at the start and the counts equal, or a pop would wait for ever. Nothing lost or doubled
// gives 2 × items × (items + 1) / 2, which is 250500 for 500.
template <HleHandler Push, HleHandler Pop> void producers_and_consumers(uint32_t q, uint32_t items) {
    std::atomic<uint64_t> popped_sum{0};
    run_threads(4, [&](int i) {
        uint32_t mine = aligned_scratch(16, 16);
        for (uint32_t k = 1; k <= items; k++) {
            if (i < 2) {
                put_be32(mine, k);
                ASSERT_EQ(call(Push, q, mine), 0u);
            } else {
                ASSERT_EQ(call(Pop, q, mine), 0u);
                popped_sum += be32_at(mine);
            }
        }
    });
    EXPECT_EQ(popped_sum.load(), uint64_t{items} * (items + 1));
}

TEST(Sync, QueueCarriesEveryElementBetweenTwoProducersAndTwoConsumers) {
    test_guest_memory();
    uint32_t buffer;
    producers_and_consumers<cellSyncQueuePush, cellSyncQueuePop>(queue_with(16, 4, &buffer), 500);
}

TEST(Sync, LFQueueAnswersFullAndEmptyAndReportsItsShape) {
    test_guest_memory();
    uint32_t q = g_lfq_records.at(0), buffer = test_scratch(64), out = test_scratch(16);
    std::memset(vm_base + buffer, 0xEE, 64);
    EXPECT_EQ(call(cellSyncLFQueueInitialize, q, 0, 16, 2, 1), SYNC_ENULL);
    EXPECT_EQ(call(cellSyncLFQueueInitialize, q, buffer, 0, 2, 1), SYNC_EINVAL);
    EXPECT_EQ(call(cellSyncLFQueueInitialize, q, 0xFFFFFF00u, 0x100, 2, 1), SYNC_EINVAL);
    ASSERT_EQ(call(cellSyncLFQueueInitialize, q, buffer, 16, 2, 3), 0u);
    // Initialising clears the buffer: two elements of 16 bytes end at byte 31, which held 0xEE
    // before.
    EXPECT_EQ(vm_base[buffer + 31], 0);
    EXPECT_EQ(call(cellSyncLFQueueTryPop, q, out), SYNC_EEMPTY);
    EXPECT_EQ(call(cellSyncLFQueuePush, q, element(5)), 0u);
    EXPECT_EQ(call(cellSyncLFQueueTryPush, q, element(6)), 0u);
    // A full queue has its own code here, SYNC_EFULL, and an empty one SYNC_EEMPTY, where
    // cellSyncQueue answers SYNC_EBUSY for both.
    EXPECT_EQ(call(cellSyncLFQueueTryPush, q, element(7)), SYNC_EFULL);
    EXPECT_EQ(call(cellSyncLFQueueDepth, q, out), 0u);
    EXPECT_EQ(be32_at(out), 2u);
    EXPECT_EQ(call(cellSyncLFQueueSize, q, out), 0u);
    EXPECT_EQ(be32_at(out), 2u);
    EXPECT_EQ(call(cellSyncLFQueueGetDirection, q, out), 0u);
    EXPECT_EQ(be32_at(out), 3u);
    EXPECT_EQ(call(cellSyncLFQueuePop, q, out), 0u);
    EXPECT_EQ(be32_at(out), 5u);
    EXPECT_EQ(call(cellSyncLFQueueClear, q), 0u);
    EXPECT_EQ(call(cellSyncLFQueueTryPop, q, out), SYNC_EEMPTY);
    // The queue is empty, so a pop that did not check its address first would wait here for ever.
    EXPECT_EQ(call(cellSyncLFQueuePop, q, 0), SYNC_ENULL);
    EXPECT_EQ(call(cellSyncLFQueuePush, q, element(8)), 0u);
    // The bad address is refused before anything is taken out: the next pop returns at once
    // because the element is still there.
    EXPECT_EQ(call(cellSyncLFQueuePop, q, 0xFFFFFFF8u), SYNC_EINVAL);
    EXPECT_EQ(call(cellSyncLFQueuePop, q, out), 0u);
    uint32_t never = test_scratch(64);
    // Memory that was never initialised has no entry in the host table.
    EXPECT_EQ(call(cellSyncLFQueueTryPop, never, out), SYNC_ESTAT);
}

TEST(Sync, LFQueueCarriesEveryElementBetweenTwoProducersAndTwoConsumers) {
    test_guest_memory();
    // Three slots for two producers and two consumers, so both sides run into a full or an empty
    // queue again and again.
    uint32_t q = g_lfq_records.at(1), buffer = test_scratch(16 * 3);
    ASSERT_EQ(call(cellSyncLFQueueInitialize, q, buffer, 16, 3, 0), 0u);
    producers_and_consumers<cellSyncLFQueuePush, cellSyncLFQueuePop>(q, 500);
}

} // namespace
