// The branch-miss handler: job returns, runtime-loaded code for the interpreter, the microstep and
// the reports of targets nothing resolves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "spu/branch_miss.h"
#include "spu/branch_miss_internal.h"
#include "spu/driver.h"
#include "spu_test_support.h"
#include "title/image/spu_asm.h"

namespace {

// Expected log text and environment values below spell these ids as the literals 230 and 231, so a
// change here has to be made there too.
constexpr int32_t kMissImage = 230, kMissJobImage = 231;
constexpr uint32_t kMissCode = 0x4000; // walked by the microstep
constexpr uint32_t kLink = 0x5550;  // r0 of every case
constexpr uint32_t kMissOther = 0x7770; // r19 of every case

// The immediate is given as the instruction holds it: 0x3FD in a ten-bit field means -3, and
// branch and absolute addresses count words, hence 0x9000 >> 2 for address 0x9000.
uint32_t ri(const char* m, int rt, int ra, int32_t imm) {
    return title::spu_asm_ri(m, rt, ra, imm);
}
// For the indirect branches rt is the register tested or linked and ra holds the target, so biz
// with 20, 19 tests r20 and goes to r19. The last operand is unused there, except that 0x10 sets
// the E bit.
uint32_t rr(const char* m, int rt, int ra, int rb) {
    return title::spu_asm_rr(m, rt, ra, rb);
}

// Shared by the tests of this process, so a test that checks it sets it to 0 first.
int g_lifted_calls = 0;
uint64_t lifted_at_return(SpuContext*) {
    g_lifted_calls++;
    return 0;
}

// One short program with the state it must leave behind. A program has to end in a taken branch,
// because that is what stops the walk. An ls_at of 0 means no memory check, so a store to address
// 0 cannot be tested this way.
struct StepCase {
    const char* name;
    std::vector<uint32_t> code; // at kMissCode
    uint32_t pc_after;
    int reg;            // checked register, -1 none
    SpuReg value;       // its expected value
    uint32_t event = 0; // event_status and event_mask
    uint32_t irq_after = 0;
    uint32_t ls_at = 0, ls_word = 0; // a local-store word to check, when ls_at is not 0
};

} // namespace

// Runs the handler once for each program. The microstep carries out instructions on the context
// until a branch is taken, then leaves the target in pc and spu_indirect_branch in next_fn. The
// target itself is not run, so the link addresses need no code behind them.
TEST(SpuMicrostep, EachInstructionOfTheSetOnTheContext) {
    const uint32_t nop = rr("nop", 0, 0, 0), bi = rr("bi", 0, 0, 0);
    // Worked values: sf subtracts ra from rb, 10 - 3 = 7. stqd scales its offset by 16, so 0x100 +
    // 2 * 16 = 0x120, and 0x3FFF0 + 0x20 wraps at 256 KB to 0x10. stqa counts words, 0x80 * 4 =
    // 0x200. stqr at 0x4004 adds 0x100 and lqr at 0x4008 adds 0xFC, so both reach 0x4104. ilhu
    // with 1 gives 0x00010000, whose low half is zero although the word is not, which separates
    // the halfword branches from the word ones. A relative branch of 4 moves 16 bytes from its own
    // address.
    const StepCase cases[] = {
        {"il then bi r0", {ri("il", 3, 0, 5), bi}, kLink, 3, SpuReg{5, 5, 5, 5}},
        {"il sign-extends", {ri("il", 3, 0, 0xFFFF), bi}, kLink, 3, SpuReg{~0u, ~0u, ~0u, ~0u}},
        {"ilhu and iohl",
         {ri("ilhu", 4, 0, 0x1234), ri("iohl", 4, 0, 0x5678), bi},
         kLink,
         4,
         SpuReg{0x12345678, 0x12345678, 0x12345678, 0x12345678}},
        {"ila", {ri("ila", 5, 0, 0x3FFFF), bi}, kLink, 5, SpuReg{0x3FFFF, 0x3FFFF, 0x3FFFF, 0x3FFFF}},
        {"ai", {ri("il", 6, 0, 10), ri("ai", 7, 6, 0x3FD), bi}, kLink, 7, SpuReg{7, 7, 7, 7}},
        {"xori", {ri("il", 6, 0, 7), ri("xori", 8, 6, 0x1F), bi}, kLink, 8, SpuReg{0x18, 0x18, 0x18, 0x18}},
        {"a",
         {ri("il", 9, 0, 3), ri("il", 10, 0, 10), rr("a", 11, 9, 10), bi},
         kLink,
         11,
         SpuReg{13, 13, 13, 13}},
        {"sf",
         {ri("il", 9, 0, 3), ri("il", 10, 0, 10), rr("sf", 12, 9, 10), bi},
         kLink,
         12,
         SpuReg{7, 7, 7, 7}},
        {"stqd then lqd",
         {ri("il", 13, 0, 0x100), ri("il", 14, 0, 0x77), ri("stqd", 14, 13, 2), ri("lqd", 15, 13, 2), bi},
         kLink,
         15,
         SpuReg{0x77, 0x77, 0x77, 0x77},
         0,
         0,
         0x120,
         0x77},
        {"lqd wraps at the end of the store",
         {ri("ila", 13, 0, 0x3FFF0), ri("il", 14, 0, 0x66), ri("stqd", 14, 13, 2), bi},
         kLink,
         -1,
         {},
         0,
         0,
         0x10,
         0x66},
        {"stqa then lqa",
         {ri("il", 14, 0, 0x55), ri("stqa", 14, 0, 0x80), ri("lqa", 16, 0, 0x80), bi},
         kLink,
         16,
         SpuReg{0x55, 0x55, 0x55, 0x55},
         0,
         0,
         0x200,
         0x55},
        {"stqr then lqr",
         {ri("il", 14, 0, 0x44), ri("stqr", 14, 0, 0x40), ri("lqr", 16, 0, 0x3F), bi},
         kLink,
         16,
         SpuReg{0x44, 0x44, 0x44, 0x44},
         0,
         0,
         kMissCode + 4 + 0x100,
         0x44},
        {"no-effect instructions",
         {nop, rr("lnop", 0, 0, 0), rr("sync", 0, 0, 0), rr("dsync", 0, 0, 0), rr("hbr", 0, 0, 0),
          ri("hbra", 0, 0, 0), ri("hbrr", 0, 0, 0), bi},
         kLink,
         -1,
         {}},
        {"bisl links after reading the target",
         {rr("bisl", 0, 19, 0)},
         kMissOther,
         0,
         SpuReg{kMissCode + 4, 0, 0, 0}},
        {"iret goes to srr0", {rr("iret", 0, 0, 0)}, 0x6660, -1, {}},
        {"bisled without an event falls through",
         {rr("bisled", 18, 0, 0), rr("bi", 0, 19, 0)},
         kMissOther,
         18,
         {}},
        {"bisled with an event",
         {rr("bisled", 18, 19, 0)},
         kMissOther,
         18,
         SpuReg{kMissCode + 4, 0, 0, 0},
         1},
        {"biz taken on zero", {ri("il", 20, 0, 0), rr("biz", 20, 19, 0)}, kMissOther, -1, {}},
        {"binz falls through on zero", {ri("il", 20, 0, 0), rr("binz", 20, 19, 0), bi}, kLink, -1, {}},
        {"bihz tests the low half", {ri("ilhu", 20, 0, 1), rr("bihz", 20, 19, 0)}, kMissOther, -1, {}},
        {"bihnz falls through on a zero half",
         {ri("ilhu", 20, 0, 1), rr("bihnz", 20, 19, 0), bi},
         kLink,
         -1,
         {}},
        {"bi with E enables interrupts", {rr("bi", 0, 0, 0x10)}, kLink, -1, {}, 0, 1},
        {"br", {ri("br", 0, 0, 4)}, kMissCode + 16, -1, {}},
        {"bra", {ri("bra", 0, 0, 0x9000 >> 2)}, 0x9000, -1, {}},
        {"brsl links", {ri("brsl", 22, 0, 4)}, kMissCode + 16, 22, SpuReg{kMissCode + 4, 0, 0, 0}},
        {"brasl links", {ri("brasl", 22, 0, 0x9000 >> 2)}, 0x9000, 22, SpuReg{kMissCode + 4, 0, 0, 0}},
        {"brz taken", {ri("il", 20, 0, 0), ri("brz", 20, 0, 4)}, kMissCode + 4 + 16, -1, {}},
        {"brnz falls through", {ri("il", 20, 0, 0), ri("brnz", 20, 0, 4), bi}, kLink, -1, {}},
        {"brhz on the low half", {ri("ilhu", 20, 0, 1), ri("brhz", 20, 0, 4)}, kMissCode + 4 + 16, -1, {}},
        {"brhnz falls through", {ri("ilhu", 20, 0, 1), ri("brhnz", 20, 0, 4), bi}, kLink, -1, {}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each program keeps registers and local store from carrying over to the
        // next one.
        TestSpu spu(kMissImage, kMissCode);
        for (size_t i = 0; i < c.code.size(); i++)
            spu.put32(kMissCode + 4 * static_cast<uint32_t>(i), c.code[i]);
        spu->gpr[0] = SpuReg{kLink, 0, 0, 0};
        // Differs from the link in r0, so pc shows which of the two registers a branch used.
        spu->gpr[19] = SpuReg{kMissOther, 0, 0, 0};
        spu->srr0 = 0x6660;
        // Both are set because an event counts as pending only when its status bit is also enabled
        // in the mask.
        spu->event_status = spu->event_mask = c.event;
        spu->gpr[18] = SpuReg{};
        EXPECT_EQ(spu_branch_miss(spu.get()), 0u);
        EXPECT_EQ(spu->pc, c.pc_after);
        EXPECT_EQ(spu->next_fn, &spu_indirect_branch);
        EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);
        EXPECT_EQ(spu->irq_enable, c.irq_after);
        if (c.reg >= 0) {
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(spu->gpr[c.reg][k], c.value[k]) << "word " << k;
        }
        if (c.ls_at) {
            EXPECT_EQ(spu_ls_read32(spu.get(), c.ls_at), c.ls_word);
        }
    }
}

// The walk does il itself, meets or, and passes the rest to the interpreter from that point with
// the registers as they stand. The interpreter runs or and bi, and stops when it reaches kLink,
// where translated code is registered.
TEST(SpuMicrostep, AnInstructionOutsideTheSetGoesToTheInterpreterWhichRejoins) {
    test_register(kMissImage, kLink, lifted_at_return);
    TestSpu spu(kMissImage, kMissCode);
    spu.put32(kMissCode, ri("il", 3, 0, 9));
    spu.put32(kMissCode + 4, rr("or", 4, 3, 3)); // not in the set
    spu.put32(kMissCode + 8, rr("bi", 0, 0, 0));
    spu->gpr[0] = SpuReg{kLink, 0, 0, 0};
    g_lifted_calls = 0;
    std::string log = stderr_of([&] { spu_branch_miss(spu.get()); });
    // Both operands are r3, so the result is 9 only if the value set by the microstep reached the
    // interpreter.
    EXPECT_EQ(spu->gpr[4][0], 9u);
    EXPECT_EQ(spu->pc, kLink);
    EXPECT_EQ(g_lifted_calls, 1); // dispatched again at the rejoin
    EXPECT_NE(log.find("not in the microstep set -- handing to the interpreter (steps=1)"), std::string::npos)
        << log;
}

// Running out of steps is the way out for code that never branches: the context is halted and
// next_fn is null, so the driver has nothing left to call.
TEST(SpuMicrostep, FourThousandStepsWithoutABranchAreUnresolved) {
    TestSpu spu(kMissImage, kMissCode);
    // The bound is inclusive and writes one nop more than the step limit, so the limit is what
    // ends the walk and not some other word after the nops.
    for (uint32_t i = 0; i <= 4 * SPU_MICROSTEP_MAX; i += 4)
        spu.put32(kMissCode + i, rr("nop", 0, 0, 0));
    spu->gpr[0] = SpuReg{kLink, 0, 0, 0};
    EXPECT_EQ(spu_branch_miss(spu.get()), 0u);
    EXPECT_EQ(spu->status, SPU_STATUS_HALTED);
    EXPECT_EQ(spu->next_fn, nullptr);
}

// The return address of a job has to be recognised before translated code is looked up. Were the
// lookup first, the function registered at 0x3FF00 would run and the job would not end there.
TEST(SpuBranchMiss, AJobReturnHaltsEvenWhereTranslatedCodeServesTheAddress) {
    test_register(kMissJobImage, 0x3FF00, lifted_at_return);
    TestSpu spu(kMissJobImage, 0x3FF00);
    g_lifted_calls = 0;
    bool ended = false;
    std::string log = stderr_of([&] { ended = spu_exec_run(spu_indirect_branch, spu.get()); });
    EXPECT_TRUE(ended);
    EXPECT_EQ(g_lifted_calls, 0);
    // At most one line is accepted, and none is too, so the test does not depend on the report
    // being printed in this run.
    EXPECT_LE(count_lines_with(log, "[spurs-job] img=231 returned to the job manager \n"), 1) << log;
}

// Two neighbouring words fix the boundary: at 0x2FFC job_image_id is reset to 0, at 0x3000 it is
// left as it was.
TEST(SpuBranchMiss, TheJobImageIsForgottenBelow0x3000AndKeptFromIt) {
    for (auto [pc, kept] : {std::pair{0x2FFCu, false}, std::pair{0x3000u, true}}) {
        TestSpu spu(kMissImage, pc);
        // A stop instruction with code 0x102. It ends the run at its first word, and the stop code
        // read back shows that the word was executed.
        spu.put32(pc, 0x00000102);
        spu->job_image_id = kMissJobImage;
        spu_branch_miss(spu.get());
        EXPECT_EQ(spu->stop_code, 0x102u) << pc;
        EXPECT_EQ(spu->job_image_id, kept ? kMissJobImage : 0) << pc;
    }
}

// The start address picks the path: from SPU_MISS_RUNTIME_CODE up the interpreter runs the code,
// one word lower the microstep does.
TEST(SpuBranchMiss, RuntimeLoadedCodeIsInterpretedAndTheWordBelowIsMicrostepped) {
    test_register(kMissImage, kLink, lifted_at_return);
    // 0x15000: interpreted until it rejoins translated code at the link.
    TestSpu spu(kMissImage, SPU_MISS_RUNTIME_CODE);
    spu.put32(SPU_MISS_RUNTIME_CODE, rr("or", 4, 3, 3));
    spu.put32(SPU_MISS_RUNTIME_CODE + 4, rr("bi", 0, 0, 0));
    spu->gpr[0] = SpuReg{kLink, 0, 0, 0};
    spu->gpr[3] = SpuReg{0x31, 0, 0, 0};
    g_lifted_calls = 0;
    spu_branch_miss(spu.get());
    EXPECT_EQ(spu->gpr[4][0], 0x31u);
    EXPECT_EQ(spu->pc, kLink);
    EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);
    EXPECT_EQ(spu->next_fn, &spu_indirect_branch); // the driver goes on at the rejoin
    // The handler returns once pc is at the link and leaves the call to the driver, unlike the
    // path that starts in the microstep, where the function has run by the time the handler
    // returns.
    EXPECT_EQ(g_lifted_calls, 0);
    // 0x14FFC: the microstep, whose bi is taken at once.
    TestSpu below(kMissImage, SPU_MISS_RUNTIME_CODE - 4);
    below.put32(SPU_MISS_RUNTIME_CODE - 4, rr("bi", 0, 0, 0));
    // Never reached, because the bi before it leaves at once. r4 staying 0 proves it.
    below.put32(SPU_MISS_RUNTIME_CODE, rr("or", 4, 3, 3));
    below->gpr[0] = SpuReg{kLink, 0, 0, 0};
    spu_branch_miss(below.get());
    EXPECT_EQ(below->pc, kLink);
    EXPECT_EQ(below->gpr[4][0], 0u);
}

namespace {
constexpr uint32_t kCallReturn = 0x1230;
// Does nothing when called. Being registered is what marks kCallReturn as translated code, where
// the interpreter has to stop.
uint64_t continuation(SpuContext*) {
    return 0;
}
uint32_t g_after_call_r3 = 0;
// A translated miss_caller that branches and links into code loaded at run time.
uint64_t miss_caller(SpuContext* c) {
    // The call has to come back as an ordinary C++ return with the results in the context, since
    // the rest of this function reads r3 from it.
    spuop::call(c, SPU_MISS_RUNTIME_CODE, kCallReturn);
    g_after_call_r3 = c->gpr[3][0];
    return 0;
}
} // namespace

// The loaded code puts 0x2A in r3 and branches to r0. This test does not set r0 itself: the call
// supplies the link. Reaching kCallReturn ends the interpretation and control comes back into
// miss_caller, so the run finishes without the job having ended.
TEST(SpuBranchMiss, TheInterpreterRejoinsTheTranslatedCaller) {
    // An id of its own keeps this registration away from the images of the other tests.
    test_register(kMissJobImage + 1, kCallReturn, continuation);
    TestSpu spu(kMissJobImage + 1, 0);
    spu.put32(SPU_MISS_RUNTIME_CODE, ri("il", 3, 0, 0x2A));
    spu.put32(SPU_MISS_RUNTIME_CODE + 4, rr("bi", 0, 0, 0));
    g_after_call_r3 = 0;
    EXPECT_FALSE(spu_exec_run(miss_caller, spu.get()));
    EXPECT_EQ(g_after_call_r3, 0x2Au);
    EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);
}

// The counts here are exact, so they need a process in which nothing has been reported yet, and
// the switch needs its own environment. The doubled parentheses keep the commas of the settings
// inside one macro argument.
TEST(SpuBranchMiss, SeventeenRuntimeTargetsGiveSixteenReportsAndTheSwitchEndsTheJob) {
    RUN_ISOLATED(({}), [] {
        std::string log = stderr_of([] {
            for (uint32_t i = 0; i < 17; i++) {
                // Each address misses twice. A repeat adds no report and the seventeenth address
                // exceeds the limit, so 34 misses give 16 reports.
                for (int again = 0; again < 2; again++) {
                    TestSpu spu(kMissImage, SPU_MISS_RUNTIME_CODE + 0x100 * i);
                    spu.put32(spu->pc, rr("bi", 0, 0, 0));
                    spu->gpr[0] = SpuReg{kLink, 0, 0, 0};
                    spu_branch_miss(spu.get());
                }
            }
        });
        ISO_CHECK(count_lines_with(log, "branched into unlifted LS") == 16);
        ISO_CHECK(count_lines_with(log, "-- interpreting it") == 16);
        ISO_CHECK(count_lines_with(log, "last dispatched PCs (oldest first):") == 16);
        // 0x35000000 is the encoded bi r0 written at the first target. The other targets lie 0x100
        // apart, so this line appears in one report only.
        ISO_CHECK(count_lines_with(log, "      LS[0x15000]: 35000000") == 1);
        return true;
    });
    RUN_ISOLATED(({{"SPU_INTERP_UNLIFTED", "0"}}), [] {
        TestSpu spu(kMissImage, SPU_MISS_RUNTIME_CODE);
        spu.put32(SPU_MISS_RUNTIME_CODE, rr("bi", 0, 0, 0));
        std::string log = stderr_of([&] { spu_branch_miss(spu.get()); });
        ISO_CHECK(count_lines_with(log, "-- ending the job") == 1);
        // pc still names the missed address: the bi stored there was not executed.
        ISO_CHECK(spu->next_fn == nullptr && spu->pc == SPU_MISS_RUNTIME_CODE);
        return true;
    });
}

// For a job image, address 0 counts as the end of the job and not as code to walk, although a nop
// is stored there.
TEST(SpuBranchMiss, AJobBranchingToZeroIsComplete) {
    TestSpu spu(kMissJobImage, 0);
    spu.put32(0, rr("nop", 0, 0, 0));
    spu->gpr[1] = SpuReg{0x2FF0, 0, 0, 0};
    bool ended = false;
    std::string log = stderr_of([&] { ended = spu_exec_run(spu_indirect_branch, spu.get()); });
    EXPECT_TRUE(ended);
    // The status stays RUNNING, so the value returned by spu_exec_run is what tells that the job
    // has ended.
    EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);
    EXPECT_LE(count_lines_with(log, "returned to the job manager (branch to LS 0) -- job complete"), 1)
        << log;
}

// Each miss walks nops until the step limit, which leaves its target unresolved and triggers the
// dumps. The environment chooses a main memory address to print, the image to dump and the file
// for the local store.
TEST(SpuBranchMiss, UnresolvedTargetsDumpWhatTheSwitchesAsk) {
    const std::string ls_file = test_temp_dir("spu_miss_ls").string() + ".bin";
    RUN_ISOLATED(
        ({{"SPU_DSPDESC", "31F00000"}, {"SPU_MISS_DUMP_IMG", "230"}, {"WYLO_SPU_LSDUMP", ls_file.c_str()}}),
        [&] {
            // Gives each of the 24 words its own value, so the printed line also proves their
            // order: DE5C0000, then DE5C0004.
            for (uint32_t i = 0; i < 96; i += 4)
                vm_write32(0x31F00000 + i, 0xDE5C0000 + i);
            std::string log = stderr_of([] {
                // Image 231 does not match the chosen id. Of the three misses in 230 only two are
                // dumped, which shows both the filter and the limit. The memory line is printed
                // once for the whole run.
                for (int32_t image : {231, 230, 230, 230}) {
                    TestSpu spu(image, kMissCode);
                    for (uint32_t i = 0; i <= 4 * SPU_MICROSTEP_MAX; i += 4)
                        spu.put32(kMissCode + i, rr("nop", 0, 0, 0));
                    // Not kLink, so the lr and r0 values in the log can be recognised as coming
                    // from this test.
                    spu->gpr[0] = SpuReg{0x1234, 0, 0, 0};
                    spu_branch_miss(spu.get());
                }
            });
            ISO_CHECK(count_lines_with(log, "[dspdesc] RAM[0x31F00000]: DE5C0000 DE5C0004") == 1);
            ISO_CHECK(count_lines_with(log, "[SPU] branch-to-0 lr=0x01234 r1=0x00000") == 2);
            ISO_CHECK(count_lines_with(log, "[SPU] host bt RVAs:") == 2);
            ISO_CHECK(count_lines_with(log, "[SPU] dumped 256KB LS -> ") == 2);
            ISO_CHECK(count_lines_with(log, "[SPU] image_id=230  GPR dump") == 2);
            ISO_CHECK(count_lines_with(log, " r0  =00001234 00000000 00000000 00000000") == 2);
            // The file holds one complete local store after two dumps, so the second replaced the
            // first and was not appended.
            ISO_CHECK(std::filesystem::file_size(ls_file) == SPU_LS_SIZE);
            std::filesystem::remove(ls_file);
            return true;
        });
}
