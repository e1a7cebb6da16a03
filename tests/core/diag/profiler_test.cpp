/*
 * Tests three profilers: one that samples host threads, one that assigns host addresses to guest
 * functions and reports the main thread, and one that counts where guest threads stand. Cases that
 * need live samples run busy_lifted on a second thread until g_stop is set, and set it only after
 * the profiler has written its result. The guest thread profiler needs no running thread, because
 * its test fills the thread table and takes the looks itself.
 */
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "diag_fixture.h"
#include "src/core/diag/guest_prof.h"
#include "src/core/diag/host_prof.h"
#include "src/core/diag/sampler.h"
#include "src/kernel/lv2_ppu_thread.h"

namespace {

std::atomic<bool> g_stop{false};
// Kept out of line so that the function has one host address range of its own, and the volatile
// counter keeps the loop doing real work for samples to land in.
__attribute__((noinline)) void busy_lifted(PpuContext*) {
    volatile uint64_t x = 0;
    while (!g_stop.load(std::memory_order_relaxed)) x = x + 1;
}

TEST(HostProf, SettingsKeepTheirDefaultsForValuesOutOfRange) {
    struct Case {
        TestEnv env;
        HostProfSettings want;
    };
    // Fields are start, end, depth and period. A window that ends before it starts falls back to
    // 40 and 60 as a pair. Depth 2 is refused and becomes 0, while 3 is kept and 100 is lowered to
    // 64. A period of 20 falls back to 1000, but 200 is accepted.
    const Case cases[] = {
        {{{"PS3_HOST_PROF_AT", "10,5"}}, {40, 60, 0, 1000, nullptr}},
        {{{"PS3_HOST_PROF_AT", "0,1"}}, {0, 1, 0, 1000, nullptr}},
        {{{"PS3_HOST_PROF_DEPTH", "2"}}, {40, 60, 0, 1000, nullptr}},
        {{{"PS3_HOST_PROF_DEPTH", "100"}}, {40, 60, 64, 1000, nullptr}},
        {{{"PS3_HOST_PROF_DEPTH", "3"}}, {40, 60, 3, 1000, nullptr}},
        {{{"PS3_HOST_PROF_US", "20"}}, {40, 60, 0, 1000, nullptr}},
        {{{"PS3_HOST_PROF_US", "200"}}, {40, 60, 0, 200, nullptr}},
    };
    for (const Case& c : cases) {
        TestEnvScope scope(c.env);
        HostProfSettings s = host_prof_settings();
        EXPECT_EQ(s.from_s, c.want.from_s);
        EXPECT_EQ(s.to_s, c.want.to_s);
        EXPECT_EQ(s.depth, c.want.depth);
        EXPECT_EQ(s.period_us, c.want.period_us);
    }
}

TEST(HostProf, WindowWritesFlatCountsOrStacks) {
    // Static so that the bodies, which are lambdas without captures, can reach the paths.
    static std::string flat, stacks;
    std::filesystem::create_directories(test_temp_dir("hostprof"));
    flat = (test_temp_dir("hostprof") / "flat.txt").string();
    stacks = (test_temp_dir("hostprof") / "stacks.txt").string();
    run_isolated_case({"flat",
                       {{"PS3_HOST_PROF_AT", "0,1"}, {"PS3_HOST_PROF_US", "2000"}},
                       [] {
                           // Gives the profiler something to sample; the calling thread itself
                           // runs the profiler and is held there for the window from 0 to 1
                           // second.
                           std::thread busy(busy_lifted, nullptr);
                           host_prof_thread(flat.data());
                           // Set after the profiler returns, so the busy thread runs during the
                           // whole window; join would otherwise wait forever.
                           g_stop = true;
                           busy.join();
                           std::string text = test_read_text(flat);
                           ISO_CHECK(text.rfind("# samples=", 0) == 0);
                           ISO_CHECK(text.find(" dropped=0 window=0..1s image_base=0x") != std::string::npos);
                           // Which form appears depends on where the samples fell, so either kind
                           // of address line passes.
                           ISO_CHECK(text.find(" rva 0x") != std::string::npos || text.find(" mod ") != std::string::npos);
                           return true;
                       },
                       "\\[host-prof\\] [0-9]+ samples -> [^\n]*flat.txt\n"});
    run_isolated_case({"no thread has the name asked for",
                       {{"PS3_HOST_PROF_AT", "0,1"}, {"PS3_HOST_PROF_WHO", "no-such-thread"}},
                       [] {
                           host_prof_thread(flat.data());
                           // A name that matches no thread still gives a complete header with zero
                           // samples, so an empty result can be told from a run that wrote
                           // nothing.
                           return test_read_text(flat).rfind("# samples=0 dropped=0 window=0..1s image_base=0x", 0) == 0;
                       },
                       "^\\[host-prof\\] 0 samples -> "});
    run_isolated_case({"stacks",
                       {{"PS3_HOST_PROF_AT", "0,1"}, {"PS3_HOST_PROF_DEPTH", "8"}, {"PS3_HOST_PROF_US", "200"}},
                       [] {
                           std::thread busy(busy_lifted, nullptr);
                           // With a depth of 8 the same entry point writes stacks, marked by a
                           // different header and by lines that begin with S, in place of flat
                           // counts.
                           host_prof_thread(stacks.data());
                           g_stop = true;
                           busy.join();
                           std::string text = test_read_text(stacks);
                           ISO_CHECK(text.rfind("# stacks samples=", 0) == 0);
                           ISO_CHECK(text.find(" depth=8 period_us=200 window=0..1s") != std::string::npos);
                           ISO_CHECK(text.find("\nS ") != std::string::npos);
                           return true;
                       },
                       "\\[host-prof\\] [0-9]+ stack samples -> "});
}

TEST(Sampler, GuestKeysCoverUpToTheNextFunctionOrTheLastReach) {
    run_isolated_case({"keys",
                       {},
                       [] {
                           // The third entry has no guest address but still counts in the map. It
                           // ends the range of the function before it, so host addresses from
                           // 0x7000002000 on give no key.
                           static TestFunctionTable table({{0x00011000, 0x7000000000ull}, {0x00012000, 0x7000001000ull},
                                                           {0, 0x7000002000ull}});
                           sampler_build_map();
                           // Checks the first and last byte of a function, 0x7000000000 and
                           // 0x7000000FFF, and then the next start. The address just below the
                           // table and two at or behind the last entry must miss.
                           const std::pair<uint64_t, uint32_t> cases[] = {
                               {0x7000000000ull, 0x00011000}, {0x7000000FFFull, 0x00011000},
                               {0x7000001000ull, 0x00012000}, {0x6FFFFFFFFFull, 0},
                               {0x7000002000ull, 0},          {0x7000021FFFull, 0}};
                           for (const auto& c : cases) {
                               uint32_t key = 0;
                               bool hit = sampler_guest_key(c.first, &key);
                               ISO_CHECK(hit == (c.second != 0));
                               // A miss is written as 0 in the table, so this also checks that a
                               // failed lookup leaves the key at zero.
                               ISO_CHECK(key == c.second);
                           }
                           return true;
                       },
                       "^\\[samp\\] map: 3 PPU \\+ [0-9]+ SPU entries\n$"});
}

TEST(Sampler, ReportsGuestSamplesOfTheMainThread) {
    run_isolated_case({"main only",
                       {{"PS3_SAMPLE", "1"}, {"PS3_SAMPLE_MAIN", "1"}},
                       [] {
                           // Pairs a guest address with the real host address of busy_lifted, so
                           // samples taken in the busy loop are reported as func_00D50000.
                           static TestFunctionTable table({{0x00D50000, reinterpret_cast<uint64_t>(&busy_lifted)}});
                           std::thread main_guest([] {
                               sampler_start();  // this thread is the main one
                               busy_lifted(nullptr);
                           });
                           // The first report is due half a second after the start.
                           ISO_CHECK(test_wait_until([] { return sampler_reports() >= 1; }));
                           // Only after the first report, because the main thread must still be
                           // inside the loop while samples are collected.
                           g_stop = true;
                           main_guest.join();
                           return true;
                       },
                       "\\[samp\\] pdata self-check: func_00D50000 at (0x)?[0-9a-fA-F]+ -> resolves, start MATCHES\n"
                       "\\[samp\\] sampling every 1 ms\n.*\\[samp\\] --- report at t=[0-9]+ms ---\n"
                       "\\[samp\\] [0-9]+ samples, [0-9]+ in guest code \\([0-9.]+%\\)\n\\[samp\\]  +[0-9.]+%  func_00D50000  "});
}

TEST(GuestProf, CountsJoinableThreadsOnly) {
    run_isolated_case({"sites",
                       {},
                       [] {
                           // Fills two thread slots directly. They differ in state, joinable and
                           // detached, and only the first may appear in the report.
                           Lv2PpuThread& a = lv2_thread_table[5];
                           Lv2PpuThread& d = lv2_thread_table[6];
                           a.context.tid = 5, a.context.cia = 0x00012340, std::strcpy(a.name, "worker");
                           d.context.tid = 6, d.context.cia = 0x00056780;
                           a.state = LV2_THREAD_JOINABLE;
                           d.state = LV2_THREAD_DETACHED;
                           // Three looks taken by hand make the figures exact: thread 5 stands at
                           // the same address in each, hence 3 samples and 100.0%. A counted
                           // detached thread would lower that share.
                           for (int i = 0; i < 3; i++) guest_prof_look();
                           guest_prof_report();
                           // Marks both slots free again, so that they no longer pass for live
                           // threads when the body returns.
                           a.state = LV2_THREAD_FREE;
                           d.state = LV2_THREAD_FREE;
                           return true;
                       },
                       "^\\[gprof\\] 3 samples/5s; top sites:\n\\[gprof\\]   tid=5   cia=0x00012340  100.0%  \\(worker\\)\n$"});
}

} // namespace
