// Job chains, guards and the walker: registration, walks and their commands, guards, job lists on
// the pool, the completion events and the bad chains a game may hand over.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "host/thread.h"
#include "spu/spu_test_support.h"
#include "spu/spurs/job_chain.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/ports.h"
#include "spurs_job_test_support.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"

using namespace spurs_test;

namespace {

// The registry of translated functions is process-wide and not emptied between tests, so no other
// test may register under this id.
constexpr int32_t kChainJobImage = 150;
constexpr uint32_t kIndexWord = 0x40; // a descriptor word the counting job reads its index from
// Bounds g_runs. A job index at or above it is not counted, though it still takes a place in the
// order.
constexpr uint32_t kChainJobs = 2048;

// Runs per job index. Atomic because the walker, pool workers and helping threads may all run jobs
// at once.
std::array<std::atomic<uint32_t>, kChainJobs> g_runs;
std::atomic<uint32_t> g_order_at{0};
// The first 16 indices in the order the jobs ran. g_order_at goes on counting past them, so it is
// also the total number of runs.
std::array<std::atomic<uint32_t>, 16> g_order;
std::atomic<int> g_block{0};

uint64_t counting_job(SpuContext* c) {
    uint32_t i = ls_load32(c->ls, SPURS_JOB_DESC_LS + kIndexWord);
    if (i < kChainJobs) g_runs[i].fetch_add(1);
    uint32_t at = g_order_at.fetch_add(1);
    if (at < g_order.size()) g_order[at] = i;
    return 0;
}
// The value sits in word 0, the preferred slot, which is the word a channel write takes.
uint64_t posting_job(SpuContext* c) {
    SpuReg v{0xB0B0, 0, 0, 0};
    spu_wrch(c, SPU_WR_OUT_MBOX, &v);
    return 0;
}
uint64_t signalling_job(SpuContext*) {
    spurs_note_job_event(); // as the lv2 event path does for a job's own event send
    return 0;
}
std::atomic<int> g_blocked{0};
// Reports that it is running before it spins, so a test can wait for g_blocked and know the walk
// is held inside a job. It yields until g_block is cleared, so a test that leaves g_block set
// leaves a thread spinning.
uint64_t blocking_job(SpuContext*) {
    g_blocked = 1;
    while (g_block.load())
        std::this_thread::yield();
    return 0;
}

// Leaves g_order as it was: entries at or past g_order_at are from an earlier run and must not be
// read.
void reset_runs() {
    for (auto& r : g_runs)
        r = 0;
    g_order_at = 0;
}

// An lv2 event queue attached to a SPURS instance of the case, drained and destroyed at the end.
struct Attached {
    // Declared first so that it is built before the attach and destroyed after the destructor's
    // body has detached the queue from it.
    Instance spurs;
    uint32_t queue = lv2_event_queue_create_direct(0, 127);
    explicit Attached() {
        // This byte holds the port. Its address goes to the attach and its value to the detach at
        // the end, so a case must leave scratch(0) alone.
        vm_base[spurs.scratch(0)] = 0;
        EXPECT_EQ(cellSpursAttachLv2EventQueue(spurs.in, queue, spurs.scratch(0), true), 0u);
    }
    ~Attached() {
        // Detached before it is destroyed, so that the instance does not keep a queue that is
        // gone.
        cellSpursDetachLv2EventQueue(spurs.in, vm_base[spurs.scratch(0)]);
        lv2_destroy_in(lv2_event_queue_table, lv2_event_lock(), queue);
    }
    // The events waiting on the queue.
    std::vector<Lv2Event> events() const {
        // Reading takes the events off the queue. Cases also call this and ignore the result, to
        // drop what is waiting before the part they measure.
        std::vector<Lv2Event> out;
        Lv2Event ev{};
        while (lv2_event_queue_pop_within(queue, 0, &ev) == 0)
            out.push_back(ev);
        return out;
    }
};

// Guest space of a chain: commands at `list`, job descriptors after them, code beyond. Its guards
// go with it.
struct Chain {
    ~Chain() { spurs_job_guards_release(object); }
    uint32_t base = case_area();
    uint32_t object = base;          // the guest job-chain object
    uint32_t list = base + 0x100;    // commands
    // Room for 0x70000 / 256 = 1792 descriptors before they would run into the code area.
    uint32_t descs = base + 0x10000; // descriptors, 256 bytes apart
    uint32_t code = base + 0x80000;
    // The low 7 bits carry the command, so the guard has to lie on a 128-byte boundary; `guard |
    // 0x0F` is then the command that waits on it.
    uint32_t guard = base + 0x80; // a guard command keeps the address's top 25 bits
    uint32_t n = 0;
    // `salt` keeps binaries of one chain 0x1000 apart: salt 1 lies at base + 0x81000.
    uint32_t binary_for(SpuLiftedFn fn, uint32_t salt) {
        uint32_t at = code + 0x1000 * salt;
        put_job_binary(at, 0x100, 0xC4A10000 + salt, fn, kChainJobImage);
        return at;
    }
    // A job descriptor running `binary`, with `index` for the counting job; its address.
    uint32_t job(uint32_t binary, uint32_t index, uint32_t kind_address = 0) {
        // Successive calls give neighbouring descriptors, so a job list can cover them with the
        // first address and a stride of 256.
        uint32_t d = descs + 256 * n++;
        JobDesc jd{d, binary, 0x10};
        jd.kind_address = kind_address;
        jd.write();
        put_be32(d + kIndexWord, index);
        return d;
    }
    // Writes from entry 0 and adds no END, so the caller supplies whatever ends the walk. Entries
    // past the new ones keep their old commands.
    void commands(const std::vector<uint64_t>& cmds) const {
        for (size_t i = 0; i < cmds.size(); i++)
            put_be64(list + 8 * static_cast<uint32_t>(i), cmds[i]);
    }
    uint32_t at(uint32_t i) const { return list + 8 * i; }
    // A failed ASSERT here returns from this helper but not from the case that called it.
    void create() const { ASSERT_EQ(cellSpursCreateJobChain(1, object, list, 256, 1, 0, 1, 0), 0u); }
    void run_and_join() const {
        ASSERT_EQ(cellSpursRunJobChain(object), 0u);
        ASSERT_EQ(cellSpursJoinJobChain(object), 0u);
    }
    // Finds the record through the guest address of the chain object, so the chain must have been
    // created first.
    SpursJobChainRecord* record() const { return spurs_chain_record(spurs_chain_slot(object)); }
};

// A job list descriptor at `d`: n descriptors of `size` bytes from `first`.
void put_list(uint32_t d, uint32_t n, uint32_t size, uint32_t first) {
    // The descriptor takes 16 bytes: two 32-bit words, then a 64-bit address. Lists can therefore
    // be packed 16 apart.
    put_be32(d, n);
    put_be32(d + 4, size);
    put_be64(d + 8, first);
}

struct ChainCase : testing::Test {
    void SetUp() override {
        test_guest_memory();
        // The limits are process-wide and some cases lower them, so they are set before each case
        // and put back after it.
        spurs_chain_set_limits(20000, 10000);
        reset_runs();
    }
    void TearDown() override { spurs_chain_set_limits(20000, 10000); }
};

// The low three bits decide first: 0 is a job, 1 and 3 a jump, 4 a call, 6 a job list. With 7 the
// bits up to bit 6 matter too: 0x1077 is RET, 0x1007 ABORT, 0x107F END, and 0xFFFFFF8F is a guard
// because 0x8F & 0x7F is 0x0F. A whole word of 0 is a NOP, not a job at address 0.
TEST(SpursChainCommands, DecodeByTheLowBits) {
    const std::pair<uint32_t, SpursChainCommand> cases[] = {
        {0x1000, CMD_JOB},  {0, CMD_NOP},          {0x1001, CMD_JUMP},      {0x1003, CMD_JUMP},
        {0x1004, CMD_CALL}, {0x1006, CMD_JOBLIST}, {0x1077, CMD_RET},       {0x1007, CMD_ABORT},
        {0x107F, CMD_END},  {0x100F, CMD_GUARD},   {0x1002, CMD_NOP},       {0x1005, CMD_NOP},
        {0x1017, CMD_NOP},  {0xFFFFFFFF, CMD_END}, {0xFFFFFF8F, CMD_GUARD},
    };
    for (auto [w, c] : cases)
        EXPECT_EQ(spurs_chain_command(w), c) << std::hex << w;
}

TEST_F(ChainCase, ThirtyThreeChainsAllRegisterAndRun) {
    // Sized once and not grown: a Chain that was copied and destroyed would release the guards of
    // its object.
    std::vector<Chain> chains(33);
    const uint32_t binary = chains[0].binary_for(counting_job, 1);
    for (uint32_t i = 0; i < chains.size(); i++) {
        Chain& c = chains[i];
        c.commands({c.job(binary, i), kEnd});
        c.create();
    }
    // Runs start only after all the creates, so all 33 records have to exist side by side.
    for (Chain& c : chains)
        c.run_and_join();
    for (uint32_t i = 0; i < chains.size(); i++)
        EXPECT_EQ(g_runs[i].load(), 1u) << i;
    // Slots stay where they were.
    const int32_t first = spurs_chain_slot(chains[0].object);
    // Creating a chain again on the same object reuses its record instead of taking another.
    chains[0].create();
    EXPECT_EQ(spurs_chain_slot(chains[0].object), first);
}

TEST_F(ChainCase, TwoRunsWhileAWalkWaitsGiveOneWalkThatTheNotifyWakes) {
    // One poll longer than the test's own time limit: only the Notify can end it in time.
    spurs_chain_set_limits(1, 10000, 600000);
    Attached a;
    Chain c;
    const uint32_t binary = c.binary_for(counting_job, 1);
    ASSERT_EQ(cellSpursJobGuardInitialize(c.object, c.guard, 1, 0, 1), 0u);
    c.commands({c.guard | 0x0F, c.job(binary, 0), kEnd});
    c.create();
    // The totals run on for the whole process, so the case compares against a value taken before
    // its own run.
    const uint64_t walks = spurs_walk_totals().walks;
    ASSERT_EQ(cellSpursRunJobChain(c.object), 0u);
    ASSERT_EQ(cellSpursKickJobChain(c.object), 0u);
    // Run and Kick each count as a request, yet the walk total below rises by one: the second
    // request did not start a second walk beside the waiting one.
    EXPECT_EQ(c.record()->run_count.load(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the walker reaches the guard
    ASSERT_EQ(cellSpursJobGuardNotify(c.guard), 0u);
    ASSERT_EQ(cellSpursJoinJobChain(c.object), 0u);
    EXPECT_EQ(spurs_walk_totals().walks, walks + 1);
    EXPECT_EQ(g_runs[0].load(), 1u);
    // Passed with auto reset: the guard is closed again at its notify count.
    EXPECT_EQ(be32(c.guard), 1u);
    a.events();
}

TEST_F(ChainCase, GuardsCountNotificationsAndReset) {
    Chain c;
    ASSERT_EQ(cellSpursJobGuardInitialize(c.object, c.guard, 3, 0, 0), 0u);
    EXPECT_EQ(be32(c.guard), 3u);
    // Three notifications bring 3 down to 0, and a fourth leaves it at 0 instead of wrapping to
    // 0xFFFFFFFF.
    for (uint32_t left : {2u, 1u, 0u, 0u}) {
        ASSERT_EQ(cellSpursJobGuardNotify(c.guard), 0u);
        EXPECT_EQ(be32(c.guard), left);
    }
    // Back to the count given at Initialize, not to the last value.
    ASSERT_EQ(cellSpursJobGuardReset(c.guard), 0u);
    EXPECT_EQ(be32(c.guard), 3u);
    EXPECT_EQ(cellSpursJobGuardNotify(c.guard + 4), CHAIN_EINVAL);
    EXPECT_EQ(cellSpursJobGuardReset(c.guard + 4), CHAIN_EINVAL);
    EXPECT_EQ(cellSpursJobGuardInitialize(c.object, 0, 1, 0, 0), CHAIN_ENULL);
    // Without auto reset a pass leaves the guard open for good.
    Chain d;
    const uint32_t binary = d.binary_for(counting_job, 2);
    ASSERT_EQ(cellSpursJobGuardInitialize(d.object, d.guard, 1, 0, 0), 0u);
    ASSERT_EQ(cellSpursJobGuardNotify(d.guard), 0u);
    // The chain meets the same guard twice with one notification behind it. Job 1 runs only if the
    // first pass did not close it again.
    d.commands({d.guard | 0x0F, d.job(binary, 0), d.guard | 0x0F, d.job(binary, 1), kEnd});
    d.create();
    d.run_and_join();
    EXPECT_EQ(g_runs[0].load() + g_runs[1].load(), 2u);
    EXPECT_EQ(be32(d.guard), 0u);
    // The record on the host side has to agree with the guest word.
    EXPECT_EQ(spurs_job_guard(spurs_job_guard_lookup(d.guard))->notify.load(), 0u);
}

TEST_F(ChainCase, AnInstanceTakesTheGuardsOfItsChainsWithIt) {
    Chain kept, gone;
    ASSERT_EQ(cellSpursJobGuardInitialize(kept.object, kept.guard, 1, 0, 0), 0u);
    ASSERT_EQ(cellSpursJobGuardInitialize(gone.object, gone.guard, 1, 0, 0), 0u);
    // create() uses instance 1, while the other chain belongs to the Instance in the block below.
    // Only the latter's guard may go when that block ends.
    kept.create();
    {
        Instance spurs;
        ASSERT_EQ(cellSpursCreateJobChain(spurs.in, gone.object, gone.list, 256, 1, 0, 1, 0), 0u);
    }
    EXPECT_EQ(spurs_job_guard_lookup(gone.guard), -1);
    EXPECT_EQ(cellSpursJobGuardNotify(gone.guard), CHAIN_EINVAL);
    EXPECT_EQ(cellSpursJobGuardNotify(kept.guard), 0u);
    EXPECT_EQ(spurs_job_guards_release(kept.object), 1u);
    EXPECT_EQ(spurs_job_guard_lookup(kept.guard), -1);
}

TEST(SpursJobGuards, ThirtyThreeGuardsLeaveTheLastWithoutARecord) {
    // Isolated because it fills the process-wide guard table, which would leave no record for the
    // other cases.
    RUN_ISOLATED(({}), [] {
        const uint32_t base = case_area();
        for (uint32_t i = 0; i < SPURS_JOB_GUARDS; i++)
            ISO_CHECK(cellSpursJobGuardInitialize(1, base + 4 * i, 1, 0, 0) == 0);
        ISO_CHECK(cellSpursJobGuardInitialize(1, base + 4 * SPURS_JOB_GUARDS, 1, 0, 0) == CHAIN_EAGAIN);
        ISO_CHECK(cellSpursJobGuardInitialize(1, base, 2, 0, 0) == 0); // its own record again
        return true;
    });
}

TEST_F(ChainCase, AGuardClosedPastTheLimitEndsTheWalk) {
    // Nobody notifies this guard, so the walk ends by the lowered limit. The message still says 20
    // s, as its text does not follow the limit.
    spurs_chain_set_limits(30, 10000);
    Chain c;
    const uint32_t binary = c.binary_for(counting_job, 1);
    ASSERT_EQ(cellSpursJobGuardInitialize(c.object, c.guard, 1, 0, 1), 0u);
    c.commands({c.guard | 0x0F, c.job(binary, 0), kEnd});
    c.create();
    testing::internal::CaptureStdout();
    c.run_and_join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("still closed after 20 s -- chain gives up"), std::string::npos) << out;
    EXPECT_EQ(g_runs[0].load(), 0u);
    EXPECT_EQ(c.record()->running.load(), 0u);
}

TEST_F(ChainCase, JobJobEndSendsFourEventsWithTheMailboxOfAKind0x105Job) {
    Attached a;
    // Drops events left from the attach, so that the count of four below covers the chain alone.
    a.events();
    Chain c;
    const uint32_t binary = c.binary_for(posting_job, 1);
    const uint32_t kind = c.base + 0xC0;
    // The kind word lies between the guard at 0x80 and the commands at 0x100, clear of both.
    put_be16(kind, 0x105);
    c.commands({c.job(binary, 0, kind), c.job(binary, 1), kEnd});
    c.create();
    c.run_and_join();
    std::vector<Lv2Event> ev = a.events();
    // One event for each of the two jobs and two more for the walk.
    ASSERT_EQ(ev.size(), 4u);
    for (const Lv2Event& e : ev)
        EXPECT_EQ(e.data1, c.object);
    EXPECT_EQ(ev[0].data3, 0xB0B0u); // the first job's kind asks for its mailbox
    // The second job posts the same value, but its descriptor has no kind address, so the mailbox
    // is not passed on.
    EXPECT_EQ(ev[1].data3, 0u);
}

TEST_F(ChainCase, CallAndReturnAndTheEndsOfAWalk) {
    Chain c;
    const uint32_t binary = c.binary_for(counting_job, 1);
    const uint32_t sub = c.at(8);
    const uint32_t a = c.job(binary, 1), b = c.job(binary, 2), d = c.job(binary, 3);
    // Entry 0 calls entry 8, where b runs; RET goes back to entry 1, where a runs, and entry 2
    // ends the walk. So the order is 2, then 1. The zeros are NOPs that fill entries 3 to 7.
    c.commands({sub | 4, a, kEnd, 0, 0, 0, 0, 0, b, kRet});
    c.create();
    c.run_and_join();
    ASSERT_EQ(g_order_at.load(), 2u);
    EXPECT_EQ(g_order[0].load(), 2u);
    EXPECT_EQ(g_order[1].load(), 1u);
    // A RET with nothing remembered and an ABORT end the walk there.
    for (uint64_t stop : {kRet, kAbort}) {
        reset_runs();
        // The chain is not created again: a new run reads the changed commands from the start of
        // the list.
        c.commands({stop, d, kEnd});
        c.run_and_join();
        EXPECT_EQ(g_runs[3].load(), 0u);
    }
}

TEST_F(ChainCase, MalformedChainsAreSkippedOrEnded) {
    Chain c;
    const uint32_t binary = c.binary_for(counting_job, 1);
    const uint32_t lists = c.base + 0x8000;
    // Each of the first four lists has one bad field: the count, a size of 40, a size of 1040, and
    // a first address of 0. The walk must get past all of them to the plain job behind.
    put_list(lists, 0x100001, 256, c.descs);
    put_list(lists + 16, 2, 40, c.descs);
    put_list(lists + 32, 2, 1040, c.descs);
    put_list(lists + 48, 2, 256, 0);
    put_list(lists + 64, 0, 0, 0); // empty: valid
    const uint32_t job = c.job(binary, 5);
    c.commands(
        {lists | 6, (lists + 16) | 6, (lists + 32) | 6, (lists + 48) | 6, (lists + 64) | 6, job, kEnd});
    c.create();
    testing::internal::CaptureStdout();
    c.run_and_join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_runs[5].load(), 1u);
    // An upper bound, since four lists are bad; the empty one is valid and should add no line.
    EXPECT_LE(count_lines_with(out, "-- skipped"), 4);
    // 4097 commands without a job end the walk before its END.
    Chain idle;
    std::vector<uint64_t> nops(SPURS_WALK_IDLE_COMMANDS + 1, 0);
    // Sits just behind the limit, so a walk that went on too long would show up as a run of job 6.
    nops.push_back(idle.job(binary, 6));
    nops.push_back(kEnd);
    idle.commands(nops);
    idle.create();
    testing::internal::CaptureStdout();
    idle.run_and_join();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("4096 commands with no job run after 0 job(s) -- malformed?"), std::string::npos);
    EXPECT_EQ(g_runs[6].load(), 0u);
    // A jump to the top of guest memory and a loop: both end.
    Chain loop;
    // The jump leads back to itself, so no END is ever reached and the walk must stop by itself.
    loop.commands({loop.list | 1});
    loop.create();
    loop.run_and_join();
    Chain top;
    // Jumps to the last 8 bytes of guest memory; the command after that one would lie past the
    // end.
    top.commands({static_cast<uint64_t>(vm_guest_top() - 8) | 1});
    top.create();
    top.run_and_join();
    EXPECT_EQ(top.record()->running.load(), 0u);
}

TEST_F(ChainCase, EveryListJobRunsOnceAcrossWalkerWorkersAndHelpingThreads) {
    Attached a;
    Chain c;
    const uint32_t binary = c.binary_for(counting_job, 1);
    const uint32_t lists = c.base + 0x8000;
    const uint32_t n = 1000;
    // job() hands out descriptors from `descs` upwards, so the list can start there. 1000 of them
    // fit both the 1792 places and g_runs.
    const uint32_t first = c.descs;
    for (uint32_t i = 0; i < n; i++)
        c.job(binary, i);
    put_list(lists, n, 256, first);
    // The same list twice, so each index has to come out at exactly 2: less means a lost job, more
    // a job taken by two threads.
    c.commands({lists | 6, lists | 6, kEnd});
    c.create();
    std::atomic<bool> stop{false};
    ASSERT_EQ(spurs_attached_queue_count(), 1u);
    const uint64_t synthetic = spurs_walk_totals().synthetic;
    // Acts as a PPU thread waiting on the attached queue, which may help with the list's jobs. It
    // keeps calling until the Join is over, so it overlaps the whole walk.
    std::thread helper([&] {
        while (!stop.load())
            cellSpurs_queue_wait_help(static_cast<int32_t>(a.queue));
    });
    c.run_and_join();
    stop = true;
    helper.join();
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(g_runs[i].load(), 2u) << i;
    // 2000 job events plus two for the walk. The total comes from the counters because the queue
    // holds only 127 events.
    EXPECT_EQ(spurs_walk_totals().synthetic - synthetic, 2 * n + 2);
    a.events();
}

TEST_F(ChainCase, AJobThatSignalsItselfStopsTheSyntheticEvents) {
    Attached a;
    a.events();
    Chain c;
    const uint32_t binary = c.binary_for(signalling_job, 1);
    c.commands({c.job(binary, 0), c.job(binary, 1), kEnd});
    c.create();
    testing::internal::CaptureStdout();
    c.run_and_join();
    std::string out = testing::internal::GetCapturedStdout();
    // Even the first run must leave no synthetic event, though the chain is not yet known to
    // signal for itself when it starts.
    EXPECT_TRUE(a.events().empty());
    c.run_and_join(); // known from the start now
    EXPECT_TRUE(a.events().empty());
    EXPECT_LE(count_lines_with(out, "signals the PPU itself"), 1);
}

// Runs a chain of one job that blocks until g_block is cleared, and waits until it blocks.
void run_blocked(Chain& c) {
    const uint32_t binary = c.binary_for(blocking_job, 1);
    c.commands({c.job(binary, 0), kEnd});
    c.create();
    // Both flags are set before the Run, because the job may start at once and a later reset of
    // g_blocked would wipe out its report.
    g_block = 1;
    g_blocked = 0;
    ASSERT_EQ(cellSpursRunJobChain(c.object), 0u);
    ASSERT_SOON(g_blocked.load() == 1);
}

TEST_F(ChainCase, JoinGivesUpOnAWedgedWalkAfterAShutdown) {
    // Lowers the limit for a Join after a shutdown, so the case need not wait the 10 s its message
    // names.
    spurs_chain_set_limits(20000, 30);
    Chain c;
    ASSERT_NO_FATAL_FAILURE(run_blocked(c));
    ASSERT_EQ(cellSpursShutdownJobChain(c.object), 0u);
    testing::internal::CaptureStdout();
    // The Join returns 0 although the job is still spinning; the printed line is the sign that it
    // gave up.
    ASSERT_EQ(cellSpursJoinJobChain(c.object), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    g_block = 0;
    EXPECT_NE(out.find("walker still running 10 s after shutdown -- a job is wedged"), std::string::npos)
        << out;
    // The walk must be over before `c` goes out of scope and the next case resets the counters.
    ASSERT_SOON(c.record()->running.load() == 0);
}

// A Join sleeps while the walk runs: the joining thread takes a small part of a processor for the
// walk's time, where a spin on the running flag took all of one.
TEST_F(ChainCase, AJoinSleepsWhileTheWalkRuns) {
    constexpr auto kWalk = std::chrono::milliseconds(300);
    Chain c;
    ASSERT_NO_FATAL_FAILURE(run_blocked(c));
    std::atomic<int64_t> cpu_us{-1}, wall_us{0};
    std::thread joiner([&] {
        // Taken inside the joining thread, since it measures the thread that calls it.
        const uint64_t clock = host_thread_cpu_clock_self();
        const int64_t cpu0 = host_thread_cpu_time_us(clock);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cellSpursJoinJobChain(c.object), 0u);
        wall_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        cpu_us = host_thread_cpu_time_us(clock) - cpu0;
        host_thread_cpu_clock_release(clock);
    });
    std::this_thread::sleep_for(kWalk); // the walk's length, the window the Join is measured over
    // Lets the job finish, which ends the walk and with it the Join.
    g_block = 0;
    joiner.join();
    EXPECT_EQ(c.record()->running.load(), 0u);
    // With a wall time of 300 ms the Join may use less than 150 ms of CPU; a spin would use nearly
    // all 300.
    EXPECT_LT(cpu_us.load() * 2, wall_us.load())
        << "the Join took " << cpu_us << " us of CPU in " << wall_us << " us";
}

TEST_F(ChainCase, UnknownChainsAndTheDump) {
    Chain c;
    c.commands({0x1000, 0x2000, 0, 0x3000});
    testing::internal::CaptureStdout();
    // Run before any Create: it is logged as unknown but still returns 0.
    EXPECT_EQ(cellSpursRunJobChain(c.object), 0u);
    c.create();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RunJobChain(jc=0x"), std::string::npos);
    EXPECT_NE(out.find("-- UNKNOWN chain (no Create seen)"), std::string::npos);
    // No chain exists at this address, yet Shutdown and Join return 0 and do not hang.
    EXPECT_EQ(cellSpursShutdownJobChain(c.object + 8), 0u);
    EXPECT_EQ(cellSpursJoinJobChain(c.object + 8), 0u);
    EXPECT_EQ(cellSpursJobChainGetError(c.object, c.base + 0x90), 0u);
    EXPECT_EQ(cellSpursCreateJobChain(1, 0, c.list, 256, 1, 0, 1, 0), CHAIN_ENULL);
    RUN_ISOLATED(({{"PS3_NO_JOBCHAIN", "1"}}), [&] {
        Chain d;
        d.commands({0x1000, 0x2000, 0, 0x3000});
        testing::internal::CaptureStdout();
        d.create();
        ISO_CHECK(cellSpursRunJobChain(d.object) == 0);
        std::string log = testing::internal::GetCapturedStdout();
        // With this variable set the Run is counted but no walk is left running, so the made-up
        // job addresses do no harm.
        ISO_CHECK(d.record()->run_count.load() == 1 && d.record()->running.load() == 0);
        ISO_CHECK(count_lines_with(log, "(halt/empty)") == 1); // Create dumps only entries below 0x10000000
        ISO_CHECK(log.find("    [ 2] 0x0000000000000000 (halt/empty)\n") != std::string::npos);
        // The dump stops at the empty entry 2, so the 0x3000 behind it is not listed.
        ISO_CHECK(log.find("[ 3]") == std::string::npos);
        return true;
    });
}

TEST_F(ChainCase, AttributesAndCreateWithAttribute) {
    Chain c;
    const uint32_t attr = c.base + 0x200, prio = c.base + 0x300, name = c.base + 0x380;
    std::memcpy(vm_base + prio, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // Seven bytes: the six letters and the terminating zero.
    std::memcpy(vm_base + name, "sparks", 7);
    EXPECT_EQ(_cellSpursJobChainAttributeInitialize(1, 2, 0, 0, 0, 0, 0, 0), CHAIN_ENULL);
    ASSERT_EQ(_cellSpursJobChainAttributeInitialize(0x10, 0x20, attr, c.list, 128, 4, prio, 6), 0u);
    EXPECT_EQ(be32(attr + JCA_ENTRY), c.list);
    EXPECT_EQ(load16(attr + JCA_SIZE_DESC), 128u);
    EXPECT_EQ(load16(attr + JCA_MAX_GRAB), 4u);
    // The eight priorities are copied into the attribute; the last one shows that the copy is
    // complete.
    EXPECT_EQ(vm_base[attr + JCA_PRIORITIES + 7], 8);
    EXPECT_EQ(be32(attr + JCA_MAX_CONTENTION), 6u);
    ASSERT_EQ(cellSpursJobChainAttributeSetName(attr, name), 0u);
    // The attribute keeps the guest address of the name, not its text, so the string has to stay
    // in place.
    EXPECT_EQ(be32(attr + JCA_NAME), name);
    EXPECT_EQ(cellSpursCreateJobChainWithAttribute(1, c.object, 0), CHAIN_ENULL);
    ASSERT_EQ(cellSpursCreateJobChainWithAttribute(1, c.object, attr), 0u);
    // 128 is the attribute's value, where create() would have given 256, so the record was filled
    // from the attribute.
    EXPECT_EQ(c.record()->desc_size.load(), 128u);
    EXPECT_EQ(c.record()->list.load(), c.list);
}

} // namespace
