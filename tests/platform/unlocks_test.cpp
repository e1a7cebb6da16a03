#include "src/platform/unlocks.h"

#include <string>

#include "hook_test_support.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"
#include "test_support.h"

namespace {

uint64_t g_game_answer = 0;
void game_check(PpuContext* ctx) {
    ctx->gpr[3] = g_game_answer;
}
// Not zero, so a price of 0 can't be the game's own.
void game_price(PpuContext* ctx) {
    ctx->gpr[3] = 500;
}

// The id goes in and the answer comes back in the same register. The caller in lr is the address
// the trace prints.
uint64_t check(uint32_t id, uint32_t caller = 0x123456) {
    PpuContext ctx{};
    ctx.gpr[3] = id;
    ctx.lr = caller;
    unlock_check(&ctx, game_check);
    return ctx.gpr[3];
}

class Unlocks : public testing::Test {
  protected:
    TestLibraryWithoutGame library;
    void SetUp() override {
        test_guest_memory();
        game_unlock_init();
        game_unlock_reset();
        game_select_trace_reset();
        hle_store_u8(unlock_us::SAVE_BYTE, 0);
        g_game_answer = 0;
        library.bind(); // without the game's checks: their detours are refused
    }
    void TearDown() override {
        game_unlock_reset();
        game_select_trace_reset();
        // A change of the session rule logs a line, which is captured here to keep it out of the
        // test output.
        capturing([] { game_set_session_boss_unlock(0); });
    }
    std::string install(TestEnv env) {
        TestEnvScope scope(env);
        // Has to come after the environment is set and before the install, so that settings kept
        // from an earlier install don't outlast it.
        game_unlock_reset();
        return capturing([] { game_unlock_install(); });
    }
};

TEST_F(Unlocks, OnlineChecksAnswerAsOnAFreshSave) {
    std::string err =
        install({{"QV_NET_MODE", "join"}, {"QV_UNLOCK_STAGES", "1"}, {"QV_UNLOCK_ONLINE", nullptr}});
    EXPECT_NE(
        err.find("unlock: 0x2A732C not detourable -- unlocks as the save has them (online: the two PCs may "
                 "differ)"),
        std::string::npos)
        << err;
    // The game now says yes, so the zeros below come from the online rule.
    g_game_answer = 1;
    EXPECT_EQ(check(0x10), 0u) << "stages off online whatever the settings";
    EXPECT_EQ(check(0x05), 0u);
    EXPECT_EQ(check(0x20), 0u) << "session rule off";
    // The setter returns 1 for a change and 0 for none: going from 1 to 5 changes nothing and logs
    // nothing, going back to 0 does both.
    capturing([] { EXPECT_EQ(game_set_session_boss_unlock(1), 1); });
    EXPECT_EQ(check(0x20), 1u);
    EXPECT_EQ(check(0x21), 1u);
    EXPECT_EQ(game_boss_unlocked(), 0) << "the check is not detoured: the two PCs may differ";
    EXPECT_EQ(capturing([] { EXPECT_EQ(game_set_session_boss_unlock(5), 0); }), "") << "no change";
    err = capturing([] { EXPECT_EQ(game_set_session_boss_unlock(0), 1); });
    EXPECT_NE(err.find("unlock: Morvane and the random cell off for this session (QV_NET_UNLOCKS=closed)"),
              std::string::npos);
}

TEST_F(Unlocks, OnlineWithTheSavesUnlocksLogsNothing) {
    EXPECT_EQ(install({{"QV_NET_MODE", "join"}, {"QV_UNLOCK_ONLINE", "save"}}), "");
    g_game_answer = 1;
    // With the save's unlocks chosen, the game's 1 comes through online, where the test above gets
    // 0 for the same id.
    EXPECT_EQ(check(0x10), 1u);
}

TEST_F(Unlocks, OfflineBossUnlockLeavesTheSave) {
    install({{"QV_NET_MODE", nullptr}, {"QV_UNLOCK_MORVANE", "1"}, {"QV_UNLOCK_ITEMS", "1"}});
    EXPECT_EQ(check(0x20), 1u);
    EXPECT_EQ(check(0x10), 0u) << "the game's own answer";
    EXPECT_EQ(game_boss_unlocked(), 1);
    // Guest words are big-endian, so the top byte of the word is the save byte itself. The unlock
    // changes answers and leaves this byte at 0.
    EXPECT_EQ(game_peek32(unlock_us::SAVE_BYTE) >> 24, 0u);
    PpuContext ctx{};
    unlock_price(&ctx, game_price, "part");
    EXPECT_EQ(ctx.gpr[3], 0u) << "free items";
    // With the settings gone the answer follows the save byte: locked at 0, unlocked at 0x20.
    install({{"QV_UNLOCK_MORVANE", nullptr}, {"QV_UNLOCK_ITEMS", nullptr}});
    EXPECT_EQ(game_boss_unlocked(), 0);
    hle_store_u8(unlock_us::SAVE_BYTE, 0x20);
    EXPECT_EQ(game_boss_unlocked(), 1) << "as the save has it";
}

TEST_F(Unlocks, TraceLinesAtCalls1And10Of25) {
    install({{"QV_UNLOCK_TRACE", "1"}, {"QV_NET_MODE", nullptr}});
    std::string err = capturing([] {
        for (int i = 0; i < 25; i++)
            check(0x20, 0x2B0000);
    });
    EXPECT_EQ(count_lines_with(err, ": call "), 2) << err;
    EXPECT_NE(err.find("unlock: check(0x20) from 0x2B0000: call 1 (answer 0, mode -1)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("unlock: check(0x20) from 0x2B0000: call 10 (answer 0, mode -1)"), std::string::npos)
        << err;
    EXPECT_EQ(count_lines_with(err, "game 0 -> 0 (mode -1, byte 0x00)"), 1) << err;
    // Calls are logged at powers of ten, so 25 calls give lines at 1 and 10, and the next would
    // come at 100.
    for (uint32_t n : {1u, 10u, 100u, 1000u, 10000u})
        EXPECT_TRUE(unlock_call_logged(n));
    EXPECT_FALSE(unlock_call_logged(25));
}

TEST_F(Unlocks, SelectTraceAndScan) {
    {
        // The scan depends on the trace: with the trace at 0, asking for the scan alone logs
        // nothing.
        TestEnvScope env({{"QV_SELECT_TRACE", "0"}, {"QV_SELECT_SCAN", "1"}});
        EXPECT_EQ(capturing([] { game_select_trace(); }), "");
    }
    game_select_trace_reset();
    TestEnvScope env({{"QV_SELECT_TRACE", "1"}, {"QV_SELECT_SCAN", "1"}});
    hle_store_be32(unlock_us::SELECT_BLOCK + 120, 7);
    hle_store_be32(0x1008E100, 0x00010005);
    std::string err = capturing([] { game_select_trace(); });
    EXPECT_NE(err.find("select trace 1: P2 cell 7 state 00 model 0x0"), std::string::npos) << err;
    EXPECT_NE(err.find("select scan 1: [0x1008E100] 0x00000000 -> 0x00010005"), std::string::npos) << err;
    // A value outside the logged range gives no line but still becomes the new baseline, which is
    // why the next line shows 0x00020005 as the old value.
    hle_store_be32(0x1008E100, 0x00020005);
    err = capturing([] { game_select_trace(); });
    EXPECT_EQ(err, "") << "out of the logged range, and nothing else changed";
    hle_store_be32(0x1008E100, 0x00010005);
    err = capturing([] { game_select_trace(); });
    EXPECT_NE(err.find("[0x1008E100] 0x00020005 -> 0x00010005"), std::string::npos)
        << "it was stored: " << err;
    hle_store_be32(0x1008E100, 0);
    hle_store_be32(unlock_us::SELECT_BLOCK + 120, 0);
}

} // namespace
