// The FIFO walker on hand-built command buffers, with a renderer table that records what reaches it.
// Most buffers mark their path with transform-program words: each goes to the next free word of
// the program store, so the store shows which marks ran and in what order.
#include <functional>

#include "display/live_draw_state.h"
#include "display/pacing_slots.h"
#include "gcm_test_support.h"
#include "rsx/gcm_tables.h"

namespace {

using Marks = std::vector<uint32_t>;

// Takes eight bytes of the stream, a header and k; the offsets worked out in the cases below count
// on that.
void mark(FifoWriter& f, uint32_t k) { f.method(RSX_TRANSFORM_PROGRAM, {k}); }

// Copies the words stored so far, so the result does not change with later passes. vp_ucode_bytes
// counts bytes, hence the division by 4.
Marks marks() {
    const RsxMethodState& s = walker_state();
    return Marks(s.vp_ucode, s.vp_ucode + s.vp_ucode_bytes / 4);
}

// Installs the recording table around each test and gives short access to the walker's position
// and its step counter. steps() is a running count, so tests take the difference over a pass.
class Fifo : public testing::Test {
protected:
    BackendRecorder rec;
    // Built from rec, so rec has to stay declared above it: members are initialised in order of
    // declaration.
    RsxBackendOps ops = rec.table();
    FifoWriter fifo;

    void SetUp() override {
        gcm_test_fresh();
        fifo_test_reset();
        rsx_set_backend_ops(&ops);
    }
    void TearDown() override {
        // The table is a member of this fixture, so it is taken out before the fixture is
        // destroyed.
        rsx_set_backend_ops(nullptr);
        // A process-wide flag that some tests set to 1; left on, the next test would run the fast
        // walk, which stores no marks.
        display_live_draw_active.store(0);
    }
    static uint32_t get() { return gcm_state.walker_get.get(); }
    static uint32_t steps() { return gcm_state.walker.step_next; }
};

// One buffer and the marks it must leave, in the order they run rather than the order they lie in
// memory. Walker and writer both begin at start.
struct BranchCase {
    const char* name;
    uint32_t start;
    std::function<void(FifoWriter&)> build;  // leaves `at` where put goes
    Marks expected;
};

// Each buffer ends with put just after its last word.
const BranchCase kBranches[] = {
    {"jump_over", 0,
     [](FifoWriter& f) {
         // Mark 1 takes 0 to 7 and the jump lies at 8, so mark 99 at 0xC is in memory but off the
         // path; seeing it in the store would mean the jump was not taken.
         mark(f, 1);
         f.word(fifo_jump(0x100));
         mark(f, 99);
         f.at = 0x100;
         mark(f, 2);
     },
     {1, 2}},
    {"call_and_return", 0,
     [](FifoWriter& f) {
         // The jump at 0 passes over the subroutine, which runs from 4 to its return word at 0xC.
         // The call lies at 0x48 and the return must land on 0x4C, the word after it, where mark 2
         // begins; that gives the order 1, 3, 2.
         f.word(fifo_jump(0x40));
         mark(f, 3);  // the subroutine at 4
         f.word(FIFO_RET);
         f.at = 0x40;
         mark(f, 1);
         f.word(fifo_call(4));
         mark(f, 2);
     },
     {1, 3, 2}},
    {"stray_words_are_skipped", 0,
     [](FifoWriter& f) {
         mark(f, 1);
         // Each is passed as a single word. If one were taken for a header with data, it would
         // swallow the header of mark 2 and the store would lack the 2.
         f.words({0x80000000, 0xA0000000, 0x80001234});
         mark(f, 2);
     },
     {1, 2}},
    {"non_incrementing_header", 0,
     [](FifoWriter& f) { f.method(RSX_TRANSFORM_PROGRAM + 0x7C, {5, 6, 7}, 0, false); },
     {5, 6, 7}},
    {"subchannel_1_is_3d", 0, [](FifoWriter& f) { f.method(RSX_TRANSFORM_PROGRAM, {4}, 1); }, {4}},
    {"subchannel_2_is_2d", 0, [](FifoWriter& f) { f.method(RSX_TRANSFORM_PROGRAM, {4}, 2); }, {}},
    {"count_zero_header", 0,
     [](FifoWriter& f) {
         // With a count of zero no data follows, so the very next word has to be decoded as a
         // header again.
         f.word(fifo_header(RSX_TRANSFORM_PROGRAM, 0));
         mark(f, 8);
     },
     {8}},
};

class FifoBranches : public Fifo, public testing::WithParamInterface<BranchCase> {};

// The two checks complement each other: get at the end of the buffer shows that the walk was
// completed, and the marks show that it went there by the intended path and not by skipping.
TEST_P(FifoBranches, WalkTheirPathToPut) {
    const BranchCase& c = GetParam();
    fifo_test_reset(c.start);
    fifo.at = c.start;
    c.build(fifo);
    fifo.put();
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
    EXPECT_EQ(marks(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Buffers, FifoBranches, testing::ValuesIn(kBranches),
                         [](const testing::TestParamInfo<BranchCase>& i) { return std::string(i.param.name); });

TEST_F(Fifo, PutEqualsGetStillPublishesGet) {
    fifo_test_reset(0x100);
    fifo.at = 0x100;
    mark(fifo, 1);
    // A value the walker would not publish here, so reading 0x100 back proves that this pass wrote
    // the word although it had nothing to walk. The mark at 0x100 lies at put, hence outside the
    // stream, and must not run.
    vm_write32(gcm_inject(GCM_CONTROL_GET), 0xDEAD);
    FifoWriter::put_at(0x100);
    uint32_t before = steps();
    fifo_pass();
    EXPECT_EQ(steps(), before);
    EXPECT_EQ(marks(), Marks{});
    EXPECT_EQ(inject_word(GCM_CONTROL_GET), 0x100u);
    EXPECT_EQ(gcm_state.walked_get_ea.get(), TEST_IO_AREA + 0x100);
}

// The words are the floats 1, 2 and 3. Without incrementing, all three go to lane 0 of attribute 0
// and the last stays, giving {3, 0, 0, 1}. The incrementing header, 16 bytes further on at
// attribute 1, fills three lanes and gives {1, 2, 3, 1}; the fourth lane keeps 1 in both.
TEST_F(Fifo, NonIncrementingHeaderWritesOneRegister) {
    fifo.method(RSX_VERTEX_DATA4F, {0x3F800000, 0x40000000, 0x40400000}, 0, false);
    fifo.method(RSX_VERTEX_DATA4F + 16, {0x3F800000, 0x40000000, 0x40400000});
    fifo.put();
    fifo_pass();
    const RsxMethodState& s = walker_state();
    EXPECT_EQ(std::vector<float>(s.immediate_attrs[0], s.immediate_attrs[0] + 4), (std::vector<float>{3, 0, 0, 1}));
    EXPECT_EQ(std::vector<float>(s.immediate_attrs[1], s.immediate_attrs[1] + 4), (std::vector<float>{1, 2, 3, 1}));
}

// A block of three words whose second lies on an unmapped page: the rest is not processed and get
// still moves past the whole block.
TEST_F(Fifo, BlockStopsAtAnUnmappedDataWord) {
    // Only the first megabyte is mapped here. The header is at MB - 8 and the first data word at
    // MB - 4, so the other two, at MB and MB + 4, have no mapping.
    gcm_test_fresh(TEST_IO_AREA, MB);
    fifo_test_reset(MB - 8);
    fifo.at = MB - 8;
    fifo.word(fifo_header(RSX_TRANSFORM_PROGRAM, 3));
    fifo.word(1);
    // MB - 8 plus four words, one header and three of data, is MB + 8, the position get must
    // reach.
    FifoWriter::put_at(MB + 8);
    fifo_pass();
    EXPECT_EQ(get(), MB + 8);
    EXPECT_EQ(marks(), Marks{1});
}

TEST_F(Fifo, UnmappedGetResyncsToPut) {
    // 3 MB has no IO mapping, so there is no word to read that could say where the stream goes on;
    // the walker takes the position of put instead.
    fifo_test_reset(3 * MB);
    FifoWriter::put_at(0x40);
    fifo_pass();
    EXPECT_EQ(get(), 0x40u);
    EXPECT_EQ(gcm_state.walked_get_ea.get(), TEST_IO_AREA + 0x40);
}

struct BadBranchCase {
    const char* name;
    uint32_t word;
};

// Targets without a mapping: one inside the IO space, one far beyond it, and 0x10000000, the first
// address past its last word at 0x0FFFFFFC.
const BadBranchCase kBadBranches[] = {
    {"jump", fifo_jump(0x500000)},
    {"call", fifo_call(0x1FFFFFFC)},
    {"jump past the io space", fifo_jump(0x10000000)},
};

TEST_F(Fifo, BranchesIntoUnmappedIoGiveUpTheSkippedWords) {
    for (const BadBranchCase& c : kBadBranches) {
        // Starts each turn with an empty program store as well as get at 0; otherwise the second
        // case would find two marks instead of one.
        fifo_test_reset();
        fifo.at = 0;
        mark(fifo, 1);
        fifo.word(c.word);
        // Lies between the branch and put. It must not run: after a branch that cannot be
        // followed, get goes to put and the words between are given up.
        mark(fifo, 2);
        fifo.put();
        fifo_pass();
        EXPECT_EQ(get(), fifo.at) << c.name;
        EXPECT_EQ(marks(), Marks{1}) << c.name;
    }
}

// The lines that say why words were given up (their caps count per process).
TEST(FifoLogs, ResyncsSayWhy) {
    RUN_ISOLATED({}, [] {
        gcm_test_fresh();
        testing::internal::CaptureStdout();
        fifo_test_reset(3 * MB);
        FifoWriter::put_at(0x40);
        fifo_pass();
        for (const BadBranchCase& c : kBadBranches) {
            fifo_test_reset();
            FifoWriter f;
            f.words({c.word, 0});
            f.put();
            fifo_pass();
        }
        FifoWriter loop;
        // The two jumps send the walker from 0 to 4 and back. An even budget of 16 steps ends each
        // pass at 0, which is the get the expected line names; an odd one would alternate between
        // 0 and 4.
        loop.words({fifo_jump(4), fifo_jump(0)});
        fifo_test_reset();
        gcm_state.walk_budget.set(16);
        FifoWriter::put_at(0x1000);
        // The circling line is due on the fourth pass that burns its whole budget, so fewer passes
        // would not produce it.
        for (int pass = 0; pass < 4; pass++) fifo_pass();
        std::string out = testing::internal::GetCapturedStdout();
        const char* lines[] = {
            "[cellGcmSys] FIFO get=0x00300000 has no IO mapping -- resyncing to put=0x00000040\n",
            "[cellGcmSys] FIFO JUMP to unmapped IO 0x00500000 (word 0x20500000) -- not taken, drain stops here\n",
            "[cellGcmSys] FIFO CALL to unmapped IO 0x1FFFFFFC (word 0x1FFFFFFE) -- not taken, drain stops here\n",
            "[cellGcmSys] FIFO JUMP to unmapped IO 0x10000000 (word 0x30000000) -- not taken, drain stops here\n",
            "[cellGcmSys] FIFO walker circling (get=0x00000000, put=0x00001000, full budget burned x4) -- following the "
            "write head\n",
        };
        for (const char* line : lines) ISO_CHECK(count_lines_with(out, line) == 1);
        ISO_CHECK(gcm_state.walker_get.get() == 0x1000);
        return true;
    });
}

// The mark takes 0 to 7 and the jump at 8 points to 8. While put is 8 the walker rests there
// without giving anything up. Once put is 0x14 the jump can never lead to it, so get moves
// straight to put and mark 2, lying between, does not run.
TEST_F(Fifo, JumpOntoItselfParksOnlyWherePutIs) {
    mark(fifo, 1);
    fifo.word(fifo_jump(fifo.at));
    FifoWriter::put_at(fifo.at - 4);  // the title parked the stream here
    fifo_pass();
    EXPECT_EQ(get(), fifo.at - 4);
    mark(fifo, 2);
    fifo.put();  // put elsewhere: the park is given up
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
    EXPECT_EQ(marks(), Marks{1});
}

TEST_F(Fifo, SemaphoreReleaseAcquireInOneBlock) {
    vm_write32(gcm_inject(0x50), 7);
    // Three consecutive registers in one block, so order matters: the label holds 7, the acquire
    // of 7 is met, and only then does the release write 9. Were the release done first, the
    // acquire would find 9 and hold the walker.
    fifo.method(RSX_FIFO_SEMAPHORE_OFFSET, {0x50, 7, 9});  // offset, acquire 7, release 9
    mark(fifo, 1);
    fifo.put();
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
    EXPECT_EQ(inject_word(0x50), 9u);
    EXPECT_EQ(marks(), Marks{1});
}

// A label as it stands, the value the stream asks for and whether the acquire is met at once. geq
// picks the comparison: equality, or a label that has counted up to the value or past it.
struct AcquireCase {
    const char* name;
    bool geq;
    uint32_t label, value;
    bool passes;
};

// Counting up has to survive a wrap: label 2 minus value 0xFFFFFFFE is 4 in 32 bits, so the label
// is four ahead and passes, though a plain comparison would call it smaller. Label 6 against 7
// gives -1 and does not pass.
const AcquireCase kAcquires[] = {
    {"equal_met", false, 7, 7, true},        {"equal_not_met", false, 8, 7, false},
    {"counting_up_past", true, 9, 7, true},  {"counting_up_at", true, 7, 7, true},
    {"counting_up_short", true, 6, 7, false}, {"counting_up_wrapped", true, 0x00000002, 0xFFFFFFFE, true},
};

class FifoAcquire : public Fifo, public testing::WithParamInterface<AcquireCase> {};

// An unmet acquire ends each pass at its header until the label comes right; a pass never waits.
TEST_P(FifoAcquire, HoldsTheWalkerUntilTheLabelComesRight) {
    const AcquireCase& c = GetParam();
    gcm_state.acquire_geq.set(c.geq);
    vm_write32(gcm_inject(0x60), c.label);
    fifo.method(RSX_FIFO_SEMAPHORE_OFFSET, {0x60});
    // An unmet acquire must leave get on this header and not on its data word, so that the next
    // pass decodes the acquire again.
    uint32_t acquire_at = fifo.at;
    fifo.method(RSX_FIFO_SEMAPHORE_ACQUIRE, {c.value});
    mark(fifo, 1);
    fifo.put();
    for (int pass = 0; pass < 3; pass++) {
        fifo_pass();
        EXPECT_EQ(get(), c.passes ? fifo.at : acquire_at) << c.name;
    }
    // Holds the guest address of the label only while an acquire waits for it, and is zero
    // otherwise.
    EXPECT_EQ(gcm_state.pending_acquire_addr.get(), c.passes ? 0 : gcm_inject(0x60)) << c.name;
    // Meets an acquire that still waits. In the cases that passed at once the walker is already at
    // put, so the extra pass finds no commands.
    vm_write32(gcm_inject(0x60), c.value);
    fifo_pass();
    EXPECT_EQ(get(), fifo.at) << c.name;
    // A single mark shows that holding and retrying ran nothing behind the acquire early or twice.
    EXPECT_EQ(marks(), Marks{1}) << c.name;
    EXPECT_EQ(gcm_state.pending_acquire_addr.get(), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Labels, FifoAcquire, testing::ValuesIn(kAcquires),
                         [](const testing::TestParamInfo<AcquireCase>& i) { return std::string(i.param.name); });

// An acquire that never comes right holds the walker for the limit, then is passed with one line.
TEST(FifoAcquireLimit, GivesUpAfterTheLimitWithOneLine) {
    RUN_ISOLATED(({{"GCM_SEMA_ACQUIRE_MS", "1"}}), [] {
        gcm_test_fresh();
        fifo_test_reset();
        FifoWriter f;
        vm_write32(gcm_inject(0x60), 0);
        f.method(RSX_FIFO_SEMAPHORE_OFFSET, {0x60, 7});
        f.put();
        testing::internal::CaptureStderr();
        fifo_pass();
        // Offset and acquire share the header at 0, so a held walker still stands at 0. This is
        // read right after the first pass, before the polling below can bring it past the limit.
        bool held = gcm_state.walker_get.get() == 0;
        // The limit is a time and not a number of passes, so passes are repeated until get reaches
        // the end. However many that takes, just one line may be written.
        bool passed = test_wait_until([&] {
            fifo_pass();
            return gcm_state.walker_get.get() == f.at;
        });
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(held && passed);
        ISO_CHECK(count_lines_with(err, "[SEMA] acquire off=0x60 == 0x00000007 gave up after") == 1);
        return true;
    });
}

// Two jumps chasing each other with put out of reach: each pass burns its budget, and after the
// fourth such pass the walker follows the write head.
void chasing_jumps(uint32_t budget) {
    FifoWriter f;
    f.at = 0x100;
    f.word(fifo_jump(0x200));
    f.at = 0x200;
    f.word(fifo_jump(0x100));
    fifo_test_reset(0x100);
    gcm_state.walk_budget.set(budget);
    FifoWriter::put_at(0x1000);
}

TEST_F(Fifo, CirclingFollowsTheWriteHead) {
    chasing_jumps(64);
    for (int pass = 1; pass < 4; pass++) {
        uint32_t before = steps();
        fifo_pass();
        // Each jump costs one step, so a difference of exactly 64 shows that the budget ended the
        // pass and not a resync.
        EXPECT_EQ(steps() - before, 64u);
        EXPECT_NE(get(), 0x1000u) << pass;
    }
    fifo_pass();
    EXPECT_EQ(get(), 0x1000u);
}

// Without the circling check, a walker that is back where it was after every pass is stuck: the
// eighth such pass gives the words up.
TEST(FifoStuck, EightPassesWithoutProgress) {
    RUN_ISOLATED(({{"GCM_FIFO_CIRCLE_PASSES", "0"}}), [] {
        gcm_test_fresh();
        // With a budget of 2 a pass is exactly one round, so get reads 0x100 after each of them,
        // which is what counts as no progress.
        chasing_jumps(2);
        for (int pass = 1; pass <= 8; pass++) {
            fifo_pass();
            // Comparing the two conditions checks both sides: get must not reach put on passes 1
            // to 7 and must on pass 8.
            ISO_CHECK((gcm_state.walker_get.get() == 0x1000) == (pass == 8));
        }
        return true;
    });
}

// A header with count zero is one word and one step, so ten steps end the first pass at byte 40.
// The second pass, with the normal budget, takes up from there and walks the other 90.
TEST_F(Fifo, PassEndsWithinItsBudget) {
    for (int i = 0; i < 100; i++) fifo.word(fifo_header(RSX_TRANSFORM_PROGRAM, 0));
    fifo.put();
    gcm_state.walk_budget.set(10);
    fifo_pass();
    EXPECT_EQ(get(), 40u);
    gcm_state.walk_budget.set(GCM_WALK_BUDGET);
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
}

// A queued flip ends the walk just behind its word, so that it is not decoded again, and sets
// flip_held. Nothing more of the stream runs until the flag is cleared, which the test does in
// place of the ticker.
TEST_F(Fifo, QueuedFlipHoldsTheWalkerUntilPresented) {
    gcm_state.queued_flips.set(1);
    uint32_t seq = gcm_state.lat_walk_seq.get(), requests = gcm_state.flip_request_count.get();
    int64_t flips = pacing_slot_read(PACING_FLIPS);
    mark(fifo, 1);
    fifo.word(FIFO_QUEUED_FLIP | 3);
    uint32_t after_flip = fifo.at;
    mark(fifo, 2);
    fifo.put();
    fifo_pass();
    // This pass meets the held flip and must change nothing; if it walked on or took the flip
    // again, the counters below would have moved by two or mark 2 would be in the store.
    fifo_pass();
    EXPECT_EQ(get(), after_flip);
    EXPECT_EQ(gcm_state.flip_held.get(), 1u);
    EXPECT_EQ(gcm_state.current_display_buffer.get(), 3u);
    EXPECT_EQ(gcm_state.flip_pending.get(), 1u);
    EXPECT_EQ(gcm_state.lat_walk_seq.get(), seq + 1);
    EXPECT_EQ(gcm_state.flip_request_count.get(), requests + 1);
    EXPECT_EQ(pacing_slot_read(PACING_FLIPS), flips + 1);
    EXPECT_EQ(marks(), Marks{1});
    gcm_state.flip_held.set(0);  // the ticker presented it
    gcm_state.queued_flips.set(0);
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
    EXPECT_EQ(marks(), (Marks{1, 2}));
}

struct FlipCase {
    const char* name;
    uint32_t gap;  // bytes of commands after the flip word
    bool same_pass;
};

// A flip ends the pass unless put is at least 64 KB ahead.
TEST_F(Fifo, FlipWordEndsThePassUnlessPutIsFarAhead) {
    const FlipCase cases[] = {{"close", 0x8000, false}, {"far", 0x20000, true}};
    for (const FlipCase& c : cases) {
        fifo_test_reset();
        fifo.at = 0;
        fifo.word(FIFO_FLIP_WORD | 1);
        // Filler that writes no register. After the flip word at 0 the walker is at 4, so put is
        // 0x8000 bytes ahead in the first case, short of 64 KB, and 0x20000 in the second, beyond
        // it. Only there does the same pass go on to put.
        for (uint32_t i = 0; i < c.gap / 4; i++) fifo.word(fifo_header(RSX_SURFACE_PITCH_A, 0));
        fifo.put();
        fifo_pass();
        EXPECT_EQ(get() == fifo.at, c.same_pass) << c.name;
        EXPECT_EQ(get() == 4, !c.same_pass) << c.name;
    }
}

// A kick time other than zero marks a kick not yet matched with a flip. The flip adds the time
// passed since then to its slot and clears the kick time, so a later flip does not count the same
// kick again.
TEST_F(Fifo, KickTimeOfAFlipGoesToItsSlot) {
    int64_t before = pacing_slot_read(PACING_KICK_TO_FLIP);
    gcm_state.kick_qpc.set(1);
    fifo.word(FIFO_FLIP_WORD | 1);
    fifo.put();
    fifo_pass();
    EXPECT_GT(pacing_slot_read(PACING_KICK_TO_FLIP), before);
    EXPECT_EQ(gcm_state.kick_qpc.get(), 0);
}

struct UserCase {
    const char* name;
    uint32_t handler, method;
    bool pending;
};

// 0xB00 waits for the pump only when a handler is there; 0xB04 always does.
TEST_F(Fifo, UserCommandsOfSubchannelSeven) {
    const UserCase cases[] = {{"handler", 0x10004000, FIFO_USER_COMMAND, true},
                              {"no_handler", 0, FIFO_USER_COMMAND, false},
                              {"b04_without_handler", 0, FIFO_USER_COMMAND + 4, true}};
    for (const UserCase& c : cases) {
        fifo_test_reset();
        gcm_state.user_opd.set(c.handler);
        fifo.at = 0;
        fifo.method(c.method, {0x42}, 7);
        fifo.put();
        fifo_pass();
        // The low 32 bits are the argument, 0x42, and bit 32 says that a command is there; this
        // keeps an argument of 0 distinct from no command at all.
        EXPECT_EQ(gcm_state.pending_user_command.get(), c.pending ? 0x100000042u : 0u) << c.name;
    }
}

struct ReportCase {
    uint32_t value, index, expected;
};

// The low 24 bits of the word are a byte offset into entries of 16 bytes: 0x230 is entry 0x23 and
// 0xFFFF0 is entry 0xFFFF. The top byte is the kind of report: 1 yields 0xFFFF here and 2 yields
// 0.
TEST_F(Fifo, GetReportWritesItsEntry) {
    const ReportCase cases[] = {{0x01000230, 0x23, 0xFFFF}, {0x02000240, 0x24, 0}, {0x010FFFF0, 0xFFFF, 0xFFFF}};
    for (const ReportCase& c : cases) {
        // Fills the entry with another value first, so that the expected 0 of the second case has
        // to be written by the pass and cannot simply have been there.
        gcm_report_write(c.index, 0, 0x1234);
        fifo_test_reset();
        fifo.at = 0;
        fifo.method(RSX_GET_REPORT, {c.value});
        fifo.put();
        fifo_pass();
        EXPECT_EQ(cellGcmGetReport(1, c.index), c.expected) << std::hex << c.value;
        EXPECT_GT(gcm_state.reports[c.index].time_ns.get(), 0u);
        // The same value must be visible to the guest, at byte 8 of the entry.
        EXPECT_EQ(guest_word(cellGcmGetReportDataAddress(c.index) + 8), c.expected);
    }
}

// The first draw sends every group and the second only blend, the one group written in between. A
// draw word holds the count less one in its top byte and the first vertex below it, so 0x03000004
// becomes first 4, count 4.
TEST_F(Fifo, DirtyGroupsGoOutOnceInOrder) {
    fifo.method(RSX_SURFACE_FORMAT, {0x121});
    fifo.method(RSX_BEGIN_END, {8});
    fifo.method(RSX_DRAW_ARRAYS, {0x03000000});
    fifo.method(RSX_BEGIN_END, {0});
    fifo.method(RSX_BLEND_ENABLE, {1});
    fifo.method(RSX_BEGIN_END, {8});
    fifo.method(RSX_DRAW_ARRAYS, {0x03000004});
    fifo.method(RSX_BEGIN_END, {0});
    fifo.method(RSX_SET_REFERENCE, {0x77});
    fifo.put();
    fifo_pass();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"target", "viewport", "blend", "depth_stencil", "color_mask",
                                                    "alpha", "shader", "attribs", "draw 8 0 4", "blend",
                                                    "draw 8 4 4"}));
    EXPECT_EQ(rec.state, gcm_walker_method_state());
    EXPECT_EQ(rsx_ref_value, 0x77u);
}

// Two passes see the same put, so the advance count rises by one and not by two: it follows
// changes of put, not passes.
TEST_F(Fifo, PutMovesAreCountedForPacing) {
    int64_t advances = pacing_slot_read(PACING_PUT_ADVANCES), fifo_ticks = pacing_slot_read(PACING_FIFO_TICKS);
    mark(fifo, 1);
    fifo.put();
    fifo_pass();
    fifo_pass();
    EXPECT_EQ(pacing_slot_read(PACING_PUT_ADVANCES), advances + 1);
    EXPECT_GT(pacing_slot_read(PACING_PUT_LAST), 0);
    EXPECT_GT(pacing_slot_read(PACING_FIFO_TICKS), fifo_ticks);
}

TEST_F(Fifo, NothingRunsWithoutAContext) {
    gcm_state.context_addr.set(0);
    mark(fifo, 1);
    fifo.put();
    fifo_pass();
    EXPECT_EQ(get(), 0u);
    // Lets the walker run although no context address is set; the stream that the pass before left
    // untouched is now walked to its end.
    gcm_state.bringup.set(1);
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
    // Put back by hand, so that later tests in this process do not walk without a context.
    gcm_state.bringup.set(0);
}

// A title whose current word ran past its ring's end has its ring jumped back to the start once
// the walker has caught up.
TEST_F(Fifo, TitleRingIsRecycledAfterAnOverrun) {
    // ptr holds the address of ctx, and ctx holds the ring's begin, end and current word at bytes
    // 0, 4 and 8. Current is set 0x40 bytes past the end to stand for the overrun.
    constexpr uint32_t ptr = 0x0F720000, ctx = 0x0F720010, end = TEST_IO_AREA + 0xFFFC;
    vm_write32(ptr, ctx);
    vm_write32(ctx, TEST_IO_AREA);
    vm_write32(ctx + 4, end);
    vm_write32(ctx + 8, end + 0x40);
    fifo_test_reset(0x200);
    gcm_state.context_ptr_addr.set(ptr);
    fifo_pass();
    // The jump takes the ring's last word and leads to IO offset 0, where the ring begins.
    // Current, put and get all have to return to that start together, or title and walker would
    // disagree about where the next command lies.
    EXPECT_EQ(guest_word(end - 4), fifo_jump(0));
    EXPECT_EQ(guest_word(ctx + 8), TEST_IO_AREA);
    EXPECT_EQ(inject_word(GCM_CONTROL_PUT), 0u);
    EXPECT_EQ(get(), 0u);
    EXPECT_EQ(inject_word(GCM_CONTROL_GET), 0u);
    gcm_state.context_ptr_addr.set(0);
}

TEST(FifoPublication, GetWordShowsPutWhenAsked) {
    RUN_ISOLATED(({{"GCM_GET_EQ_PUT", "1"}}), [] {
        gcm_test_fresh();
        fifo_test_reset();
        gcm_state.flip_held.set(1);
        FifoWriter::put_at(0x80);
        fifo_pass();
        ISO_CHECK(gcm_state.walker_get.get() == 0);
        ISO_CHECK(inject_word(GCM_CONTROL_GET) == 0);  // a held flip freezes the walker at get
        gcm_state.flip_held.set(0);
        // One step leaves the walker at 4 with put still at 0x80, so the two positions differ and
        // the published word shows which of them was used.
        gcm_state.walk_budget.set(1);
        FifoWriter f;
        for (int i = 0; i < 4; i++) f.word(fifo_header(RSX_SURFACE_PITCH_A, 0));
        fifo_pass();
        ISO_CHECK(gcm_state.walker_get.get() == 4);
        ISO_CHECK(inject_word(GCM_CONTROL_GET) == 0x80);
        return true;
    });
}

// A switch, a stream and the number of program bytes it must leave. The builders capture nothing,
// so a plain function pointer is enough.
struct SwitchCase {
    const char* name;
    const char* value;
    void (*build)(FifoWriter&);
    uint32_t uploaded;  // transform-program bytes once the stream is walked
};

// Switches that change where words go, each in a process of its own (they are read once).
const SwitchCase kSwitches[] = {
    {"GCM_SEMA_ACQUIRE", "0",  // unmet acquires are passed
     [](FifoWriter& f) {
         // The label at 0x60 is set to 0 before the walk and 7 is asked for, so mark 1 can be
         // stored in a single pass only if the acquire is passed unmet.
         f.method(RSX_FIFO_SEMAPHORE_OFFSET, {0x60, 7});
         mark(f, 1);
     },
     4},
    {"GCM_SUBCH1_2D", "1", [](FifoWriter& f) { f.method(RSX_TRANSFORM_PROGRAM, {4}, 1); }, 0},  // subchannel 1 is 2D
};

TEST(FifoSwitches, ChangeWhereWordsGo) {
    for (const SwitchCase& c : kSwitches)
        RUN_ISOLATED(({{c.name, c.value}}), [&] {
            gcm_test_fresh();
            fifo_test_reset();
            FifoWriter f;
            vm_write32(gcm_inject(0x60), 0);
            c.build(f);
            f.put();
            fifo_pass();
            ISO_CHECK(gcm_state.walker_get.get() == f.at);
            ISO_CHECK(walker_state().vp_ucode_bytes == c.uploaded);
            return true;
        });
}

// With the live-draw renderer up the renderer takes the 3D words; the walker still executes the
// labels, reports and references the command processor owns.
TEST_F(Fifo, FastWalkKeepsOnlyTheOwnedMethods) {
    display_live_draw_active.store(1);
    fifo.method(RSX_SURFACE_FORMAT, {0x121});
    fifo.method(RSX_SEMAPHORE_OFFSET, {0x70});
    fifo.method(RSX_BACKEND_RELEASE, {0x00010203});
    fifo.method(RSX_GET_REPORT, {0x01000050});
    fifo.method(RSX_SET_REFERENCE, {0x99});
    mark(fifo, 1);
    fifo.put();
    fifo_pass();
    EXPECT_EQ(get(), fifo.at);
    EXPECT_EQ(walker_state().surface_format, 0u);
    EXPECT_EQ(marks(), Marks{});
    // This release swaps the lowest and the third byte of its value: 0x00010203 is stored as
    // 0x00030201.
    EXPECT_EQ(inject_word(0x70), 0x00030201u);
    EXPECT_EQ(cellGcmGetReport(1, 5), 0xFFFFu);
    EXPECT_EQ(rsx_ref_value, 0x99u);
}

// The header run feeds plain headers in one go, but never past put.
TEST_F(Fifo, HeaderRunStopsAtPut) {
    display_live_draw_active.store(1);
    for (int i = 0; i < 8; i++) fifo.method(RSX_SURFACE_PITCH_A, {static_cast<uint32_t>(i)});
    // Eight blocks of a header and one word end at byte 64. Eight more of the same kind follow in
    // memory, so nothing but put itself can stop the run there.
    uint32_t put = fifo.at;
    for (int i = 0; i < 8; i++) fifo.method(RSX_SURFACE_PITCH_A, {static_cast<uint32_t>(i)});
    FifoWriter::put_at(put);
    uint32_t before = steps();
    fifo_pass();
    EXPECT_EQ(get(), put);
    // A header and its data count as one step, and headers taken in a run are still counted
    // singly.
    EXPECT_EQ(steps() - before, 8u);
}

} // namespace
