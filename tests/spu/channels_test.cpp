/*
 * Checks what reading, writing and counting SPU channels returns and what it changes in an
 * SpuContext. A table first drives each listed channel on fresh contexts with a fixed clock; later
 * tests cover events, the decrementer, reservations, mailboxes and reads that wait. In the
 * threaded tests a second thread changes a queue or flag and then, where a wake is needed, calls
 * spu_ctx_wake, while the status field tells the test when the reader has really blocked. The
 * clock pointer, the lv2 hooks and guest memory are shared by the tests, so a test that changes
 * one of them puts it back.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "spu/channels.h"
#include "spu/driver.h"
#include "spu/lv2_hooks.h"
#include "spu/word_fifo.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"

namespace {

uint32_t rd(SpuContext* c, uint32_t ch) { return spu_rdch(c, ch)[0]; }
// The other three elements hold noise, so a handler that took its value from the wrong one would
// store 0xEEEEEEEE and fail the check.
void wr(SpuContext* c, uint32_t ch, uint32_t v) {
    SpuReg r = {v, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};  // only element 0 is written
    spu_wrch(c, ch, &r);
}
uint32_t cnt(SpuContext* c, uint32_t ch) { return static_cast<uint32_t>(spu_rchcnt(c, ch)); }
// Loads through the shared view because the SPU thread changes the status while the test polls it.
uint32_t status_of(SpuContext* c) { return spu_shared(c->status).load(); }

constexpr uint64_t kNow = 5000;
uint64_t fixed_clock() { return kNow; }

// The clock the decrementer reads, for one test.
struct ClockScope {
    explicit ClockScope(uint64_t (*clock)()) { spu_clock_ns = clock; }
    // Puts back the host clock rather than whatever was set before, so scopes must not be nested.
    ~ClockScope() { spu_clock_ns = spu_host_clock_ns; }
};

// A context in a known state with data waiting in every queue that a read takes from.
TestSpu table_spu() {
    // The values differ from field to field, so a read that used the wrong one shows up. snr2 gets
    // two words to tell a real queue count from a plain ready flag.
    TestSpu s;
    s->event_status = 0x402;
    // The mask has to share a bit with the pending 0x402. That makes the event channel count 1 and
    // lets its read return at once instead of waiting.
    s->event_mask = SPU_EVENT_LIST_STALL;
    spu_fifo_push(&s->snr1, 0x51);
    spu_fifo_push(&s->snr2, 0x52);
    spu_fifo_push(&s->snr2, 0x53);
    spu_fifo_push(&s->in_mbox, 0x29);
    s->dec_value = 0x1234;
    // The start equals the fixed clock, so no time has passed and the decrementer reads back
    // exactly 0x1234.
    s->dec_start_ns = kNow;
    s->srr0 = 0x777;
    s->tag_mask = 0xF0;
    // Only part of tag_mask, so the tag update row can tell a recomputed status (0xF0) from the
    // old one (0x30).
    s->tag_status = 0x30;
    s->list_stall_status = 0x8;
    s->atomic_status = 4;
    return s;
}

// Expectations for one channel number: element 0 of a read, the count before any access, and a
// check on the record after a write.
struct ChannelRow {
    uint32_t ch;
    uint32_t read;
    uint32_t count;
    std::function<bool(const SpuContext&)> written;  // after writing 0x401; null: the record is unchanged
};

template <typename F> std::function<bool(const SpuContext&)> field(F f) { return f; }

TEST(SpuChannels, EveryChannelReadsWritesAndCountsAsItsRowSays) {
    ClockScope clock(fixed_clock);
    // The written value 0x401 is chosen for its bits. Acknowledging it clears 0x400 from the
    // pending 0x402 and leaves 0x002, and the tag id keeps just the low part, 1. A tag update
    // copies the mask 0xF0 into the status and raises no event here. Unassigned and out-of-range
    // numbers read 0, count 1 and ignore writes.
    const ChannelRow rows[] = {
        {SPU_RD_EVENT_STAT, 0x402, 1, nullptr},
        {SPU_WR_EVENT_MASK, 0, 1, field([](const SpuContext& c) { return c.event_mask == 0x401; })},
        {SPU_WR_EVENT_ACK, 0, 1, field([](const SpuContext& c) { return c.event_status == 0x002; })},
        {SPU_RD_SIG_NOTIFY1, 0x51, 1, nullptr},
        {SPU_RD_SIG_NOTIFY2, 0x52, 2, nullptr},
        {5, 0, 1, nullptr},
        {6, 0, 1, nullptr},
        {SPU_WR_DEC, 0, 1, field([](const SpuContext& c) { return c.dec_value == 0x401 && c.dec_start_ns == kNow; })},
        {SPU_RD_DEC, 0x1234, 1, nullptr},
        {MFC_WR_MS_SYNC_REQ, 0, 1, nullptr},
        {10, 0, 1, nullptr},
        {SPU_RD_EVENT_MASK, SPU_EVENT_LIST_STALL, 1, nullptr},
        {MFC_RD_TAG_MASK, 0xF0, 1, nullptr},
        {SPU_RD_MACH_STAT, 1, 1, nullptr},
        {SPU_WR_SRR0, 0, 1, field([](const SpuContext& c) { return c.srr0 == 0x401; })},
        {SPU_RD_SRR0, 0x777, 1, nullptr},
        {MFC_LSA, 0, 1, field([](const SpuContext& c) { return c.mfc_lsa == 0x401; })},
        {MFC_EAH, 0, 1, field([](const SpuContext& c) { return c.mfc_eah == 0x401; })},
        {MFC_EAL, 0, 1, field([](const SpuContext& c) { return c.mfc_eal == 0x401; })},
        {MFC_SIZE, 0, 1, field([](const SpuContext& c) { return c.mfc_size == 0x401; })},
        {MFC_TAG_ID, 0, 1, field([](const SpuContext& c) { return c.mfc_tag_id == 1; })},
        {MFC_CMD, 0, 16, nullptr},
        {MFC_WR_TAG_MASK, 0, 1, field([](const SpuContext& c) { return c.tag_mask == 0x401; })},
        {MFC_WR_TAG_UPDATE, 0, 1,
         field([](const SpuContext& c) { return c.tag_status == 0xF0 && c.event_status == 0x402; })},
        {MFC_RD_TAG_STAT, 0x30, 1, nullptr},
        {MFC_RD_LIST_STALL_STAT, 0x8, 1, nullptr},
        {MFC_WR_LIST_STALL_ACK, 0, 1, nullptr},
        {MFC_RD_ATOMIC_STAT, 4, 1, nullptr},
        {SPU_WR_OUT_MBOX, 0, 1,
         field([](const SpuContext& c) { return c.out_mbox.count == 1 && c.out_mbox.front == 0x401; })},
        {SPU_RD_IN_MBOX, 0x29, 1, nullptr},
        {SPU_WR_OUT_INTR_MBOX, 0, 1,
         field([](const SpuContext& c) { return c.out_intr_mbox.count == 1 && c.out_intr_mbox.front == 0x401; })},
        {SPU_CHANNEL_COUNT, 0, 1, nullptr},
        {40, 0, 1, nullptr},
        {0xFFFFFFFF, 0, 1, nullptr},
    };
    for (const ChannelRow& row : rows) {
        SCOPED_TRACE(row.ch);
        TestSpu a = table_spu();
        EXPECT_EQ(cnt(a.get(), row.ch), row.count);
        // Count, read and write each get a fresh context, because a read takes words out of the
        // queues and a write alters the fields that the other two look at.
        TestSpu b = table_spu();
        SpuReg r = spu_rdch(b.get(), row.ch);
        EXPECT_EQ(r[0], row.read);
        EXPECT_EQ(r[1] | r[2] | r[3], 0u);
        // For rows without a check the whole record is compared byte by byte, so both contexts
        // must be built in the same way.
        TestSpu c = table_spu(), before = table_spu();
        before->ls = c->ls;  // the one field that differs between two records
        wr(c.get(), row.ch, 0x401);
        if (row.written)
            EXPECT_TRUE(row.written(*c.get()));
        else
            EXPECT_EQ(std::memcmp(c.get(), before.get(), sizeof(SpuContext)), 0) << "a write changed the record";
    }
}

TEST(SpuChannels, EventStatusReadsAllPendingBitsButCountsOnlyMaskedOnes) {
    TestSpu s;
    s->event_status = 0x400;
    EXPECT_EQ(rd(s.get(), SPU_RD_EVENT_STAT), 0x400u);  // no mask: no wait
    EXPECT_EQ(cnt(s.get(), SPU_RD_EVENT_STAT), 0u);
    // Only the mask changes. The same pending bit now counts, so the count depends on status and
    // mask together.
    s->event_mask = 0x400;
    EXPECT_EQ(cnt(s.get(), SPU_RD_EVENT_STAT), 1u);
}

TEST(SpuChannels, ReadsTakeAReceivedEventBeforeTheInboundMailbox) {
    TestSpu s;
    // The first word is 0 on purpose: a received zero is data and must not be taken for an empty
    // queue.
    const uint32_t event[4] = {0, 0x11, 0x22, 0x33};
    std::memcpy(s->in_pending, event, sizeof event);
    s->in_pending_count = 4;
    spu_fifo_push(&s->in_mbox, 0x99);
    // The count adds both sources: four words of the received event and one in the mailbox.
    EXPECT_EQ(cnt(s.get(), SPU_RD_IN_MBOX), 5u);
    for (uint32_t w : event) EXPECT_EQ(rd(s.get(), SPU_RD_IN_MBOX), w);
    EXPECT_EQ(rd(s.get(), SPU_RD_IN_MBOX), 0x99u);
    EXPECT_EQ(cnt(s.get(), SPU_RD_IN_MBOX), 0u);
}

TEST(SpuChannels, TagUpdatesCompleteAtOnceAndRaiseTheirEventWhenAsked) {
    struct Case {
        uint32_t type, mask;
        uint32_t events;
    };
    // The event needs both an update of type 2 and its bit in the mask. Type 0 with the bit set,
    // or type 2 without it, completes the update but leaves event_status at 0.
    const Case cases[] = {{0, SPU_EVENT_TAG_GROUP, 0}, {2, SPU_EVENT_TAG_GROUP, SPU_EVENT_TAG_GROUP}, {2, 0, 0}};
    for (const Case& c : cases) {
        TestSpu s;
        s->event_mask = c.mask;
        wr(s.get(), MFC_WR_TAG_MASK, 0x5);
        wr(s.get(), MFC_WR_TAG_UPDATE, c.type);
        EXPECT_EQ(rd(s.get(), MFC_RD_TAG_STAT), 0x5u);
        EXPECT_EQ(s->event_status, c.events);
    }
}

TEST(SpuChannels, ListStallStatusReadsOnce) {
    TestSpu s;
    s->list_stall_status = 0x8;
    EXPECT_EQ(cnt(s.get(), MFC_RD_LIST_STALL_STAT), 1u);
    EXPECT_EQ(rd(s.get(), MFC_RD_LIST_STALL_STAT), 0x8u);
    // The first read cleared the status. An empty one reads 0 at once and does not wait, although
    // its count is 0.
    EXPECT_EQ(rd(s.get(), MFC_RD_LIST_STALL_STAT), 0u);
    EXPECT_EQ(cnt(s.get(), MFC_RD_LIST_STALL_STAT), 0u);
}

TEST(SpuChannels, TheDecrementerCountsTheTimebaseFromTheInjectedClock) {
    // Static because the clock is a plain function pointer: the lambda can use this variable
    // without capturing it.
    static std::atomic<uint64_t> now;
    now = 1000;
    ClockScope clock([] { return now.load(); });
    TestSpu s;
    EXPECT_EQ(rd(s.get(), SPU_RD_DEC), 0u);  // never written: starts counting now
    EXPECT_EQ(s->dec_start_ns, 1000u);
    wr(s.get(), SPU_WR_DEC, 0xFFFFFFFF);
    // One millisecond is 79,800 ticks, a timebase of 79.8 MHz.
    now += 1000000;
    EXPECT_EQ(rd(s.get(), SPU_RD_DEC), 0xFFFFFFFFu - 79800);
    // Brings the total to one second, 79,800,000 ticks. The result is measured from the write, so
    // the read in between must not have moved the start.
    now += 999000000;
    EXPECT_EQ(rd(s.get(), SPU_RD_DEC), 0xFFFFFFFFu - 79800000);
    // 2,000,000,000 seconds at 79.8 MHz. Multiplying the nanoseconds by the frequency first would
    // not fit in 64 bits, so the conversion has to split the work.
    EXPECT_EQ(spu_dec_ticks(2000000000000000000ull), 159600000000000000ull);  // no overflow
}

TEST(SpuChannels, TheLockLineCheckRaisesItsEventWhenTheLineChanged) {
    test_guest_memory();
    constexpr uint32_t kLine = 0x00500000;
    TestSpu s;
    s->event_mask = SPU_EVENT_LOCK_LINE_LOST;
    s->resv_line = kLine;
    s->resv_valid = 1;
    // The reservation is set up by hand with an exact copy of the line, so the first count finds
    // no difference and keeps it valid.
    std::memcpy(s->resv_data, vm_base + kLine, 128);
    EXPECT_EQ(cnt(s.get(), SPU_RD_EVENT_STAT), 0u);
    EXPECT_EQ(s->resv_valid, 1u);
    // The last byte of the line is changed, so a comparison that stopped short of 128 bytes would
    // miss it.
    vm_base[kLine + 127] ^= 1;  // a write that no coherency notice saw
    // The count call itself does the comparison: it drops the reservation and raises the event
    // before it answers.
    EXPECT_EQ(cnt(s.get(), SPU_RD_EVENT_STAT), 1u);
    EXPECT_EQ(s->resv_valid, 0u);
    EXPECT_EQ(rd(s.get(), SPU_RD_EVENT_STAT), SPU_EVENT_LOCK_LINE_LOST);
    // Reading the status left the event pending; the acknowledge is what clears it.
    wr(s.get(), SPU_WR_EVENT_ACK, SPU_EVENT_LOCK_LINE_LOST);
    EXPECT_EQ(s->event_status, 0u);
    // Flipping the same bit again restores guest memory for the tests that follow.
    vm_base[kLine + 127] ^= 1;
}

// Globals, because the hooks are plain function pointers and cannot carry state of their own.
int g_sends = 0;
uint32_t g_delivered[4];
// A nonzero result means the word was taken: 0x41 is odd and stops here, 0x42 is even and goes on
// to the mailbox.
int take_odd_words(SpuContext*, uint32_t word) {
    g_sends++;
    return word & 1;
}
void record_delivery(uint32_t group, uint32_t spu, uint32_t is_interrupt, uint32_t word) {
    g_delivered[0] = group;
    g_delivered[1] = spu;
    g_delivered[2] = is_interrupt;
    g_delivered[3] = word;
}

TEST(SpuChannels, InterruptMailboxWordsGoToTheLv2HooksFirst) {
    g_sends = 0;
    spu_lv2_hooks.event_send = take_odd_words;
    spu_lv2_hooks.mbox_deliver = record_delivery;
    TestSpu s;
    s->group_id = 7;
    s->spu_id = 3;
    wr(s.get(), SPU_WR_OUT_INTR_MBOX, 0x41);  // taken as an event send
    EXPECT_EQ(s->out_intr_mbox.count, 0u);
    wr(s.get(), SPU_WR_OUT_INTR_MBOX, 0x42);
    // The hooks are global and are cleared as soon as both words are written, so later tests run
    // without them.
    spu_lv2_hooks = {};
    // event_send is asked about both words. The one it declines is both handed to mbox_deliver,
    // with the interrupt flag set to 1, and queued in the context.
    EXPECT_EQ(g_sends, 2);
    EXPECT_EQ(s->out_intr_mbox.count, 1u);
    const uint32_t want[4] = {7, 3, 1, 0x42};
    EXPECT_EQ(std::memcmp(g_delivered, want, sizeof want), 0);
}

TEST(SpuChannels, AnSpuThreadQueuesSixtyFourOutboundWords) {
    TestSpu s;
    // Six words more than the queue holds. These writes do not wait: the surplus is dropped and
    // the oldest word, 0, is still at the front.
    for (uint32_t i = 0; i < 70; i++) wr(s.get(), SPU_WR_OUT_MBOX, i);
    EXPECT_EQ(s->out_mbox.count, 64u);
    EXPECT_EQ(cnt(s.get(), SPU_WR_OUT_MBOX), 0u);
    EXPECT_EQ(spu_fifo_pop(&s->out_mbox), 0u);
}

// A raw SPU's outbound word waits until the PPU side has read the one before.
TEST(SpuChannels, ARawSpuWritesItsOutboundMailboxOneWordAtATime) {
    std::vector<uint8_t> window(SPU_LS_SIZE);
    TestSpu s;
    // Pointing ls at memory outside the context is the one step that makes this a raw SPU for the
    // test. The vector is declared first, so it outlives the context.
    s->ls = window.data();
    constexpr uint32_t kWords = 200;
    std::atomic<uint32_t> most{0};
    std::thread ppu([&] {
        for (uint32_t want = 0; want < kWords;) {
            // The level is sampled before each pop, so `most` would show a second word that was
            // queued too early.
            uint32_t n = spu_fifo_count(&s->out_mbox);
            most = std::max(most.load(), n);
            if (n == 0) continue;
            EXPECT_EQ(spu_fifo_pop(&s->out_mbox), want++);
        }
    });
    // The SPU side runs on the test thread. Each write after the first waits for the other thread
    // to pop, so both sides must handle exactly kWords words or one would hang.
    for (uint32_t i = 0; i < kWords; i++) wr(s.get(), SPU_WR_OUT_MBOX, i);
    ppu.join();
    EXPECT_EQ(most.load(), 1u);
    // Not running: nothing to wait for.
    s->status = SPU_STATUS_IDLE;
    wr(s.get(), SPU_WR_OUT_MBOX, 1);
    // The first word is still unread, but a context that is not running queues the second one
    // without waiting.
    wr(s.get(), SPU_WR_OUT_MBOX, 2);
    EXPECT_EQ(s->out_mbox.count, 2u);
}

TEST(SpuChannels, AStopRequestEndsARawSpusOutboundWait) {
    std::vector<uint8_t> window(SPU_LS_SIZE);
    TestSpu s;
    s->ls = window.data();
    spu_fifo_push(&s->out_mbox, 1);  // the PPU side never reads it
    // Stores the request without a wake, before or during the wait, and the write must end in both
    // cases.
    std::thread owner([&] { spu_shared(s->stop_request).store(1); });
    wr(s.get(), SPU_WR_OUT_MBOX, 2);
    owner.join();
    EXPECT_EQ(s->status, SPU_STATUS_HALTED);
}

// --- Blocking reads.
struct BlockingChannel {
    const char* name;
    uint32_t ch;
    // Event mask needed for the channel to become readable; 0 for the queues, which do not depend
    // on it.
    uint32_t mask;
    // Makes data available but wakes nobody, so the caller must follow it with spu_ctx_wake.
    void (*deliver)(SpuContext*, uint32_t v);
};
const BlockingChannel kBlocking[] = {
    {"SPU_RdSigNotify1", SPU_RD_SIG_NOTIFY1, 0, [](SpuContext* c, uint32_t v) { spu_fifo_push(&c->snr1, v); }},
    {"SPU_RdSigNotify2", SPU_RD_SIG_NOTIFY2, 0, [](SpuContext* c, uint32_t v) { spu_fifo_push(&c->snr2, v); }},
    {"SPU_RdInMbox", SPU_RD_IN_MBOX, 0, [](SpuContext* c, uint32_t v) { spu_fifo_push(&c->in_mbox, v); }},
    {"SPU_RdEventStat", SPU_RD_EVENT_STAT, SPU_EVENT_TAG_GROUP,
     [](SpuContext* c, uint32_t) { spu_shared(c->event_status).fetch_or(SPU_EVENT_TAG_GROUP); }},
};

TEST(SpuChannels, BlockedReadsWakeWhenAnotherThreadDelivers) {
    for (const BlockingChannel& b : kBlocking) {
        SCOPED_TRACE(b.name);
        TestSpu s;
        s->event_mask = b.mask;
        uint32_t got = 0;
        std::thread spu([&] { got = rd(s.get(), b.ch); });
        // Waiting for this status makes sure that the delivery finds a reader that has already
        // blocked.
        ASSERT_SOON(status_of(s.get()) == SPU_STATUS_WAITING);
        // Data first, then the wake: a reader woken earlier could find the channel still empty and
        // wait again.
        b.deliver(s.get(), 0x1001);
        spu_ctx_wake(s.get());
        spu.join();
        // The event row ignores the delivered value, so its read returns the event bit instead.
        EXPECT_EQ(got, b.ch == SPU_RD_EVENT_STAT ? SPU_EVENT_TAG_GROUP : 0x1001);
        EXPECT_EQ(s->status, SPU_STATUS_RUNNING);
    }
}

// Deliveries race the reader's start: some arrive (and wake) before it waits, some after.
TEST(SpuChannels, BlockedReadsSeeDeliveriesThatCameBeforeTheWait) {
    for (const BlockingChannel& b : kBlocking) {
        SCOPED_TRACE(b.name);
        for (uint32_t round = 1; round <= 200; round++) {
            TestSpu s;
            s->event_mask = b.mask;
            // No handshake here, so over 200 rounds the delivery and its wake can land before,
            // during or after the reader's check. A wake lost in between would hang the read.
            std::thread ppu([&] {
                b.deliver(s.get(), round);
                spu_ctx_wake(s.get());
            });
            uint32_t got = rd(s.get(), b.ch);
            ppu.join();
            ASSERT_EQ(got, b.ch == SPU_RD_EVENT_STAT ? SPU_EVENT_TAG_GROUP : round);
        }
    }
}

// A minimal run body: it blocks on an empty inbound mailbox, and a halt inside spu_exec_run ends
// it before it returns normally.
uint64_t read_inbound(SpuContext* c) {
    c->gpr[3] = spu_rdch(c, SPU_RD_IN_MBOX);
    return 0;
}

TEST(SpuChannels, AStopRequestHaltsABlockedRead) {
    // Outside a run the halt returns and the read takes what the channel holds.
    TestSpu s;
    std::thread spu([&] { rd(s.get(), SPU_RD_SIG_NOTIFY2); });
    ASSERT_SOON(status_of(s.get()) == SPU_STATUS_WAITING);
    spu_shared(s->stop_request).store(1);
    spu_ctx_wake(s.get());
    spu.join();
    EXPECT_EQ(s->status, SPU_STATUS_HALTED);
    // Inside a run the halt ends it.
    TestSpu t;
    bool ended = false;
    std::thread run([&] { ended = spu_exec_run(read_inbound, t.get()); });
    ASSERT_SOON(status_of(t.get()) == SPU_STATUS_WAITING);
    spu_shared(t->stop_request).store(1);  // no wake: the wait's own slice notices it
    run.join();
    // spu_exec_run returns true when a halt ended the run and false when the body returned by
    // itself.
    EXPECT_TRUE(ended);
    EXPECT_EQ(t->status, SPU_STATUS_HALTED);
}

uint64_t count_inbound(SpuContext* c) {
    c->gpr[3] = SpuReg{static_cast<uint32_t>(spu_rchcnt(c, SPU_RD_IN_MBOX)), 0, 0, 0};
    return 0;
}

TEST(SpuChannels, AWorkloadWithNothingInboundHaltsOnItsCount) {
    TestSpu s;
    // With this flag a count of 0 on the inbound mailbox halts the run. Once a word is queued, the
    // same body finishes and leaves the count, 1, in register 3.
    s->halt_on_empty_inbound = 1;
    EXPECT_TRUE(spu_exec_run(count_inbound, s.get()));
    spu_fifo_push(&s->in_mbox, 5);
    EXPECT_FALSE(spu_exec_run(count_inbound, s.get()));
    EXPECT_EQ(s->gpr[3][0], 1u);
}

TEST(SpuChannels, BlockingCanBeSwitchedOffUnlessForced) {
    // Runs in its own process, so neither the variable nor the forced flag set below reaches other
    // tests.
    RUN_ISOLATED(({{"SPU_CH_BLOCK", "0"}}), [] {
        TestSpu s;
        spu_fifo_push(&s->snr1, 0x66);
        // The pop empties the queue, but the word stays behind in it and the non-blocking read
        // below returns it.
        spu_fifo_pop(&s->snr1);
        ISO_CHECK(rd(s.get(), SPU_RD_SIG_NOTIFY1) == 0x66);  // empty: the last word again, at once
        ISO_CHECK(s->status == SPU_STATUS_RUNNING);
        // Overrides the variable even after a read has already gone through without blocking.
        spu_ch_block_forced = 1;
        uint32_t got = 0;
        std::thread spu([&] { got = rd(s.get(), SPU_RD_SIG_NOTIFY1); });
        ISO_CHECK(test_wait_until([&] { return status_of(s.get()) == SPU_STATUS_WAITING; }));
        spu_fifo_push(&s->snr1, 0x67);
        spu_ctx_wake(s.get());
        spu.join();
        ISO_CHECK(got == 0x67);
        return true;
    });
}

// Writers flood a blocked SPU's inbound mailbox and both signal registers at once; the SPU reads
// them in turn. Every word arrives, in each writer's order.
TEST(SpuChannels, FloodedQueuesLoseNoWordAndNoWake) {
    constexpr int kWritersPerQueue = 3;
    constexpr uint32_t kWordsPerWriter = 3000;
    const uint32_t channels[] = {SPU_RD_IN_MBOX, SPU_RD_SIG_NOTIFY1, SPU_RD_SIG_NOTIFY2};
    TestSpu s;
    SpuWordFifo* queues[] = {&s->in_mbox, &s->snr1, &s->snr2};
    std::vector<std::thread> writers;
    for (int q = 0; q < 3; q++) {
        for (int w = 0; w < kWritersPerQueue; w++) {
            writers.emplace_back([&, q, w] {
                // Each word carries its writer in the top byte and a sequence number below: word 5
                // of writer 2 is 0x02000005. A full queue makes the writer retry, so nothing is
                // dropped on this side.
                for (uint32_t i = 0; i < kWordsPerWriter; i++) {
                    while (!spu_fifo_push(queues[q], static_cast<uint32_t>(w) << 24 | i)) std::this_thread::yield();
                    spu_ctx_wake(s.get());
                }
            });
        }
    }
    uint32_t next[3][kWritersPerQueue] = {};
    bool in_order = true;
    // 9000 rounds of one word per queue, matching three writers of 3000 words. The reading has to
    // finish before the joins, because a writer may be spinning on a full queue.
    for (uint32_t n = 0; n < kWritersPerQueue * kWordsPerWriter; n++) {
        for (int q = 0; q < 3; q++) {
            uint32_t v = rd(s.get(), channels[q]);
            // A writer number out of range falls back to 0, so a corrupt word cannot index past
            // the array.
            uint32_t& want = next[q][v >> 24 < kWritersPerQueue ? v >> 24 : 0];
            in_order &= (v & 0xFFFFFF) == want;
            want++;
        }
    }
    for (auto& t : writers) t.join();
    EXPECT_TRUE(in_order);
    for (int q = 0; q < 3; q++) {
        EXPECT_EQ(spu_fifo_count(queues[q]), 0u);
        for (int w = 0; w < kWritersPerQueue; w++) EXPECT_EQ(next[q][w], kWordsPerWriter);
    }
}

} // namespace
