// Event ports of SPURS instances: the port table, the attached-queue list and what Finalize
// releases.
#include <gtest/gtest.h>

#include <thread>

#include "spu/spurs/ports.h"
#include "spurs_test_support.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"

using namespace spurs_test;

namespace {

// An lv2 event queue for the case, destroyed when it ends.
struct Queue {
    // An id of 0 means that the queue could not be created.
    uint32_t id = lv2_event_queue_create_direct(0, 32);
    ~Queue() { lv2_destroy_in(lv2_event_queue_table, lv2_event_lock(), id); }
};

// An instance with one guest byte that carries the port number both ways: attach() stores the
// wanted port there, and a dynamic attach replaces it with the port it chose, which port() reads
// back. The instance must stay declared first, because port_byte is taken from its scratch area.
struct Ports {
    Instance spurs;
    uint32_t port_byte = spurs.scratch(0);
    uint32_t attach(uint32_t queue, uint32_t port, bool dynamic) {
        vm_base[port_byte] = static_cast<uint8_t>(port);
        return cellSpursAttachLv2EventQueue(spurs.in, queue, port_byte, dynamic);
    }
    uint32_t port() const { return vm_base[port_byte]; }
};

bool listed(uint32_t q) {
    return spurs_queue_attached(q);
}

} // namespace

TEST(SpursPorts, DynamicAttachGivesOutSeventeenUpwardsUntilNoneIsLeft) {
    Ports p;
    Queue q;
    ASSERT_NE(q.id, 0u);
    EXPECT_EQ(p.attach(q.id, 0, true), 0u);
    EXPECT_EQ(p.port(), 17u);
    EXPECT_EQ(spurs_port_queue(17), q.id);
    EXPECT_EQ(p.attach(q.id, 0, true), 0u);
    EXPECT_EQ(p.port(), 18u);
    // Two ports are gone already, so these 45 calls take 19 to 63 and use up the dynamic range.
    for (uint32_t port = 19; port < SPURS_PORTS; port++)
        ASSERT_EQ(p.attach(q.id, 0, true), 0u);
    EXPECT_EQ(load64(p.spurs.in + PORT_MASK), ~uint64_t{0} << 17); // bit 16 is not stored
    EXPECT_EQ(p.attach(q.id, 0, true), CORE_EBUSY);
    // The list is not tied to an instance and may hold queues from elsewhere, so only a lower
    // bound is checked here and the loop below counts this queue alone.
    EXPECT_EQ(spurs_attached_queue_count() >= 1, true);
    size_t times = 0;
    for (uint32_t id : spurs_attached_queues())
        times += id == q.id;
    EXPECT_EQ(times, 1u); // one queue on many ports is listed once
}

TEST(SpursPorts, StaticAttachTakesTheLowPortsOnly) {
    Ports p;
    Queue q;
    const struct {
        uint32_t port;
        uint32_t result;
    } cases[] = {{5, 0},           {5, CORE_EBUSY},   {16, CORE_EPERM},
                 {40, CORE_EPERM}, {64, CORE_EINVAL}, {255, CORE_EINVAL}};
    // Row order matters: the first row binds port 5 and the second finds it taken. Ports 16 and 40
    // exist but are refused to a static attach, while 64 and 255 lie beyond the table.
    for (auto c : cases)
        EXPECT_EQ(p.attach(q.id, c.port, false), c.result) << c.port;
    EXPECT_EQ(spurs_port_queue(5), q.id);
    EXPECT_EQ(spurs_port_queue(70), 0u);
    EXPECT_EQ(load64(p.spurs.in + PORT_MASK), uint64_t{1} << 5);
}

TEST(SpursPorts, BadArgumentsChangeNothing) {
    Ports p;
    Queue q;
    EXPECT_EQ(cellSpursAttachLv2EventQueue(0, q.id, p.port_byte, true), CORE_ENULL);
    EXPECT_EQ(cellSpursAttachLv2EventQueue(p.spurs.in, q.id, 0, true), CORE_ENULL);
    EXPECT_EQ(cellSpursAttachLv2EventQueue(p.spurs.in + 8, q.id, p.port_byte, true), CORE_EALIGN);
    // An unknown queue gives the kernel's CELL_ESRCH, whereas detaching an unbound port below
    // gives the library's own CORE_ESRCH.
    EXPECT_EQ(p.attach(0xFFFF0, 0, true), CELL_ESRCH);
    EXPECT_EQ(cellSpursDetachLv2EventQueue(0, 3), CORE_ENULL);
    EXPECT_EQ(cellSpursDetachLv2EventQueue(p.spurs.in + 8, 3), CORE_EALIGN);
    EXPECT_EQ(cellSpursDetachLv2EventQueue(p.spurs.in, 64), CORE_EINVAL);
    EXPECT_EQ(cellSpursDetachLv2EventQueue(p.spurs.in, 3), CORE_ESRCH);
    EXPECT_EQ(load64(p.spurs.in + PORT_MASK), 0u);
}

TEST(SpursPorts, DetachThenAttachRebindsThePort) {
    Ports p;
    Queue a, b;
    ASSERT_EQ(p.attach(a.id, 7, false), 0u);
    // 0x107 & 0xFF is 7, so port 7 is released.
    EXPECT_EQ(cellSpursDetachLv2EventQueue(p.spurs.in, 0x107), 0u); // only the low byte counts
    EXPECT_EQ(spurs_port_queue(7), 0u);
    EXPECT_TRUE(listed(a.id)); // kept until Finalize
    ASSERT_EQ(p.attach(b.id, 7, false), 0u);
    EXPECT_EQ(spurs_port_queue(7), b.id);
}

TEST(SpursPorts, FinalizeReleasesItsQueuesAndOnlyThePortsItBound) {
    Queue mine, theirs;
    // Held by pointer so that the instance can be finalized in the middle of the case, while
    // `second` stays live.
    auto first = std::make_unique<Ports>();
    Ports second;
    ASSERT_EQ(first->attach(mine.id, 9, false), 0u);
    ASSERT_EQ(first->attach(mine.id, 10, false), 0u);
    // Port 9 is free in the second instance's own mask, so the attach succeeds although the first
    // instance has bound it as well.
    ASSERT_EQ(second.attach(theirs.id, 9, false), 0u); // the shared table now holds the later binding
    ASSERT_TRUE(listed(mine.id) && listed(theirs.id));
    std::atomic<int32_t> received{1};
    std::thread waiter([&] {
        Lv2Event ev{};
        received = lv2_event_queue_pop(mine.id, 1, &ev);
    });
    // The pop has to be blocked before Finalize runs, or the case would not show that a sleeping
    // receiver is woken with CELL_ECANCELED.
    ASSERT_SOON(lv2_event_queue_waiters(mine.id) == 1);
    first.reset(); // Finalize
    waiter.join();
    EXPECT_EQ(received.load(), CELL_ECANCELED);
    EXPECT_FALSE(listed(mine.id));
    EXPECT_TRUE(listed(theirs.id));
    // The first instance bound port 9 too, but the entry now names the other queue and must
    // survive. Port 10 still named its own queue and is emptied.
    EXPECT_EQ(spurs_port_queue(9), theirs.id);
    EXPECT_EQ(spurs_port_queue(10), 0u);
    // An attach after a Finalize delivers again.
    ASSERT_EQ(second.attach(mine.id, 11, false), 0u);
    EXPECT_EQ(lv2_event_queue_push(mine.id, 1, 2, 3, 4), 0);
}

TEST(SpursPorts, TheListHasNoCapOfEightQueues) {
    Ports p;
    // Pointers keep one owner for each id. Queue objects stored by value would be copied as the
    // vector grows, and the destructors of the old copies would destroy queues still in use.
    std::vector<std::unique_ptr<Queue>> queues;
    for (uint32_t i = 0; i < 10; i++) {
        queues.push_back(std::make_unique<Queue>());
        ASSERT_EQ(p.attach(queues.back()->id, 0, true), 0u);
    }
    for (const auto& q : queues)
        EXPECT_TRUE(listed(q->id));
}
