// The recorder and its writer: what a session records, when files are written, the side files,
// and the producer against the writer and a new start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host/process.h"
#include "netplay/lockstep.h"
#include "netplay/session.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"
#include "replay/writer.h"
#include "replay_test_folder.h"
#include "replay_test_support.h"
#include "src/core/process/exit_writers.h"
#include "src/core/replay_slots.h"

namespace fs = std::filesystem;

namespace {

// Bounds the polling loops below, so that a writer that never finishes ends a wait instead of
// hanging the run.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Puts the value together byte by byte, lowest byte first, so the result depends on neither the
// host's byte order nor alignment: e8 03 00 00 reads as 1000. The caller must know that at + 3
// lies inside the vector, because operator[] checks nothing.
uint32_t rpt_get_u32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 | uint32_t{v[at + 3]} << 24;
}

class Recording : public ::testing::Test {
  protected:
    // The folder is new for each test, since files() and the exact file counts take everything in
    // it as this test's output. The live stream is switched off here and only the test that wants
    // one names a path.
    void SetUp() override {
        net_log_quiet = true;
        dir_ = rpt::fresh_folder("qvra-replay");
        net_env_override_set("QV_REPLAY_DIR", dir_.string().c_str());
        net_env_override_set("QV_REPLAY_LIVE", nullptr);
    }
    void TearDown() override {
        // The order matters: the recorder is shared by the whole process and its writer works on
        // another thread, so the session is stopped and the writer idle before the overrides go
        // and the folder is deleted.
        replay_recorder_stop("test end");
        wait_idle();
        net_env_overrides_clear();
        // Tests set these two through host_setenv and not as overrides, so they are taken back by
        // name; a value left behind would change the sessions of later tests.
        host_setenv("QV_REPLAY_NAMES", nullptr);
        host_setenv("QV_REPLAY_HASH_EVERY", nullptr);
        rpt::remove_folder(dir_);
        net_log_quiet = false;
    }

    // Waits (bounded) until the writer has taken every hand-over and ended every save begun.
    static void wait_idle() {
        rp::Recorder& r = rp::recorder();
        auto until = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                // All three must hold at once: nothing waits to be handed over, the writer has no
                // signal left to answer, and as many writes have ended as serials were given out.
                // A test that takes serials from save_counter itself must therefore also write
                // each of them.
                if (!r.handover && !r.writer_signalled && r.writes_done.load() == r.save_counter.load())
                    break;
            }
            // A fatal assertion leaves only this helper; the calling test is marked as failed but
            // runs on.
            ASSERT_LT(std::chrono::steady_clock::now(), until);
            std::this_thread::yield();
        }
    }

    // Sets the pending fight that replay_begin_match needs: without one, that call begins no
    // match, so tests call this before each match they want recorded.
    static void fight() {
        ReplayFightDescription d;
        d.p1 = 2;
        d.p2 = 9;
        d.stage = 4;
        d.name1 = "Ansel";
        d.name2 = "Brin";
        rp::replay_set_fight_description(d);
    }

    // Covers from up to but not including to, so frames(0, 3600) followed by frames(3600, 3601)
    // leaves no gap. Each frame gives its inputs first and then its end, and the inputs follow
    // from frame and player alone, so a test can compute the expected value again.
    static void frames(uint32_t from, uint32_t to) {
        for (uint32_t f = from; f < to; ++f) {
            replay_record_inputs(f, rpt::input_of(f, 0), rpt::input_of(f, 1));
            replay_frame_end(f);
        }
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename().string());
        // A directory is listed in no set order; sorting lets a test compare with a literal list.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Needs a current Store, so tests that stop or replace the session copy the path beforehand.
    static std::string path() { return rp::replay_current_store()->replay_path; }

    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; after
    // a failed read the caller goes on with whatever the content then holds.
    static ReplayContent read(const std::string& p) {
        ReplayContent c;
        std::string error;
        EXPECT_EQ(replay_file_read(p, &c, &error), ReplayReadResult::OK) << error;
        return c;
    }

    // The quick ends of the process (quit, a stuck game) run no at-exit work: the session's file
    // must still be whole, with every frame given, once the process is gone. The child writes into
    // the parent's folder, named through the environment (its own set-up makes another).
    void expect_whole_file_after_exit(int code) {
        constexpr const char* kFolderVariable = "QVRA_TEST_EXIT_REPLAY_DIR";
        constexpr uint32_t kFrames = 500; // below every save of the schedule: only the exit writes
        // The parent finds the variable unset and names its own folder. A child that runs the test
        // from the start inherits the variable and keeps the parent's value, so target differs
        // from dir_ only in such a child.
        if (!host_getenv(kFolderVariable)) host_setenv(kFolderVariable, dir_.string().c_str());
        const fs::path target = host_getenv(kFolderVariable);
        EXPECT_EXIT(
            {
                if (target != dir_) rpt::remove_folder(dir_);
                net_env_override_set("QV_REPLAY_DIR", target.string().c_str());
                replay_recorder_start(0, "b", 1);
                fight();
                replay_begin_match(0);
                frames(0, kFrames);
                exit_flushed(code);
            },
            testing::ExitedWithCode(code), "");
        // Two tests use this helper; a value left set would send the second one to the folder the
        // first has already removed.
        host_setenv(kFolderVariable, nullptr);
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(target))
            if (e.path().extension() == ".qvreplay") written.push_back(e.path().string());
        ASSERT_EQ(written.size(), 1u);
        ReplayContent c = read(written[0]);
        EXPECT_EQ(c.p1_inputs.size(), kFrames);
        // Guards the back() below, which is undefined on an empty vector. The last frame, 499, is
        // the one that would be missing if the exit lost the tail.
        ASSERT_FALSE(c.p2_inputs.empty());
        EXPECT_EQ(c.p2_inputs.back(), rpt::input_of(kFrames - 1, 1));
        ASSERT_EQ(c.matches.size(), 1u);
        EXPECT_EQ(c.matches[0].name1, "Ansel");
    }

    fs::path dir_;
};

TEST_F(Recording, NothingWithoutAFolderOrALivePath) {
    net_env_override_set("QV_REPLAY_DIR", nullptr);
    replay_recorder_start(0, "b", 1);
    EXPECT_FALSE(replay_recording_active());
    // Recording without a session has to be harmless and must not bring a Store into being.
    replay_record_inputs(0, NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL);
    EXPECT_EQ(rp::replay_current_store(), nullptr);
}

TEST_F(Recording, NoMatchNoFile) {
    replay_recorder_start(0, "b", 1);
    ASSERT_TRUE(replay_recording_active());
    // Frames 0 to 7299 pass both periodic save points, 3600 and 7200, so the absence of a file
    // comes from the missing match and not from a save that was never due.
    frames(0, 7300);
    replay_recorder_stop(nullptr);
    wait_idle();
    EXPECT_TRUE(files().empty());
}

TEST_F(Recording, FileNameAndSeparator) {
    // Date and time parts are padded to two digits and the last number to four hex digits, so 0xab
    // becomes 00ab. A folder that already ends in either kind of slash gets no second separator.
    EXPECT_EQ(rp::replay_file_name(2026, 1, 2, 3, 4, 5, 0xab), "QVR-20260102-030405-00ab.qvreplay");
    EXPECT_EQ(rp::replay_join_path("a/", "n"), "a/n");
    EXPECT_EQ(rp::replay_join_path("a\\", "n"), "a\\n");
    EXPECT_EQ(rp::replay_join_path("a", "n"),
              std::string("a") + static_cast<char>(fs::path::preferred_separator) + "n");
}

// The schedule: every 3600 frames, at a match's end and 420 frames after it.
TEST_F(Recording, SavesAt3600AndAtAMatchEndAnd420FramesLater) {
    rp::Recorder& r = rp::recorder();
    replay_recorder_start(1, "b", 7);
    fight();
    replay_begin_match(0);
    frames(0, 3600);
    // The last frame given is 3599, so the save is still due; frame 3600 triggers it and moves the
    // next one to 7200.
    EXPECT_EQ(r.due_periodic.load(), 3600u);
    uint32_t before = r.writes_done.load();
    frames(3600, 3601);
    EXPECT_EQ(r.due_periodic.load(), 7200u);
    wait_idle();
    EXPECT_GT(r.writes_done.load(), before);
    // Frames 0 to 3600 inclusive make 3601 inputs.
    EXPECT_EQ(read(path()).p1_inputs.size(), 3601u);
    frames(3601, 10000);
    replay_end_match("1", 2, 1, nullptr, 10000, true, 0x55, 0, 10000);
    // The match ends at frame 10000, and 10000 + 420 gives 10420.
    EXPECT_EQ(r.due_after_match.load(), 10420u);
    wait_idle();
    ReplayContent c = read(path());
    EXPECT_TRUE(c.matches[0].ended);
    EXPECT_EQ(c.p1_inputs.size(), 10000u);
    frames(10000, 10420);
    // Frame 10419 was the last, one short of the mark. Frame 10420 then fires the save once and
    // sets the field to SAVE_NONE.
    EXPECT_EQ(r.due_after_match.load(), 10420u);
    frames(10420, 10421);
    EXPECT_EQ(r.due_after_match.load(), rp::SAVE_NONE);
    wait_idle();
    c = read(path());
    EXPECT_EQ(c.p1_inputs.size(), 10421u);
    EXPECT_EQ(c.p2_inputs[10420], rpt::input_of(10420, 1));
    // last_frame is an index, one less than the count of 10421 inputs.
    EXPECT_EQ(c.header.last_frame, 10420u);
    EXPECT_EQ(c.header.slot, 1u);
    EXPECT_EQ(c.header.seed, 7u);
    EXPECT_EQ(c.matches[0].name1, "Ansel");
}

// Every frame is counted; the producer's usual work is timed one frame in COST_SAMPLE_FRAMES, its
// rare work (here a gap) every time; the line at 3600 frames zeroes the counters.
TEST_F(Recording, TheCostCountsEveryFrameAndSamplesTheUsualWork) {
    rp::Recorder& r = rp::recorder();
    replay_recorder_start(0, "b", 1);
    // Two full sampling periods, which is why exactly two samples are expected below.
    const uint32_t span = 2 * rp::COST_SAMPLE_FRAMES;
    frames(0, 1);
    // Frame 0 has set up the first chunk, which is rare work and lands in cost_total; the value is
    // kept so that the usual frames after it can be shown to add nothing.
    const int64_t first_chunk = r.cost_total.load();
    frames(1, span);
    EXPECT_EQ(rp::replay_current_store()->last_frame.load(), span - 1) << "the usual frame end raises it";
    EXPECT_EQ(rp::producer_line.cost_counted.load(), span);
    EXPECT_EQ(r.cost_sampled.load(), 2u);
    EXPECT_EQ(r.cost_total.load(), first_chunk) << "nothing rare since";
    // A gap into the next chunk: long enough for any clock to see it.
    const uint32_t gap = rp::CHUNK_FRAMES + 5;
    replay_record_inputs(gap, rpt::input_of(gap, 0), rpt::input_of(gap, 1));
    replay_frame_end(gap);
    EXPECT_GT(r.cost_total.load(), first_chunk) << "a gap is always timed";
    // The counter goes by frames handed over, not by frame numbers, so the skipped ones don't
    // count. So far it stands at span + 1, the extra one being the gap frame; this call supplies
    // the rest up to exactly COST_LINE_FRAMES, and the last frame sets off the line.
    frames(gap + 1, gap + 1 + rp::COST_LINE_FRAMES - (span + 1));
    EXPECT_EQ(rp::producer_line.cost_counted.load(), 0u) << "the cost line zeroes the counters";
    EXPECT_EQ(r.cost_sampled.load(), 0u);
}

TEST_F(Recording, AnOlderSnapshotNeverOverwritesANewerOne) {
    replay_recorder_start(0, "b", 1);
    fight();
    replay_begin_match(0);
    frames(0, 10);
    std::shared_ptr<rp::Store> s = rp::replay_current_store();
    // Reserves three serials at once. fetch_add returns the old value, so a counter at 0 gives 1,
    // 2 and 3. They are written in the order 2, 1, 3: the late 1 already sees two matches but must
    // leave the file with one, and 3 then brings the second in.
    uint32_t serial = rp::recorder().save_counter.fetch_add(3) + 1;
    rp::replay_file_write(*s, serial + 1);
    fight();
    replay_begin_match(10);
    rp::replay_file_write(*s, serial);
    EXPECT_EQ(read(path()).matches.size(), 1u);
    rp::replay_file_write(*s, serial + 2);
    EXPECT_EQ(read(path()).matches.size(), 2u);
}

TEST_F(Recording, SideFilesBesideTheReplayAndNoTemporaryFileLeft) {
    replay_recorder_start(0, "build text", 5);
    fight();
    replay_begin_match(3);
    replay_attach_start_capsule(3, std::vector<uint8_t>(1000, 0x5a));
    replay_attach_start_capsule(4, std::vector<uint8_t>(10, 0x11)); // the first one stays
    replay_attach_start_capsule(4, {});                             // ignored
    replay_mark_round(40);
    // A repeated mark is dropped, so the index below holds two rounds, 40 and 90.
    replay_mark_round(40);
    replay_mark_round(90);
    frames(0, 100);
    std::string p = path();
    replay_recorder_stop(nullptr);
    wait_idle();
    std::string name = fs::path(p).filename().string();
    // Comparing the whole listing also proves that no temporary file remains.
    EXPECT_EQ(files(), (std::vector<std::string>{name, name + ".rounds", name + ".start1"}));
    ReplayContent c = read(p);
    ASSERT_EQ(c.round_marks.size(), 0u); // the payload carries no marks; the index does
    std::ifstream caps(p + ".start1", std::ios::binary);
    std::vector<uint8_t> cap((std::istreambuf_iterator<char>(caps)), {});
    ASSERT_GE(cap.size(), rp::CAPSULE_HEADER_BYTES);
    EXPECT_EQ(std::memcmp(cap.data(), rp::CAPSULE_MAGIC, 8), 0);
    // The length is 1000 and the frame at offset 16 is 3, both from the first capsule; the later
    // one had 10 bytes and frame 4.
    EXPECT_EQ(rpt_get_u32(cap, 8), 1000u);
    EXPECT_EQ(rpt_get_u32(cap, 12), 1u);
    EXPECT_EQ(rpt_get_u32(cap, 16), 3u);
    c.header.seed = 5;
    std::ifstream rounds(p + ".rounds", std::ios::binary);
    std::vector<uint8_t> idx((std::istreambuf_iterator<char>(rounds)), {});
    // A 16-byte head and 16 bytes for each round give 48. The head holds the seed at 8 and the
    // count at 12; each entry has its frame 4 bytes in, hence offsets 20 and 36.
    ASSERT_EQ(idx.size(), 16u + 2 * 16u);
    EXPECT_EQ(rpt_get_u32(idx, 8), 5u);
    EXPECT_EQ(rpt_get_u32(idx, 12), 2u);
    EXPECT_EQ(rpt_get_u32(idx, 20), 40u);
    EXPECT_EQ(rpt_get_u32(idx, 36), 90u);
}

// A peer that leaves as the session ends: the network thread's stop must not let the process end
// while the main thread's stop is still writing the file.
TEST_F(Recording, ASecondStopReturnsOnlyOnceTheFirstHasWrittenTheFile) {
    replay_recorder_start(0, "b", 1);
    fight();
    replay_begin_match(0);
    frames(0, 100);
    std::string p = path();
    rp::Recorder& r = rp::recorder();
    std::unique_lock<std::mutex> file_held(r.file_mutex); // the first stop's write waits for it
    std::thread first([] { replay_recorder_stop("session_end"); });
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            // Waits until the first stop is in its writing phase, blocked on file_mutex. Starting
            // the second thread earlier could let it become the stop that writes.
            if (r.stops_writing == 1) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::yield();
    }
    std::atomic<bool> released{false};
    bool file_at_return = false, released_at_return = false;
    std::thread second([&] {
        replay_recorder_stop("peer_quit");
        // Both results are plain bools written by this thread; they are read only after join(),
        // which orders the accesses.
        released_at_return = released.load();
        file_at_return = fs::exists(p);
    });
    // Time for the second stop to reach its wait; were it to return now, it would see the write held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the unlock, so a stop that truly waited for the write must find it true, while
    // one that returned early would have found it false.
    released = true;
    file_held.unlock();
    first.join();
    second.join();
    EXPECT_TRUE(released_at_return);
    EXPECT_TRUE(file_at_return);
}

TEST_F(Recording, TheQuitExitWritesTheWholeFile) {
    expect_whole_file_after_exit(0);
}

TEST_F(Recording, TheStuckExitWritesTheWholeFile) {
    expect_whole_file_after_exit(6);
}

TEST_F(Recording, NamesLeftOutKeepNoCapsuleAndWriteNoNames) {
    host_setenv("QV_REPLAY_NAMES", "0");
    replay_recorder_start(0, "b", 1);
    fight();
    replay_begin_match(0);
    replay_attach_start_capsule(0, std::vector<uint8_t>(100, 1));
    frames(0, 10);
    std::string p = path();
    replay_recorder_stop(nullptr);
    wait_idle();
    // No round is marked here, so a single file means that the capsule produced no side file.
    EXPECT_EQ(files().size(), 1u);
    ReplayContent c = read(p);
    EXPECT_EQ(c.matches[0].name1, "");
    std::ifstream in(p, std::ios::binary);
    std::string line1, line2;
    std::getline(in, line1);
    std::getline(in, line2);
    // The second line of the file is searched for the key itself, since an empty name read back
    // would not show whether the key was written.
    EXPECT_EQ(line2.find("\"names\""), std::string::npos);
}

TEST_F(Recording, HashIntervalSetting) {
    struct Case {
        const char* text;
        uint32_t interval;
    };
    // Values from 1 to 600 are taken; 0, 601 and text that is no number fall back to 60. The
    // variable is set before each start because the new session's header takes its interval from
    // it.
    for (const Case& k : {Case{"0", 60}, Case{"601", 60}, Case{"x", 60}, Case{"600", 600}, Case{"1", 1}}) {
        host_setenv("QV_REPLAY_HASH_EVERY", k.text);
        replay_recorder_start(0, "b", 1);
        EXPECT_EQ(rp::replay_current_store()->content.header.hash_interval, k.interval) << k.text;
    }
}

TEST_F(Recording, HashesKeepOnePerIntervalFrameInOrder) {
    replay_recorder_start(0, "b", 1);
    replay_record_hash(120, 1);
    // With the default interval of 60, frame 121 is no multiple and is dropped. A repeated frame
    // replaces its earlier value (120 ends at 2, 240 at 5), and 60, arriving after 240, is sorted
    // to the front.
    replay_record_hash(121, 9);
    replay_record_hash(120, 2);
    replay_record_hash(240, 3);
    replay_record_hash(60, 4);
    replay_record_hash(240, 5);
    // The lock ends with the test body, which it must, as wait_idle in TearDown takes the same
    // mutex.
    std::lock_guard<std::mutex> lock(rp::recorder().mutex);
    EXPECT_EQ(rp::recorder().current->content.hashes,
              (std::vector<ReplayHashEntry>{{60, 4}, {120, 2}, {240, 5}}));
}

TEST_F(Recording, MatchEndsAndStops) {
    replay_recorder_start(0, "b", 1);
    replay_begin_match(0); // no pending fight: nothing
    fight();
    replay_begin_match(5);
    // The winner text "null" is read back as -1, and the match's end comes from the last argument,
    // 95, not from the 90. The second call finds the match ended and changes nothing: the score
    // stays 1 and desync stays 3.
    replay_end_match("null", 1, 2, "disconnect", 90, false, 0, 3, 95);
    replay_end_match("0", 9, 9, nullptr, 1, true, 1, 0, 96); // ended already
    fight();
    replay_begin_match(100);
    frames(0, 120);
    // Holding the Store keeps its content readable after the stop, for the checks on the reasons
    // in memory.
    std::shared_ptr<rp::Store> s = rp::replay_current_store();
    std::string p = path();
    replay_recorder_stop(nullptr);
    wait_idle();
    ReplayContent c = read(p);
    ASSERT_EQ(c.matches.size(), 2u);
    EXPECT_EQ(c.matches[0].winner, -1);
    EXPECT_FALSE(c.matches[0].complete);
    EXPECT_EQ(c.matches[0].score1, 1u);
    EXPECT_EQ(c.matches[0].end, 95u);
    EXPECT_EQ(c.matches[0].desync, 3u);
    // The second match was cut off by the stop, so the file shows it as not ended, although in
    // memory it gets an end time and the reason "session_end", used when the stop is given
    // nullptr.
    EXPECT_FALSE(c.matches[1].ended);
    std::lock_guard<std::mutex> lock(rp::recorder().mutex);
    EXPECT_EQ(s->content.matches[0].reason, "disconnect");
    EXPECT_EQ(s->content.matches[1].reason, "session_end");
    EXPECT_FALSE(s->content.matches[1].ended_at.empty());
}

TEST_F(Recording, ANewStartEndsTheRunningSession) {
    replay_recorder_start(0, "b", 1);
    fight();
    replay_begin_match(0);
    frames(0, 30);
    std::string first = path();
    replay_recorder_start(0, "b", 2);
    wait_idle();
    ReplayContent c = read(first);
    EXPECT_EQ(c.p1_inputs.size(), 30u);
    std::ifstream in(first, std::ios::binary);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    // The replaced session is closed with its own reason, found in the second text line of its
    // file.
    EXPECT_NE(l2.find("\"reason\": \"a new session\""), std::string::npos);
    EXPECT_TRUE(replay_recording_active());
}

// The Store a new start replaces outlives the start and goes with the producer's next frame,
// whichever entry that frame calls first.
TEST_F(Recording, AReplacedStoreIsDroppedByTheProducersNextFrame) {
    for (bool inputs_first : {true, false}) {
        replay_recorder_start(0, "b", 1);
        frames(0, 10);
        // A weak pointer, so that the test itself doesn't keep the Store alive.
        std::weak_ptr<rp::Store> replaced = rp::replay_current_store();
        replay_recorder_start(0, "b", 2);
        // The writer may still hold the old Store for its last save; once it is idle, only the
        // producer's reference can be left.
        wait_idle();
        EXPECT_FALSE(replaced.expired()) << "only the producer drops it";
        if (inputs_first)
            replay_record_inputs(10, rpt::input_of(10, 0), rpt::input_of(10, 1));
        else
            replay_frame_end(10);
        EXPECT_TRUE(replaced.expired()) << (inputs_first ? "inputs" : "frame end");
    }
}

// The session hands every frame both sides' inputs confirm, in player order.
TEST_F(Recording, TheSessionHandsOverConfirmedFramesInPlayerOrder) {
    replay_recorder_start(1, "b", 1);
    NetSession& s = net_session();
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        // In slot 1 the local side is the second player, so local inputs are made with player 1
        // and the peer's with player 0; the recorder must swap them into player order.
        s.mode = NET_MODE_JOIN;
        s.slot = 1;
        for (uint32_t f = 0; f < 3; ++f) {
            s.local_inputs[f] = rpt::input_of(f, 1);
            // A slot counts for frame f only when its tag is f + 1, which leaves 0 free to mean
            // that it holds no valid input.
            s.local_input_tags[f] = f + 1;
            s.peer_inputs[f] = rpt::input_of(f, 0);
            s.peer_input_tags[f] = f + 1;
        }
        s.peer_input_tags[1] = 0; // a stale slot reads as neutral
        s.local_input_count = 3;
        // The local side has three frames and the peer two, so only frames 0 and 1 are confirmed
        // and frames_recorded becomes 2.
        s.peer_input_count = 2;
        net_record_confirmed_frames();
        EXPECT_EQ(s.frames_recorded, 2u);
        // The session is shared by the process, so it is put back while its mutex is still held.
        net_session_reset(s);
        s.mode = NET_MODE_OFF;
    }
    std::shared_ptr<rp::Store> store = rp::replay_current_store();
    ASSERT_EQ(store->frame_count(), 2u);
    NetInput in;
    EXPECT_EQ(*store->get(&in, 0, 0), rpt::input_of(0, 0));
    EXPECT_EQ(*store->get(&in, 1, 0), rpt::input_of(0, 1));
    // Only the peer's half of frame 1 turns neutral; the local half, checked next, keeps its
    // input.
    EXPECT_EQ(*store->get(&in, 0, 1), NET_INPUT_NEUTRAL);
    EXPECT_EQ(*store->get(&in, 1, 1), rpt::input_of(1, 1));
}

// The producer hands frames and ticks the frame end while the writer writes and another thread
// starts new sessions: the producer never writes into a Store that is gone.
TEST_F(Recording, TheProducerAgainstTheWriterAndNewStarts) {
    // With a live stream too: every wake of the writer flushes it while the producer runs.
    const std::string live = (dir_ / "live.qvlive").string();
    net_env_override_set("QV_REPLAY_LIVE", live.c_str());
    replay_recorder_start(0, "b", 1);
    replay_live_handshake(1, false, 2, false);
    fight();
    replay_begin_match(0);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> produced{0};
    std::thread producer([&] {
        for (uint32_t f = 0; !stop.load(); ++f) {
            // Frame numbers wrap at 20000 and run on across new starts, so a Store sees numbers go
            // back and a new one can begin far from 0.
            replay_record_inputs(f % 20000, rpt::input_of(f, 0), rpt::input_of(f, 1));
            replay_frame_end(f % 20000);
            produced.fetch_add(1);
        }
    });
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    for (int i = 0; i < 6; ++i) {
        uint32_t at = produced.load();
        // Lets 4000 more frames through, more than one periodic interval. At the deadline it
        // simply goes on: a fatal assertion here would leave with the producer still joinable, and
        // destroying such a thread terminates the process.
        while (produced.load() < at + 4000 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        {
            // replay_wake_writer takes the held lock as its argument; the inner scope releases it
            // before the new start.
            std::unique_lock<std::mutex> lock(rp::recorder().mutex);
            rp::replay_wake_writer(lock);
        }
        replay_recorder_start(0, "b", static_cast<uint32_t>(i));
        replay_live_handshake(1, false, 2, false);
        fight();
        replay_begin_match(0);
    }
    // The producer is joined before the recorder stops, so the last session's file is written with
    // no more frames coming in.
    stop = true;
    producer.join();
    replay_recorder_stop(nullptr);
    wait_idle();
    EXPECT_GE(files().size(), 7u); // the replay files and the stream
}

} // namespace
