/*
 * Checks the text of the diagnostic dumps: host frames traced back to guest functions, guest stack
 * walks, the ring of recent indirect targets and the breadcrumbs kept per thread. Most tests
 * install a small made-up function table, pass in frame addresses or a prepared guest stack, and
 * compare the captured standard error. The addresses sit on both sides of each limit, so a changed
 * window shows up as a changed line. Ring and breadcrumb records are global, so the tests that
 * dump them in this process reset what they use first.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "diag_fixture.h"
#include "host/vm.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/diag_records.h"

namespace {

// The two starts lie 0x1000000 apart, more than any window tested here, so a frame near one cannot
// be taken for the other.
constexpr uint64_t kHostA = 0x7000000000ull; // made-up host starts of two lifted functions
constexpr uint64_t kHostB = 0x7001000000ull;

struct DescribeCase {
    const char* name;
    std::vector<uint64_t> frames;
    const char* want;
};

// A frame belongs to a function when it lies less than 0x20000 bytes past its host start. In the
// case with three frames, the first is 0x30000 past kHostA and is passed over, the second matches
// at +0x10, and the third is never needed.
TEST(DiagDumps, DescribeCallerTakesTheFirstFrameWithinItsWindow) {
    TestFunctionTable table(
        {{0x00010100, kHostA}, {0x00020200, kHostB}, {0x00030300, kHostB}, {0, kHostB + 0x40000}});
    const DescribeCase cases[] = {
        {"no frames", {}, "?"},
        {"last byte of the window", {kHostA + 0x1FFFF}, "func_00010100+0x1FFFF"},
        {"one past the window", {kHostA + 0x20000}, "?"},
        {"first matching frame wins", {kHostA + 0x30000, kHostA + 0x10, kHostB + 4}, "func_00010100+0x10"},
        {"equal host starts: the first row", {kHostB + 8}, "func_00020200+0x8"},
        {"a row without guest address", {kHostB + 0x40010}, "?"},
        {"below every row", {kHostA - 1}, "?"},
    };
    for (const DescribeCase& c : cases) {
        std::vector<void*> frames;
        for (uint64_t f : c.frames)
            frames.push_back(test_frame(f));
        char out[64];
        EXPECT_STREQ(diag_describe_frames(frames.data(), static_cast<int>(frames.size()), out, sizeof out),
                     c.want)
            << c.name;
    }
}

// With no rows, neither the made-up frame nor the test's own call stack can be matched, and both
// calls must fall back to a question mark.
TEST(DiagDumps, DescribeCallerWithAnEmptyTableOrFromPlainHostCodeIsUnknown) {
    TestFunctionTable table({});
    void* frame = test_frame(kHostA);
    char out[64];
    EXPECT_STREQ(diag_describe_frames(&frame, 1, out, sizeof out), "?");
    EXPECT_STREQ(diag_describe_caller(out, sizeof out), "?");
}

struct FrameLineCase {
    const char* name;
    // The dump under test, called with the frames, their count and the tag. The two dumps share
    // this signature, so one table covers both.
    void (*dump)(void* const*, int, const char*);
    std::vector<uint64_t> frames;
    const char* tag;
    const char* want;
};

// The backtrace prints offsets in hexadecimal and stops at 5120 bytes: 5119 appears as 13FF and
// the next byte is dropped. The chain reaches up to 0x200000 and prints the guest address without
// an offset. A null tag is printed as nothing by the first and as a question mark by the second.
TEST(DiagDumps, HostFrameLinesKeepTheirWindowsAndTags) {
    TestFunctionTable table({{0x00010100, kHostA}, {0x00020200, kHostB}});
    const FrameLineCase cases[] = {
        {"backtrace: 5119 in, 5120 out",
         diag_host_backtrace_frames,
         {kHostA + 5119, kHostA + 5120},
         "t",
         "[HOSTBT t] 00010100+13FF\n"},
        {"backtrace: null tag is empty",
         diag_host_backtrace_frames,
         {kHostB},
         nullptr,
         "[HOSTBT ] 00020200+0\n"},
        {"chain: below 0x200000",
         diag_guest_chain_frames,
         {kHostA + 0x1FFFFF, kHostA + 0x200000},
         "c",
         "[CHAIN:c] 00010100\n"},
        {"chain: null tag", diag_guest_chain_frames, {}, nullptr, "[CHAIN:?]\n"},
    };
    for (const FrameLineCase& c : cases) {
        std::vector<void*> frames;
        for (uint64_t f : c.frames)
            frames.push_back(test_frame(f));
        std::string err =
            captured_stderr([&] { c.dump(frames.data(), static_cast<int>(frames.size()), c.tag); });
        EXPECT_EQ(err, c.want) << c.name;
    }
}

// Only repeats in a row are dropped. kHostA + 8 follows kHostA + 4 and is skipped, kHostB + 0x8000
// is just outside the window, and kHostA + 12 is printed because another function came in between.
TEST(DiagDumps, HostToGuestLineSkipsRepeatsOfOneFunctionAndFollowsTheRvaLine) {
    TestFunctionTable table({{0x00010100, kHostA}, {0x00020200, kHostB}});
    void* frames[] = {test_frame(kHostA + 4), test_frame(kHostA + 8), test_frame(kHostB + 0x7FFF),
                      test_frame(kHostB + 0x8000), test_frame(kHostA + 12)};
    std::string err = captured_stderr([&] { diag_host_to_guest_frames(frames, 5, "g"); });
    std::istringstream lines(err);
    std::string rva, guest;
    std::getline(lines, rva);
    std::getline(lines, guest);
    // The offsets on this line depend on where the test program is loaded, so only its head is
    // compared.
    EXPECT_EQ(rva.rfind("[GCS:g] host rva:", 0), 0u) << rva;
    EXPECT_EQ(guest, "[GCS:g] host-bt->guest: func_00010100+0x4 func_00020200+0x7FFF func_00010100+0xC");
}

TEST(DiagDumps, LongFrameLinesStopAtTheirCaps) {
    TestFunctionTable table({{0x00010100, kHostA}});
    std::vector<void*> frames(48, test_frame(kHostA + 0x1234));
    std::string bt = captured_stderr([&] { diag_host_backtrace_frames(frames.data(), 48, "cap"); });
    // Each entry is 14 characters; entries stop once the text reaches 1520 characters.
    EXPECT_LT(bt.size(), 1600u);
    std::string chain = captured_stderr([&] { diag_guest_chain_frames(frames.data(), 48, "cap"); });
    // Counts occurrences rather than lines, as all 48 entries stand on one line. Unlike the
    // host-to-guest line, the chain keeps repeats.
    EXPECT_EQ(count_lines_with(chain, " 00010100"), 48);
}

// A guest stack of three frames at kSp: each frame's word at +4 is its back chain, the word at
// +20 of the next frame the saved link register.
constexpr uint32_t kSp = 0x0E100000;

// Gives each register except r1 a value that carries its own number, for example r28 = 0x1000 + 28
// = 0x101C, so a register printed under the wrong name is noticed.
PpuContext stack_context() {
    PpuContext ctx = test_guest_context(7);
    ctx.gpr[1] = kSp;
    ctx.cia = 0x00012340;
    ctx.lr = 0x00012350;
    for (int r = 0; r < 32; r++)
        if (r != 1) ctx.gpr[r] = 0x1000 + r;
    return ctx;
}

// Returns the line from head onwards without its line end, or an empty string if head is missing.
// For a last line without a line end the count becomes huge, and substr cuts it to the end of the
// text.
std::string line_starting(const std::string& text, const std::string& head) {
    size_t at = text.find(head);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

// The walk goes up from kSp and reads the saved link register of each next frame: 0x00012010 gives
// func_00012000+0x10, 0x0000FFFF is left out, and 0x00010044 gives func_00010000+0x44. The back
// chain then points down to kSp + 0x80, which ends the walk and so rules out an endless loop.
TEST(DiagDumps, GuestStackDumpWalksTheBackChainAndAnnotatesStackWords) {
    TestFunctionTable table({{0x00010000, kHostA}, {0x00012000, kHostB}});
    test_guest_memory();
    // Clears words left by other tests, which the stack scan could otherwise report as functions.
    std::memset(vm_base + kSp, 0, 0x1000);
    test_put32(kSp + 4, kSp + 0x100); // frame 1
    test_put32(kSp + 0x100 + 20, 0x00012010);
    test_put32(kSp + 0x100 + 4, kSp + 0x200); // frame 2: lr below 0x10000 adds nothing
    test_put32(kSp + 0x200 + 20, 0x0000FFFF);
    test_put32(kSp + 0x200 + 4, kSp + 0x300); // frame 3
    test_put32(kSp + 0x300 + 20, 0x00010044);
    test_put32(kSp + 0x300 + 4, kSp + 0x80); // points downward: the chain ends
    test_put32(kSp + 8, 0x00012010);         // stack words: repeated, zero offset, out of reach
    test_put32(kSp + 12, 0x00012010);
    test_put32(kSp + 16, 0x00012000);
    test_put32(kSp + 24, 0x00016000);
    PpuContext ctx = stack_context();
    std::string err = captured_stderr([&] { diag_guest_stack_dump(&ctx, "t"); });
    EXPECT_NE(err.find("[GSTACK:t] sp=0x0E100000 cia=0x00012340 lr=0x00012350 r3=0x00001003 r4=0x00001004 "
                       "r5=0x00001005 r28=0x0000101C r29=0x0000101D r31=0x0000101F r30=0x0000101E "
                       "r13=0x0000100D tid=7\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("      r0 : 00001000 0E100000 00001002"), std::string::npos) << err;
    EXPECT_NE(err.find("      r24: 00001018"), std::string::npos) << err;
    EXPECT_EQ(line_starting(err, "[GSTACK:t] chain:"),
              "[GSTACK:t] chain: func_00012000+0x10 func_00010000+0x44");
    // Comes from scanning the stack words, not from the chain. 0x00012010 is reported once,
    // 0x00012000 has offset zero, and 0x00016000 is 0x4000 past the nearest function. The second
    // entry is the link register saved in frame 3, at kSp + 0x314.
    EXPECT_EQ(line_starting(err, "[GSTACK:t] sp=0x0E100000:"),
              "[GSTACK:t] sp=0x0E100000: func_00012000+0x10 func_00010000+0x44");
    // 24 words, each printed as a space and eight digits.
    EXPECT_EQ(line_starting(err, "      rawstk:").size(), std::string("      rawstk:").size() + 24 * 9);
}

TEST(DiagDumps, GuestStackDumpStopsAtAClosedPageAndIgnoresNullContexts) {
    TestFunctionTable table({{0x00010000, kHostA}});
    constexpr uint32_t kEdge = 0x0E201000; // the page above is closed
    test_guest_memory();
    std::memset(vm_base + kEdge - 0x1000, 0, 0x1000);
    ASSERT_TRUE(host_vm_protect(vm_base + kEdge, 0x1000, HOST_PROT_NONE));
    PpuContext ctx = stack_context();
    // The back chain word at +4 is still readable and holds zero, so the chain line is printed
    // with no entries. The raw words stop after the two below the edge.
    ctx.gpr[1] = kEdge - 8; // two readable words
    std::string err = captured_stderr([&] {
        diag_guest_stack_dump(&ctx, nullptr);
        // A null context must print nothing at all, which is why its tag is searched for below.
        diag_guest_stack_dump(nullptr, "none");
    });
    ASSERT_TRUE(host_vm_protect(vm_base + kEdge, 0x1000, HOST_PROT_READWRITE));
    EXPECT_EQ(line_starting(err, "      rawstk:"), "      rawstk: 00000000 00000000");
    EXPECT_EQ(line_starting(err, "[GSTACK:?] chain:"), "[GSTACK:?] chain:");
    EXPECT_EQ(err.find("none"), std::string::npos);
    ctx.gpr[1] = kEdge; // the stack pointer itself unreadable: no raw-stack line at all
    // Closed only around the dump and opened again before the check, so that a failure does not
    // leave the page closed.
    ASSERT_TRUE(host_vm_protect(vm_base + kEdge, 0x1000, HOST_PROT_NONE));
    err = captured_stderr([&] { diag_guest_stack_dump(&ctx, "x"); });
    ASSERT_TRUE(host_vm_protect(vm_base + kEdge, 0x1000, HOST_PROT_READWRITE));
    EXPECT_EQ(err.find("rawstk"), std::string::npos) << err;
}

// Only two words remain above this stack pointer. An offset such as +20 gives 0x10000000C, which
// in 32 bits would wrap round to 0x0000000C and read the bottom of guest memory.
TEST(DiagDumps, GuestStackAtTheTopOfTheAddressSpaceReadsNothingBeyondIt) {
    TestFunctionTable table({});
    PpuContext ctx = stack_context();
    ctx.gpr[1] = 0xFFFFFFF8;
    std::string err = captured_stderr([&] { diag_guest_stack_dump(&ctx, "top"); });
    EXPECT_EQ(line_starting(err, "[GSTACK:top] chain:"), "[GSTACK:top] chain:");
}

// Of 1000 records the last 512 are numbers 488 to 999, so the dump runs from 0x001001E8 to
// 0x001003E7. Recording as tid 21 and dumping tid 5 shows that ids 16 apart share a ring.
TEST(DiagDumps, RingDumpShowsTheLast512TargetsOldestFirst) {
    constexpr uint32_t kTid = 5;
    // Resetting the counter is enough, as the 1000 records below overwrite all the entries that
    // the dump shows.
    diag_branch_rings[kTid].counter.store(0);
    for (uint32_t i = 0; i < 1000; i++)
        diag_ring_record(kTid + 16, 0x00100000 + i); // same ring as tid 5
    std::string err = captured_stderr([&] { diag_bctrl_ring_dump(kTid, "r"); });
    EXPECT_EQ(err.rfind("[BCTRL:r] tid=5 last 512 indirect targets: 001001E8 001001E9", 0), 0u)
        << err.substr(0, 80);
    EXPECT_NE(err.find(" 001003E7\n"), std::string::npos);
    // Counts entries, which all stand on one line. A ring without records prints nothing, not even
    // a heading.
    EXPECT_EQ(count_lines_with(err, " 001"), 512);
    EXPECT_EQ(captured_stderr([] { diag_bctrl_ring_dump(6, "empty"); }), "");
}

TEST(DiagDumps, RingDumpGoesToTheFileNamedByTheSwitch) {
    std::filesystem::create_directories(test_temp_dir("ring"));
    std::string path = (test_temp_dir("ring") / "ring.txt").string();
    // The switch is set for an isolated run, so the dumps of the other tests still go to standard
    // error.
    RUN_ISOLATED(({{"BCTRL_RING", path.c_str()}}), [&] {
        diag_ring_record(3, 0xABCD0000);
        diag_bctrl_ring_dump(3, "f");
        // Read back right after the dump, in the same process, so the line must have reached the
        // file by the time the dump returns.
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line == "[BCTRL:f] tid=3 last 1 indirect targets: ABCD0000";
    });
    // A one-character value, or a word that only switches the ring on, means standard error: no
    // file of that name appears in the current folder.
    for (const char* word : {"1", "on", "yes", "ON", "true"}) {
        RUN_ISOLATED_MATCHING(({{"BCTRL_RING", word}}),
                              "\\[BCTRL:e\\] tid=3 last 1 indirect targets: ABCD0001\n", [word] {
                                  diag_ring_record(3, 0xABCD0001);
                                  diag_bctrl_ring_dump(3, "e");
                                  // The pattern has already shown that the line went to standard
                                  // error; this makes sure that the word was not taken for a file
                                  // name too.
                                  return !std::filesystem::exists(word);
                              });
    }
}

// Thread ids 64 apart share a record: 66 falls on the record of 2 and is listed as t2, with the
// latest target and a count of 2. Id 63 is the last with a record of its own.
TEST(DiagDumps, BreadcrumbDumpListsThreadsThatCalled) {
    // Records left by other tests would add threads to the list or raise the counts.
    for (DiagBreadcrumb& b : diag_breadcrumbs)
        b = {};
    diag_breadcrumb_record(2, 0x00AA0000);
    diag_breadcrumb_record(66, 0x00AA0004); // the same record as tid 2
    diag_breadcrumb_record(63, 0x00BB0000);
    EXPECT_EQ(captured_stderr([] { diag_breadcrumb_dump("b"); }), "[BC:b]: t2=00AA0004(2) t63=00BB0000(1)\n");
    // The same counts come out a second time, so dumping does not clear the records.
    EXPECT_EQ(captured_stderr([] { diag_breadcrumb_dump(nullptr); }),
              "[BC:]: t2=00AA0004(2) t63=00BB0000(1)\n");
}

} // namespace
