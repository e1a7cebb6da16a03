/*
 * Runs debug console commands and checks the text they print on standard error, often character
 * for character, along with the bytes they leave in guest memory. Most tests prepare guest memory,
 * issue commands directly through a small capture helper and compare the answers. The last one
 * drives the console thread through its command file in a separate process and reads the replies
 * from the file beside it.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include "diag_fixture.h"
#include "host/vm.h"
#include "src/core/diag/console.h"

namespace {

// The command runs on the calling thread, so its whole answer has been captured by the time this
// returns.
std::string run(const char* line) {
    return captured_stderr([&] { debug_console_run(line); });
}

struct ConsoleCase {
    const char* line;
    const char* want;  // whole answer
};

// Addresses and poke values are read as hexadecimal, dump lengths as decimal: 17 bytes fill one
// row of 16 and leave one byte for a second, padded row. poke16 keeps the low 16 bits, so 12345
// becomes 0x2345. A known command without its arguments gets the same answer as an unknown one.
TEST(DebugConsole, CommandsAnswerInTheirFormats) {
    test_guest_memory();
    std::memcpy(vm_base + 0x1000, "ABCDEFGHIJKLMNOPQ", 17);
    vm_base[0x1010] = 0x7F;
    const ConsoleCase cases[] = {
        {"mem 1000 17",
         "  0x00001000 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n"
         "  0x00001010 7F " "                                             " " |.               |\n"},
        {"poke16 2000 12345", "  [0x00002000] = 0x2345\n"},
        {"poke32 2004 deadbeef", "  [0x00002004] = 0xDEADBEEF\n"},
        {"find32", "  ? 'find32' -- try 'help'\n"},
        {"qbset 1", "  ? 'qbset' -- try 'help'\n"},
        {"mem", "  ? 'mem' -- try 'help'\n"},
        {"prof", "  ? 'prof' -- try 'help'\n"},
        {"frobnicate now", "  ? 'frobnicate' -- try 'help'\n"},
        {"hle", "  last HLE = 0x00000000 ()\n"},
        {"prof 4000000000", "  cannot open tid 4000000000\n"},
        {"", ""},
    };
    for (const ConsoleCase& c : cases) EXPECT_EQ(run(c.line), c.want) << c.line;
    // Guest memory is big-endian, so the high byte of 0x2345 comes first.
    EXPECT_EQ(vm_base[0x2000], 0x23);
    EXPECT_EQ(vm_base[0x2001], 0x45);
    EXPECT_EQ(vm_base[0x2004], 0xDE);
}

// A row holds 16 bytes, so the default of 64 gives 4 rows and the largest length, 4096, gives 256.
// The dump at FFFFFFF8 has only 8 bytes left before the top of memory and stops after one row.
TEST(DebugConsole, DumpLengthsOutsideOneTo4096MeanSixtyFourBytes) {
    test_guest_memory();
    const std::pair<const char*, int> cases[] = {{"mem 1000 0", 4}, {"mem 1000", 4}, {"mem 1000 4097", 4},
                                                 {"mem 1000 4096", 256}, {"mem 1000 1", 1}, {"mem FFFFFFF8 16", 1}};
    for (const auto& c : cases) EXPECT_EQ(count_lines_with(run(c.first), "  0x"), c.second) << c.first;
}

// The dump starts 8 bytes below the closed page, so half of its row is real and half is question
// marks. The poke32 at D0FFFFE has two bytes on each side of the boundary and must be refused as a
// whole.
TEST(DebugConsole, ClosedPagesAreNeitherReadNorWritten) {
    test_guest_memory();
    constexpr uint32_t kClosed = 0x0D100000;
    std::memset(vm_base + kClosed - 0x1000, 0x41, 0x1000);
    ASSERT_TRUE(host_vm_protect(vm_base + kClosed, 0x1000, HOST_PROT_NONE));
    std::string dump = run("mem D0FFFF8 16");
    std::string poke = run("poke32 D0FFFFE 1") + run("poke16 D100000 1");
    // Opened again before the checks, so that a failed expectation does not leave the page closed
    // for later tests.
    ASSERT_TRUE(host_vm_protect(vm_base + kClosed, 0x1000, HOST_PROT_READWRITE));
    EXPECT_EQ(dump, "  0x0D0FFFF8 41 41 41 41 41 41 41 41 ?? ?? ?? ?? ?? ?? ?? ??  |AAAAAAAA........|\n");
    EXPECT_EQ(poke, "  [0x0D0FFFFE] is closed\n  [0x0D100000] is closed\n");
    // The last open byte keeps its 0x41, which shows that the refused poke32 did not write its
    // first half.
    EXPECT_EQ(vm_base[kClosed - 1], 0x41);
}

// What counts is where the write ends. Four bytes at FFFFFFFC end exactly at 0x100000000 and fit,
// while four at FFFFFFFE would end at 0x100000002 and are refused.
TEST(DebugConsole, WritesAcrossTheTopOfGuestMemoryAreRefused) {
    test_guest_memory();
    const ConsoleCase cases[] = {
        {"poke32 fffffffe 1", "  [0xFFFFFFFE] runs past the top of guest memory (0x100000000)\n"},
        {"poke32 ffffffff 1", "  [0xFFFFFFFF] runs past the top of guest memory (0x100000000)\n"},
        {"poke16 ffffffff 1", "  [0xFFFFFFFF] runs past the top of guest memory (0x100000000)\n"},
        {"poke32 fffffffc 1", "  [0xFFFFFFFC] = 0x00000001\n"},
        {"poke16 fffffffe 2", "  [0xFFFFFFFE] = 0x0002\n"},
    };
    for (const ConsoleCase& c : cases)
        EXPECT_EQ(run(c.line), c.want) << c.line;
    // Nothing reached the bytes past the 4 GB space.
    EXPECT_EQ(vm_base[VM_GUEST_SPACE], 0);
    EXPECT_EQ(vm_base[VM_GUEST_SPACE + 1], 0);
}

TEST(DebugConsole, HelpStatAndKnobs) {
    test_guest_memory();
    std::string help = run("help");
    // Counts line ends, so help must print exactly 8 lines.
    EXPECT_EQ(count_lines_with(help, "\n"), 8);
    EXPECT_EQ(help.rfind("  threads          stacks of every guest thread, symbolised\n", 0), 0u);
    std::string stat = run("stat");
    EXPECT_NE(stat.find("  uptime   "), std::string::npos);
    EXPECT_NE(stat.find("\n  flips    "), std::string::npos);
    EXPECT_NE(stat.find("\n  last HLE 0x00000000 ()\n  vm_base  live\n"), std::string::npos);
    // The argument of knobs is a prefix: PS3_SA selects the two sample switches and leaves out
    // PS3_SOMETHING, and the total counts only what was selected. A name such as QVRA_OTHER is not
    // listed even without a prefix.
    TestEnvScope env({{"PS3_SAMPLE", "1"}, {"PS3_SAMPLE_MAIN", "1"}, {"PS3_SOMETHING", "x"}, {"QVRA_OTHER", "y"}});
    std::string knobs = run("knobs PS3_SA");
    EXPECT_EQ(knobs, "  PS3_SAMPLE=1\n  PS3_SAMPLE_MAIN=1\n  (2 set; docs/DIAGNOSTICS.md lists all of them)\n");
    EXPECT_EQ(count_lines_with(run("knobs"), "QVRA_OTHER"), 0);
}

TEST(DebugConsole, SearchesSkipUntouchedMemoryAndSetMembers) {
    test_guest_memory();
    constexpr uint32_t kAt = 0x0D000000;
    test_put32(kAt, 0x5A5A1234);
    test_put32(kAt + 0x100, 0x5A5A1234);
    // Members: {flags with 0x10000 in the low 23 bits, key, 0 or 1}.
    test_put32(kAt + 0x200, 0x80010000), test_put32(kAt + 0x204, 0xBEEF), test_put32(kAt + 0x208, 1);
    // Same key, but the third word is 2, which no member can hold, so qbset must pass over it and
    // leave the 2 in place.
    test_put32(kAt + 0x300, 0x00010000), test_put32(kAt + 0x304, 0xBEEF), test_put32(kAt + 0x308, 2);
    // The last word of a 64 KB granule, and the first page of a granule of its own.
    test_put32(kAt + 0xFFFC, 0x5A5A1234);
    test_put32(kAt + 0x30000, 0x5A5A1234);
    std::string found = run("find32 5a5a1234");
    // One unbroken string, so the four hits must come in ascending order with nothing between
    // them. Hits elsewhere in memory are allowed, which is why the total is not compared.
    EXPECT_NE(found.find("  0x0D000000\n  0x0D000100\n  0x0D00FFFC\n  0x0D030000\n"), std::string::npos) << found;
    EXPECT_NE(found.find("hit(s)\n"), std::string::npos);
    EXPECT_EQ(run("qbset beef 5"), "  qbset 0x0000BEEF = 5: 1 member(s)\n");
    // The top bit of 0x80010000 lies outside the low 23 bits, so this record still counts as a
    // member and takes the new value.
    EXPECT_EQ(vm_read32(kAt + 0x208), 5u);
    EXPECT_EQ(vm_read32(kAt + 0x308), 2u);
}

TEST(DebugConsole, ProfRefusesItsOwnThreadAndSamplesAnother) {
    // This thread runs the command itself, so it poses as the console thread to get the refusal.
    debug_console_tid = host_thread_id();
    EXPECT_EQ(run(("prof " + std::to_string(host_thread_id())).c_str()),
              "  tid " + std::to_string(host_thread_id()) + " is the console\n");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> tid{0};
    // Gives the sampler a thread that is always running. The volatile counter keeps the loop from
    // being optimised away.
    std::thread busy([&] {
        tid = host_thread_id();
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
    });
    // The id is published by the new thread itself; before that, prof would be asked about tid 0.
    ASSERT_SOON(tid != 0);
    std::string prof = run(("prof " + std::to_string(tid.load()) + " 1").c_str());
    stop = true;
    busy.join();
    debug_console_tid = 0;
    EXPECT_NE(prof.find(" samples over 1s\n  --- exclusive ---\n"), std::string::npos) << prof;
    EXPECT_NE(prof.find("  --- inclusive ---\n"), std::string::npos);
    EXPECT_NE(prof.find("  --- exe caller of DLL leaf ---\n"), std::string::npos);
    EXPECT_NE(prof.find("%  rva=0x"), std::string::npos) << prof;
}

TEST(DebugConsole, CommandFileIsReadOnceAndAnswersAccumulate) {
    // Static so that the captureless body can reach it, and so that the pointer handed to the
    // detached thread stays valid.
    static std::string cmd;
    std::filesystem::create_directories(test_temp_dir("console"));
    cmd = (test_temp_dir("console") / "cmd").string();
    // Replies are appended, so those of an earlier run would spoil the exact comparison below.
    std::filesystem::remove(cmd + ".out");
    run_isolated_case({"console thread",
                       {},
                       [] {
                           // Detached because nothing here tells the console thread to stop; it
                           // ends with the child process.
                           std::thread(debug_console_thread, static_cast<void*>(cmd.data())).detach();
                           auto write_cmd = [](const char* text) { std::ofstream(cmd) << text; };
                           auto reply = [] {
                               std::ifstream in(cmd + ".out");
                               std::stringstream s;
                               s << in.rdbuf();
                               return s.str();
                           };
                           // Only the first line of the file is carried out: help never appears in
                           // the reply. The line end of two characters must not show up in the
                           // echoed command either.
                           write_cmd("poke32 3000 1\r\nhelp\n");
                           // Waits for the answer before writing again, since the next write
                           // replaces the file and could wipe out a command not yet read.
                           ISO_CHECK(test_wait_until([&] { return reply().find("[0x00003000]") != std::string::npos; }));
                           write_cmd("hle\n");
                           ISO_CHECK(test_wait_until([&] { return reply().find("last HLE") != std::string::npos; }));
                           ISO_CHECK(reply() == "\n[dbg] > poke32 3000 1\n  [0x00003000] = 0x00000001\n\n[dbg] > hle\n"
                                                "  last HLE = 0x00000000 ()\n");
                           return true;
                       },
                       "^\\[dbg\\] console on '[^']*cmd' -- write a command, read '[^']*cmd.out'\n"});
}

} // namespace
