// The SPU_PROF job profile: its line, its binary slots, its 600-walk period and, switched on, the
// figures a run of job lists gathers.
#include <gtest/gtest.h>

#include "spu/spurs/job_chain.h"
#include "spu/spurs/job_prof.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/ports.h"
#include "spurs_job_test_support.h"
#include "src/kernel/lv2_event_queue.h"

using namespace spurs_test;

namespace {

constexpr int32_t kProfImage = 151;
// Sets both the list's length and the expected count of 3 jobs per walk, so the literal "3.0 jobs"
// further down must change with it.
constexpr uint32_t kListJobs = 3;

uint64_t quiet_job(SpuContext*) {
    return 0;
}

// One chain [JOBLIST of 3 jobs, END] in a case area of its own.
struct ListChain {
    // Must stay the first member: the initialisers below it compute their addresses from it, and
    // members are initialised in declaration order.
    uint32_t base = case_area();
    uint32_t object = base, commands = base + 0x100, list = base + 0x200, descs = base + 0x1000;
    uint32_t binary = base + 0x8000;
    // All the jobs share one binary, so a walk of this chain fills a single slot of the profile.
    ListChain() {
        put_job_binary(binary, 0x100, 0x9F0F0000u, quiet_job, kProfImage);
        // Ascending order matters: write() first clears SPURS_JOB_DESC_MAX bytes, more than the
        // 256 between descriptors, so going downwards would wipe the ones already written. The 256
        // must match the stride stored in the list's second word.
        for (uint32_t i = 0; i < kListJobs; i++)
            JobDesc{descs + 256 * i, binary, 0x10}.write();
        put_be32(list, kListJobs);
        put_be32(list + 4, 256);
        put_be64(list + 8, descs);
        // The command code sits in the low bits of the list's address, which must therefore be
        // zero there.
        put_be64(commands, list | kJobList);
        put_be64(commands + 8, kEnd);
    }
    // The join runs only if the run succeeded, and it waits for the walk to end, so callers can
    // read the figures straight afterwards.
    bool walk() const { return cellSpursRunJobChain(object) == 0 && cellSpursJoinJobChain(object) == 0; }
};

} // namespace

// The first case by hand: 6000 jobs / 600 walks = 10.0, 30000000 ns / 6000 jobs = 5.0 us, and 30
// ms / 600 walks = 0.05 ms. The second binary's 1.2 ms / 600 is 0.002 ms, which prints as 0.00.
// With no walks, the figures print as zeros.
TEST(SpursProf, TheLineGivesEachBinaryPerWalkAndTheListAndPpuFigures) {
    struct Case {
        const char* name;
        uint64_t walks, jobs0, ns0, jobs1, ns1, list_ns, kick_ns, ppu_jobs, ppu_ns, blocked_ns, waits;
        const char* line;
    };
    const Case cases[] = {
        {"two binaries", 600, 6000, 30000000, 1200, 1200000, 1800000000, 3000000, 300, 600000, 120000000, 600,
         "[spu-prof] 600 walks, per walk: binary 0x00A00000 10.0 jobs x 5.0 us = 0.05 ms; binary 0x00B00010 "
         "2.0 jobs x 1.0 us = 0.00 ms; list 3.00 ms from its start (kick -> start 0.005 ms); PPU waiting: "
         "ran "
         "0.5 jobs (0.00 ms), blocked 0.20 ms in 1.00 waits"},
        {"no walks, no jobs", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         "[spu-prof] 0 walks, per walk: list 0.00 ms from its start (kick -> start 0.000 ms); PPU waiting: "
         "ran "
         "0.0 jobs (0.00 ms), blocked 0.00 ms in 0.00 waits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpursProf p;
        // The low word is the address the line prints, and bit 32 keeps the key nonzero. A case
        // without jobs leaves the key at 0, and its line names no binary.
        if (c.jobs0) p.binaries[0].key.store(uint64_t{1} << 32 | 0x00A00000);
        if (c.jobs1) p.binaries[1].key.store(uint64_t{1} << 32 | 0x00B00010);
        const std::pair<std::atomic<uint64_t>*, uint64_t> figures[] = {
            {&p.walks, c.walks},        {&p.binaries[0].jobs, c.jobs0},
            {&p.binaries[0].ns, c.ns0}, {&p.binaries[1].jobs, c.jobs1},
            {&p.binaries[1].ns, c.ns1}, {&p.list_ns, c.list_ns},
            {&p.kick_ns, c.kick_ns},    {&p.ppu_jobs, c.ppu_jobs},
            {&p.ppu_ns, c.ppu_ns},      {&p.blocked_ns, c.blocked_ns},
            {&p.waits, c.waits}};
        for (auto [figure, value] : figures)
            figure->store(value);
        EXPECT_EQ(p.line(), c.line);
    }
}

TEST(SpursProf, TheFirstFourBinariesTakeTheSlotsAndARestartFreesThem) {
    SpursProf p;
    // 0x500 comes when all four slots are taken and is dropped, while the second 0x100 still finds
    // its own slot and brings it to 2 jobs and 2000 ns.
    for (uint32_t b : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x100u})
        p.job(b, 1000);
    // Needs an entry for every slot, as the loop below indexes it up to SPURS_PROF_BINARIES.
    const std::pair<uint32_t, uint64_t> expected[] = {{0x100, 2}, {0x200, 1}, {0x300, 1}, {0x400, 1}};
    for (uint32_t k = 0; k < SPURS_PROF_BINARIES; k++) {
        EXPECT_EQ(static_cast<uint32_t>(p.binaries[k].key.load()), expected[k].first) << k;
        EXPECT_EQ(p.binaries[k].jobs.load(), expected[k].second) << k;
        EXPECT_EQ(p.binaries[k].ns.load(), 1000 * expected[k].second) << k;
    }
    EXPECT_EQ(p.line().find("0x00000500"), std::string::npos);
    p.restart();
    p.job(0x500, 7);
    EXPECT_EQ(static_cast<uint32_t>(p.binaries[0].key.load()), 0x500u);
    // Slot 1 held 0x200 before, so a zero here shows that the restart clears the keys too.
    EXPECT_EQ(p.binaries[1].key.load(), 0u);
}

TEST(SpursProf, EverySixHundredthWalkCompletesAReport) {
    SpursProf p;
    uint64_t reports = 0, last = 0;
    // Counting from 1 makes `last` the number of the reporting walk: the third report must fall on
    // the final walk of the third period, not on the one after it.
    for (uint64_t i = 1; i <= 3 * SPURS_PROF_WALKS; i++)
        if (p.walk()) {
            reports++;
            last = i;
        }
    EXPECT_EQ(reports, 3u);
    EXPECT_EQ(last, 3 * SPURS_PROF_WALKS);
}

TEST(SpursProf, OffUnlessSwitchedOn) {
    if (std::getenv("SPU_PROF")) GTEST_SKIP() << "SPU_PROF is set for this run";
    EXPECT_FALSE(spurs_prof_on());
    test_guest_memory();
    ListChain c;
    ASSERT_EQ(cellSpursCreateJobChain(1, c.object, c.commands, 256, 1, 0, 1, 0), 0u);
    // The profile is shared by the whole process, so the walk is checked against the count before
    // it rather than against zero.
    const uint64_t walks = spurs_prof().walks.load();
    ASSERT_TRUE(c.walk());
    EXPECT_EQ(spurs_prof().walks.load(), walks);
    EXPECT_EQ(spurs_chain_record(spurs_chain_slot(c.object))->kick_ns.load(), 0u);
}

TEST(SpursProf, SwitchedOnWalksGatherTheFiguresAndPrintEverySixHundred) {
    // A separate process gets the switch in its environment and starts with an empty profile,
    // which the exact counts below rely on.
    RUN_ISOLATED(({{"SPU_PROF", "1"}}), [] {
        ISO_CHECK(spurs_prof_on());
        ListChain c;
        ISO_CHECK(cellSpursCreateJobChain(1, c.object, c.commands, 256, 1, 0, 1, 0) == 0);
        ISO_CHECK(c.walk());
        SpursProf& p = spurs_prof();
        ISO_CHECK(p.walks.load() == 1);
        ISO_CHECK(static_cast<uint32_t>(p.binaries[0].key.load()) == c.binary);
        ISO_CHECK(p.binaries[0].jobs.load() == kListJobs);
        ISO_CHECK(p.list_ns.load() > 0);
        ISO_CHECK(p.kick_ns.load() > 0); // the Run's kick reached the list's start
        // The chain's record holds no kick time once the list has started; the measured span is
        // now in the profile.
        ISO_CHECK(spurs_chain_record(spurs_chain_slot(c.object))->kick_ns.load() == 0);
        // A PPU thread about to block on an attached queue: the help answers when it began, and the
        // receive's end counts one wait.
        Instance spurs;
        const uint32_t queue = lv2_event_queue_create_direct(0, 127);
        ISO_CHECK(cellSpursAttachLv2EventQueue(spurs.in, queue, spurs.scratch(0), true) == 0);
        // An id that was never attached gets 0, meaning there is no wait to time.
        ISO_CHECK(cellSpurs_queue_wait_help(static_cast<int32_t>(queue + 1000)) == 0);
        const int64_t token = cellSpurs_queue_wait_help(static_cast<int32_t>(queue));
        ISO_CHECK(token > 0);
        cellSpurs_queue_wait_done(token);
        ISO_CHECK(p.waits.load() == 1);
        testing::internal::CaptureStdout();
        // Starts at 1 because one walk is already counted: 1 + 1199 = 1200 walks, which gives
        // exactly two reports and leaves the counter at 0.
        for (uint64_t i = 1; i < 2 * SPURS_PROF_WALKS; i++)
            ISO_CHECK(c.walk());
        const std::string out = testing::internal::GetCapturedStdout();
        char binary[80];
        // Stops before the time per job, which differs from run to run.
        std::snprintf(binary, sizeof binary, "binary 0x%08X 3.0 jobs x ", c.binary);
        ISO_CHECK(count_lines_with(out, "[spu-prof] 600 walks, per walk: ") == 2);
        ISO_CHECK(count_lines_with(out, binary) == 2);
        ISO_CHECK(count_lines_with(out, " list ") >= 2);
        ISO_CHECK(out.find("[spu-prof] 1200 walks") == std::string::npos); // each report restarts them
        ISO_CHECK(p.walks.load() == 0);
        cellSpursDetachLv2EventQueue(spurs.in, vm_base[spurs.scratch(0)]);
        return true;
    });
}
