// The local-store watch, the lockstep scheduler and the interpreter's diagnostics: each switched on
// in a process of its own, since the switches are read once.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "spu/interp/dp_float.h"
#include "spu/interp/interp.h"
#include "spu/lockstep.h"
#include "spu/mfc.h"
#include "spu/ls_watch.h"
#include "spu_test_support.h"
#include "title/image/spu_asm.h"

namespace {

using title::spu_asm_ri;
using title::spu_asm_rr;

// Loads the quadword at `address` (through r4) by an interpreted lqd at 0x100 of image `image`.
std::string interpreted_load(int32_t image, uint32_t address) {
    // The second argument is the address the context starts from; the reports checked below show
    // it as pc=0x00100.
    TestSpu s(image, 0x100);
    s.put32(0x100, spu_asm_ri("lqd", 3, 4, 0));
    // The address goes into word 0 of r4, and with an offset of 0 lqd reads the quadword that
    // contains it.
    s->gpr[4][0] = address;
    // One call of spu_interp runs one instruction, so nothing needs to stop the program after the
    // load.
    return stderr_of([&] { spu_interp(s.get()); });
}

// The parentheses round the settings hide their commas from the preprocessor, which braces alone
// would not do. The body returns true when its checks hold.
TEST(SpuLsWatch, NoSwitchLeavesTheFlagOff) {
    RUN_ISOLATED(({}), [] { return g_spu_ls_dbg == 0 && g_spu_ls_watch_n == 0; });
}

// The list mixes commas, blanks and both together as separators, and holds five addresses where
// four are kept. An entry names a whole 16-byte line: 0x1004 watches 0x1000 to 0x100F.
TEST(SpuLsWatch, ListsLinesAndReportsAccessesToThem) {
    RUN_ISOLATED(({{"SPU_LS_WATCH", "0x1004, 0x2000,0x30,0x40 0x50"}}), [] {
        ISO_CHECK(g_spu_ls_dbg == 1 && g_spu_ls_watch_n == 4);
        // 0x100C differs from the listed 0x1004 but lies in the same line, so the read is reported
        // under 0x01000.
        std::string log = interpreted_load(-1, 0x100C);
        ISO_CHECK(log.find("[spu-watch rd 0x01000 pc=0x00100 lr=0x00000 img=-1] 00000000") != std::string::npos);
        ISO_CHECK(interpreted_load(-1, 0x50).empty());  // the fifth entry is ignored
        TestSpu s(-1, 0x100);
        s.put32(0x100, spu_asm_ri("stqd", 3, 4, 0));
        // The words differ so that the report shows the stored value in register order, with the
        // last word in its place too.
        s->gpr[3] = SpuReg{0x11223344, 0, 0, 0x55};
        s->gpr[4][0] = 0x2000;
        std::string wr = stderr_of([&] { spu_interp(s.get()); });
        ISO_CHECK(wr.find("[spu-watch WR 0x02000 pc=0x00100 lr=0x00000 img=-1] 11223344 00000000 00000000 00000055") !=
                  std::string::npos);
        return true;
    });
}

// Both filters narrow a watch that would otherwise report this load. A lone 100 keeps the access
// at pc 0x100 silent, while the range 100:104 lets the same access through.
TEST(SpuLsWatch, PcAndImageFilters) {
    RUN_ISOLATED(({{"SPU_LS_WATCH", "0x1000"}, {"SPU_LS_WATCH_PC", "100"}}),
                 [] { return interpreted_load(-1, 0x1000).empty(); });
    RUN_ISOLATED(({{"SPU_LS_WATCH", "0x1000"}, {"SPU_LS_WATCH_PC", "100:104"}}),
                 [] { return !interpreted_load(-1, 0x1000).empty(); });
    // A leading "!" excludes an image: 250 is still reported and 3 is not.
    RUN_ISOLATED(({{"SPU_LS_WATCH", "0x1000"}, {"SPU_LS_WATCH_IMG", "!3"}}), [] {
        ISO_CHECK(interpreted_load(250, 0x1000).find("img=250") != std::string::npos);
        ISO_CHECK(interpreted_load(3, 0x1000).empty());
        return true;
    });
    // Without the "!" the number selects the one image to report, so 250 falls silent and 251 is
    // heard.
    RUN_ISOLATED(({{"SPU_LS_WATCH", "0x1000"}, {"SPU_LS_WATCH_IMG", "251"}}), [] {
        ISO_CHECK(interpreted_load(250, 0x1000).empty());
        ISO_CHECK(!interpreted_load(251, 0x1000).empty());
        return true;
    });
}

// Hits are numbered from 0. The 5000 direct calls take #0 to #4999 and the DMA hit takes #5000,
// which makes 5001. Keeping the last 4096 leaves #905 to #5000, since 5001 - 4096 = 905.
TEST(SpuLsWatch, RingKeepsTheLast4096OfEveryHit) {
    RUN_ISOLATED(({{"SPU_LS_WATCH", "0x1000"}, {"SPU_LS_WATCH_RING", "1"}}), [] {
        TestSpu s(-1, 0);
        uint8_t bytes[16] = {0xAB};
        // The loop index doubles as pc and its lowest bit as the write flag, so an entry can be
        // recognised by its number: hit 905 is odd, hence WR, and its pc is 0x389.
        for (int i = 0; i < 5000; i++) spu_ls_watch_slow(s.get(), 0x1000, i & 1, bytes, i & SPU_LS_MASK, 7);
        // The DMA address 0x1008 is inside the watched line, so the call returns true and records
        // a hit. The entry shows the context's own pc, 0, and puts the third argument, 0xBEEF, in
        // the lr column.
        ISO_CHECK(spu_ls_watch_dma(s.get(), 0x1008, 0xBEEF, bytes));
        ISO_CHECK(!spu_ls_watch_dma(s.get(), 0x2000, 0xBEEF, bytes));
        std::string log = stderr_of([] { spu_ls_watch_dump("test"); });
        ISO_CHECK(log.find("[spu-watch-ring line 0x01000 test: 5001 hits, last 4096]") != std::string::npos);
        ISO_CHECK(count_lines_with(log, "  #") == 4096);
        ISO_CHECK(log.find("  #905 WR pc=0x00389 lr=0x00007 img=-1] AB000000") != std::string::npos);
        ISO_CHECK(log.find("  #5000 WR pc=0x00000 lr=0x0BEEF img=-1]") != std::string::npos);
        // The blank after the number ends it, so the search finds just the entry before the oldest
        // one kept.
        ISO_CHECK(log.find("  #904 ") == std::string::npos);
        return true;
    });
}

// Four images times 32 addresses give 128 different keys, well over the limit, and two threads
// share each image. A key is therefore offered 100 times, from two threads at once, which tests
// both the limit and the duplicate check under contention.
TEST(SpuLsWatch, LowReadsReportEachKeyOnceAndAtMost24FromManyThreads) {
    RUN_ISOLATED(({{"SPU_LS_LOWREAD", "1"}}), [] {
        std::string log = stderr_of([] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; t++)
                threads.emplace_back([t] {
                    // A context per thread leaves the checker's own record of keys as the state
                    // the threads compete for.
                    TestSpu s(1 + t % 4, 0x100);
                    for (int round = 0; round < 50; round++)
                        for (uint32_t a = 0; a < 0x200; a += 0x10) spu_ls_lowread_check(s.get(), a);
                });
            for (auto& th : threads) th.join();
        });
        ISO_CHECK(count_lines_with(log, "[spu-lowread]") == SPU_LS_LOWREAD_KEYS);
        std::set<std::string> lines;
        // Cutting the line before " at pc" leaves the part that names the key. A set drops equal
        // strings, so a key reported twice would make it smaller than the line count.
        for (size_t at = log.find("[spu-lowread] img="); at != std::string::npos; at = log.find("[spu-lowread] img=", at + 1))
            lines.insert(log.substr(at, log.find(" at pc", at) - at));
        ISO_CHECK(lines.size() == SPU_LS_LOWREAD_KEYS);  // no key twice
        TestSpu kernel(1, 0);
        kernel->kernel_call_flag = 1;
        ISO_CHECK(stderr_of([&] { spu_ls_lowread_check(kernel.get(), 0x10); }).empty());
        return true;
    });
}

// The range runs from SPU_SMC_LO up to, but not including, SPU_SMC_HI. The first store hits 0x1000
// and is reported; the second hits 0x1010 and is not.
TEST(SpuLsWatch, CodeWritesInTheWatchedRange) {
    RUN_ISOLATED(({{"SPU_SMC_WATCH", "252"}, {"SPU_SMC_LO", "0x1000"}, {"SPU_SMC_HI", "0x1010"}}), [] {
        TestSpu s(252, 0x100);
        s.put32(0x100, spu_asm_ri("stqd", 3, 4, 0));
        // The offset counts quadwords, so 1 means 16 bytes and the store goes to 0x1010.
        s.put32(0x104, spu_asm_ri("stqd", 3, 4, 1));
        s->gpr[3][0] = 0xCAFEF00D;
        s->gpr[4][0] = 0x1000;
        std::string log = stderr_of([&] { spu_interp(s.get()), spu_interp(s.get()); });
        ISO_CHECK(log.find("[spu-SMC] img=252 WROTE CODE @0x01000 (pc=0x00100) = CAFEF00D") != std::string::npos);
        ISO_CHECK(count_lines_with(log, "[spu-SMC]") == 1);
        return true;
    });
}

// Steps that each context recorded, in the order they ran.
struct StepLog {
    // Guards order while the contexts run. A test may read order without it once the other thread
    // is joined.
    std::mutex lock;
    std::string order;
    void add(char who) {
        std::lock_guard<std::mutex> held(lock);
        order += who;
    }
};

// With a quantum of 4 and 12 steps per context, the token changes hands after every fourth step,
// which gives three turns of four steps to each.
TEST(SpuLockstep, QuantumAlternatesTwoContexts) {
    RUN_ISOLATED(({{"SPU_LOCKSTEP", "1"}, {"SPU_LOCKSTEP_QUANTUM", "4"}}), [] {
        ISO_CHECK(spu_lockstep_enabled());
        TestSpu a(0), b(0);
        StepLog log;
        // Entering a before the thread starts gives a the first turn, so the order can be compared
        // as a whole.
        spu_lockstep_enter(a.get());
        std::thread tb([&] {
            spu_lockstep_enter(b.get());
            for (int i = 0; i < 12; i++) {
                log.add('b');
                spu_lockstep_quantum(b.get());
            }
            spu_lockstep_leave(b.get());
        });
        // b must be registered before a takes its first step. Otherwise a would find nobody to
        // hand over to at the end of a quantum and the string would start with more than four a's.
        if (!test_wait_until([] { return spu_lockstep_active() == 2; })) return false;
        for (int i = 0; i < 12; i++) {
            log.add('a');
            spu_lockstep_quantum(a.get());
        }
        // Leaving must come before the join, since b may still need a turn to finish.
        spu_lockstep_leave(a.get());
        tb.join();
        ISO_CHECK(log.order == "aaaabbbbaaaabbbbaaaabbbb");
        return true;
    });
}

TEST(SpuLockstep, BlockedContextLetsTheOtherRunAndWaitsForTheTokenOnResume) {
    RUN_ISOLATED(({{"SPU_LOCKSTEP", "1"}, {"SPU_LOCKSTEP_QUANTUM", "2"}}), [] {
        TestSpu a(0), b(0);
        StepLog log;
        spu_lockstep_enter(a.get());
        // Blocking gives up the token. Without it b would wait for its turn in enter, because a
        // calls no quantum that could pass the token on.
        spu_lockstep_block(a.get());  // a waits for mailbox data
        std::thread tb([&] {
            spu_lockstep_enter(b.get());
            for (int i = 0; i < 6; i++) {
                log.add('b');
                spu_lockstep_quantum(b.get());
            }
            spu_lockstep_leave(b.get());
        });
        // b runs while a waits for data.
        if (!test_wait_until([&] {
                std::lock_guard<std::mutex> held(log.lock);
                return log.order.size() >= 2;
            }))
            return false;
        spu_lockstep_resume(a.get());  // waits for b's quantum
        log.add('a');
        spu_lockstep_leave(a.get());
        tb.join();
        // Where the a lands depends on timing: b may be between quanta or already done when a
        // resumes. So the test fixes the first two steps, the presence of a and the total of 6 +
        // 1.
        ISO_CHECK(log.order.substr(0, 2) == "bb");
        ISO_CHECK(log.order.find('a') != std::string::npos && log.order.size() == 7);
        return true;
    });
}

// A quantum of 0 acts as 1, so a lone context ends a quantum at every step and must get the token
// straight back. The second half fills the ring and adds one context more.
TEST(SpuLockstep, TheOnlyContextNeverWaitsAndThe33rdRunsUngated) {
    RUN_ISOLATED(({{"SPU_LOCKSTEP", "1"}, {"SPU_LOCKSTEP_QUANTUM", "0"}}), [] {
        // Holding pointers keeps the contexts at fixed addresses while the vector grows, and the
        // scheduler is given those addresses.
        std::vector<std::unique_ptr<TestSpu>> spus;
        for (int i = 0; i < SPU_LOCKSTEP_SLOTS + 1; i++) spus.push_back(std::make_unique<TestSpu>(0));
        spu_lockstep_enter(spus[0]->get());
        for (int i = 0; i < 5; i++) spu_lockstep_quantum(spus[0]->get());  // quantum 1, nobody else
        std::vector<std::thread> threads;
        // These threads register and then wait inside enter, because context 0 still holds the
        // token. That keeps the ring full while the extra context tries to join.
        for (int i = 1; i < SPU_LOCKSTEP_SLOTS; i++)
            threads.emplace_back([&spus, i] {
                spu_lockstep_enter(spus[i]->get());
                spu_lockstep_leave(spus[i]->get());
            });
        if (!test_wait_until([] { return spu_lockstep_active() == SPU_LOCKSTEP_SLOTS; })) return false;
        SpuContext* extra = spus[SPU_LOCKSTEP_SLOTS]->get();
        extra->spu_id = 0x21;
        std::string log = stderr_of([&] { spu_lockstep_enter(extra); });
        ISO_CHECK(log.find("[lockstep] WARNING ring full -- spu=21 runs UNGATED") != std::string::npos);
        // Context 0 holds the token on this same thread, so an extra context that was gated would
        // hang here.
        spu_lockstep_quantum(extra);
        spu_lockstep_leave(extra);
        // This must come before the joins: it frees the token, which the waiting threads then pass
        // on as they enter and leave.
        spu_lockstep_leave(spus[0]->get());
        for (auto& t : threads) t.join();
        ISO_CHECK(spu_lockstep_active() == 0);
        return true;
    });
    RUN_ISOLATED(({{"SPU_LOCKSTEP", "0"}}), [] { return !spu_lockstep_enabled(); });
}

// A counting loop of `n` rounds at 0x100 that then stops with 0x55.
TestSpu counting_loop(uint32_t n) {
    // A loop of n rounds takes 2n + 2 steps: one il, n pairs of ai and brnz, and the stop.
    TestSpu s(-1, 0x100);
    s.put32(0x100, spu_asm_ri("il", 3, 0, static_cast<int32_t>(n)));
    s.put32(0x104, spu_asm_ri("ai", 3, 3, -1));
    // Branch offsets count instructions, so -1 goes from 0x108 back to 0x104.
    s.put32(0x108, spu_asm_ri("brnz", 3, 0, -1));
    s.put32(0x10C, spu_asm_ri("stop", 0, 0, 0x55));
    return s;
}

// The step cap works together with the trace budget. The first run uses up the budget of 1 and is
// cut off at 5 of its 22 steps; the status stays running because the program did not stop by
// itself.
TEST(SpuInterpDiag, TraceBudgetAndStepCap) {
    RUN_ISOLATED(({{"WYLO_SPU_TRACE", "1"}, {"SPU_STEPCAP", "0x5"}}), [] {
        TestSpu s = counting_loop(10);
        uint32_t r = 0;
        std::string log = stderr_of([&] { r = spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(r == SPU_INTERP_STEP_CAP && s->status == SPU_STATUS_RUNNING);
        ISO_CHECK(log.find("[spu-trace] STEPCAP pc=0x00108 after 5 steps; last 5 PCs: 00100 00104 00108 00104 00108\n"
                           "[spu-trace] LS ctx: RUN=") != std::string::npos);
        // The il at 0x100 reloads the counter, so the second run starts afresh. With the budget
        // gone the cap no longer applies and the run reaches its stop.
        std::string again = stderr_of([&] { r = spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(r == 0x55 && again.empty());  // the budget of 1 is spent
        return true;
    });
    // Without the trace switch the cap has no effect, and all 22 steps run.
    RUN_ISOLATED(({{"SPU_STEPCAP", "5"}}), [] {
        TestSpu s = counting_loop(10);
        return spu_interp_enter(s.get(), 0x100) == 0x55;
    });
    // One round makes four steps. The pc in the message is already past the stop at 0x10C, hence
    // 0x00110.
    RUN_ISOLATED(({{"WYLO_SPU_TRACE", "2"}}), [] {
        TestSpu s = counting_loop(1);
        std::string log = stderr_of([&] { spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(log.find("[spu-trace] halt stop=0x55 pc=0x00110 after 4 steps; last 4 PCs: 00100 00104 00108 0010C\n") !=
                  std::string::npos);
        return true;
    });
}

// r5 counts the calls and r6 tells whether it exceeds 4. The branch goes back for r5 = 1 to 4 and
// falls through at 5, so the same call is recorded five times before the halt.
TEST(SpuInterpDiag, CallTraceAtAHalt) {
    RUN_ISOLATED(({{"SPU_CALLTRACE", "1"}}), [] {
        TestSpu s(-1, 0x100);
        s.put32(0x100, spu_asm_ri("brsl", 0, 0, 0x40));  // to 0x200
        s.put32(0x200, spu_asm_ri("ai", 5, 5, 1));
        s.put32(0x204, spu_asm_ri("cgti", 6, 5, 4));
        s.put32(0x208, spu_asm_ri("brz", 6, 0, -66));  // back to 0x100
        // heq compares r7 with itself, so the halt is certain whatever r7 holds.
        s.put32(0x20C, spu_asm_rr("heq", 0, 7, 7));
        std::string log = stderr_of([&] { spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(log.find("[SPU-TRACE] halt at LS 0x0020C; last 32 calls (from->to):\n") != std::string::npos);
        ISO_CHECK(count_lines_with(log, "   0x00100 -> 0x00200") == 5);
        return true;
    });
}

// Plays the part of a native function that returns at once: it takes the return address from the
// link register, masks it to a word address in the 256 KB local store, and lets
// spu_indirect_branch pick what runs there.
uint64_t return_to_link(SpuContext* c) {
    c->pc = c->gpr[0][0] & 0x3FFFC;
    c->next_fn = spu_indirect_branch;
    return 0;
}

// Three calls leave the interpreter and return, but the budget allows two log lines.
TEST(SpuInterpDiag, TransferLogBudget) {
    RUN_ISOLATED(({{"SPU_INTERP_XFER_LOG", "2"}}), [] {
        test_register(253, 0x3000, return_to_link);
        TestSpu s(253, 0x100);
        // brasl takes an absolute word address, hence the shift by 2. As the function returns to
        // the link address, the calls run one after the other up to the stop.
        for (uint32_t at = 0x100; at < 0x10C; at += 4) s.put32(at, spu_asm_ri("brasl", 0, 0, 0x3000 >> 2));
        s.put32(0x10C, spu_asm_ri("stop", 0, 0, 1));
        std::string log = stderr_of([&] { spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(count_lines_with(log, "[interp-xfer]") == 2);
        ISO_CHECK(log.find("[interp-xfer] call 0x00100 -> 0x03000 img=253 owner=253 slot=-1 (base image) ls=00000000 "
                           "src=00000000 r1=0x00000\n") != std::string::npos);
        return true;
    });
}

// The notice takes the place of the third line: two addresses are printed, then the trace ends.
// The whole log is compared, so any further output fails the test.
TEST(SpuInterpDiag, PcTraceBudget) {
    RUN_ISOLATED(({{"SPU_TRACE_INTERP", "1"}, {"SPU_TRACE", "1"}, {"SPU_TRACE_MAX", "3"}}), [] {
        TestSpu s = counting_loop(10);
        std::string log = stderr_of([&] { spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(log == "00100\n00104\n-- SPU_TRACE_MAX reached; trace stopped --\n");
        return true;
    });
}

// The trace starts with a list dump. The list address in mfc_eal matches SPU_LS_DUMP_LIST, and
// SPU_TRACE_N then allows two lines, so the third il goes unreported.
TEST(SpuInterpDiag, OracleLinesAfterTheListDump) {
    std::filesystem::path dir = test_temp_dir("spu_oracle");
    std::filesystem::create_directories(dir);
    std::string file = (dir / "ls.bin").string();
    RUN_ISOLATED(({{"SPU_LS_DUMP_LIST", "0x3000"}, {"SPU_TRACE_N", "2"}, {"SPU_LS_DUMP_FILE", file.c_str()}}), [] {
        TestSpu s(-1, 0x3780);
        s->mfc_eal = 0x3000;
        s->mfc_lsa = 0x1000;
        // A list of 0 bytes has no elements, so the command sets off the dump without a transfer.
        s->mfc_size = 0;
        const SpuReg getl{MFC_GETL, 0, 0, 0};
        spu_wrch(s.get(), MFC_CMD, &getl);
        uint32_t at = 0x3780;
        // The immediates make the expected opcodes easy to check: il r3,7 is 0x40800000 with 7
        // shifted left by 7 (0x380) and register 3 added, which gives 0x40800383. The loop leaves
        // at on 0x378C for the stop.
        for (int i = 0; i < 3; i++, at += 4) s.put32(at, spu_asm_ri("il", 3 + i, 0, 7 + i));
        s.put32(at, spu_asm_ri("stop", 0, 0, 1));
        std::string log = stderr_of([&] { spu_interp_enter(s.get(), 0x3780); });
        ISO_CHECK(log.find("[oracle] T 03780 40800383 r3=00000007 00000007 00000007 00000007\n"
                           "[oracle] T 03784 40800404 r4=00000008 00000008 00000008 00000008\n") != std::string::npos);
        ISO_CHECK(count_lines_with(log, "[oracle]") == 2);
        return true;
    });
    // The directory is removed out here, after the isolated run that may write into it has ended.
    std::filesystem::remove_all(dir);
}

TEST(SpuInterpDiag, SoftwareFusedMultiplyAddGivesTheSameBits) {
    // In the first pair the product nearly cancels c, so bits lost by rounding it before the
    // addition would show in the result. The second pair adds a denormal to an ordinary product.
    const SpuReg a{0x3FF00000, 1, 0x40000000, 3}, b{0x3FB99999, 0x9999999A, 0xC0080000, 7}, c{0xBFB99999, 0x99999999, 1, 0};
    SpuReg want = spu_dp_madd(a, b, c, SPU_DP_MA);
    RUN_ISOLATED(({{"PS3_FP_SOFT_FMA", "1"}}), [&] {
        // Confirms that the switch took effect; otherwise the comparison could pass without the
        // software routine being used.
        ISO_CHECK(!spu_fma_hardware());
        SpuReg got = spu_dp_madd(a, b, c, SPU_DP_MA);
        for (int k = 0; k < 4; k++) ISO_CHECK(got[k] == want[k]);
        return true;
    });
}

} // namespace
