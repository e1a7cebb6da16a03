/*
 * Checks two tracers that catch accesses to chosen guest pages through page faults: one sees reads
 * and writes of a single range, the other writes to several ranges. Each case sets a tracer up,
 * arms it, touches memory through vm_base and reports, then looks for the counts in the log.
 * Setup, arm and report must come in that order, and a report ends the window. The fixture runs
 * its cases on both write-watch mechanisms; the parsers need no memory and are tested without it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/vm.h"
#include "rollback/access_tracer.h"
#include "rollback/write_fault_tracer.h"
#include "rollback_test_support.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kPage = 0x10090000; // a page of the fighter records' region
constexpr int kThreads = 4, kWritesEach = 200;

// Stores that the compiler keeps, one instruction each.
void store32(uint8_t* at, uint32_t v) {
    // An atomic store is neither dropped nor merged with a neighbour, so the number of faults can
    // be predicted. Relaxed order is enough, as the tests join the threads before they look at the
    // results.
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), v, __ATOMIC_RELAXED);
}
uint32_t load32(const uint8_t* at) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_RELAXED);
}

// Guest memory of one mechanism as vm_base for the case, both tracers reset around it.
class RbTracerCase : public RbLogCase, public testing::WithParamInterface<RbMechanism> {
  protected:
    void SetUp() override {
        RbLogCase::SetUp();
        // Saved before the assertion: when that fails the body is skipped but TearDown still runs
        // and puts this value back.
        saved = vm_base;
        vm_base = rb_test_memory(GetParam().mode);
        ASSERT_NE(vm_base, nullptr);
        host_vm_zero(vm_base + kPage, 0x2000);
    }
    void TearDown() override {
        // Both tracers are reset while vm_base still points at the memory they were armed on.
        rb_rft_reset();
        rb_wft_reset();
        vm_base = saved;
        RbLogCase::TearDown();
    }
    uint8_t* at(uint32_t guest) { return vm_base + guest; }
    // Makes 4 * 200 = 800 stores to one word and returns only after all threads are joined, so no
    // write is under way when the caller reports.
    void write_from_threads(uint32_t guest) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([this, guest, t] {
                for (int i = 0; i < kWritesEach; i++)
                    store32(at(guest), static_cast<uint32_t>(t * 1000 + i));
            });
        for (std::thread& t : threads)
            t.join();
    }
    uint8_t* saved = nullptr;
};

struct RftParseCase {
    const char* text;
    bool on;
    uint32_t start, length;
};

TEST(RbAccessTracer, ParsesItsRange) {
    // Start and length are hex. A length of 0, a missing length or a bad digit means off, and the
    // outputs are then not looked at.
    const RftParseCase cases[] = {
        {"10090010:8", true, 0x10090010, 8},
        {"1000:0", false, 0, 0},
        {"", false, 0, 0},
        {nullptr, false, 0, 0},
        {"1000", false, 0, 0},
        {"zz:4", false, 0, 0},
    };
    for (const RftParseCase& c : cases) {
        uint32_t s = 0, l = 0;
        EXPECT_EQ(rb_rft_parse(c.text, &s, &l), c.on) << (c.text ? c.text : "(null)");
        if (!c.on) continue;
        EXPECT_EQ(s, c.start);
        EXPECT_EQ(l, c.length);
    }
}

TEST_P(RbTracerCase, AccessTracerDecidesOnceAndCountsTheRange) {
    // Even a refusal counts as the decision, so the valid range on the next line is turned down
    // until the reset.
    EXPECT_FALSE(rb_rft_setup_from("10090010:0"));
    EXPECT_FALSE(rb_rft_setup_from("10090010:8")); // decided already
    rb_rft_reset();
    ASSERT_TRUE(rb_rft_setup_from("10090010:8"));
    rb_rft_report("idle"); // report without arm: nothing
    rb_rft_arm();
    ASSERT_TRUE(rb_rft_armed());
    // The range is 0x10 to 0x17 within the page, but the whole page faults. Three of the five
    // accesses count; the other two must still take effect, which the load of 5 after the report
    // confirms for the write.
    store32(at(kPage + 0x10), 1);             // counted write
    EXPECT_EQ(load32(at(kPage + 0x14)), 0u);  // counted read
    EXPECT_EQ(load32(at(kPage + 0x04)), 0u);  // 12 bytes before the range: counted
    EXPECT_EQ(load32(at(kPage + 0x800)), 0u); // same page, outside: stepped over, not counted
    store32(at(kPage + 0xFFC), 5);            // not counted
    rb_rft_report("t");
    EXPECT_FALSE(rb_rft_armed());
    EXPECT_EQ(load32(at(kPage + 0xFFC)), 5u);
    std::string text = log();
    EXPECT_NE(text.find("# access tracer: 10090010+8 (page 10090000) -- reads and writes, tests only"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# access trace t: 3 accesses to 10090010+8, 3 distinct"), std::string::npos) << text;
    EXPECT_NE(text.find("R t x1 W 10090010 000000+0 | host"), std::string::npos) << text;
    EXPECT_NE(text.find("R t x1 R 10090014 000000+0 | host"), std::string::npos) << text;
    EXPECT_NE(text.find("R t x1 R 10090004 000000+0 | host"), std::string::npos) << text;
    EXPECT_EQ(count(text, "access trace idle"), 0u);
    // A second arm starts from zero.
    rb_rft_arm();
    rb_rft_report("u");
    EXPECT_NE(log().find("# access trace u: 0 accesses"), std::string::npos);
}

TEST_P(RbTracerCase, AccessTracerSeesOnlyTheFirstPageOfARangeThatCrossesIt) {
    // 0x10090FF8 + 0x10 ends at 0x10091008, so eight bytes lie in each page. Both stores are
    // inside the range, yet only the one at 0xFFC is counted.
    ASSERT_TRUE(rb_rft_setup_from("10090FF8:10"));
    rb_rft_arm();
    store32(at(kPage + 0xFFC), 1);
    store32(at(kPage + 0x1000), 2); // the next page is not watched
    rb_rft_report("x");
    EXPECT_NE(log().find("access trace x: 1 accesses"), std::string::npos) << log();
}

TEST_P(RbTracerCase, AccessTracerUnderThreadsFaultingAtOnce) {
    ASSERT_TRUE(rb_rft_setup_from("10090040:4"));
    rb_rft_arm();
    write_from_threads(kPage + 0x40);
    rb_rft_report("mt");
    std::string text = log();
    // While one thread has the page open the others go unseen: at most one count per write.
    size_t at_ = text.find("# access trace mt: ");
    ASSERT_NE(at_, std::string::npos) << text;
    // 19 is the length of the searched text, so the number is read from just behind it.
    unsigned long long n = std::strtoull(text.c_str() + at_ + 19, nullptr, 10);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, static_cast<unsigned long long>(kThreads * kWritesEach));
    // After the report the page must be open again, or this store would fault with no tracer armed
    // to handle it.
    store32(at(kPage + 0x40), 7); // writable again
}

struct WftParseCase {
    const char* text;
    bool diff;
    std::vector<RbWftRange> ranges;
};

TEST(RbWriteFaultTracer, ParsesItsRanges) {
    // Empty pieces between commas are skipped and a malformed piece is dropped, even with only one
    // stray character behind the number. An address of nine hex digits does not fit 32 bits. Diff
    // mode yields one 0:0 range as a placeholder, its pages being named later.
    const WftParseCase cases[] = {
        {"10090000:100,,10090900:80", false, {{0x10090000, 0x100}, {0x10090900, 0x80}}},
        {"10090000:100,zz:4", false, {{0x10090000, 0x100}}},
        {"10090000:100,20:4x", false, {{0x10090000, 0x100}}},
        {",,1000:10,", false, {{0x1000, 0x10}}},
        {"diff", true, {{0, 0}}},
        {"", false, {}},
        {nullptr, false, {}},
        {"123456789:4", false, {}},
    };
    for (const WftParseCase& c : cases) {
        RbWftConfig got = rb_wft_parse(c.text);
        EXPECT_EQ(got.diff, c.diff) << (c.text ? c.text : "(null)");
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(got.ranges.size(), c.ranges.size()) << (c.text ? c.text : "(null)");
        for (size_t i = 0; i < c.ranges.size(); i++) {
            EXPECT_EQ(got.ranges[i].address, c.ranges[i].address);
            EXPECT_EQ(got.ranges[i].length, c.ranges[i].length);
        }
    }
    // The filter address is rounded down to its word, 0x4F to 0x4C. Bad or null text gives 0.
    EXPECT_EQ(rb_wft_addr_parse("1009004F"), 0x1009004Cu);
    EXPECT_EQ(rb_wft_addr_parse("0x10"), 0x10u);
    EXPECT_EQ(rb_wft_addr_parse("x"), 0u);
    EXPECT_EQ(rb_wft_addr_parse(nullptr), 0u);
}

struct WftModeCase {
    const char* name;
    const char* all;
    uint32_t faults_without_filter; // three writes to one word
    uint32_t faults_with_filter;    // a write elsewhere in the page, then one to the word
};

TEST_P(RbTracerCase, WriteFaultTracerModesAndTheAddressFilter) {
    // With a filter, the first store hits another word of the page. In all mode the page is
    // protected again after that step, so the store to 0x20 faults and counts 1. In first mode the
    // page stays open and the store to 0x20 goes unseen, giving 0.
    const WftModeCase cases[] = {
        {"all", "1", 3, 1},   // every write faults; the other word's fault is stepped and not counted
        {"first", "0", 1, 0}, // the other word's write opened the page for the rest of the window
    };
    for (const WftModeCase& c : cases) {
        for (bool filter : {false, true}) {
            // Each of the four rounds has its own settings, so the previous setup has to be
            // dropped first. The log keeps growing, and the label tells the rounds apart.
            rb_wft_reset();
            RbWftSettings s;
            s.ranges = "10090000:1000";
            s.all = c.all;
            s.address = filter ? "10090020" : nullptr;
            s.addrs = "1";
            rb_wft_setup_from(s);
            ASSERT_TRUE(rb_wft_enabled());
            rb_wft_arm();
            if (filter) {
                store32(at(kPage + 0x100), 1);
                store32(at(kPage + 0x20), 2);
            } else {
                for (uint32_t v = 1; v <= 3; v++)
                    store32(at(kPage + 0x20), v);
            }
            std::string label = std::string(c.name) + (filter ? "-f" : "-n");
            rb_wft_report(label.c_str());
            uint32_t want = filter ? c.faults_with_filter : c.faults_without_filter;
            std::string head = "# write-fault trace " + label + ": " + std::to_string(want) + " faults";
            EXPECT_NE(log().find(head), std::string::npos) << head << "\n" << log();
        }
    }
    std::string text = log();
    EXPECT_NE(text.find("WA all-n main 000000 10090020 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WP all-n tid"), std::string::npos) << text;
    EXPECT_NE(text.find("|10090000 writes 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# write-fault tracer: 1 range(s) (first write per page)"), std::string::npos);
}

TEST_P(RbTracerCase, WriteFaultTracerDiffModeArmsOnlyOnPages) {
    RbWftSettings s;
    s.ranges = "diff";
    rb_wft_setup_from(s);
    ASSERT_TRUE(rb_wft_diff_mode());
    // Arming by range does nothing in diff mode, as no pages are known yet.
    rb_wft_arm();
    EXPECT_FALSE(rb_wft_armed());
    // An address in the middle of a page selects the whole page: the store at 0x200 is seen
    // although 0x123 was given.
    const uint32_t pages[] = {kPage + 0x123};
    rb_wft_arm_pages(pages, 1);
    ASSERT_TRUE(rb_wft_armed());
    store32(at(kPage + 0x200), 1);
    store32(at(kPage + 0x1000), 1); // next page: not watched
    rb_wft_report("diffpages");
    rb_wft_report("again"); // disarmed: nothing
    std::string text = log();
    EXPECT_NE(
        text.find("# write-fault tracer: armed on the pages of the first resim diff (first write per page)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("# write-fault trace diffpages: 1 faults on 1 pages, 1 distinct writer chains"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("W diffpages tid"), std::string::npos) << text;
    EXPECT_EQ(count(text, "trace again"), 0u);
    EXPECT_EQ(count(text, "WA "), 0u); // writer addresses off
}

TEST_P(RbTracerCase, TracedWritesStayMarkedForTheStateStore) {
    void* page = at(kPage);
    // Clears the marks before arming, so whatever the fetch finds comes from arming, the traced
    // store or the report.
    ASSERT_TRUE(host_vm_watch_reset(page, 0x2000));
    RbWftSettings s;
    s.ranges = "10090000:2000";
    s.all = "1";
    rb_wft_setup_from(s);
    rb_wft_arm();
    store32(at(kPage + 0x1008), 9);
    rb_wft_report("watch");
    void* written[4];
    // Goes in as the capacity of written and comes back as the number of pages found. One page
    // means that arming and reporting on both pages left no marks of their own; the address is the
    // start of the page that holds 0x1008.
    size_t n = 4;
    ASSERT_TRUE(host_vm_watch_fetch(page, 0x2000, false, written, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(written[0], at(kPage + 0x1000));
}

TEST_P(RbTracerCase, WriteFaultTracerUnderThreadsFaultingAtOnce) {
    RbWftSettings s;
    s.ranges = "10090000:1000";
    s.all = "1";
    rb_wft_setup_from(s);
    rb_wft_arm();
    write_from_threads(kPage + 0x80);
    rb_wft_report("mt");
    std::string text = log();
    size_t at_ = text.find("# write-fault trace mt: ");
    ASSERT_NE(at_, std::string::npos) << text;
    long n = std::strtol(text.c_str() + at_ + 24, nullptr, 10);
    // The first store after arming must fault; how many more do depends on scheduling, so only the
    // bounds 1 and 800 are fixed.
    EXPECT_GE(n, 1);
    EXPECT_LE(n, kThreads * kWritesEach);
    store32(at(kPage + 0x80), 7); // writable again
}

TEST_P(RbTracerCase, WritesBesideTheRangesOnTheirPagesGoThrough) {
    for (const char* all : {"1", "0"}) {
        rb_wft_reset();
        RbWftSettings s;
        // The range ends at 0x30 + 0xA4 = 0xD4, so 0x6BC lies outside and 0x40 inside. Unlike a
        // write inside the range that the address filter rejects, a write beside the range must
        // not open the page for the window even in first mode, or the later store to 0x40 would be
        // missed.
        s.ranges = "10090030:A4";
        s.all = all;
        rb_wft_setup_from(s);
        rb_wft_arm();
        store32(at(kPage + 0x6BC), 1); // same page, outside the range: let through, not counted
        store32(at(kPage + 0x6BC), 2);
        store32(at(kPage + 0x40), 3); // the range's write is still seen
        EXPECT_EQ(load32(at(kPage + 0x6BC)), 2u);
        std::string label = std::string("beside-") + all;
        rb_wft_report(label.c_str());
        EXPECT_NE(log().find("# write-fault trace " + label + ": 1 faults"), std::string::npos) << log();
    }
}

// Runs every TEST_P above once per mechanism, with rb_mechanism_name supplying the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Mechanisms, RbTracerCase,
                         testing::Values(RbMechanism{"auto", HOST_WATCH_AUTO},
                                         RbMechanism{"fallback", HOST_WATCH_FALLBACK}),
                         rb_mechanism_name);

} // namespace
