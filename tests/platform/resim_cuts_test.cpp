#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detour_fixture.h"
#include "hook_test_support.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/indirect_call.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"
#include "src/platform/resim_cuts.h"
#include "test_support.h"

namespace {

constexpr uint32_t kDrawPass = 0x387324;   // built-in main-thread target
constexpr uint32_t kThreadPass = 0x392498; // built-in draw-thread target
constexpr uint32_t kOther = 0x200000;      // in neither set
constexpr uint32_t kPhase = 0x1008F070, kDecided = 0x1008EBD5;
constexpr uint64_t kWorker = 7;

std::vector<uint32_t> g_called_at;
void draw_pass(PpuContext* ctx) {
    g_called_at.push_back(static_cast<uint32_t>(ctx->cia));
    uint8_t* state = vm_base + CUT_RAND_STATE_US;
    state[0] = static_cast<uint8_t>(state[0] + 1); // the pass draws once
    ctx->gpr[3] = 5;
}

PpuHostFunction* tail_slot() {
    static thread_local PpuHostFunction slot = nullptr;
    return &slot;
}

class Cuts : public testing::Test {
  protected:
    PpuGameLibrary saved = ppu_game;
    void SetUp() override {
        test_guest_memory();
        ppu_game.tramp_slot = tail_slot;
        hook_cut_reset();
        g_called_at.clear();
        for (uint32_t t : {kDrawPass, kThreadPass, kOther})
            ppu_function_insert(t, draw_pass);
        std::memset(vm_base + CUT_RAND_STATE_US, 0, CUT_RAND_STATE_BYTES);
    }
    void TearDown() override {
        hook_cut_reset();
        ppu_game = saved;
        thread_state().current_context = nullptr; // the calls' contexts lived on this test's stack
    }
    std::string setup(const CutSettings& s) {
        return capturing([&] { hook_cut_setup(s); });
    }
    bool call(uint64_t tid, uint32_t target, uint64_t* r3 = nullptr) {
        PpuContext ctx = test_guest_context(tid);
        ctx.cia = target;
        ctx.gpr[3] = 99;
        bool handled = hook_icall_filter(&ctx, target);
        if (r3) *r3 = ctx.gpr[3];
        return handled;
    }
};

TEST_F(Cuts, SetsFromSettings) {
    const struct {
        const char* cut;
        const char* cut2;
        uint32_t draw, thread;
        const char* line;
    } cases[] = {
        {nullptr, nullptr, 20, 18, "[rb] draw cut: 20 built-in targets\n"},
        {"none", nullptr, 0, 18, "[rb] draw cut: disabled (QV_RB_CUT=none)\n"},
        {"0,0", "none", 0, 0, "[rb] draw cut: 0 targets from QV_RB_CUT\n"},
        {"387324, 387324,,3872a8 zz 1", "", 2, 18, "[rb] draw cut: 2 targets from QV_RB_CUT\n"},
    };
    for (const auto& c : cases) {
        hook_cut_reset();
        CutSettings s;
        s.cut = c.cut;
        s.cut2 = c.cut2;
        std::string log = setup(s);
        EXPECT_EQ(hook_cut_draw_set().count, c.draw) << log;
        EXPECT_EQ(hook_cut_thread_set().count, c.thread) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

TEST_F(Cuts, ProbingAndAFullSet) {
    CutSet set{};
    // 0x10 and 0x410 start at the same slot: the second goes one further.
    EXPECT_TRUE(cut_set_insert(&set, 0x10));
    EXPECT_TRUE(cut_set_insert(&set, 0x410));
    EXPECT_FALSE(cut_set_insert(&set, 0x410));
    EXPECT_FALSE(cut_set_insert(&set, 0));
    EXPECT_TRUE(cut_set_find(set, 0x410));
    EXPECT_FALSE(cut_set_find(set, 0x810));
    for (uint32_t t = 1; set.count < CUT_SET_SLOTS; t++)
        cut_set_insert(&set, t * 4);
    EXPECT_FALSE(cut_set_insert(&set, 0xFFFF0));
    EXPECT_TRUE(cut_set_find(set, 0x410));
    EXPECT_FALSE(cut_set_find(set, 0xFFFF0));
}

TEST_F(Cuts, ArmedSkipsOnlyItsThreadsTargets) {
    setup({});
    uint64_t r3 = 0;
    // Disarmed: every call goes on to the runtime.
    EXPECT_FALSE(call(HOOK_MAIN_TID, kDrawPass));
    EXPECT_FALSE(call(kWorker, kThreadPass));
    hook_cut_arm(1);
    EXPECT_TRUE(call(HOOK_MAIN_TID, kDrawPass, &r3));
    EXPECT_EQ(r3, 0u);
    EXPECT_TRUE(call(kWorker, kThreadPass, &r3));
    EXPECT_EQ(r3, 0u);
    EXPECT_FALSE(call(kWorker, kDrawPass));
    EXPECT_FALSE(call(HOOK_MAIN_TID, kThreadPass));
    EXPECT_FALSE(call(HOOK_MAIN_TID, kOther));
    EXPECT_EQ(hook_cut_skipped_icalls(), 2u);
    EXPECT_TRUE(g_called_at.empty());
}

TEST_F(Cuts, TheHookIsInPlaceOnlyWhileItCanAct) {
    setup({});
    EXPECT_EQ(ppu_icall_hook.load(), nullptr);
    hook_cut_arm(1);
    EXPECT_NE(ppu_icall_hook.load(), nullptr);
    hook_cut_arm(0);
    EXPECT_EQ(ppu_icall_hook.load(), nullptr);
    hook_cut_reset();
    CutSettings s;
    s.shield = "1";
    setup(s);
    EXPECT_NE(ppu_icall_hook.load(), nullptr);
}

TEST_F(Cuts, TheShieldKeepsTheSimulationsRandState) {
    CutSettings s;
    s.shield = "";
    std::string log = setup(s);
    EXPECT_NE(log.find("[rb] rand() shield around the draw passes: on\n"), std::string::npos);
    uint8_t* live = vm_base + CUT_RAND_STATE_US;
    live[0] = 40;
    uint64_t r3 = 0;
    EXPECT_TRUE(call(HOOK_MAIN_TID, kDrawPass, &r3));
    EXPECT_EQ(r3, 5u);
    EXPECT_EQ(live[0], 40);
    live[0] = 70; // the simulation draws on; the passes keep their own sequence
    EXPECT_TRUE(call(HOOK_MAIN_TID, kDrawPass));
    EXPECT_EQ(live[0], 70);
    ASSERT_EQ(g_called_at.size(), 2u);
    // Off: the pass draws from the live state.
    hook_cut_reset();
    setup({});
    EXPECT_FALSE(call(HOOK_MAIN_TID, kDrawPass));
}

TEST_F(Cuts, TimingReportsAndOnlyItsThread) {
    CutSettings s;
    s.timing = "1";
    setup(s);
    hook_icall_timing_start();
    EXPECT_TRUE(call(HOOK_MAIN_TID, kOther));
    EXPECT_TRUE(call(HOOK_MAIN_TID, kOther));
    EXPECT_FALSE(call(kWorker, kOther));
    std::FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    rb_log_set_file(f);
    EXPECT_EQ(capturing([] { hook_icall_timing_report("t"); }), ""); // the file's alone
    rb_log_set_file(nullptr);
    std::fflush(f);
    std::rewind(f);
    std::string report;
    for (int c; (c = std::fgetc(f)) != EOF;)
        report += static_cast<char>(c);
    std::fclose(f);
    EXPECT_EQ(report.rfind("I --- t: 1 targets, ", 0), 0u) << report;
    EXPECT_NE(
        report.find(" ms exclusive in total, sorted by exclusive time ---\nI 00200000 calls 2 ret0 0 incl "),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("I --- t: sorted by inclusive time ---\nI 00200000 calls 2 ret0 0 incl "),
              std::string::npos)
        << report;
    EXPECT_EQ(g_called_at.size(), 2u);
    EXPECT_FALSE(call(HOOK_MAIN_TID, kOther)); // the window is closed
    hook_cut_reset();
    s.tid = "7";
    setup(s);
    hook_icall_timing_start();
    EXPECT_FALSE(call(HOOK_MAIN_TID, kOther));
    EXPECT_TRUE(call(kWorker, kOther));
}

// Gates over fixture functions of a bound library.
int g_body_runs = 0;
void gated_body(PpuContext* ctx) {
    g_body_runs++;
    ctx->gpr[3] = 11;
}

class Gates : public testing::Test {
  protected:
    PpuGameLibrary saved = ppu_game;
    CodeBuffer code;
    std::vector<PpuLiftedFunction> rows;
    void SetUp() override {
        test_guest_memory();
        hook_cut_reset();
        g_body_runs = 0;
        ASSERT_NE(code.bytes, nullptr);
        for (uint32_t i = 0; i < 2; i++) {
            put_callable(code.bytes + 64 * i, gated_body);
            rows.push_back(
                {0x31F778 + 0x100 * i, 0, reinterpret_cast<PpuHostFunction>(code.bytes + 64 * i), 0});
        }
        ppu_game = {};
        ppu_game.table = rows.data();
        ppu_game.count = rows.size();
    }
    void TearDown() override {
        hook_cut_reset();
        ppu_game = saved;
    }
    uint64_t run(uint32_t i, uint64_t tid) {
        PpuContext ctx = test_guest_context(tid);
        reinterpret_cast<PpuHostFunction>(code.bytes + 64 * i)(&ctx);
        return ctx.gpr[3];
    }
};

TEST_F(Gates, PassThroughUnlessArmedInTheFight) {
    std::string log = capturing([] { hook_dcut_install_from("31F778,31F878 31F978"); });
    EXPECT_NE(log.find("[rb] direct-call cut in re-simulated frames: 2 function(s) 31F778 31F878; not "
                       "detourable: 31F978\n"),
              std::string::npos)
        << log;
    game_poke32(kPhase, CUT_PHASE_FIGHT);
    vm_base[kDecided] = 0;
    const struct {
        uint8_t armed;
        uint32_t phase;
        uint8_t decided;
        uint64_t tid;
        bool skipped;
    } cases[] = {
        {0, 17, 0, HOOK_MAIN_TID, false}, {1, 17, 0, HOOK_MAIN_TID, true}, {1, 16, 0, HOOK_MAIN_TID, false},
        {1, 17, 1, HOOK_MAIN_TID, false}, {1, 17, 0, kWorker, false},
    };
    for (const auto& c : cases) {
        hook_cut_arm(c.armed);
        game_poke32(kPhase, c.phase);
        vm_base[kDecided] = c.decided;
        int before = g_body_runs;
        EXPECT_EQ(run(1, c.tid), c.skipped ? 0u : 11u);
        EXPECT_EQ(g_body_runs - before, c.skipped ? 0 : 1);
    }
    EXPECT_EQ(hook_cut_skipped_calls(), 1u);
    game_poke32(kPhase, 0);
    vm_base[kDecided] = 0;
}

TEST_F(Gates, NoneInstallsNothingAndOneStartOnly) {
    std::string log = capturing([] { hook_dcut_install_from("none"); });
    EXPECT_NE(log.find("[rb] direct-call cut in re-simulated frames: 0 function(s)\n"), std::string::npos)
        << log;
    log = capturing([] { hook_dcut_install_from("31F778"); });
    EXPECT_EQ(log, "");
}

} // namespace
