/*
 * Calls the driver's startup hooks directly, with a hand-built PpuContext in place of a running
 * guest: arguments go in through gpr[3] and gpr[4], the thread through tid, and pad results come
 * back in gpr[3] and guest memory. The cases cover pad reads answered from held buttons, the frame
 * detector on the semaphore wait, the configuration read from the environment, and the slots that
 * lead to the driver. Results are read from the shared df_unit, fight_driver, fight_spec and
 * df_config, so a case that configures twice resets them in between.
 */
#include "control/df_startup.h"

#include "control/df_addrs.h"
#include "control/driver.h"
#include "netplay/screen_side.h"
#include "control_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"

namespace {

constexpr uint32_t kStartupRecord = 0x10200000, kFrameSem = 7;

class DfStartup : public ControlTest {
  protected:
    // The detector takes a wait for a frame only on the semaphore whose id is stored here. The
    // counter is static, so it has to be zeroed for each case.
    void SetUp() override {
        ControlTest::SetUp();
        hle_store_be32(df_addrs.frame_sem, kFrameSem);
        hle_store_be64(df_addrs.frame_clock, 1);
        previous_calls = 0;
    }
    void TearDown() override {
        hle_store_be32(df_addrs.frame_sem, 0);
        hle_store_be64(df_addrs.frame_clock, 0);
        ControlTest::TearDown();
    }
    // Plays the handler that was in the slot before the detector. It is static to fit the table's
    // plain function pointer, hence the static counter.
    static int64_t previous(PpuContext*, Lv2SyscallTable*) {
        previous_calls++;
        return 0;
    }
    static inline int previous_calls = 0;
};

// Reads a big-endian half-word: the bytes 00 74 give 0x0074.
uint16_t word_at(uint32_t a) {
    return static_cast<uint16_t>(vm_base[a] << 8 | vm_base[a + 1]);
}

TEST_F(DfStartup, PadReadsOfHeldAndOtherPorts) {
    PpuContext ctx{};
    // A null record gives an error code in r3, while ports 2 and 7 succeed with an empty record.
    const struct {
        uint32_t port, record;
        uint64_t r3;
    } bad[] = {{0, 0, 0x80121104}, {2, kStartupRecord, 0}, {7, kStartupRecord, 0}};
    for (const auto& c : bad) {
        // Filled with a non-zero value first, so the zero read back must have been written by the
        // call.
        hle_store_be32(kStartupRecord, 0xFFFF);
        ctx.gpr[3] = c.port;
        ctx.gpr[4] = c.record;
        fight_pad_get_data(&ctx);
        EXPECT_EQ(ctx.gpr[3], c.r3) << c.port;
        if (c.record) {
            EXPECT_EQ(game_peek32(kStartupRecord), 0u) << "port " << c.port << " reads empty";
        }
    }
    fight_set_held_pad(1, true, DF_BUTTON_CROSS | DF_BUTTON_RIGHT);
    fight_set_held_pad(3, true, 0xFFFF); // ignored
    ctx.gpr[3] = 1;
    ctx.gpr[4] = kStartupRecord;
    fight_pad_get_data(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    // The count is 8, for half-words 0 to 7, which start 4 bytes into the record. RIGHT shows as
    // 0x20 in half-word 2 and CROSS as 0x40 in half-word 3.
    EXPECT_EQ(game_peek32(kStartupRecord), 8u);
    EXPECT_EQ(word_at(kStartupRecord + 4 + 2), 0x0074);
    EXPECT_EQ(word_at(kStartupRecord + 4 + 4), 0x20);
    EXPECT_EQ(word_at(kStartupRecord + 4 + 6), 0x40);
    for (uint32_t w = 4; w <= 7; w++)
        EXPECT_EQ(word_at(kStartupRecord + 4 + 2 * w), 0x80) << "a held port hides the real sticks";
    // One bit for each port: port 1 gives 2. Had port 3 been accepted, its bit would have made
    // this 10.
    EXPECT_EQ(df_unit.held_mask.load(), 2u);
    fight_set_held_pad(1, false, 0);
    EXPECT_EQ(df_unit.held_mask.load(), 0u);
    EXPECT_FALSE(fight_pad_held_record(1, kStartupRecord));
}

TEST_F(DfStartup, HeldRecordsFollowTheScreenSide) {
    PpuContext ctx{};
    // Port 1 is the mirrored one here, and port 0 goes through the same steps as the control.
    net_screen_side_state().mirrored = 1;
    for (uint32_t port : {1u, 0u}) {
        fight_set_held_pad(port, true, DF_BUTTON_CROSS | DF_BUTTON_RIGHT);
        ctx.gpr[3] = port;
        ctx.gpr[4] = kStartupRecord;
        fight_pad_get_data(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // RIGHT (0x20) becomes LEFT (0x80) on the mirror port only.
        EXPECT_EQ(word_at(kStartupRecord + 4 + 4), port == 1 ? 0x80 : 0x20) << port;
        fight_set_held_pad(port, false, 0);
    }
    // This state belongs to the netplay side, so the case puts it back itself.
    net_screen_side_test_reset();
}

TEST_F(DfStartup, DetectorRunsTheHookOnTheMainThreadsFrameWait) {
    Lv2SyscallTable table{};
    table.entry[DF_SLOT_SEM_WAIT] = previous;
    std::string err = control_capturing([&] { fight_install_detector(&table); });
    EXPECT_TRUE(has(err, "frame-boundary hook installed"));
    // A second install must not save the detector as its own previous handler, or a wait would
    // call itself without end. The three calls counted below show that the original is still
    // reached.
    fight_install_detector(&table);
    EXPECT_EQ(table.entry[DF_SLOT_SEM_WAIT], fight_frame_detector);
    // The frame count carries over from case to case, so the one wait that matches both thread and
    // semaphore comes last: wrong thread, wrong semaphore, then both right.
    const struct {
        uint64_t sem, tid;
        uint32_t frames_after;
    } cases[] = {{kFrameSem, 2, 0}, {kFrameSem + 1, 1, 0}, {kFrameSem, 1, 1}};
    for (const auto& c : cases) {
        PpuContext ctx{};
        ctx.gpr[3] = c.sem;
        ctx.tid = c.tid;
        EXPECT_EQ(table.entry[DF_SLOT_SEM_WAIT](&ctx, &table), 0);
        EXPECT_EQ(df_unit.frame.load(), c.frames_after);
    }
    EXPECT_EQ(previous_calls, 3) << "the previous handler is called first, every time";
}

TEST_F(DfStartup, OneHookRunAFrameWhenReplayPlaybackAndTheDetectorBothFire) {
    Lv2SyscallTable table{};
    table.entry[DF_SLOT_SEM_WAIT] = previous;
    control_capturing([&] { fight_install_detector(&table); });
    PpuContext ctx{};
    ctx.gpr[3] = kFrameSem;
    ctx.tid = 1;
    // Both paths fire at each clock value, yet the count rises by one: at clock 2 the debug hook
    // makes it 2 and the detector leaves it there.
    for (uint64_t clock = 1; clock <= 3; clock++) {
        hle_store_be64(df_addrs.frame_clock, clock);
        fight_debug_frame_hook(&ctx); // the playback completes the wait itself
        table.entry[DF_SLOT_SEM_WAIT](&ctx, &table);
        EXPECT_EQ(df_unit.frame.load(), clock) << "clock " << clock;
    }
    ctx.tid = 2;
    // The clock has moved on, so only the thread id can keep the count at 3.
    hle_store_be64(df_addrs.frame_clock, 9);
    fight_debug_frame_hook(&ctx);
    EXPECT_EQ(df_unit.frame.load(), 3u) << "only the main thread";
}

// The thread is the main one, but no detector was installed, so the hook counts nothing.
TEST_F(DfStartup, DebugHookWaitsForTheDetector) {
    PpuContext ctx{};
    ctx.tid = 1;
    fight_debug_frame_hook(&ctx);
    EXPECT_EQ(df_unit.frame.load(), 0u);
}

TEST_F(DfStartup, OnlyTheProbeSetLeavesTheDriverUnarmed) {
    TestEnvScope env({{"QV_DF_PROBE", "1"},
                      {"QV_FIGHT", nullptr},
                      {"QV_FIGHT_FILE", nullptr},
                      {"QV_CTL_DIR", nullptr},
                      {"QV_NET_MODE", nullptr}});
    fight_driver_config();
    EXPECT_FALSE(fight_driver_armed());
    // A frame given to the unarmed driver must leave its state machine where it was.
    fight_driver_frame(0);
    EXPECT_EQ(fight_driver.state, FS_BOOT);
}

// Configures three times: as a replay, with a control directory, and as a plain direct fight. The
// later scopes set only two variables, so QV_FIGHT from the first one still holds.
TEST_F(DfStartup, ConfigurationReadsTheFightAndTheHudDefaults) {
    TestEnvScope env({{"QV_FIGHT", "3,17,20,1,match=m-1"},
                      {"QV_HUD_NAMES", "Ana|Bo"},
                      {"QV_HUD_RANKS", "5,7"},
                      {"QV_CTL_DIR", nullptr},
                      {"QV_NET_MODE", "Replay"},
                      {"QV_DF_HOLD", "0"},
                      {"QV_DF_SKIP_BUTTON", "4000"},
                      {"QV_DF_PICK", "500"}});
    std::string err = control_capturing([] { fight_driver_config(); });
    EXPECT_TRUE(fight_driver_armed());
    // The mode was given as "Replay", so its case does not matter.
    EXPECT_TRUE(df_unit.replay);
    EXPECT_FALSE(fight_spec.valid) << "a replay's fights come from the replay";
    EXPECT_TRUE(has(err, "direct fight: (a replay: the fights come from the file)")) << err;
    EXPECT_EQ(fight_spec.name1, "Ana");
    EXPECT_EQ(fight_spec.rank2, 7);
    EXPECT_FALSE(df_config.hold);
    EXPECT_FALSE(df_config.skip) << "QV_DF_HOLD=0 turns the skip off";
    // The button is read as hexadecimal, without a prefix.
    EXPECT_EQ(df_config.skip_button, 0x4000);
    // 500 is cut down to the upper limit of 120.
    EXPECT_EQ(df_config.pick, 120);
    TestEnvScope ctl({{"QV_CTL_DIR", "ctl"}, {"QV_NET_MODE", "replay"}});
    // Both resets come before each new configuration, so that no value of the last one can pass
    // for a fresh result.
    fight_df_reset();
    fight_driver_reset();
    control_capturing([] { fight_driver_config(); });
    EXPECT_TRUE(df_unit.persistent);
    EXPECT_FALSE(df_unit.replay) << "a control directory makes the game persistent, not a replay";
    TestEnvScope plain({{"QV_CTL_DIR", nullptr}, {"QV_NET_MODE", nullptr}});
    fight_df_reset();
    fight_driver_reset();
    err = control_capturing([] { fight_driver_config(); });
    EXPECT_TRUE(fight_spec.valid);
    EXPECT_EQ(fight_spec.match, "m-1");
    EXPECT_TRUE(has(err, "direct fight: 3,17,20,1,match=m-1")) << err;
}

TEST_F(DfStartup, TheHooksReachTheDriverThroughTheirSlots) {
    fight_driver.state = FS_FIGHT;
    fight_driver.session_fights = 1;
    fight_driver.rules_in_progress.training = true;
    fight_driver.model[0] = 4;
    EXPECT_TRUE(fight_state_is_fight());
    EXPECT_EQ(fight_match_index(), 1u);
    EXPECT_EQ(fight_rules_word(), 0x00646401u);
    int32_t m[2];
    fight_player_models(m);
    EXPECT_EQ(m[0], 4);
    // A player whose model was not set reads as -1.
    EXPECT_EQ(m[1], -1);
    EXPECT_FALSE(fight_practice_active());
    std::string err = control_capturing([] { fight_log("x %d", 1); });
    // fight_log adds both the prefix and the line end.
    EXPECT_EQ(err, "[df] x 1\n");
}

} // namespace
