/*
 * Takes the latency log from the text of its settings to the bytes on disk. Most of the log tests
 * use LogCase, which opens a log on a fresh temporary file, passes event lines to it and on
 * close() returns the file's text for comparison. The log can be written asynchronously, so file
 * contents are compared only after close(), after a wait for the expected number of lines, or once
 * the process that wrote them has ended. The process-wide log is driven inside RUN_ISOLATED,
 * because its path comes from the environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/memory/vm.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_latency.h"
#include "test_support.h"

namespace {

// Binary mode keeps the dump records byte for byte. A file that cannot be opened gives an empty
// string, so a missing log shows up as a failed comparison.
std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The log is a text file: Windows ends its lines with CR LF.
std::string read_text(const std::string& path) {
    std::string t = read_bytes(path);
    t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
    return t;
}

// Upper-case hex without padding, entries parted by one space and none at the front, to match the
// tables below; zero ranges give "".
std::string ranges(const SchedRange* r, int n) {
    std::string s;
    char one[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(one, sizeof one, "%s%X:%X", i ? " " : "", r[i].address, r[i].length);
        s += one;
    }
    return s;
}

// Lengths are rounded up to whole 32-bit words (6 becomes 8), then cut at the end of the 32-bit
// address space: 10:FFFFFFFF leaves 0x100000000 - 0x10 = FFFFFFF0. A malformed entry ends the list
// but keeps those before it, so 3000:4 after "2000:" is lost. Of nine entries the first eight are
// kept.
TEST(SchedLatency, WatchLists) {
    struct {
        const char* text;
        const char* ranges;
    } cases[] = {
        {"1000:6,2000:4", "1000:8 2000:4"},
        {"0x1000:0x6 2000:4", "1000:8 2000:4"},
        {"1000:6,2000", "1000:8"},
        {"1000:6,2000:,3000:4", "1000:8"},
        {"1:1,2:1,3:1,4:1,5:1,6:1,7:1,8:1,9:1", "1:4 2:4 3:4 4:4 5:4 6:4 7:4 8:4"},
        {"", ""},
        {"zz:4", ""},
        {":4", ""},
        {"-1000:4", ""},
        {"FFFFFFFC:100", "FFFFFFFC:4"},
        {"FFFFFFFE:4", "FFFFFFFE:2"},
        {"100000000:4", "0:0"},
        {"0:FFFFFFFFFFFFFFFFFFFF", "0:0"},
        {"10:FFFFFFFF", "10:FFFFFFF0"},
        {" , ,1000:4", ""},
        {"1000:4,,,  ,2000:4", "1000:4 2000:4"},
    };
    for (auto& c : cases) {
        SchedRange r[SCHED_WATCH_MAX];
        int n = sched_watch_parse(c.text, r);
        EXPECT_EQ(ranges(r, n), c.ranges) << c.text;
    }
    struct {
        const char* text;
        bool ok;
        const char* range;
    } dumps[] = {{"1000:10", true, "1000:10"}, {"1000:0", false, ""},     {"1000", false, ""},
                 {nullptr, false, ""},        {"FFFFFF00:1000", true, "FFFFFF00:100"}, {"x:1", false, ""}};
    // The single dump range is stricter than the list: a missing or zero length and a null text
    // are all refused. A length past the end of the address space is still cut, not refused:
    // FFFFFF00:1000 becomes 100.
    for (auto& d : dumps) {
        SchedRange r{};
        EXPECT_EQ(sched_range_parse(d.text, &r), d.ok) << (d.text ? d.text : "(null)");
        if (d.ok) {
            EXPECT_EQ(ranges(&r, 1), d.range);
        }
    }
}

struct LogCase {
    std::string path;
    // On the heap because a writer may still be using the log when the test returns; the
    // destructor decides whether it can be freed.
    SchedLatencyLog* log = new SchedLatencyLog;
    explicit LogCase(const char* leaf, const char* watch, const char* dump, const char* sync)
        : path(testing::TempDir() + leaf) {
        // The same leaf name is used again on the second pass of the synchronous/asynchronous
        // loops, so leftovers must go or old lines could satisfy the checks.
        std::remove(path.c_str());
        std::remove((path + ".dump").c_str());
        EXPECT_TRUE(sched_latency_open(log, {path.c_str(), watch, dump, sync}));
    }
    // Does not close the log. A test that returns early, before close(), leaves the object
    // allocated if writer_running is still set.
    ~LogCase() {
        if (!log->writer_running) delete log;  // a writer that outlived its wait keeps it
    }
    // The text goes through "%s", so a percent sign in it is not taken as a conversion.
    void event(char letter, const char* text) { line(letter, "%s", text); }
    // The attribute counts the implicit this as argument 1, which makes the format argument 3 and
    // the first variadic one 4.
    void line(char letter, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        sched_latency_vevent(log, letter, format, args);
        va_end(args);
    }
    std::string close() {
        sched_latency_close(log, 10000);
        return read_text(path);
    }
};

// The header, event lines in order, frame lines with the watched words, and the dump records.
TEST(SchedLatency, LinesFramesAndDumps) {
    // Both casts are needed: the braced list must have a single element type, and "1" and nullptr
    // alone do not deduce one.
    for (const char* sync : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        test_guest_memory();
        vm_write32(0x10001000, 0x11223344);
        vm_write32(0x10001004, 0x55667788);
        vm_write32(0x10002000, 0xCAFEF00D);
        LogCase c("latency_lines.log", "10001000:6,10002000:4", "10001000:8", sync);
        c.event('L', "tick 1");
        sched_latency_log_frame(c.log, 1);
        c.line('E', "%d %s", 42, "pad");
        sched_latency_log_frame(c.log, 2);
        std::string text = c.close();
        std::string head = std::string("# qpc_frequency=1000000000\n# watch 10001000:8 10002000:4\n# writer=") +
                           (sync ? "synchronous-diagnostic" : "asynchronous") +
                           "\n# present_hresult=1 display_statistics=successful_nonoccluded_present_only\n";
        EXPECT_EQ(text.substr(0, head.size()), head);
        // regex_match has to consume everything after the header, so an extra line, such as a drop
        // count, fails the test as well.
        std::regex body("L [0-9]+ tick 1\nF [0-9]+ 1 11223344 55667788 CAFEF00D\nE [0-9]+ 42 pad\n"
                        "F [0-9]+ 2 11223344 55667788 CAFEF00D\n$");
        EXPECT_TRUE(std::regex_match(text.substr(head.size()), body)) << text;
        std::string dump = read_bytes(c.path + ".dump");
        // Two frames, each with a 12-byte record header and the 8 dumped bytes, 40 in all. The
        // second record therefore starts at byte 20, and the first byte of each is its frame
        // number.
        ASSERT_EQ(dump.size(), 2u * (12 + 8));
        EXPECT_EQ(dump[0], 1);
        EXPECT_EQ(dump.substr(12, 8), std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
        EXPECT_EQ(dump[20], 2);
    }
}

// Lines that do not fit are counted and the count reaches the log; lines after closing are dropped.
TEST(SchedLatency, DroppedLines) {
    for (const char* sync : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        LogCase c("latency_drops.log", nullptr, nullptr, sync);
        std::string long_text(2000, 'x');
        c.event('P', long_text.c_str());
        c.event('D', "kept");
        std::string text = c.close();
        EXPECT_NE(text.find("# trace_dropped=1\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" kept\n"), std::string::npos);
        // A line that is too long is left out whole, not shortened.
        EXPECT_EQ(text.find("xxx"), std::string::npos);
        // The text was read before this call; what is checked here is that the late line raises
        // the count from 1 to 2.
        c.event('D', "late");
        EXPECT_EQ(c.log->dropped.load(), 2u);
    }
}

// Long lines in rounds of a full ring, each round written out before the next: lines run past the
// ring's end and still come out whole and in order.
TEST(SchedLatency, LinesAcrossTheRingEnd) {
    constexpr int kRounds = 3, kBody = 960;
    LogCase c("latency_wrap.log", nullptr, nullptr, nullptr);
    std::string body(kBody, 'w');
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (uint32_t i = 0; i < SCHED_RING_SLOTS; ++i, ++sent) c.line('W', "%06d %s", sent, body.c_str());
        uint64_t kept = static_cast<uint64_t>(sent) - c.log->dropped.load();
        // Waiting for all kept lines empties the ring before the next round. Dropped lines are
        // subtracted because they will never reach the file.
        ASSERT_SOON(static_cast<uint64_t>(count_lines_with(read_text(c.path), "W ")) == kept);
    }
    std::string text = c.close();
    std::regex line("W [0-9]+ ([0-9]{6}) w{960}");
    std::istringstream in(text);
    int lines = 0, last = -1;
    for (std::string one; std::getline(in, one);) {
        if (one.empty() || one[0] == '#') continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << one.substr(0, 40);
        int n = std::stoi(m[1]);
        // Greater, not exactly one more: dropped lines leave gaps in the numbers, but the order
        // must hold.
        EXPECT_GT(n, last);
        last = n;
        ++lines;
    }
    // The bodies alone add up to more than the ring's bytes, which proves that the writing passed
    // the ring's end at least once.
    EXPECT_GT(static_cast<uint64_t>(lines) * kBody, uint64_t{SCHED_RING_BYTES});
    EXPECT_EQ(static_cast<uint64_t>(lines) + c.log->dropped.load(), static_cast<uint64_t>(sent));
}

// Unset or unopenable: off, quietly; the process log's entries then do nothing.
TEST(SchedLatency, OffWithoutAFile) {
    SchedLatencyLog l;
    EXPECT_FALSE(sched_latency_open(&l, {nullptr, "1000:4", nullptr, nullptr}));
    std::string bad = testing::TempDir() + "no/such/folder/latency.log";
    EXPECT_FALSE(sched_latency_open(&l, {bad.c_str(), nullptr, nullptr, nullptr}));
    RUN_ISOLATED({}, [] {
        sched_latency_event('L', "%d", 1);
        sched_latency_frame(1);
        return !sched_latency_enabled();
    });
}

// The process log closes at exit: the last lines and the drop count are in the file.
TEST(SchedLatency, ProcessLogClosesAtExit) {
    std::string path = testing::TempDir() + "latency_process.log";
    std::remove(path.c_str());
    RUN_ISOLATED(({{"PS3_LATENCY_LOG", path.c_str()}}), [] {
        ISO_CHECK(sched_latency_enabled());
        sched_latency_event('B', "hook %u", 7u);
        sched_latency_event('W', "%ld", 5L);
        sched_latency_event('Z', "%s", std::string(3000, 'z').c_str());
        // Ends the process with no close call in the test, so the lines and the count found below
        // were written out on the way to exit.
        std::exit(0);
    });
    std::string text = read_text(path);
    EXPECT_TRUE(std::regex_search(text, std::regex("\nB [0-9]+ hook 7\nW [0-9]+ 5\n"))) << text;
    EXPECT_NE(text.find("# trace_dropped=1\n"), std::string::npos);
}

} // namespace
