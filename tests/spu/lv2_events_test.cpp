/*
 * Drives the SPU thread and group calls that move events, signals, mailbox words and local-store
 * data, and checks what reaches the queues or the running SPU. Several cases build a Running,
 * connect queues or set arguments while its group is not yet started, then let run() start it,
 * feed it and hand back the exit status, through which the SPU program reports what it received.
 * Others leave the thread unstarted, or call the event and mailbox functions directly. The last
 * case puts a scripted clock under the response statistics, so that the report has exact figures.
 */
#include <functional>
#include <thread>

#include "spu/lv2_runner.h"
#include "spu/tick_stats.h"
#include "spu/word_fifo.h"
#include "spu_lv2_programs.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

using namespace lv2prog;
using SpuEvents = SpuLv2Case;

// A started group of one thread running `program`; its thread blocks on its first channel read.
struct Running {
    TestGroup g;
    // Creates the group without starting it; run() does that, which leaves room to bind queues and
    // set arguments in between.
    explicit Running(uint32_t program, std::initializer_list<uint64_t> args = {})
        : g(1, image_of(program), args) {
        EXPECT_EQ(g.created, 0);
    }
    uint32_t tid() const { return g.tids[0]; }
    // Starts, runs `during` while the SPU runs, joins; the thread's exit status.
    uint32_t run(const std::function<void()>& during = [] {}) {
        // `during` runs on the calling thread once the start has returned, so it may overlap the
        // SPU's own work. The join expects a normal exit; a case that terminates its group has to
        // call start and join itself.
        EXPECT_EQ(g.start(), 0);
        during();
        EXPECT_EQ(g.join().first, SPU_CAUSE_ALL_EXITED);
        uint32_t s = 0;
        EXPECT_EQ(g.exit_status(0, &s), 0);
        return s;
    }
    ~Running() { EXPECT_EQ(g.destroy(), 0); }
};

TEST_F(SpuEvents, QueueBindingsAndPortConnections) {
    Running r(EXIT_ARG);
    uint32_t q = test_queue();
    // Fills the thread's binding table to the last slot, so that one more spuq in the rows below
    // finds no room.
    for (uint32_t spuq = 0; spuq < SPU_QUEUE_BINDINGS; spuq++)
        ASSERT_EQ(sc(SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), q, spuq}), 0);
    struct Case {
        const char* name;
        int call;
        std::vector<uint64_t> args;
        int64_t result;
    };
    uint32_t attr = scratch(16), gout = scratch(8), port = scratch(8);
    // A second group that gets no thread and so stays in its building state, for the row that
    // expects CELL_ESTAT.
    ASSERT_EQ(sc(SYS_SPU_GROUP_CREATE, {gout, 1, 100, attr}), 0);
    uint32_t building = be32(gout);
    // The rows run in order and lean on one another. Unbinding spuq 3 frees the slot that 99 then
    // takes. A connect picks a free port from its mask: 0b10 gives port 1, 0b1010 then finds 1
    // taken and gives 3, and the same mask once more has none left. Some calls answer 0 although
    // their target is missing: disconnecting a group event, connecting a thread event and writing
    // a mailbox.
    const Case cases[] = {
        {"bind: same spuq", SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), q, 3}, ERR(CELL_EEXIST)},
        {"bind: seventeenth", SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), q, 99}, ERR(CELL_ENOMEM)},
        {"bind: no thread", SYS_SPU_THREAD_BIND_QUEUE, {0x7FFF, q, 1}, ERR(CELL_ESRCH)},
        {"unbind", SYS_SPU_THREAD_UNBIND_QUEUE, {r.tid(), 3}, 0},
        {"unbind again", SYS_SPU_THREAD_UNBIND_QUEUE, {r.tid(), 3}, ERR(CELL_ESRCH)},
        {"unbind: no thread", SYS_SPU_THREAD_UNBIND_QUEUE, {0x7FFF, 3}, ERR(CELL_ESRCH)},
        {"bind after the unbind", SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), q, 99}, 0},
        {"connect all: mask 0", SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, q, 0, port}, ERR(CELL_EINVAL)},
        {"connect all: no group", SYS_SPU_GROUP_CONNECT_ALL, {0x7777, q, 1, port}, ERR(CELL_ESRCH)},
        {"connect all: no queue", SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, 200, 1, port}, ERR(CELL_ESRCH)},
        {"connect all: building", SYS_SPU_GROUP_CONNECT_ALL, {building, q, 1, port}, ERR(CELL_ESTAT)},
        {"connect all: null out", SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, q, 1, 0}, ERR(CELL_EFAULT)},
        {"connect all: port 1", SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, q, 0b10, port}, 0},
        {"connect all: 0b1010 takes 3", SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, q, 0b1010, port}, 0},
        {"connect all: all taken", SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, q, 0b1010, port}, ERR(CELL_EISCONN)},
        {"disconnect all: port 64", SYS_SPU_GROUP_DISCONNECT_ALL, {r.g.id, 64}, ERR(CELL_EINVAL)},
        {"disconnect all: no group", SYS_SPU_GROUP_DISCONNECT_ALL, {0x7777, 1}, ERR(CELL_ESRCH)},
        {"disconnect all", SYS_SPU_GROUP_DISCONNECT_ALL, {r.g.id, 1}, 0},
        {"connect event: no group", SYS_SPU_GROUP_CONNECT_EVENT, {0x7777, q, 1}, ERR(CELL_ESRCH)},
        {"connect event", SYS_SPU_GROUP_CONNECT_EVENT, {r.g.id, q, 1}, 0},
        {"disconnect event: no group", SYS_SPU_GROUP_DISCONNECT_EVENT, {0x7777, 1}, 0},
        {"thread connect: no thread", SYS_SPU_THREAD_CONNECT_EVENT, {0x7FFF, q, 0, 1}, 0},
        {"cfg above 3", SYS_SPU_THREAD_SET_SPU_CFG, {r.tid(), 4}, ERR(CELL_EINVAL)},
        {"cfg: no thread", SYS_SPU_THREAD_SET_SPU_CFG, {0x7FFF, 1}, ERR(CELL_ESRCH)},
        {"cfg 3", SYS_SPU_THREAD_SET_SPU_CFG, {r.tid(), 3}, 0},
        {"get cfg: no thread", SYS_SPU_THREAD_GET_SPU_CFG, {0x7FFF, scratch(8)}, ERR(CELL_ESRCH)},
        {"get cfg: out past the top", SYS_SPU_THREAD_GET_SPU_CFG, {r.tid(), 0xFFFFFFFCu}, ERR(CELL_EFAULT)},
        {"signal 2", SYS_SPU_THREAD_WRITE_SNR, {r.tid(), 2, 1}, ERR(CELL_EINVAL)},
        {"signal: no thread", SYS_SPU_THREAD_WRITE_SNR, {0x7FFF, 0, 1}, ERR(CELL_ESRCH)},
        {"signal to a thread without a context", SYS_SPU_THREAD_WRITE_SNR, {r.tid(), 0, 1}, 0},
        {"mailbox: no thread", SYS_SPU_THREAD_WRITE_SPU_MB, {0x7FFF, 1}, 0},
    };
    // Calls the table entry directly with a fresh context for each row; the first argument goes
    // into gpr[3], the next into gpr[4] and so on.
    for (const Case& c : cases) {
        PpuContext ctx = test_guest_context();
        int k = 3;
        for (uint64_t a : c.args)
            ctx.gpr[k++] = a;
        EXPECT_EQ(spu_test_table().entry[c.call](&ctx, &spu_test_table()), c.result) << c.name;
    }
    // Left by the 0b1010 row, the last connect that succeeded; the failed one after it must not
    // touch the byte.
    EXPECT_EQ(vm_base[port], 3) << "the port byte";
    uint32_t cfg = scratch(8);
    EXPECT_EQ(sc(SYS_SPU_THREAD_GET_SPU_CFG, {r.tid(), cfg}), 0);
    EXPECT_EQ(be64(cfg), 3u);
    EXPECT_EQ(sc(SYS_SPU_GROUP_DESTROY, {building}), 0);
}

TEST_F(SpuEvents, SignalsInOrAndOverwriteModeAndLocalStoreWritesReachARunningSpu) {
    struct Case {
        uint64_t cfg;
        uint32_t expect;
    };
    // With cfg 0 the second signal replaces the first, leaving 0x2. With cfg 1 the two are
    // combined: 0x1 | 0x2 is 0x3.
    for (Case c : {Case{0, 0x2}, Case{1, 0x3}}) {
        Running r(ECHO_SIGNAL);
        EXPECT_EQ(sc(SYS_SPU_THREAD_SET_SPU_CFG, {r.tid(), c.cfg}), 0);
        uint32_t s = r.run([&] {
            EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SNR, {r.tid(), 0, 0x1}), 0);
            EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SNR, {r.tid(), 0, 0x2}), 0);
            // Goes last, when both signals are in place. Were the signal read between the two
            // writes, the program would see 0x1 alone.
            EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SPU_MB, {r.tid(), 1}), 0);
        });
        EXPECT_EQ(s, c.expect) << "cfg " << c.cfg;
    }
    Running r(LS_AFTER_KICK);
    uint32_t s = r.run([&] {
        EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_LS, {r.tid(), 0x2000, 0xCAFEF00Dull, 4}), 0);
        uint32_t out = scratch(8);
        EXPECT_EQ(sc(SYS_SPU_THREAD_READ_LS, {r.tid(), 0x2000, out, 4}), 0);
        EXPECT_EQ(be64(out), 0xCAFEF00Du);
        // The kick comes after the local-store write, so the program finds the new word when it
        // goes on.
        EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SPU_MB, {r.tid(), 1}), 0);
    });
    EXPECT_EQ(s, 0xCAFEF00Du);
}

TEST_F(SpuEvents, LocalStoreCallsCheckSizesAndRanges) {
    Running r(EXIT_ARG);
    uint32_t out = scratch(8);
    struct Case {
        int call;
        uint32_t tid, at;
        // The value itself for a write, the guest address of the result for a read.
        uint64_t value_or_out;
        uint32_t size;
        int64_t result;
    };
    const uint32_t t = r.tid();
    // An access may end exactly at the top of the store: 0x3FFF8 + 8 is 0x40000, while 0x3FFFC + 8
    // is past it. A read of 8 at 0xFFFFFFFC must fail too, although its 32-bit sum wraps to 4 and
    // looks small. For the output address, null gives CELL_ESRCH but an address at the very top
    // gives CELL_EFAULT.
    const Case cases[] = {
        {SYS_SPU_THREAD_WRITE_LS, t, 0x100, 1, 3, ERR(CELL_EINVAL)},
        {SYS_SPU_THREAD_WRITE_LS, t, 0x3FFF8, 0x0102030405060708ull, 8, 0},
        {SYS_SPU_THREAD_WRITE_LS, t, 0x3FFFC, 1, 8, ERR(CELL_EINVAL)},
        {SYS_SPU_THREAD_WRITE_LS, t, 0xFFFFFFF8u, 1, 16, ERR(CELL_EINVAL)},
        {SYS_SPU_THREAD_WRITE_LS, 0x7FFF, 0, 1, 4, ERR(CELL_ESRCH)},
        {SYS_SPU_THREAD_READ_LS, t, 0x3FFF8, out, 8, 0},
        {SYS_SPU_THREAD_READ_LS, t, 0x3FFFA, out, 2, 0},
        {SYS_SPU_THREAD_READ_LS, t, 0xFFFFFFFCu, out, 8, ERR(CELL_EINVAL)},
        {SYS_SPU_THREAD_READ_LS, t, 0, 0, 4, ERR(CELL_ESRCH)},
        {SYS_SPU_THREAD_READ_LS, t, 0, 0xFFFFFFFCu, 4, ERR(CELL_EFAULT)},
        {SYS_SPU_THREAD_READ_LS, t, 0, out, 5, ERR(CELL_EINVAL)},
        {SYS_SPU_THREAD_READ_LS, 0x7FFF, 0, out, 4, ERR(CELL_ESRCH)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sc(c.call, {c.tid, c.at, c.value_or_out, c.size}), c.result) << c.call << " " << c.at;
    // The write put bytes 01 to 08 at 0x3FFF8, high byte first, so two bytes from 0x3FFFA are 03
    // 04. The reads after it fail and must leave `out` as it was.
    EXPECT_EQ(be64(out), 0x0304u) << "the last good read: bytes 2 and 3 of the word written at 0x3FFF8";
}

TEST_F(SpuEvents, EventSendsReachTheirQueueByEveryRoute) {
    struct Case {
        const char* name;
        uint32_t port;
        std::function<uint32_t(Running&)> route; // the queue it should reach, 0 for none
        // What the send is answered with; the program hands it back as its exit status.
        uint32_t reply;
    };
    const Case cases[] = {
        {"group port table", 3,
         [](Running& r) {
             uint32_t q = test_queue(), out = scratch(8);
             EXPECT_EQ(sc(SYS_SPU_GROUP_CONNECT_ALL, {r.g.id, q, 1u << 3, out}), 0);
             return q;
         },
         0},
        {"thread port binding", 5,
         [](Running& r) {
             uint32_t q = test_queue();
             EXPECT_EQ(sc(SYS_SPU_THREAD_CONNECT_EVENT, {r.tid(), q, 0, 5}), 0);
             return q;
         },
         0},
        {"no queue", 6, [](Running&) { return 0u; }, CELL_ENOTCONN},
        {"full queue", 7,
         [](Running& r) {
             uint32_t q = test_queue(1);
             // The queue holds one event and this push takes the place, so the SPU's send finds it
             // full. The route returns 0 because no event of the SPU's will be there to pop.
             EXPECT_EQ(lv2_event_queue_push(q, 1, 2, 3, 4), 0);
             EXPECT_EQ(sc(SYS_SPU_THREAD_CONNECT_EVENT, {r.tid(), q, 0, 7}), 0);
             return 0u;
         },
         CELL_EBUSY},
    };
    for (const Case& c : cases) {
        Running r(SEND_EVENT, {0});
        uint32_t args = scratch(32);
        put64(args, 0x123456);
        put64(args + 8, c.port);
        // Replaces the argument given at construction with the data word and the port. The group
        // has not started, so the program sees the new ones.
        EXPECT_EQ(sc(SYS_SPU_THREAD_SET_ARGUMENT, {r.tid(), args}), 0);
        uint32_t q = c.route(r);
        EXPECT_EQ(r.run(), c.reply) << c.name;
        if (!q) continue;
        Lv2Event ev{};
        ASSERT_EQ(lv2_event_queue_pop(q, 0, &ev), 0) << c.name;
        EXPECT_EQ(ev.source, 0xFFFFFFFF53505501ull);
        EXPECT_EQ(ev.data1, r.tid());
        // The port sits in the upper half and the data below it: port 3 gives 0x0000000300123456.
        EXPECT_EQ(ev.data2, uint64_t{c.port} << 32 | 0x123456);
        EXPECT_EQ(ev.data3, 0xD3u);
    }
}

TEST_F(SpuEvents, FlagWordsAndWordsThatAreNoEvents) {
    TestSpu spu;
    spu->group_id = 0x1234;
    spu->spu_id = 0x7FFF;
    auto replies = [&] { return spu_fifo_count(&spu->in_mbox); };
    // Here out_mbox supplies the flag id or data word that goes with the event word, and a reply
    // lands in in_mbox. A result of 1 means the word was handled as an event, even when the reply
    // is an error; 0 means it was not taken as one.
    EXPECT_EQ(spu_event_send(spu.get(), 0x80000001), 1) << "a flag set with no flag id";
    EXPECT_EQ(spu_fifo_pop(&spu->in_mbox), CELL_EINVAL);
    spu_fifo_push(&spu->out_mbox, 0x7777); // no such flag
    EXPECT_EQ(spu_event_send(spu.get(), 0x80000002), 1);
    EXPECT_EQ(spu_fifo_pop(&spu->in_mbox), CELL_ESRCH);
    spu_fifo_push(&spu->out_mbox, 0x7777);
    EXPECT_EQ(spu_event_send(spu.get(), 0xC0000002), 1);
    EXPECT_EQ(replies(), 0u) << "0xC0 has no reply";
    EXPECT_EQ(spu_event_send(spu.get(), 0x90000000), 0) << "bit 31: no event";
    EXPECT_EQ(spu_event_send(spu.get(), 0x01000005), 1);
    EXPECT_EQ(spu_fifo_pop(&spu->in_mbox), CELL_EINVAL) << "no data word";
    spu_fifo_push(&spu->out_mbox, 1);
    EXPECT_EQ(spu_event_send(spu.get(), 0x41000005), 1);
    EXPECT_EQ(replies(), 0u) << "no reply from 0x40000000 on";
    // The same word was taken as an event above; without a group it is turned down.
    spu->group_id = 0;
    EXPECT_EQ(spu_event_send(spu.get(), 0x01000005), 0) << "no SPURS port queue";
    // Inbound words from the PPU side: the fifth replaces the fourth.
    for (uint32_t w = 1; w <= 5; w++)
        spu_fifo_put_inbound(&spu->in_mbox, w);
    EXPECT_EQ(replies(), 4u);
    for (uint32_t w : {1u, 2u, 3u, 5u})
        EXPECT_EQ(spu_fifo_pop(&spu->in_mbox), w);
}

TEST_F(SpuEvents, MailboxDeliveryFallsBackFromPortToBoundQueueToGroup) {
    Running r(EXIT_ARG);
    uint32_t group_q = test_queue(), bound_q = test_queue(), port_q = test_queue();
    EXPECT_EQ(sc(SYS_SPU_GROUP_CONNECT_EVENT, {r.g.id, group_q, 0}), 0);
    // Delivers one word and returns the queue it arrived in, or 0. The search stops at the first
    // hit, so a word that reached two queues would leave one behind to upset a later call.
    auto delivered_to = [&](uint32_t word, uint32_t spu) {
        spu_mbox_deliver(r.g.id, spu, 1, word);
        Lv2Event ev{};
        for (uint32_t q : {group_q, bound_q, port_q})
            if (lv2_event_queue_pop(q, 0, &ev) == 0) {
                EXPECT_EQ(ev.data1, word);
                return q;
            }
        return 0u;
    };
    EXPECT_EQ(delivered_to(0x01000000, r.tid()), group_q);
    EXPECT_EQ(delivered_to(0x01000000, 0x7FFF), group_q) << "thread missing";
    // The top byte of a word selects the port. With ports 1 and 2 connected, 0x01000000 goes to
    // port_q, while 0x03000000 has no port of its own and goes to the thread's bound_q before the
    // group's queue is considered.
    EXPECT_EQ(sc(SYS_SPU_THREAD_CONNECT_EVENT, {r.tid(), bound_q, 0, 2}), 0);
    EXPECT_EQ(sc(SYS_SPU_THREAD_CONNECT_EVENT, {r.tid(), port_q, 0, 1}), 0);
    EXPECT_EQ(delivered_to(0x01000000, r.tid()), port_q);
    EXPECT_EQ(delivered_to(0x03000000, r.tid()), bound_q);
    spu_mbox_deliver(0x7777, 0x7FFF, 1, 5); // nowhere: dropped
    // A mailbox word for a thread that has no context waits as its pending word.
    EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SPU_MB, {r.tid(), 0x99}), 0);
    EXPECT_EQ(spu_thread_take_pending_mbox(r.tid()), 0x99u);
    // Taking the pending word clears it, and 0 means there is none.
    EXPECT_EQ(spu_thread_take_pending_mbox(r.tid()), 0u);
}

TEST_F(SpuEvents, ReceiveStopsTakeEventsFromBoundQueues) {
    struct Case {
        const char* name;
        uint32_t spuq, stop;
        bool push_before, push_during;
        uint32_t result;
    };
    // Stop 0x111 answers at once, with CELL_EBUSY on an empty queue, while 0x110 waits for an
    // event. A received event shows as 0x40, the first data word pushed.
    const Case cases[] = {
        {"try receive, empty", 5, 0x111, false, false, CELL_EBUSY},
        {"try receive", 5, 0x111, true, false, 0x40},
        {"receive waits", 5, 0x110, false, true, 0x40},
        {"unbound spuq", 6, 0x110, false, false, CELL_EINVAL},
    };
    for (const Case& c : cases) {
        Running r(RECEIVE, {c.spuq});
        uint32_t args = scratch(32);
        put64(args, c.spuq);
        put64(args + 8, c.stop);
        EXPECT_EQ(sc(SYS_SPU_THREAD_SET_ARGUMENT, {r.tid(), args}), 0);
        uint32_t q = test_queue();
        // Bound under 5 in each row, which is what makes spuq 6 the unbound one.
        EXPECT_EQ(sc(SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), q, 5}), 0);
        if (c.push_before) lv2_event_queue_push(q, 1, 0x40, 2, 3);
        uint32_t s = r.run([&] {
            if (!c.push_during) return;
            // May come before or after the SPU begins to wait; the receive has to give the event
            // in both orders.
            lv2_event_queue_push(q, 1, 0x40, 2, 3);
        });
        EXPECT_EQ(s, c.result) << c.name;
    }
    // Terminate reaches an SPU that waits for an event.
    Running r(RECEIVE);
    uint32_t args = scratch(32);
    put64(args, 5);
    put64(args + 8, 0x110);
    EXPECT_EQ(sc(SYS_SPU_THREAD_SET_ARGUMENT, {r.tid(), args}), 0);
    uint32_t q = test_queue();
    EXPECT_EQ(sc(SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), q, 5}), 0);
    // Started by hand, as run() expects a normal exit. No event is pushed, so the terminate is
    // what ends the wait, and its status 9 comes back from the join.
    ASSERT_EQ(r.g.start(), 0);
    EXPECT_EQ(sc(SYS_SPU_GROUP_TERMINATE, {r.g.id, 9}), 0);
    EXPECT_EQ(r.g.join(), (std::pair<int64_t, int32_t>{SPU_CAUSE_TERMINATED, 9}));
}

// The response-time line of either switch, over a scripted clock: each receive at a tenth of a second
// after the last, answered 1.1 ms later, except one answer of 6.2 ms and a last one of 30 ms that comes
// ten seconds in and closes the period.
constexpr int kAnswers = 20;
// Not reset anywhere, so the script plays once in a process.
std::atomic<int> g_clock_reads{0};
int64_t scripted_clock() {
    constexpr int64_t kMs = 1000000;
    // Reads come in pairs, an even one for the receive and an odd one for its answer. Reads 10 and
    // 11 make k 5, received at 500 ms and answered at 506.2 ms. From read 40 on, the clock stands
    // at 20 s.
    int read = g_clock_reads.fetch_add(1), k = read / 2;
    if (k >= kAnswers) return 20000 * kMs; // the receive of the end
    int64_t received = k == kAnswers - 1 ? 10000 * kMs : k * 100 * kMs;
    int64_t latency = k == kAnswers - 1 ? 30 * kMs : k == 5 ? 6200000 : 1100000;
    return read % 2 == 0 ? received : received + latency;
}

TEST_F(SpuEvents, ResponseTimeStatisticsReportEachPeriod) {
    // Eighteen answers of 1.1 ms, one of 6.2 and one of 30 add up to 56 ms, or 2.80 for each of
    // the 20. Two lie above 5.33 ms. The percentiles are coarser than the samples: 6.2 is reported
    // as 6.25.
    const char* line =
        "\\[spu-tick\\] tid 0x.+: 20 answers, mean 2\\.80 ms, p95 6\\.25, p99 20\\.00, max 30\\.00, "
        "over 5\\.33 ms: 2; on the CPU .+ M cycles per answer\n";
    for (const char* variable : {"SPU_TICK_STATS", "AUDIO_RATE"}) {
        SCOPED_TRACE(variable);
        RUN_ISOLATED_MATCHING(({{variable, "1"}}), line, [] {
            spu_tick_stats_use_clock(scripted_clock);
            Running r(ANSWER);
            uint32_t args = scratch(32);
            put64(args, 5);
            put64(args + 8, 2);
            ISO_CHECK(sc(SYS_SPU_THREAD_SET_ARGUMENT, {r.tid(), args}) == 0);
            uint32_t events = test_queue(64), answers = test_queue(64);
            ISO_CHECK(sc(SYS_SPU_THREAD_BIND_QUEUE, {r.tid(), events, 5}) == 0);
            ISO_CHECK(sc(SYS_SPU_THREAD_CONNECT_EVENT, {r.tid(), answers, 0, 2}) == 0);
            // Everything is queued before the start. Words 1 to 20 are answered, the 0 after them
            // ends the program, and its exit status is the number of answers.
            for (uint32_t k = 1; k <= kAnswers; k++)
                lv2_event_queue_push(events, 1, k, 0, 0);
            lv2_event_queue_push(events, 1, 0, 0, 0);
            ISO_CHECK(r.run() == kAnswers);
            return true;
        });
    }
}

} // namespace
