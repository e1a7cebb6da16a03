/*
 * Runs the control channel end to end: a case writes cmd.json into a directory of its own, steps
 * the game model frame by frame until the channel's sequence number moves, then checks the
 * captured log, state.json and the fields of fight_driver. Frames must run for a command to be
 * taken, so writing the file alone changes nothing. The process exit is swapped for one that
 * records its code, which lets a quit command return to the case. A last case puts the flushing
 * exit in its place and quits in a child process.
 */
#include "control/ctl_commands.h"

#include <filesystem>
#include <fstream>

#include "control/boot_state.h"
#include "control/ctl_channel.h"
#include "control/sessions.h"
#include "driver_fixture.h"
#include "src/core/process/exit_writers.h"
#include "src/platform/control_slots.h"

namespace {

namespace fs = std::filesystem;

// Outside the class because fight_exit_process is a plain function pointer, and a lambda with
// captures cannot be stored in one. -1 means no exit was asked for.
int g_exit_code = -1;

class Commands : public DriverFixture {
  protected:
    void SetUp() override {
        DriverFixture::SetUp();
        dir = test_temp_dir("qvra-ctl-commands");
        fs::create_directories(dir);
        df_unit.persistent = true;
        ctl_channel.directory = dir.string();
        g_exit_code = -1;
        saved_exit = fight_exit_process;
        fight_exit_process = [](int code) { g_exit_code = code; };
    }
    // The exit goes back first, so nothing later in the process meets the recorder. The error_code
    // form of remove_all keeps a failed delete from throwing out of the teardown.
    void TearDown() override {
        fight_exit_process = saved_exit;
        net_env_overrides_clear();
        std::error_code ec;
        fs::remove_all(dir, ec);
        DriverFixture::TearDown();
    }
    // Writes cmd.json and runs frames until the channel took it.
    std::string command(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before a frame runs.
        std::ofstream(dir / "cmd.json", std::ios::binary) << text;
        // Each command of a case needs a new seq: with the seq already taken, last_seq would not
        // move and the wait would fail.
        uint32_t before = ctl_channel.last_seq;
        return control_capturing([&] {
            EXPECT_TRUE(game.run_until(60, [&] { return ctl_channel.last_seq != before; })) << text;
        });
    }
    std::string state_file() {
        std::ifstream in(dir / "state.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // extra goes in after the match name and must bring its own leading comma. fight(2, "7000")
    // sends match m-2 with QV_NET_PORT 7000.
    std::string fight(uint32_t seq, const char* port, const char* extra = "") {
        return command("{\"seq\": " + std::to_string(seq) + ", \"cmd\": \"fight\", \"match\": \"m-" +
                       std::to_string(seq) + "\"" + extra + ", \"env\": {\"QV_FIGHT\": \"3,17,20,1\", \"QV_NET_PORT\": \"" +
                       port + "\"}}");
    }
    // A session as netplay would leave it: active, with the key of the first command.
    void pretend_netplay_session() { fight_driver.session_active = true; }
    fs::path dir;
    void (*saved_exit)(int) = nullptr;
};

// Three follow-up fights: the same port, another port with rematch set, and another port without
// it. The first two stay in session 1, the last ends it and opens session 2.
TEST_F(Commands, RematchInPlaceByKeyAndByRematch) {
    run_to(FS_NEUTRAL);
    EXPECT_TRUE(has(state_file(), "\"state\": \"idle\"")) << state_file();
    std::string log = fight(1, "7000");
    log += run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "session 1: no netplay (offline fight), match m-1")) << log;
    EXPECT_EQ(fight_driver.session_key, "|7000||||");
    // The fights here are offline, so the session is marked active by hand; there must be one for
    // a rematch to join.
    pretend_netplay_session();
    run_to(FS_FIGHT);
    EXPECT_TRUE(has(state_file(), "\"state\": \"fight\"")) << state_file();
    run_to(FS_OVER);
    EXPECT_TRUE(has(state_file(), "\"state\": \"result\", \"frame\"")) << state_file();
    log = fight(2, "7000");
    // The driver may have acted on the request before command() returns, so either the pending
    // flag or the log line will do.
    EXPECT_TRUE(fight_driver.rematch_in_place || has(log, "rematch in session 1")) << "the same key";
    log += run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "rematch in session 1, match m-2")) << log;
    run_to(FS_OVER);
    log = fight(3, "7001", ", \"rematch\": true");
    EXPECT_TRUE(fight_driver.rematch_in_place || has(log, "rematch in session 1")) << "asked for";
    log += run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "rematch in session 1, match m-3")) << log;
    run_to(FS_OVER);
    // 7002 differs from both earlier ports, so the key is new whichever of them the session holds.
    log = fight(4, "7002");
    EXPECT_FALSE(fight_driver.rematch_in_place);
    EXPECT_TRUE(has(log, "session 1 ended (a new opponent)")) << log;
    log += run_to(FS_SELECT);
    EXPECT_TRUE(has(log, "session 2: no netplay (offline fight), match m-4")) << log;
}

TEST_F(Commands, PracticeDuringASessionEndsItThenIdle) {
    run_to(FS_NEUTRAL);
    fight(1, "7000");
    run_to(FS_FIGHT);
    pretend_netplay_session();
    std::string log = command(R"({"seq": 2, "cmd": "practice"})");
    EXPECT_TRUE(has(log, "QV_QUEUEPLAY: offline Practice requested")) << log;
    EXPECT_TRUE(has(log, "session 1 ended (Practice)")) << log;
    EXPECT_FALSE(fight_driver.session_active);
    EXPECT_EQ(fight_spec.match, "");
    log = run_to(FS_PRACTICE_LOADING);
    EXPECT_TRUE(has(state_file(), "\"state\": \"loading\"")) << state_file();
    // The model is moved into the fight by hand; the driver then has to recognise it as practice.
    game.set_mode(MODE_FIGHT);
    game.set_phase(DF_PHASE_FIGHT);
    run_to(FS_PRACTICE, 5);
    EXPECT_TRUE(has(state_file(), "\"state\": \"practice\", \"frame\"")) << state_file();
    log = command(R"({"seq": 3, "cmd": "practice"})");
    EXPECT_EQ(fight_driver.state, FS_PRACTICE) << "already in practice: only reported";
    log = command(R"({"seq": 4, "cmd": "idle"})");
    EXPECT_FALSE(fight_driver.practice_requested);
    EXPECT_EQ(fight_driver.state, FS_LEAVE) << log;
    EXPECT_TRUE(has(state_file(), "\"seq\": 4, \"state\": \"idle\"")) << state_file();
    // An unknown command still moves last_seq, or command() would time out here.
    log = command(R"({"seq": 5, "cmd": "dance"})");
    EXPECT_TRUE(has(log, "control command 5: 'dance' unknown, ignored")) << log;
}

TEST_F(Commands, QuitWritesQuitLastAndExits0) {
    run_to(FS_NEUTRAL);
    std::string log = command(R"({"seq": 7, "cmd": "quit", "match": "q"})");
    EXPECT_TRUE(has(log, "frame ")) << log;
    EXPECT_TRUE(has(log, ": quit")) << log;
    EXPECT_EQ(g_exit_code, 0);
    EXPECT_TRUE(has(state_file(), "\"seq\": 7, \"state\": \"quit\"")) << state_file();
}

TEST_F(Commands, TheWindowCloseReportsQuit) {
    run_to(FS_NEUTRAL);
    control_capturing([] { fight_report_window_closed(); });
    EXPECT_TRUE(has(state_file(), "\"state\": \"quit\", \"frame\": 0, \"session\": 0, \"match\": null, \"error\": "
                                  "\"window_closed\"}"))
        << state_file();
}

TEST_F(Commands, ASecondOpponentStartsFromTheBootValues) {
    // Must come before the first frames run: the boot state is logged on the way to FS_NEUTRAL.
    control_capturing([] { fight_boot_ranges_config(); });
    std::string log = run_to(FS_NEUTRAL);
    EXPECT_TRUE(has(log, "boot state of 2 area(s), ")) << log;
    fight(1, "7000");
    run_to(FS_OVER);
    log = command(R"({"seq": 2, "cmd": "idle"})");
    log += run_to(FS_TITLE, 600);
    // The condition is never true, so all 60 frames run and the restore has time to log after the
    // title shows.
    log += control_capturing([&] { game.run_until(60, [] { return false; }); });
    EXPECT_TRUE(has(log, "before the restore: ")) << log;
    EXPECT_TRUE(has(log, "the match state areas are back as at boot (")) << log;
    // A restore that found nothing different would pass the checks above without proving that
    // anything was put back.
    EXPECT_FALSE(has(log, "(0 bytes differed")) << "the fight changed its words: " << log;
}

void flush_marker() {
    std::fputs("flushed before the end\n", stderr);
}

TEST_F(Commands, QuitEndsTheProcessThroughTheFlushingExit) {
    run_to(FS_NEUTRAL);
    fight_exit_process = exit_flushed;
    // Written directly, not through command(), because the frames that take it must run inside
    // EXPECT_EXIT.
    std::ofstream(dir / "cmd.json", std::ios::binary) << R"({"seq": 1, "cmd": "quit"})";
    exit_writer_register("marker", flush_marker);
    // The statement runs in a child process, and the pattern wants the quit line before the
    // marker, both on stderr.
    EXPECT_EXIT(game.run_until(60, [] { return false; }), testing::ExitedWithCode(0), "quit\n.*flushed before the end");
    // The marker was registered in the parent too, which lives on.
    exit_writers_reset();
}

} // namespace
