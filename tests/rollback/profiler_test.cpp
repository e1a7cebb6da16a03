#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rollback/profiler.h"
#include "rollback_test_support.h"
#include "src/core/calls/game_library.h"
#include "src/platform/guest_diag.h"

namespace {

constexpr uint32_t kOuter = 0x1000, kInner = 0x2000;
constexpr uint64_t kSamples = 40;
constexpr auto kBound = std::chrono::seconds(20);
std::atomic<int> g_sink{0};

constexpr int kSpinsPerCheck = 200000;
// Spins until the profiler has taken enough samples (bounded), most of the time in its own body
// (no call, not even a sanitizer's):
// a frame-pointer walk from inside a callee that has not set up its frame yet misses its caller.
__attribute__((noinline)) void spin_inner(PpuContext*) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (rb_prof_window_samples() < kSamples && std::chrono::steady_clock::now() < until)
        for (int i = 0; i < kSpinsPerCheck; i++)
            asm volatile("" : "+r"(i)); // a register alone: no call even under a sanitizer
}
__attribute__((noinline)) void spin_outer(PpuContext* ctx) {
    spin_inner(ctx);
    g_sink.fetch_add(1);
}
// Runtime code with no guest function around it.
__attribute__((noinline)) void spin_runtime() {
    spin_inner(nullptr);
    g_sink.fetch_add(1);
}

// The reports go to the working folder, which the program's shards share while they run at once:
// each case works in a folder of its process's own.
class RbProfilerCase : public RbLogCase {
  protected:
    void SetUp() override {
        RbLogCase::SetUp();
        const std::filesystem::path own = test_temp_dir("qvra_rb_prof");
        std::filesystem::create_directories(own);
        std::filesystem::current_path(own);
        saved = ppu_game;
        rows[0] = {kOuter, 0, spin_outer, 0};
        rows[1] = {kInner, 0, spin_inner, 0};
        ppu_game = {};
        ppu_game.table = rows;
        ppu_game.count = 2;
        hook_host_to_guest_reset();
        rb_prof_reset();
    }
    void TearDown() override {
        rb_prof_reset();
        ppu_game = saved;
        hook_host_to_guest_reset();
        std::remove("rb_prof_guest.txt");
        std::remove("rb_prof_host.txt");
        std::filesystem::current_path(working);
        RbLogCase::TearDown();
    }
    const std::filesystem::path working = std::filesystem::current_path();
    PpuGameLibrary saved{};
    PpuLiftedFunction rows[2];
};

TEST(RbProfiler, IntervalSetting) {
    const std::pair<const char*, int64_t> cases[] = {
        {nullptr, 150}, {"5", 10}, {"10", 10}, {"200", 200}, {"x", 10}, {"99999999999999999999", 1000000}};
    for (const auto& [text, us] : cases)
        EXPECT_EQ(rb_prof_interval_us(text), us) << (text ? text : "(null)");
}

TEST_F(RbProfilerCase, AttributesSamplesToLiftedFunctionsAndFoldsChains) {
    rb_prof_report("idle"); // idle: nothing
    rb_prof_start();
    rb_prof_start(); // running: nothing
    ASSERT_TRUE(rb_prof_running());
    spin_outer(nullptr);
    ASSERT_GE(rb_prof_window_samples(), kSamples);
    rb_prof_report("guest");
    EXPECT_FALSE(rb_prof_running());
    std::string text = log();
    EXPECT_EQ(count(text, "idle"), 0u);
    EXPECT_NE(text.find("S --- guest incl (of "), std::string::npos) << text;
    EXPECT_NE(text.find("S incl 00001000 "), std::string::npos) << text;
    EXPECT_NE(text.find("S incl 00002000 "), std::string::npos) << text;
    EXPECT_NE(text.find("S self 00002000 "), std::string::npos) << text;
    // A sample taken inside a call the inner function makes (its clock read) may walk past it to
    // the outer one: a few such samples are the walk's limit, not a fault.
    size_t outer_self = text.find("S self 00001000 ");
    if (outer_self != std::string::npos) {
        EXPECT_LE(std::strtoull(text.c_str() + outer_self + 16, nullptr, 10) * 10, kSamples) << text;
    }
    std::ifstream f("rb_prof_guest.txt");
    std::stringstream chains;
    chains << f.rdbuf();
    EXPECT_NE(chains.str().find("001000;002000; "), std::string::npos) << chains.str();
}

TEST_F(RbProfilerCase, RuntimeSamplesLandInTheRuntimeListOnly) {
    rows[1].guest_address = 0; // the spinning function is no lifted one now
    rows[1].host_function = nullptr;
    ppu_game.count = 1;
    hook_host_to_guest_reset();
    rb_prof_start();
    spin_runtime();
    rb_prof_report("host");
    std::string text = log();
    EXPECT_NE(text.find("S rt rva "), std::string::npos) << text;
    EXPECT_EQ(text.find("S incl "), std::string::npos) << text;
    EXPECT_EQ(text.find("S self "), std::string::npos) << text;
}

TEST_F(RbProfilerCase, TheWalkShareIsMeasured) {
    rb_prof_start();
    spin_outer(nullptr);
    rb_prof_report("guest");
    std::string text = log();
    size_t at = text.find("in total (");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(std::strtod(text.c_str() + at + 10, nullptr), 0.0) << text;
}

} // namespace
