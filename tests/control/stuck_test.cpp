/*
 * Checks the watch that ends the game when it no longer gets on: a general detector for states
 * that last too long, and a narrower one for a select screen whose reader waits on a semaphore.
 * Both need time and frames to pass, and the cases set both by hand through check(), which returns
 * what was logged. The fixture replaces the exit function, so an exit only leaves its code in
 * g_code and the case goes on. The last case uses the flushing exit in a child process.
 */
#include "control/stuck.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "control/boot_state.h"
#include "control/ctl_channel.h"
#include "control/ctl_commands.h"
#include "driver_fixture.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/boot.h"
#include "src/core/process/exit_writers.h"
#include "src/kernel/lv2_semaphore.h"

namespace {

namespace fs = std::filesystem;

// Stands at -1 as long as no exit was asked for. It is a global because the exit hook is a plain
// function pointer, so the lambda put there cannot capture anything.
int g_code = -1;
constexpr uint32_t kReaderSem = 5, kTokenSem = 6;

class Stuck : public DriverFixture {
  protected:
    void SetUp() override {
        DriverFixture::SetUp();
        dir = test_temp_dir("qvra-stuck");
        fs::create_directories(dir);
        df_unit.persistent = true;
        ctl_channel.directory = dir.string();
        g_code = -1;
        saved_exit = fight_exit_process;
        fight_exit_process = [](int code) { g_code = code; };
        // The model game runs until its mode manager exists, because the warnings checked below
        // print that manager's mode and words.
        control_capturing([&] { game.run_until(100, [] { return fight_mode_manager_address() != 0; }); });
    }
    // The semaphore table and the exit hook outlive the case, so both are put back. Removing the
    // folder with an error code keeps a failed removal from throwing here.
    void TearDown() override {
        for (uint32_t id : {kReaderSem, kTokenSem})
            lv2_semaphore_table[id - 1].active.store(0);
        fight_exit_process = saved_exit;
        std::error_code ec;
        fs::remove_all(dir, ec);
        DriverFixture::TearDown();
    }
    // Ids count from 1, the table from 0. The waiter count is written under the semaphore's lock,
    // while the other two fields are atomic.
    static void semaphore(uint32_t id, int32_t value, int32_t waiters) {
        Lv2Semaphore& s = lv2_semaphore_table[id - 1];
        s.active.store(1);
        s.value.store(value);
        std::lock_guard hold(s.lock);
        s.waiters = waiters;
    }
    // The reader busy with no completion token and a thread asleep on its semaphore.
    void reader_waits() {
        hle_store_be32(df_addrs.reader, kReaderSem);
        hle_store_be32(df_addrs.reader + DF_READER_TOKENS, kTokenSem);
        hle_store_be32(df_addrs.reader + DF_READER_BUSY, 1);
        semaphore(kReaderSem, 0, 1);
        semaphore(kTokenSem, 0, 0);
    }
    std::string check(uint64_t ms, uint32_t frame) {
        GameModel::clock_ms = ms;
        return control_capturing([&] { fight_stuck_check(frame); });
    }
    std::string state_file() {
        std::ifstream in(dir / "state.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
    void (*saved_exit)(int) = nullptr;
};

TEST_F(Stuck, TheGeneralDetectorWarnsAtHalfAndEndsAtTheLimit) {
    fight_driver.state = FS_RESET;
    fight_driver.state_name = "reset";
    fight_driver.state_time = 1000;
    fight_driver.state_frame = 100;
    // The state began at 1000 ms, so 30999 is one millisecond short of half the 60 s limit.
    EXPECT_EQ(check(30999, 700), "");
    std::string log = check(31000, 700);
    EXPECT_TRUE(has(log, "frame 700: reset for 30 s (mode 1, next 14, phase word ")) << log;
    EXPECT_TRUE(has(log, "frame 700: mode manager +0x40..0x70: ")) << log;
    EXPECT_TRUE(has(log, "frame 700: semaphores (id:value/waiters):")) << log;
    EXPECT_EQ(check(40000, 800), "") << "one warning for the reference";
    // The 60 s are up, but at 20 frames a second they also need 1200 frames. The state began at
    // frame 100, so 1299 makes 1199 and 1300 is the first that is enough.
    log = check(61000, 1299);
    EXPECT_EQ(g_code, -1) << "below 20 frames a second: " << log;
    log = check(61000, 1300);
    EXPECT_TRUE(has(log, "frame 1300: STUCK: reset for 60 s (mode 1, next 14, phase word")) << log;
    EXPECT_TRUE(has(log, "-- the game ends, the launcher starts a fresh one")) << log;
    EXPECT_EQ(g_code, BOOT_EXIT_STUCK);
    EXPECT_TRUE(has(state_file(), "\"state\": \"error\", \"frame\": 1300, ")) << state_file();
    EXPECT_TRUE(has(state_file(), "\"error\": \"stuck\"")) << state_file();
}

TEST_F(Stuck, WhatTheGeneralDetectorWatches) {
    // The title counts only when the boot state is kept, and neutral only when a fight is pending.
    // A fight and the select screen are left alone even with both flags set.
    const struct {
        uint32_t state;
        bool pending, kept, watched;
    } cases[] = {
        {FS_LEAVE, false, false, true},   {FS_PRACTICE_LOADING, false, false, true},
        {FS_TITLE, false, false, false},  {FS_TITLE, false, true, true},
        {FS_NEUTRAL, false, false, false}, {FS_NEUTRAL, true, false, true},
        {FS_FIGHT, true, true, false},    {FS_SELECT, true, true, false},
    };
    for (const auto& c : cases) {
        fight_driver.state = c.state;
        fight_driver.state_time = 0;
        fight_driver.state_frame = 0;
        fight_driver.fight_pending = c.pending;
        fight_boot_state.kept = c.kept;
        // The detector remembers its reference and its warning between calls, so each row starts
        // with a fresh state. The check then lands exactly on both limits, 60 s and 1200 frames.
        fight_stuck = StuckState{};
        g_code = -1;
        check(60000, 1200);
        EXPECT_EQ(g_code == BOOT_EXIT_STUCK, c.watched) << "state " << c.state;
    }
    fight_boot_state = BootState{};
}

TEST_F(Stuck, ANeutralWaitCountsFromTheCommand) {
    fight_driver.state = FS_NEUTRAL;
    fight_driver.state_name = "neutral";
    fight_driver.fight_pending = true;
    fight_driver.command_time = 50000;
    fight_driver.command_frame = 900;
    // The clock is past 60 s, but only 11 s have gone by since the command at 50000.
    check(61000, 2000);
    EXPECT_EQ(g_code, -1);
    check(110000, 2099);
    EXPECT_EQ(g_code, -1) << "1200 frames from the command's frame";
    check(110000, 2100);
    EXPECT_EQ(g_code, BOOT_EXIT_STUCK);
}

TEST_F(Stuck, LimitZeroTurnsTheGeneralDetectorOff) {
    df_config.stuck_seconds = 0;
    fight_driver.state = FS_RESET;
    check(10000000, 1000000);
    EXPECT_EQ(g_code, -1);
}

TEST_F(Stuck, TheSelectScreenWhoseReaderWaits) {
    fight_driver.state = FS_SELECT;
    game.set_mode(MODE_SELECT);
    game.set_phase(2);
    reader_waits();
    EXPECT_EQ(check(1000, 10), "") << "the situation is remembered";
    // This detector warns after 5 s and ends the game after 10 s and 200 frames, well before the
    // general limit.
    std::string log = check(6000, 60);
    EXPECT_TRUE(has(log, "frame 60: the select screen's loading is stuck for 5 s, the async reader waits for a read "
                         "nobody does (mode 6, next 14, phase word 2; reader busy 1"))
        << log;
    // A moving phase word starts the clock again.
    game.set_phase(1);
    // This check is the first to see the new phase word, so it sets the new reference: 9000 ms and
    // frame 200. The end is then due at 19000 ms and frame 400.
    check(9000, 200);
    check(11000, 300);
    EXPECT_EQ(g_code, -1);
    log = check(19000, 399);
    EXPECT_EQ(g_code, -1) << "199 frames since the new situation: " << log;
    log = check(19000, 400);
    EXPECT_TRUE(has(log, "frame 400: STUCK: the select screen's loading for 10 s, the async reader waits for a read "
                         "nobody does (mode 6, phase word 1; "))
        << log;
    EXPECT_EQ(g_code, BOOT_EXIT_STUCK);
    // Live (phase 3): the detector is not armed.
    g_code = -1;
    // The old situation is forgotten, so the calls below show only that phase 3 is not watched.
    fight_stuck = StuckState{};
    game.set_phase(3);
    check(1000, 10);
    check(100000, 5000);
    EXPECT_EQ(g_code, -1);
}

TEST_F(Stuck, WithLimitZeroTheReaderWaitStillEndsAndTheParkedCaseNever) {
    df_config.stuck_seconds = 0;
    fight_driver.state = FS_SELECT;
    game.set_mode(MODE_SELECT);
    game.set_phase(2);
    // Everything parked: the reader idle and its semaphore and both loaders' waited on.
    hle_store_be32(df_addrs.reader, kReaderSem);
    hle_store_be32(df_addrs.loader_sem[0], kReaderSem);
    hle_store_be32(df_addrs.loader_sem[1], kReaderSem);
    semaphore(kReaderSem, 0, 1);
    check(0, 0);
    check(1000000, 100000);
    EXPECT_EQ(g_code, -1) << "the parked case uses the general limit";
    // The reader is now busy, which is a new situation. The next check only starts its clock, and
    // the one 10 s and 200 frames later ends the game although the general limit is off.
    reader_waits();
    check(1000000, 100000);
    check(1010000, 100200);
    EXPECT_EQ(g_code, BOOT_EXIT_STUCK);
    // TearDown does not clear these two words, so the case does it.
    hle_store_be32(df_addrs.loader_sem[0], 0);
    hle_store_be32(df_addrs.loader_sem[1], 0);
}

TEST_F(Stuck, StackWalksStopAtChainsThatDoNotClimb) {
    constexpr uint32_t kStack = 0x10600000;
    std::memset(vm_base + kStack, 0, 0x1000);
    // Frame 0 -> 0x100 -> back to 0: one caller.
    hle_store_be32(kStack + 4, kStack + 0x100);
    hle_store_be32(kStack + 0x100 + 20, 0x12345678);
    hle_store_be32(kStack + 0x100 + 4, kStack);
    EXPECT_EQ(fight_stack_callers(kStack), " 12345678");
    // Twenty climbing frames: twelve callers.
    for (uint32_t i = 0; i < 20; i++) {
        hle_store_be32(kStack + 0x40 * i + 4, kStack + 0x40 * (i + 1));
        hle_store_be32(kStack + 0x40 * (i + 1) + 20, 0x100 + i);
    }
    std::string callers = fight_stack_callers(kStack);
    // Each address is printed with a space in front, so the spaces count the callers. The chain
    // has twenty, and the walk stops at its limit of twelve.
    EXPECT_EQ(std::count(callers.begin(), callers.end(), ' '), 12) << callers;
    EXPECT_EQ(fight_stack_callers(0x8000), "") << "not a stack";
    EXPECT_EQ(fight_stack_callers(0xFFFFFFF0), "");
}

void mark() {
    std::fputs("writer flushed\n", stderr);
}

TEST_F(Stuck, TheStuckExitIs6WithTheWritersFlushed) {
    // This case needs the exit that runs the registered writers, not the fixture's hook.
    // EXPECT_EXIT runs the check in a child process and matches its stderr, so mark's line has to
    // come after the STUCK line.
    fight_exit_process = exit_flushed;
    exit_writer_register("mark", mark);
    fight_driver.state = FS_LEAVE;
    fight_driver.state_name = "leave";
    GameModel::clock_ms = 60000;
    EXPECT_EXIT(fight_stuck_check(1200), testing::ExitedWithCode(BOOT_EXIT_STUCK),
                "STUCK: leave for 60 s.*\n.*writer flushed");
    // The writer was registered in the parent process too, so it is taken out again for later
    // cases.
    exit_writers_reset();
}

} // namespace
