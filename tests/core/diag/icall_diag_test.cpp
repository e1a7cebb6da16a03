/*
 * Makes indirect guest calls with diagnostic environment switches set and compares the printed
 * text with a pattern. A case holds a name, its environment, a body and the expected pattern. Its
 * body first registers guest functions through with_functions, then usually calls through
 * call_indirect, which builds a fresh context with known register values, so that the patterns can
 * spell out exact numbers. Bodies that must inspect or change registers build the context
 * themselves. The unresolved-call dump and the file-controlled call gate have tests of their own
 * after the table.
 */
#include <chrono>
#include <cstdio>
#include <thread>

#include "../calls/guest_fixture.h"
#include "diag_fixture.h"
#include "src/core/calls/indirect_call.h"
#include "src/core/diag/diag_records.h"
#include "src/core/diag/icall_diag.h"

namespace {

constexpr uint32_t kFn = 0x00D40000;
constexpr uint32_t kObj = 0x10003100;

PpuContext caller(uint32_t target, uint64_t tid = 1) {
    PpuContext ctx = test_guest_context(tid);
    ctx.ctr = target;
    ctx.gpr[3] = kObj;
    // Minus two as a 64-bit register. The call trace prints it signed as r5=-2, while the library
    // traces print the low word 0xFFFFFFFE.
    ctx.gpr[4] = 0x78;
    ctx.gpr[5] = static_cast<uint64_t>(-2);
    ctx.lr = 0x00D00010;
    return ctx;
}

// The context is local to the call, so register changes made by the callee are lost on return and
// the next call starts from the same values.
void call_indirect(uint32_t target, uint64_t tid = 1) {
    PpuContext ctx = caller(target, tid);
    ps3_indirect_call(&ctx);
}

void plain_fn(PpuContext* ctx) { ctx->gpr[3] = 0; }
// Breaks two registers by known amounts: r14 goes from 0 to 0xFF and r1 from 0x0FE00000 to
// 0x0FDFFFF0, the figures the call-preservation pattern expects.
void clobbers_r14(PpuContext* ctx) { ctx->gpr[14] ^= 0xFF, ctx->gpr[1] -= 0x10; }

// Registers a function that changes only r3 and, 0x100 above it, one that damages r1 and r14.
// Cases that need a target to return zero use the first.
void with_functions() {
    test_game_library();
    ppu_function_insert(kFn, plain_fn);
    ppu_function_insert(kFn + 0x100, clobbers_r14);
}

const IsolatedCase kIcallCases[] = {
    {"call trace counts down and keeps its filters",
     {{"PS3_CALLTRACE", "2"}, {"PS3_CALLTRACE_R5", "-2"}},
     [] {
         with_functions();
         // Four calls against a count of 2: the pattern accepts exactly two pairs of lines, so the
         // last two calls must print nothing. The r5 filter matches here because caller() loads
         // -2.
         for (int i = 0; i < 4; i++)
             call_indirect(kFn);
         return true;
     },
     "^(\\[CALL\\] -> 0x00D40000 r3=0x10003100 r4=0x00000078 r5=-2 lr=0x00D00010 from=[^\n]* tid=1\n"
     "\\[CALL\\]    r28=0x00000000 r29=0x00000000 r30=0x00000000 r31=0x00000000\n){2}$"},
    {"call trace filtered to another target prints nothing",
     {{"PS3_CALLTRACE", "5"}, {"PS3_CALLTRACE_TO", "D40100"}},
     [] {
         // The filter is hexadecimal without a prefix, D40100, which is kFn + 0x100. The call goes
         // to kFn, so the count of 5 alone must not produce a line.
         with_functions();
         call_indirect(kFn);
         return true;
     },
     "^$"},
    {"call trace on r5 that differs prints nothing",
     {{"PS3_CALLTRACE", "5"}, {"PS3_CALLTRACE_R5", "0x10"}},
     [] {
         with_functions();
         call_indirect(kFn);
         return true;
     },
     "^$"},
    {"null calls: four lines, one dump, then one notice",
     {},
     [] {
         with_functions();
         // Seven calls by one thread: the first four print a report, the fifth prints the closing
         // notice, and calls five to seven leave only the bctr line. That is why the pattern ends
         // with three of those.
         for (int i = 0; i < 7; i++)
             call_indirect(0, 3);
         return true;
     },
     "^(\\[null-call\\] guest called a NULL function pointer \\(near lr=0x00D00010, tid=3\\) r3=10003100 "
     "r9=00000000 "
     "r10=00000000 r11=00000000 r12=00000000\n(\\[GSTACK:nc\\][^\n]*\n(      "
     "[^\n]*\n)*\\[GSTACK:nc\\][^\n]*\n"
     "\\[GSTACK:nc\\][^\n]*\n)?\\[ppu\\] bctr to NULL[^\n]*\n){4}\\[null-call\\] tid=3: further null calls "
     "not shown\n"
     "(\\[ppu\\] bctr to NULL[^\n]*\n){3}$"},
    {"null-call report switched off",
     {{"PS3_NULL_CALL", "0"}},
     [] {
         with_functions();
         // Switching the report off must leave the separate bctr line in place, so the pattern is
         // one line and not empty.
         call_indirect(0, 3);
         return true;
     },
     "^\\[ppu\\] bctr to NULL[^\n]*\n$"},
    {"call-preservation check reports a target once",
     {{"PPU_CSCHECK", "1"}},
     [] {
         with_functions();
         // plain_fn writes only r3, a register a callee may change, so this call must stay silent.
         // The damaging target is then called twice and may appear once.
         call_indirect(kFn);
         call_indirect(kFn + 0x100);
         call_indirect(kFn + 0x100);
         return true;
     },
     "^\\[cscheck\\] target 0x00D40100 changed: r1 0FE00000->0FDFFFF0 r14 00000000->000000FF\n$"},
    {"return watch with its host frames",
     {{"PPU_RETWATCH", "0"}},
     [] {
         with_functions();
         // A setting of "0" still yields the line here, unlike PS3_NULL_CALL, where "0" silences
         // the report. plain_fn returns 0 in r3, which is the value printed.
         call_indirect(kFn);
         return true;
     },
     "^\\[RETWATCH\\] vcall -> func_00D40000 returned r3=0x00000000\n      RET-hostbt:[^\n]*\n$"},
    {"configuration supply takes the supplied word for an empty field",
     {{"DRIM_FORCE_RTCFG", "0x1234"}},
     [] {
         with_functions();
         // Copies the first changed argument into the result, so the check below can see which
         // word the callee really received in r4.
         ppu_function_insert(ICALL_RTCFG_TARGET, [](PpuContext* c) { c->gpr[3] = c->gpr[4]; });
         // Clears 0x20 bytes, the eight words that the pattern lists. The field at +0x18F4 is the
         // sixth of them, and being zero it makes the supplied word take over.
         for (uint32_t a = 0x10200000 + 0x18E0; a < 0x10200000 + 0x1900; a += 4)
             vm_write32(a, 0);
         PpuContext ctx = caller(ICALL_RTCFG_TARGET);
         // Replaces the 0x78 set by caller(), so the callee would return 0 if no configuration
         // were supplied. r29 carries the object address that the trace prints as obj.
         ctx.gpr[4] = 0;
         ctx.gpr[29] = 0x10200000;
         ps3_indirect_call(&ctx);
         return ctx.gpr[3] == 0x1234;
     },
     "^\\[DRIM-RTCFG\\] obj=0x10200000 read cfg=0x00000000\n\\[DRIM-RTCFG\\] obj\\+0x18E0\\.\\.0x1900:( "
     "00000000){8}\n"
     "\\[DRIM-RTCFG\\] field was 0; using supplied 0x00001234\n"
     "\\[DRIM-RTCFG\\] supplying config 0x00001234 \\(from 0x10200000\\+0x18F4\\)\n$"},
    {"library traces: every SPU-library call, each library target once, each in its own range",
     {{"SPURS_TRACE", "1"}, {"PS3_PRX_CALLTRACE", "1"}},
     [] {
         with_functions();
         ppu_function_insert(0x30012520, plain_fn);
         ppu_function_insert(0x30031200, plain_fn);
         // Called twice but expected once in the output. The other address must show up only under
         // SPURSTRACE, so a target reported by both traces would fail the pattern.
         call_indirect(0x30012520);
         call_indirect(0x30012520);
         call_indirect(0x30031200);
         return true;
     },
     "^\\[LIBTRACE\\] #1 libsre 0x30012520 r3=0x10003100 r4=0x00000078 r5=0xFFFFFFFE <CreateTask>\n"
     "\\[SPURSTRACE\\] call libsre 0x30031200  r3=0x10003100 r4=0x00000078 r5=0xFFFFFFFE\n$"},
    {"garbage call: chain, memory words and host frames",
     {{"PPU_VCALL_DUMP", "10300000"}, {"PPU_VCALL_BT", "1"}},
     [] {
         with_functions();
         // Fills 24 words with their own addresses, so the dump proves its own position: it starts
         // with 10300000 and ends with 1030005C.
         for (uint32_t a = 0x10300000; a < 0x10300060; a += 4)
             vm_write32(a, a);
         // Builds a two-frame stack. The low half of the back chain is at +4 and that of the saved
         // return address at +0x14, because guest doublewords are big-endian. The zero link in the
         // second frame ends the walk after 0xd00044.
         vm_write32(TEST_STACK_POINTER + 4, TEST_STACK_POINTER + 0x40);
         vm_write32(TEST_STACK_POINTER + 0x40 + 0x14, 0x00D00044);
         vm_write32(TEST_STACK_POINTER + 0x40 + 4, 0);
         call_indirect(0x18000000);
         return true;
     },
     "^\\[ppu\\] garbage vcall -> 0x18000000 [^\n]*chain: 0xd00044\n\\[ppu\\]   mem@10300000: 10300000 "
     "10300004"
     "[^\n]* 1030005C\n      GVBT this=0x10003100 r2=0x00C0FFEE lr=0x00D00010 rva:[ 0-9A-F]*\n$"},
    {"ring and breadcrumbs record slow-path targets",
     {{"BCTRL_RING", "1"}, {"PS3_BREADCRUMB", "1"}},
     [] {
         with_functions();
         call_indirect(kFn, 9);
         call_indirect(kFn + 0x100, 9);
         // Both records are indexed by thread id, here 9. After two calls the second target is in
         // ring slot 1 and is also the last breadcrumb. Neither switch prints anything, hence the
         // empty pattern.
         return diag_branch_rings[9].counter.load() == 2 && diag_branch_rings[9].target[1] == kFn + 0x100 &&
                diag_breadcrumbs[9].count == 2 && diag_breadcrumbs[9].last_target == kFn + 0x100;
     },
     "^$"},
};

TEST(IcallDiag, SwitchesWriteTheirLines) {
    for (const IsolatedCase& c : kIcallCases)
        run_isolated_case(c);
}

TEST(IcallDiag, UnresolvedCallsDumpThreeTimesAndScanMemoryOnce) {
    run_isolated_case({"unresolved dump",
                       {},
                       [] {
                           with_functions();
                           vm_write32(0x0E300000, 0x00ABCDE0);  // a register points near a copy of the target
                           // A second copy of the bad target, far from any register, which only
                           // the memory scan can find. Together with the word above it gives
                           // total=2, listed from the lower address up.
                           vm_write32(0x00020000, 0x00ABCDE0);
                           // Five different targets, 0x00ABCDE0 to 0x00ABCDF0 in steps of 4, so
                           // the limit on dumps is reached by distinct addresses and not by
                           // repeats of one.
                           for (uint32_t t = 0x00ABCDE0; t < 0x00ABCDF4; t += 4) {
                               PpuContext ctx = caller(t);
                               // Sixteen bytes above the planted word, which the dump reports as
                               // r20 with offset -16.
                               ctx.gpr[20] = 0x0E300010;
                               ps3_indirect_call(&ctx);
                           }
                           return true;
                       },
                       "host_ra=[^\n]*\n      UNRES-bt rva:[^\n]*\n      UNRES-guest:[ ?]*\n"
                       "      cia=0x00000000 lr=0x00D00010 r2=0x00C0FFEE r3=0x10003100 r11=0x00000000 r12=0x00000000\n"
                       "      r0 : 00000000 0FE00000 00C0FFEE 10003100 00000078 FFFFFFFE 00000000 00000000\n.*"
                       "      BADWORD @0x0E300000 = 0x00ABCDE0  \\(r20=0x0E300010 -16\\)\n"
                       "      CTX@0E300000-0x20:[^\n]*\n      RAMSCAN 0x00ABCDE0 at: 00020000 0E300000  \\(total=2\\)\n"
                       "(.*host_ra=){2}"});
}

TEST(IcallDiag, CallGateCountsWhileItsFileExists) {
    // Static because the body is a lambda without captures, and because the environment entry
    // keeps a pointer into this string.
    static std::string gate;
    std::filesystem::create_directories(test_temp_dir("gate"));
    gate = (test_temp_dir("gate") / "gate").string();
    std::fclose(std::fopen(gate.c_str(), "w"));
    run_isolated_case({"call gate",
                       {{"PS3_ICALL_GATE", gate.c_str()}, {"PS3_ICALL_TRACE", "4"}},
                       [] {
                           with_functions();
                           call_indirect(kFn, 4); // the first look arms the gate
                           call_indirect(kFn, 4);
                           call_indirect(kFn + 0x100, 5);
                           // Entries are per thread and target: two calls by thread 4 to kFn share
                           // one, and thread 5 adds the second. The trace setting 4 matches only
                           // the first thread, hence two [ict] lines.
                           ISO_CHECK(icall_gate_entries() == 2);
                           // Removing the file closes the gate, but only a later call notices it.
                           // The loop below therefore has to go on calling, which adds thread 6 as
                           // a third entry before the table is printed and emptied.
                           std::remove(gate.c_str());
                           // The file is looked for at most every 101 ms: call until the table is printed.
                           ISO_CHECK(test_wait_until([] {
                               call_indirect(kFn + 0x100, 6);
                               return icall_gate_entries() == 0;
                           }));
                           return true;
                       },
                       // Largest count first: thread 6 called until the gate closed, any number of times.
                       "^\\[ict\\] 00D40000 0\n\\[ict\\] 00D40000 0\n(\\[icall\\] (tid=4 target=0x00D40000 calls=2 "
                       "ret0=2|tid=5 target=0x00D40100 calls=1 ret0=0|tid=6 target=0x00D40100 calls=[0-9]+ ret0=0)\n){3}$"});
}

} // namespace
