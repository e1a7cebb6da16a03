/*
 * Makes system calls as a guest would and checks both the answer in r3 and what is printed about
 * the call. Small handlers planted in the global lv2_syscall_table take the place of real ones;
 * calls go through TestGuest::sc or unhandled_call, and stored results are read back from the
 * guest word at kWhere. Tests that count messages, set environment variables or depend on where
 * address allocation stands run under RUN_ISOLATED, because that state lasts as long as the
 * process. Planted handlers last as long too, so tests that use kOk or kFails install them first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "kernel_test_support.h"
#include "src/core/process/fpenv.h"
#include "src/core/syscall/lv2_entry_memory.h"
#include "src/core/syscall/lv2_syscall_diag.h"
#include "src/core/syscall/lv2_syscall_entry.h"

namespace {

constexpr uint32_t kBuffer = 0x00B00000, kWhere = 0x00A00000;
constexpr uint32_t kOk = 1000, kFails = 1001, kUnused = 998; // numbers no layer uses

// One handler succeeds with twice its r3, the other fails, so a result that was passed through can
// be told from an error. Call this again in each test that needs them: NumbersGoThroughTheTable
// leaves the kOk entry empty.
void install_test_entries() {
    lv2_syscall_table.entry[kOk] = [](PpuContext* c, Lv2SyscallTable*) -> int64_t { return c->gpr[3] * 2; };
    lv2_syscall_table.entry[kFails] = [](PpuContext*, Lv2SyscallTable*) { return lv2_error(CELL_EINVAL); };
}

// A tty write of `text` as the guest makes it; returns the length it was told.
uint32_t tty_write(const std::string& text, uint64_t number = SYS_TTY_WRITE) {
    std::memcpy(vm_base + kBuffer, text.data(), text.size());
    // Preset to a value that is no length used here, so a call that answers 0 without storing
    // anything is noticed.
    vm_write32(kWhere, 0xFFFFFFFF);
    // A failed call yields 0xBAD (2989), which matches none of the text lengths in the cases and
    // so fails the caller's comparison.
    return TestGuest(1).sc(number, {0, kBuffer, text.size(), kWhere}) == 0 ? vm_read32(kWhere) : 0xBAD;
}

// A number with no handler, called as translated code calls it (the harness wants a handler).
uint64_t unhandled_call(uint64_t number, uint64_t r3) {
    // Returns r3 as the call left it. Passing a nonzero r3 matters where zero is expected: it
    // shows that the entry wrote the zero and did not just leave the argument in place.
    TestGuest g(1);
    g.ctx.gpr[3] = r3;
    g.ctx.gpr[11] = number;
    lv2_syscall(&g.ctx);
    return g.ctx.gpr[3];
}

TEST(SyscallEntry, NumbersGoThroughTheTable) {
    install_test_entries();
    TestGuest g(1);
    EXPECT_EQ(g.sc(kOk, {21}), 42);
    EXPECT_EQ(g.sc(kFails), ERR(CELL_EINVAL));
    lv2_syscall_table.entry[kOk] = nullptr; // an empty entry is no handler
    EXPECT_EQ(unhandled_call(kOk, 21), 0u);
}

// The limit of 30 messages is shared by all numbers: 20 calls of 998 use up 20, so 20 calls of
// 2000 print just the remaining 10. A fresh process is needed because earlier unhandled calls
// would have used some of the 30.
TEST(SyscallEntry, NumbersWithoutAHandlerAnswerZeroAndTheFirst30SaySo) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStderr();
        bool zero = true;
        for (int i = 0; i < 20; i++)
            zero = zero && unhandled_call(kUnused, 7) == 0;
        for (int i = 0; i < 20; i++)
            zero = zero && unhandled_call(2000, 7) == 0;
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(zero);
        ISO_CHECK(count_lines_with(err, "[ppu] lv2_syscall 998 (stub)\n") == 20);
        ISO_CHECK(count_lines_with(err, "[ppu] lv2_syscall 2000 (stub)\n") == 10);
        // Counting bare line ends shows that nothing else was printed besides the 20 + 10 stub
        // lines.
        ISO_CHECK(count_lines_with(err, "\n") == 30);
        return true;
    });
}

struct TtyWrite {
    std::string text;
    int times;
    uint64_t number;
};

// One row is a sequence of writes made in a process of its own, with the exact text expected on
// each stream. no_dedupe is null wherever repeats should be folded.
struct TtyCase {
    const char* what;
    const char* no_dedupe; // TTY_NO_DEDUPE
    std::vector<TtyWrite> writes;
    std::string out, err;
};

TEST(SyscallEntry, TtyOutputReachesStandardOutput) {
    // Folding lets the first four copies through, marking the second to fourth on stderr, then
    // drops the rest except each 1000th. Seven ticks thus print four, and the differing tock
    // brings out the "repeated 7 times" line. For 2000 times "x" the output is 4 + 2 = 6
    // characters, with no closing line because no other text follows.
    static const TtyCase cases[] = {
        {"lines",
         nullptr,
         {{"hello from the guest\n", 1, SYS_TTY_WRITE}, {"and again\n", 1, SYS_TTY_WRITE_ALSO}},
         "hello from the guest\nand again\n",
         ""},
        {"repeats folded",
         nullptr,
         {{"tick\n", 7, SYS_TTY_WRITE}, {"tock\n", 1, SYS_TTY_WRITE}},
         "tick\ntick\ntick\ntick\ntock\n",
         "[tty] (x2) [tty] (x3) [tty] (x4) [tty] previous line repeated 7 times\n"},
        {"every 1000th repeat",
         nullptr,
         {{"x", 2000, SYS_TTY_WRITE}},
         "xxxxxx",
         "[tty] (x2) [tty] (x3) [tty] (x4) [tty] (x1000) [tty] (x2000) "},
        {"no folding", "", {{"same\n", 3, SYS_TTY_WRITE}}, "same\nsame\nsame\n", ""},
        {"long write",
         nullptr,
         {{std::string(20000, 'L'), 1, SYS_TTY_WRITE}},
         std::string(16384, 'L'),
         "[tty] suspicious len=20000 (buf=0x00B00000) clamped\n"},
    };
    for (const TtyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        RUN_ISOLATED(({{"TTY_NO_DEDUPE", c.no_dedupe}}), [&c] {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            bool told_all = true; // the guest is told the length it asked for, dropped or clamped
            for (const TtyWrite& w : c.writes)
                for (int i = 0; i < w.times; i++)
                    told_all = told_all && tty_write(w.text, w.number) == w.text.size();
            std::string out = testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            ISO_CHECK(out == c.out);
            ISO_CHECK(err == c.err);
            return told_all;
        });
    }
}

TEST(SyscallEntry, AddressAllocationAndMapping) {
    RUN_ISOLATED({}, [] {
        // Records 2.5 MB for id 0x1005. The mapping call passes just the id, so its size has to
        // come from this record.
        mmapper_memory_size_record(0x1005, 0x280000);
        struct {
            uint64_t number;
            std::initializer_list<uint64_t> args;
            uint32_t address;
        } const calls[] = {
            {SYS_ALLOCATE_ADDRESS, {0x100, 0, 0, kWhere}, 0x11000000},
            {SYS_ALLOCATE_ADDRESS, {0x200000, 0, 0, kWhere}, 0x11100000},
            {SYS_ALLOCATE_ADDRESS, {0x100, 0, 0x10000000, kWhere}, 0x20000000},
            {SYS_MAP_NEXT, {0x30000000, 0, 0, kWhere}, 0x30000000}, // the first mapping chooses the start
            {SYS_MAP_NEXT, {0x40000000, 0x1005, 0, kWhere}, 0x30100000},
            {SYS_MAP_NEXT, {0, 0, 0, kWhere}, 0x30400000},
        };
        // The expected addresses follow from 1 MB steps. A request of 0x100 bytes moves the next
        // address from 0x11000000 to 0x11100000; after 2 MB more, the next free address 0x11300000
        // is aligned up to 0x20000000. Mappings advance separately: 0x1005 starts at 0x30100000
        // and its 0x280000 bytes take 0x300000, so the next one starts at 0x30400000. The
        // 0x40000000 asked for in the second mapping has no effect.
        for (const auto& c : calls) {
            vm_write32(kWhere, 0);
            ISO_CHECK(TestGuest(1).sc(c.number, c.args) == 0 && vm_read32(kWhere) == c.address);
        }
        vm_write32(0x30100000 + 0x27FFFC, 1); // committed for the whole recorded size
        // An id with no recorded size answers 0.
        ISO_CHECK(mmapper_memory_size(0x1005) == 0x280000 && mmapper_memory_size(0x1100) == 0);
        ISO_CHECK(mmapper_memory_size(0x0FFF) == 0);

        TestGuest g(1);
        g.sc(SYS_USER_MEMORY_SIZE, {kWhere});
        return vm_read32(kWhere) == 0x10000000 && vm_read32(kWhere + 4) == 0x0C000000 &&
               g.sc(SYS_USER_MEMORY_SIZE) == 0;
    });
}

// Ranges end at the top of the guest space at the latest: the guest may use them to their last
// byte, and what would pass the top is refused rather than wrapped to low memory.
TEST(SyscallEntry, AddressesAndMappingsStopAtTheTop) {
    // The rows depend on their order, as each allocation starts where the last successful one
    // ended. The first ends at 0x11000000 + 0xE0000000 = 0xF1000000. The three refusals must not
    // move that point, so 0x0F000000 bytes still fit and end exactly at 0x100000000.
    RUN_ISOLATED({}, [] {
        mmapper_memory_size_record(0x1006, 0x200000);
        const int64_t nomem = ERR(CELL_ENOMEM);
        struct {
            uint64_t number;
            std::initializer_list<uint64_t> args;
            int64_t r3;
            uint32_t address; // stored at kWhere, 0 for none
        } const calls[] = {
            {SYS_ALLOCATE_ADDRESS, {0xE0000000, 0, 0, kWhere}, 0, 0x11000000},
            {SYS_ALLOCATE_ADDRESS, {0x10000000, 0, 0, kWhere}, nomem, 0},      // would end past the top
            {SYS_ALLOCATE_ADDRESS, {0x100, 0, 0x100000000, kWhere}, nomem, 0}, // aligned, it starts there
            {SYS_ALLOCATE_ADDRESS, {~uint64_t{0}, 0, 0, kWhere}, nomem, 0},    // larger than the whole space
            {SYS_ALLOCATE_ADDRESS, {0x0F000000, 0, 0, kWhere}, 0, 0xF1000000}, // ends at the top
            {SYS_ALLOCATE_ADDRESS, {0x100, 0, 0, kWhere}, nomem, 0},           // nothing is left
            {SYS_MAP_NEXT, {0xFFE00000, 0x1006, 0, kWhere}, 0, 0xFFE00000},    // 2 MB, ending at the top
            {SYS_MAP_NEXT, {0, 0, 0, kWhere}, nomem, 0},
        };
        for (const auto& c : calls) {
            // Zero is also the expected address of the refused rows, so this checks that a refusal
            // stores nothing.
            vm_write32(kWhere, 0);
            ISO_CHECK(TestGuest(1).sc(c.number, c.args) == c.r3 && vm_read32(kWhere) == c.address);
        }
        // The last word of the guest space belongs to the 2 MB mapping at 0xFFE00000 and has to be
        // usable.
        vm_write32(0xFFFFFFFC, 0x5A5A5A5A);
        return vm_read32(0xFFFFFFFC) == 0x5A5A5A5A;
    });
}

TEST(SyscallEntry, TraceOfFailedCallsOnly) {
    RUN_ISOLATED(({{"PS3_SCTRACE", "fail"}}), [] {
        install_test_entries();
        testing::internal::CaptureStderr();
        TestGuest g(1);
        g.sc(kOk, {1});
        g.sc(kFails, {0x11, 0x22, 0x33, 0x44});
        std::string err = testing::internal::GetCapturedStderr();
        // The successful kOk call must leave no line; the count of one covers that before the text
        // of the failing call is checked.
        ISO_CHECK(count_lines_with(err, "[sc]") == 1);
        ISO_CHECK(count_lines_with(
                      err, "[sc] 1001(0x11, 0x22, 0x33, 0x44) -> 0xFFFFFFFF80010002 tid=1 glr=0x00000000 "
                           "from ?\n") == 1);
        return true;
    });
}

// Three equal failures give one line, and the successful call gives none. Comparing the whole of
// stderr rules out anything further. The line shows the error as 32 bits, while the trace in
// TraceOfFailedCallsOnly shows it sign-extended to 64.
TEST(SyscallEntry, EachFailureIsReportedOnce) {
    RUN_ISOLATED(({{"LV2_ERRDBG", "1"}}), [] {
        install_test_entries();
        testing::internal::CaptureStderr();
        TestGuest g(1);
        for (int i = 0; i < 3; i++)
            g.sc(kFails, {1, 2, 3, 4, 5, 6, 7});
        g.sc(kOk, {0});
        std::string err = testing::internal::GetCapturedStderr();
        return err ==
               "[lv2err] syscall 1001(r3=0x00000001 r4=0x00000002 r5=0x00000003 r6=0x00000004 r7=0x00000005 "
               "r8=0x00000006 r9=0x00000007) -> 0x80010002 lr=0x00000000\n";
    });
}

// The blocking profile's clock, moved on by the calls themselves: each takes r3 milliseconds.
uint64_t g_profile_ms = 1000;
uint64_t profile_clock_ms() {
    return g_profile_ms;
}
// Moving the clock inside the handler makes the time measured around the call exactly r3, with no
// real waiting. The zero result is the ret=00000000 in the report.
int64_t takes_r3_ms(PpuContext* c, Lv2SyscallTable*) {
    g_profile_ms += c->gpr[3];
    return 0;
}

// The clock runs 1000, 1171, 1320, 1328, 1335, 3171, so the last long call ends 2000 ms after the
// first one ended. The summary adds up calls too short for a [BLOCK] line as well: 171 + 149 +
// 1836 = 2156 ms over 3 calls. The receives total 15 ms and stay out of it.
TEST(SyscallEntry, EnterLinesAndBlockingProfile) {
    RUN_ISOLATED(({{"PS3_SCENTER", ""}, {"PS3_SCBLOCK_PROF", ""}}), [] {
        install_test_entries();
        // Has to be in place before the first call, or real time would get into the measurements.
        lv2_diag_clock_ms = profile_clock_ms;
        lv2_syscall_table.entry[kOk] = takes_r3_ms;
        lv2_syscall_table.entry[SYS_EVENT_QUEUE_RECEIVE] = takes_r3_ms;
        testing::internal::CaptureStderr();
        TestGuest g(1);
        g.sc(kOk, {0xAB}); // 171 ms: blocked; the first profiled call starts the summary period
        unhandled_call(kUnused, 0);
        g.sc(kOk, {149});                   // not above 149
        g.sc(SYS_EVENT_QUEUE_RECEIVE, {8}); // a receive: from 8 ms on
        g.sc(SYS_EVENT_QUEUE_RECEIVE, {7});
        g.sc(kOk, {1836}); // 2000 ms after the first: the summary of numbers with 300 ms or more
        g.sc(kOk, {0});    // a new period
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[sc-enter] #1 num=1000 tid=1 a3=0xAB a4=0x0 lr=0x00000000\n") == 1);
        ISO_CHECK(count_lines_with(err, "[sc-enter] #2 num=998 ") == 1);
        ISO_CHECK(count_lines_with(err, "[ppu] lv2_syscall 998 (stub)\n") == 1);
        // The calls of 171, 8 and 1836 ms; those of 149, 7 and 0 ms are below their limits.
        ISO_CHECK(count_lines_with(err, "[BLOCK] ") == 3);
        ISO_CHECK(count_lines_with(err, "[BLOCK] syscall 1000 blocked 171ms  caller=func_") == 1);
        // The detail line prints r3 as the queue for an ordinary number too: 0xAB is the 171
        // passed to kOk.
        ISO_CHECK(count_lines_with(
                      err, "  queue=000000AB evbuf=00000000 timeout=00000000 -> ret=00000000 tid=1\n") == 1);
        ISO_CHECK(count_lines_with(err, "[BLOCK] syscall 130 blocked 8ms  caller=func_") == 1);
        ISO_CHECK(count_lines_with(err, "[BLOCK] syscall 1000 blocked 1836ms  caller=func_") == 1);
        ISO_CHECK(count_lines_with(err, "[BLOCKSUM]") == 1);
        return count_lines_with(err, "[BLOCKSUM] syscall 1000: 2156ms total over 3 calls (last 2s)\n") == 1;
    });
}

TEST(SyscallEntry, ChangedFloatingPointControlIsRestoredAndReported) {
    RUN_ISOLATED({}, [] {
        // The main thread's start has set its floating-point environment up.
        lv2_syscall_table.entry[kOk] = [](PpuContext*, Lv2SyscallTable*) -> int64_t {
            // Turns on flush-to-zero (0x8000) and denormals-are-zero (0x0040). On top of the
            // default 0x1F80 this gives the 0x9FC0 named in the message.
            _mm_setcsr(_mm_getcsr() | 0x8040);
            return 0;
        };
        testing::internal::CaptureStderr();
        TestGuest(1).sc(kOk);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(err ==
                  "[fp] MXCSR changed to 0x9FC0 on a guest thread (found after: lv2 syscall); restored to "
                  "0x1F80 (1 time(s))\n");
        // The status bits are masked out because ordinary arithmetic may set them; the control
        // bits are what must be back.
        return (_mm_getcsr() & ~FPENV_STATUS_BITS) == 0x1F80;
    });
}

} // namespace
