/*
 * Checks the kernel's event queues, ports, event flags and interrupt tags, both through guest
 * system calls and through the functions host code uses directly. Blocking behaviour is tested by
 * starting a thread, waiting until the kernel object counts it as a waiter, and only then waking,
 * cancelling or destroying. Objects live in tables shared by the whole process and their ids are
 * reused, so tests destroy what they create. Cases that depend on environment switches run in
 * isolated processes.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_event_flag.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_interrupt_tag.h"

namespace {

// The order is key before size, the reverse of this helper's parameters. A key of 0 leaves the
// queue without one, so it cannot be found by key.
uint32_t create_queue(TestGuest& g, uint64_t size, uint64_t key = 0) {
    return test_create(g, SYS_EVENT_QUEUE_CREATE, {0, key, size});
}

// The name given here arrives as the source, the first word of an event sent through the port.
uint32_t create_port(TestGuest& g, uint64_t name) {
    return test_create(g, SYS_EVENT_PORT_CREATE, {1, name});
}

uint32_t create_flag(TestGuest& g, uint64_t pattern) {
    return test_create(g, SYS_EVENT_FLAG_CREATE, {0, pattern});
}

// Requested sizes of 0 and 200 both end up as 127. The queue is filled to that limit and then
// tried from both sides, host push and guest port.
TEST(EventQueue, CapacityIs127AndAFullQueueRefuses) {
    TestGuest g;
    for (uint64_t size : {0u, 200u}) {
        uint32_t q = create_queue(g, size);
        // Queue ids start at 1, so a queue's slot is its id minus one.
        EXPECT_EQ(lv2_event_queue_table[q - 1].size, 127);
        for (int i = 0; i < 127; i++)
            EXPECT_EQ(lv2_event_queue_push(q, 1, i, 0, 0), 0);
        // The 128th push is refused with -1 and changes nothing. A guest sending through a port
        // sees the same condition as EBUSY, and the count stays at 127 after both attempts.
        EXPECT_EQ(lv2_event_queue_push(q, 1, 127, 0, 0), -1);
        uint32_t port = create_port(g, 9);
        EXPECT_EQ(g.sc(SYS_EVENT_PORT_CONNECT, {port, q}), 0);
        EXPECT_EQ(g.sc(SYS_EVENT_PORT_SEND, {port, 1, 2, 3}), ERR(CELL_EBUSY));
        EXPECT_EQ(lv2_event_queue_table[q - 1].count, 127);
        g.sc(SYS_EVENT_PORT_DESTROY, {port});
        g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
    }
}

TEST(EventQueue, ReceiveDeliversInRegistersAndMemory) {
    TestGuest g;
    uint32_t q = create_queue(g, 8), out = test_scratch(32);
    lv2_event_queue_push(q, 0x11, 0x22, 0x33, 0x44);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, out, 0}), 0);
    // The four words of the event are returned in r4 to r7 and, when an address is given, also
    // stored as four big-endian 64-bit values.
    EXPECT_EQ(g.ctx.gpr[4], 0x11u);
    EXPECT_EQ(g.ctx.gpr[7], 0x44u);
    EXPECT_EQ(be64_at(out), 0x11u);
    EXPECT_EQ(be64_at(out + 8), 0x22u);
    EXPECT_EQ(be64_at(out + 16), 0x33u);
    EXPECT_EQ(be64_at(out + 24), 0x44u);
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
    // The queue was destroyed just above, so q is now an id that once worked. It must be refused
    // in the same way as 0 and 129, which never named a queue here.
    for (uint32_t bad : {0u, 129u, q}) {
        EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {bad, 0, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_TRY_RECEIVE, {bad, 0, 1, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DRAIN, {bad}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {bad}), ERR(CELL_ESRCH));
    }
}

// Timeouts are in microseconds, and 0 means wait without limit. The 500 here is below a
// millisecond and returns without sleeping, while 5000 must last at least 5 ms.
TEST(EventQueue, ReceiveTimeouts) {
    TestGuest g;
    uint32_t q = create_queue(g, 8);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 500}), ERR(CELL_ETIMEDOUT));
    EXPECT_LT(ms_since(start), TEST_STALL_MS); // below a millisecond there is no waiting at all
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 5000}), ERR(CELL_ETIMEDOUT));
    EXPECT_GE(ms_since(start), 5.0);
    EXPECT_LT(ms_since(start), 5.0 + TEST_STALL_MS);
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
}

TEST(EventQueue, CancelReleasesReceiversButQueuedEventsStillArrive) {
    TestGuest g;
    uint32_t q = create_queue(g, 8);
    // Starts at 1, which none of the expected results equal, so the final check cannot pass on an
    // untouched value.
    std::atomic<int64_t> result{1};
    std::thread receiver([&] {
        TestGuest r(50);
        result = r.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 0});
    });
    // Cancelling before the receiver has blocked would test a different path, so the test waits
    // until the queue counts one waiter.
    ASSERT_SOON(lv2_event_queue_waiters(q) == 1);
    lv2_event_queue_cancel(q);
    receiver.join();
    EXPECT_EQ(result.load(), ERR(CELL_ECANCELED));
    // A cancel stays in force until it is undone. The queue has to be restored here before the
    // second half can show the other order, with an event queued before the cancel.
    lv2_event_queue_uncancel(q);
    lv2_event_queue_push(q, 1, 2, 3, 4);
    lv2_event_queue_cancel(q);
    // The queued event is delivered although the queue is cancelled. Only when it is empty does
    // the cancel show, as in the blocking pop below.
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 0}), 0);
    EXPECT_EQ(g.ctx.gpr[5], 2u);
    Lv2Event ev;
    EXPECT_EQ(lv2_event_queue_pop(q, 1, &ev), static_cast<int32_t>(CELL_ECANCELED));
    lv2_event_queue_uncancel(q);
    // With the cancel undone, an empty queue answers a pop that does not wait with EBUSY. After
    // the destroy the same call gives EINVAL, where a guest system call would give ESRCH.
    EXPECT_EQ(lv2_event_queue_pop(q, 0, &ev), static_cast<int32_t>(CELL_EBUSY));
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
    EXPECT_EQ(lv2_event_queue_pop(q, 0, &ev), static_cast<int32_t>(CELL_EINVAL));
}

// A guest receiver and a host pop block on the same queue. One destroy must release both, each
// with the code its own interface uses: ESRCH for the guest and EINVAL for the host.
TEST(EventQueue, DestroyReleasesBlockedReceiversWithESRCH) {
    TestGuest g;
    uint32_t q = create_queue(g, 8);
    std::atomic<int64_t> result{1};
    std::atomic<int32_t> popped{1};
    std::thread receiver([&] {
        TestGuest r(51);
        result = r.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 0});
    });
    std::thread popper([&] {
        Lv2Event ev;
        popped = lv2_event_queue_pop(q, 1, &ev);
    });
    ASSERT_SOON(lv2_event_queue_waiters(q) == 2);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {q}), 0);
    receiver.join();
    popper.join();
    EXPECT_EQ(result.load(), ERR(CELL_ESRCH));
    EXPECT_EQ(popped.load(), static_cast<int32_t>(CELL_EINVAL));
}

TEST(EventQueue, PortsNameTheSourceAndRouteWhenNeverCreated) {
    TestGuest g;
    uint32_t queues[5];
    for (uint32_t& q : queues)
        q = create_queue(g, 8);
    // The routing check below needs a queue with id 5, so the five queues must receive ids 1 to 5.
    // That holds only if earlier tests gave their queues back.
    ASSERT_EQ(queues[4], 5u);
    uint32_t port = create_port(g, 0xABCD);
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_SEND, {port, 1, 2, 3}), ERR(CELL_ENOTCONN));
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_DISCONNECT, {port}), ERR(CELL_ENOTCONN));
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_CONNECT, {port, queues[0]}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_CONNECT, {port, queues[1]}), ERR(CELL_EISCONN));
    // The port is still connected, yet the answer is ESRCH and not EISCONN, so the queue id is
    // checked before the connection.
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_CONNECT, {port, 129}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_SEND, {port, 1, 2, 3}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {queues[0], 0, 0}), 0);
    EXPECT_EQ(g.ctx.gpr[4], 0xABCDu);
    // The words of the latest send are kept for host code; the send above carried 1, 2 and 3, so
    // its second data word is 2.
    EXPECT_EQ(lv2_port_send_words().data2, 2u);
    ASSERT_NE(port, 5u);
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_SEND, {5, 7, 8, 9}), 0); // port 5 was never made: queue 5 gets it
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {5, 0, 0}), 0);
    // No port means no name, so the source is 0. The first data word follows in r5.
    EXPECT_EQ(g.ctx.gpr[4], 0u);
    EXPECT_EQ(g.ctx.gpr[5], 7u);
    // The fallback needs a queue with the same number. None is numbered 200 or 257, so both sends
    // are refused.
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_SEND, {200, 7, 8, 9}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_SEND, {257, 7, 8, 9}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_DISCONNECT, {port}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_DESTROY, {port}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_PORT_DESTROY, {port}), ERR(CELL_ESRCH));
    for (uint32_t q : queues)
        g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
}

TEST(EventQueue, TryReceiveAndDrain) {
    TestGuest g;
    uint32_t q = create_queue(g, 8), out = test_scratch(128), count = test_scratch(8);
    // Queues the pairs (0,0), (1,10), (2,20), (3,30) and (4,40), so the values received show which
    // events were taken and in what order.
    for (int i = 0; i < 5; i++)
        lv2_event_queue_push(q, i, i * 10, 0, 0);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_TRY_RECEIVE, {q, out, 0, count}), 0); // maximum 0 takes one
    EXPECT_EQ(be32_at(count), 1u);
    EXPECT_EQ(be64_at(out), 0u);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_TRY_RECEIVE, {q, out, 2, count}), 0);
    EXPECT_EQ(be32_at(count), 2u);
    // Records are 32 bytes apart. The second one taken here is event 2, and its word at offset 8
    // holds 20.
    EXPECT_EQ(be64_at(out + 32 + 8), 20u);
    // Two events are left, so a maximum of 10 returns 2. With no output address they are removed
    // and lost.
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_TRY_RECEIVE, {q, 0, 10, count}), 0); // dropped, counted
    EXPECT_EQ(be32_at(count), 2u);
    lv2_event_queue_push(q, 1, 1, 1, 1);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DRAIN, {q}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_TRY_RECEIVE, {q, out, 4, count}), 0);
    // An empty queue is a success with a count of 0 for this call, not an error.
    EXPECT_EQ(be32_at(count), 0u);
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
}

// Host code can create, find, push and pop without a guest. The size is limited to 127 as for a
// guest, and looking up key 0 finds nothing.
TEST(EventQueue, HostApi) {
    uint32_t q = lv2_event_queue_create_direct(0x1234, 300);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(lv2_event_queue_table[q - 1].size, 127);
    EXPECT_TRUE(lv2_event_queue_exists(q));
    EXPECT_EQ(lv2_event_queue_find_by_key(0x1234), q);
    EXPECT_EQ(lv2_event_queue_find_by_key(0), 0u);
    EXPECT_EQ(lv2_event_queue_push(0, 1, 2, 3, 4), -1);
    EXPECT_EQ(lv2_event_queue_push(q, 1, 2, 3, 4), 0);
    Lv2Event ev;
    EXPECT_EQ(lv2_event_queue_pop(q, 0, &ev), 0);
    EXPECT_EQ(ev.data3, 4u);
    TestGuest g;
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
    EXPECT_FALSE(lv2_event_queue_exists(q));
    EXPECT_EQ(lv2_event_queue_push(q, 1, 2, 3, 4), -1);
}

// Guest senders through ports and host producers feed one queue; receivers take every event once
// and each producer's events in the order it sent them.
TEST(EventQueue, ManyProducersAndReceiversLoseNothing) {
    TestGuest g;
    // Sixteen slots for 12000 events keep the queue full much of the time, which exercises refusal
    // and retry as well as delivery.
    uint32_t q = create_queue(g, 16);
    constexpr int kProducers = 4, kEvents = 3000, kReceivers = 4;
    uint32_t ports[kProducers];
    for (int i = 0; i < kProducers; i++) {
        // The names 100 to 103 match the sources that host producers pass themselves, so a
        // receiver can work out the producer from the source in either case.
        ports[i] = create_port(g, 100 + i);
        g.sc(SYS_EVENT_PORT_CONNECT, {ports[i], q});
    }
    std::atomic<int> received{0};
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kProducers; i++)
        threads.emplace_back([&, i] {
            TestGuest p(700 + i);
            // Numbers start at 1 so that the receivers' zeroed records are below any first event.
            for (uint64_t n = 1; n <= kEvents; n++) {
                bool host = i % 2;
                while ((host ? lv2_event_queue_push(q, 100 + i, n, 0, 0)
                             : p.sc(SYS_EVENT_PORT_SEND, {ports[i], n, 0, 0})) != 0)
                    std::this_thread::yield(); // full: try again
            }
        });
    for (int i = 0; i < kReceivers; i++)
        threads.emplace_back([&, i] {
            TestGuest r(800 + i);
            uint64_t last[kProducers] = {};
            while (received.load() < kProducers * kEvents) {
                // The 20 ms limit lets a receiver look at the total again. Without it, one still
                // waiting after another took the last event would block forever and the join would
                // not return.
                int64_t res = r.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 20000});
                if (res == ERR(CELL_ETIMEDOUT)) continue;
                ASSERT_EQ(res, 0);
                uint64_t producer = r.ctx.gpr[4] - 100, n = r.ctx.gpr[5];
                ASSERT_LT(producer, uint64_t{kProducers});
                EXPECT_GT(n, last[producer]); // one receiver sees a producer's events in order
                last[producer] = n;
                sum += n;
                received++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(received.load(), kProducers * kEvents);
    // Four producers each send 1 to 3000, which adds up to 18006000. With the right count but a
    // wrong sum, one event was lost and another delivered twice.
    EXPECT_EQ(sum.load(), uint64_t{kProducers} * kEvents * (kEvents + 1) / 2);
    for (uint32_t p : ports)
        g.sc(SYS_EVENT_PORT_DESTROY, {p});
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
}

TEST(EventQueue, AnsweringSwitchesAnswerEmptyQueues) {
    RUN_ISOLATED(({{"WYLO_FAKECOMPLETE", "1"}, {"WYLO_SPURS_READY", "1"}, {"WYLO_RDY_D2", "0x10"}}), [] {
        TestGuest g;
        uint32_t queues[4], out = test_scratch(32);
        for (uint32_t& q : queues)
            q = create_queue(g, 8);
        // The switches treat queues by number, so the ids must be known before the answers mean
        // anything.
        ISO_CHECK(queues[1] == 2 && queues[0] == 1);
        // Fills the start of the output with ones, so the zero read back must have been written by
        // the call.
        put_be32(out, 0xFFFFFFFF);
        ISO_CHECK(g.sc(SYS_EVENT_QUEUE_RECEIVE, {2, out, 0}) == 0); // nothing queued: answered at once
        ISO_CHECK(be64_at(out) == 0);
        ISO_CHECK(g.sc(SYS_EVENT_QUEUE_RECEIVE, {1, out, 0}) == 0);
        ISO_CHECK(be64_at(out + 16) == 0x10);
        lv2_event_queue_push(1, 5, 6, 7, 8);
        ISO_CHECK(g.sc(SYS_EVENT_QUEUE_RECEIVE, {1, out, 0}) == 0); // a real event goes first
        return be64_at(out) == 5;
    });
}

TEST(EventQueue, PushStatisticsEverySoManyPushes) {
    // With an interval of 3 the third push prints the line. Nothing is received in between, so
    // pushed and pending are both 3.
    RUN_ISOLATED(({{"PS3_EVQSTAT", "3"}}), [] {
        TestGuest g;
        uint32_t q = create_queue(g, 8);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++)
            lv2_event_queue_push(q, 1, 2, 3, 4);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[evqstat] 3 pushes; q1[pushed=3 pending=3]\n") == 1);
        return true;
    });
}

TEST(EventFlag, OrAndAndWaits) {
    TestGuest g;
    uint32_t f = create_flag(g, 0x4), out = test_scratch(8);
    // Mode 0 needs any one of the bits and mode 1 needs all of them. The flag starts with 0x4, so
    // the same mask 0x6 returns at once here and blocks in the thread below until 0x2 is added.
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_WAIT, {f, 0x6, 0, out, 0}), 0); // OR: one bit is enough
    EXPECT_EQ(be64_at(out), 0x4u);
    std::atomic<int64_t> result{1};
    std::thread waiter([&] {
        TestGuest w(60);
        result = w.sc(SYS_EVENT_FLAG_WAIT, {f, 0x6, 1, out, 0});
    });
    ASSERT_SOON(lv2_event_flag_waiters(f) == 1);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_SET, {f, 0x2}), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(be64_at(out), 0x6u);
    g.sc(SYS_EVENT_FLAG_DESTROY, {f});
}

TEST(EventFlag, ClearModesTryWaitAndTimeouts) {
    TestGuest g;
    uint32_t f = create_flag(g, 0xF), out = test_scratch(8);
    // Mode 0x11 waits for any bit and clears the waited bits on success: 0xF without 0x3 leaves
    // 0xC. The value returned is the pattern as it was when the wait succeeded.
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_WAIT, {f, 0x3, 0x11, out, 0}), 0);
    EXPECT_EQ(be64_at(out), 0xFu); // the pattern before clearing
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_GET, {f, out}), 0);
    EXPECT_EQ(be64_at(out), 0xCu);
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_TRYWAIT, {f, 0x1, 0, out}), ERR(CELL_EBUSY));
    EXPECT_EQ(be64_at(out), 0xCu);
    // Mode 0x20 clears the whole pattern, not just the bit waited for. Waiting for 0x4 therefore
    // removes 0x8 as well and leaves 0.
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_TRYWAIT, {f, 0x4, 0x20, out}), 0);
    EXPECT_EQ(be64_at(out), 0xCu);
    g.sc(SYS_EVENT_FLAG_GET, {f, out});
    EXPECT_EQ(be64_at(out), 0u);
    g.sc(SYS_EVENT_FLAG_SET, {f, 0x30});
    // The argument is the set of bits to keep, not the bits to remove, so 0x30 becomes 0x10.
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_CLEAR, {f, 0x10}), 0);
    g.sc(SYS_EVENT_FLAG_GET, {f, out});
    EXPECT_EQ(be64_at(out), 0x10u);
    // A flag wait lasts its full time even below a millisecond, unlike a queue receive. The small
    // allowance of 0.01 ms is for the clock comparison.
    for (uint64_t us : {500u, 3000u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_WAIT, {f, 0x1, 0, out, us}), ERR(CELL_ETIMEDOUT));
        EXPECT_GE(ms_since(start), us / 1000.0 - 0.01);
        EXPECT_LT(ms_since(start), us / 1000.0 + TEST_STALL_MS);
        EXPECT_EQ(be64_at(out), 0x10u);
    }
    g.sc(SYS_EVENT_FLAG_DESTROY, {f});
    for (uint32_t bad : {0u, 257u, f}) {
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_WAIT, {bad, 1, 0, 0, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_TRYWAIT, {bad, 1, 0, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_SET, {bad, 1}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_CLEAR, {bad, 1}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_GET, {bad, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_EVENT_FLAG_DESTROY, {bad}), ERR(CELL_ESRCH));
    }
}

TEST(EventFlag, ZeroBitsCopyTheCompletionWord) {
    TestGuest g;
    uint32_t block = test_scratch(64);
    put_be32(block, 0xCAFEF00D);
    g.ctx.gpr[29] = block;
    // With no bits to wait for, the flag id is not checked: 999 names no flag and the call still
    // succeeds. It copies the first word of the block in r29 to offset 0x24 of that block.
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_WAIT, {999, 0, 0, 0, 0}), 0);
    EXPECT_EQ(be32_at(block + 0x24), 0xCAFEF00Du);
}

TEST(EventFlag, DestroyReleasesWaitersAndWakeAllSetsEveryBit) {
    TestGuest g;
    uint32_t f = create_flag(g, 0), out = test_scratch(8);
    std::atomic<int64_t> result{1};
    std::thread waiter([&] {
        TestGuest w(61);
        result = w.sc(SYS_EVENT_FLAG_WAIT, {f, 0x8, 1, out, 0});
    });
    ASSERT_SOON(lv2_event_flag_waiters(f) == 1);
    EXPECT_EQ(g.sc(SYS_EVENT_FLAG_DESTROY, {f}), 0);
    waiter.join();
    EXPECT_EQ(result.load(), ERR(CELL_ESRCH));
    uint32_t f2 = create_flag(g, 0);
    // Sets all 64 bits of the flag, so a wait on any mask would be satisfied afterwards.
    lv2_event_flag_wake_all();
    g.sc(SYS_EVENT_FLAG_GET, {f2, out});
    EXPECT_EQ(be64_at(out), ~0ull);
    PpuContext host{}; // the SPU runtime's way in: a zeroed context
    // Host callers place the arguments in r3 and r4 themselves, just as a guest would. Flag 300
    // does not exist and gets the same ESRCH.
    host.gpr[3] = 300;
    EXPECT_EQ(lv2_event_flag_set(&host, nullptr), ERR(CELL_ESRCH));
    g.sc(SYS_EVENT_FLAG_DESTROY, {f2});
}

// Setters from host threads, waiters that take one bit each with the clear mode: every bit set is
// taken exactly once.
TEST(EventFlag, ManySettersAndWaitersTakeEveryBitOnce) {
    TestGuest g;
    uint32_t f = create_flag(g, 0);
    constexpr int kThreads = 4, kRounds = 2000;
    std::atomic<int> taken[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kRounds; n++) {
                PpuContext host{};
                host.gpr[3] = f;
                host.gpr[4] = 1ull << i;
                lv2_event_flag_set(&host, nullptr);
                // A bit set twice before it is taken counts as one, so the setter waits until its
                // waiter has taken round n before it starts round n + 1.
                while (taken[i].load() <= n)
                    std::this_thread::yield(); // one bit in flight
            }
        });
        threads.emplace_back([&, i] {
            TestGuest w(900 + i);
            for (int n = 0; n < kRounds; n++) {
                // Each waiter clears only its own bit. Clearing the whole pattern would swallow
                // bits meant for the other three waiters and leave them blocked.
                ASSERT_EQ(w.sc(SYS_EVENT_FLAG_WAIT, {f, 1ull << i, 0x11, 0, 0}), 0);
                taken[i]++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto& t : taken)
        EXPECT_EQ(t.load(), kRounds);
    g.sc(SYS_EVENT_FLAG_DESTROY, {f});
}

// Tag ids start at 0, unlike queue ids, and a freed id is reused before a higher one. The handlers
// are called directly, with unused arguments set to zero.
TEST(InterruptTag, TagsAndThreadsAreTakenLowestFirst) {
    uint32_t out = test_scratch(8);
    for (uint32_t expect : {0u, 1u, 2u}) {
        EXPECT_EQ(sys_interrupt_tag_create(out, 0, 5, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(be32_at(out), expect);
    }
    EXPECT_EQ(sys_interrupt_tag_destroy(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_interrupt_tag_destroy(1, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    EXPECT_EQ(sys_interrupt_tag_create(out, 0, 5, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(out), 1u);
    EXPECT_EQ(sys_interrupt_tag_create(0, 0, 5, 0, 0, 0, 0, 0), 0x80010803u);
    // Tags 0 to 2 exist, so 29 more fill the table of 32. They succeed only if the refused call
    // with a null output address took no slot.
    for (int i = 3; i < 32; i++)
        EXPECT_EQ(sys_interrupt_tag_create(out, 0, 5, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_interrupt_tag_create(out, 0, 5, 0, 0, 0, 0, 0), 0x80010804u); // the 33rd
    EXPECT_EQ(sys_interrupt_thread_establish(out, 40, 0, 0, 0, 0, 0, 0), 0x80010805u);
    EXPECT_EQ(sys_interrupt_thread_establish(out, 2, 7, 8, 0, 0, 0, 0), 0u);
    // Interrupt threads are numbered separately from tags: the first thread gets 0 although it is
    // attached to tag 2.
    EXPECT_EQ(be32_at(out), 0u);
    EXPECT_EQ(sys_interrupt_thread_disestablish(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_interrupt_thread_disestablish(0, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    // Empties the table for later tests. Tag 2 can go as well, because its thread was removed
    // first.
    for (uint64_t tag = 0; tag < 32; tag++)
        EXPECT_EQ(sys_interrupt_tag_destroy(tag, 0, 0, 0, 0, 0, 0, 0), 0u);
}

} // namespace
