// The playback engine: opening, the frame mapping, sync points and reseeds, hash comparisons,
// matches, the capsule, round index and cursor acceptance, and the peek.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/process.h"
#include "netplay/lifecycle.h"
#include "netplay/lockstep.h"
#include "netplay/session.h"
#include "replay/match_record.h"
#include "replay/playback.h"
#include "replay/replay_file.h"
#include "replay/writer.h"
#include "replay_test_folder.h"
#include "replay_test_support.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The playback is one global object that tests often fill by hand, so it is replaced before and
// after each test. Tests that need a real open write their content to path_ first.
class Playback : public ::testing::Test {
  protected:
    void SetUp() override {
        net_log_quiet = true;
        rp::replay_playback() = rp::ReplayPlayback{};
        dir_ = rpt::fresh_folder("qvra-playback");
        path_ = (dir_ / "r.qvreplay").string();
    }
    void TearDown() override {
        rp::replay_playback() = rp::ReplayPlayback{};
        net_env_overrides_clear();
        rpt::remove_folder(dir_);
        net_log_quiet = false;
    }

    // A recording of three matches at frames 0, 400 and 800, 1,200 frames, two sync points.
    ReplayContent three() {
        ReplayContent c = rpt::sample_content(1200, true);
        c.matches[0].start = 0;
        c.matches[0].end = 300;
        // Copied after the first match got its frames, so the other two share its fighters, rules
        // and costumes.
        ReplayMatch m2 = c.matches[0], m3 = c.matches[0];
        m2.start = 400;
        m2.end = 700;
        m3.start = 800;
        // The match is still open. Its end keeps the copied 300, below its own start, so code must
        // look at ended before it uses end.
        m3.ended = false;
        c.matches = {c.matches[0], m2, m3};
        // The fields in order are kind, frame, barrier frame, seed, whether a payload is present,
        // and the payload. The first point has a barrier 60 frames on and a payload; the second
        // resumes where it was reached and has none.
        c.sync_points = {{1, 100, 160, 0x11, true, 0x99, {1, 2, 3}},
                         {2, 500, 500, 0x22, false, 0, {0, 0, 0}}};
        return c;
    }

    // A failed assertion in here returns from this helper alone; the calling test still goes on,
    // and its own open then fails.
    void save(const ReplayContent& c) {
        rpt::ListSource src(c);
        ReplayFileParts parts;
        ASSERT_TRUE(replay_file_build(c, src, true, &parts));
        write_file(path_, replay_file_bytes(parts));
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(Playback, OpenTakesTheRecordingAndTheWatchedMatch) {
    struct Case {
        const char* match;
        uint32_t watched;
    };
    // An unset, empty, zero, unreadable or too large setting selects the last match, here 3. A
    // number within the table, such as 2, is taken as it is.
    save(three());
    for (const Case& k :
         {Case{nullptr, 3}, Case{"", 3}, Case{"0", 3}, Case{"2", 2}, Case{"9", 3}, Case{"x", 3}}) {
        rp::replay_playback() = rp::ReplayPlayback{};
        net_env_override_set("QV_REPLAY_MATCH", k.match);
        ASSERT_TRUE(rp::replay_file_open(path_.c_str())) << rp::replay_last_error();
        EXPECT_EQ(rp::replay_playback().watched_match, k.watched) << (k.match ? k.match : "unset");
        // One verdict per recorded match is made at the open, and later calls index into that
        // list.
        EXPECT_EQ(rp::replay_playback().verdicts.size(), 3u);
    }
    EXPECT_EQ(rp::replay_recorded_slot(), 1u);
    EXPECT_TRUE(rp::replay_recorded_rollback());
    EXPECT_EQ(rp::replay_effective_delay(), 3u);
    EXPECT_EQ(rp::replay_recorded_unlocks_open(), 1);
}

// A replay-mode session opens the replay at its start, takes the recorded settings and plays the
// recorded pairs; a scene barrier is passed where the recording passed it.
TEST_F(Playback, TheSessionStartPlaysTheReplay) {
    ReplayContent c = three();
    save(c);
    // The session is global as well and the fixture does not touch it, so the test resets it here
    // and again at its end.
    net_session_test_reset();
    net_env_override_set("QV_NET_MODE", "replay");
    net_env_override_set("QV_REPLAY_FILE", path_.c_str());
    net_session_start();
    const NetSession& s = net_session();
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.local_devices);
    EXPECT_EQ(s.slot, rp::replay_recorded_slot());
    EXPECT_EQ(s.input_delay, rp::replay_recorded_delay());
    EXPECT_EQ(s.session_id, rp::replay_recorded_match_seed());
    NetInput out[2];
    // No sync point has been passed, so the offset is 0 and frame 5 reads recorded frame 5 for
    // both players.
    net_lockstep_frame_impl(5, 0, out, false);
    EXPECT_EQ(std::memcmp(&out[0], &c.p1_inputs[5], sizeof(NetInput)), 0);
    EXPECT_EQ(std::memcmp(&out[1], &c.p2_inputs[5], sizeof(NetInput)), 0);
    // The barrier is asked for at frame 90, and the answer is the recorded 160 of the first sync
    // point.
    EXPECT_EQ(net_scene_change_barrier_impl(90), c.sync_points[0].barrier_frame);
    rp::replay_playback() = rp::ReplayPlayback{};
    net_session_test_reset();
}

TEST_F(Playback, OpenFailuresKeepTheMessage) {
    // A null path is refused like a missing file.
    EXPECT_FALSE(rp::replay_file_open(nullptr));
    EXPECT_EQ(rp::replay_last_error(), "the file cannot be opened");
    write_file(path_, {'x'});
    EXPECT_FALSE(rp::replay_file_open(path_.c_str()));
    EXPECT_EQ(rp::replay_last_error(), "not a QVRA replay");
    EXPECT_FALSE(rp::replay_playback().loaded);
    // -1 stands for no recording, apart from the 0 and 1 of a loaded one.
    EXPECT_EQ(rp::replay_recorded_unlocks_open(), -1);
    // With nothing loaded the rule answers true, its default.
    EXPECT_TRUE(rp::replay_rule_throw_breaks());
}

TEST_F(Playback, FrameConversionsClamp) {
    rp::ReplayPlayback& p = rp::replay_playback();
    // The offset is the playback frame minus the recorded one. Frame 4 would map to -6 and is held
    // at 0; the other way it gives 14, and near the top of the range the sum stops at the maximum
    // instead of wrapping.
    p.sync_offset = 10;
    EXPECT_EQ(rp::replay_to_recorded_frame(4), 0u);
    EXPECT_EQ(rp::replay_to_playback_frame(4), 14u);
    EXPECT_EQ(rp::replay_to_playback_frame(0xFFFFFFF8u), 0xFFFFFFFFu);
    p.sync_offset = -5;
    EXPECT_EQ(rp::replay_to_recorded_frame(0), 5u);
}

TEST_F(Playback, InputsOutsideTheRecordingAreNeutral) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.content = three();
    p.sync_offset = 5;
    NetInput in[2];
    // Frame 3 lies two before the recording. The clamped conversion would give frame 0 and its
    // input, so the lookup has to notice the negative value itself.
    rp::replay_inputs_at(3, in);
    EXPECT_EQ(in[0], NET_INPUT_NEUTRAL);
    rp::replay_inputs_at(15, in);
    EXPECT_EQ(in[0], rpt::input_of(10, 0));
    EXPECT_EQ(in[1], rpt::input_of(10, 1));
    // 1205 - 5 = 1200, one past the last input at index 1199.
    rp::replay_inputs_at(1205, in);
    EXPECT_EQ(in[1], NET_INPUT_NEUTRAL);
}

TEST_F(Playback, SyncPointsMoveTheOffset) {
    struct Case {
        uint32_t reached, continue_at;
        int64_t offset;
    };
    // A playback that arrives by frame 160 waits for the recorded barrier and keeps offset 0, even
    // when three frames late. One that arrives at 170 is past it, goes on at once, and the offset
    // becomes 170 - 160 = 10.
    for (const Case& k : {Case{100, 160, 0}, Case{103, 160, 0}, Case{170, 170, 10}}) {
        rp::ReplayPlayback& p = rp::replay_playback();
        p = rp::ReplayPlayback{};
        p.content = three();
        EXPECT_EQ(rp::replay_sync_point(0, k.reached), k.continue_at);
        EXPECT_EQ(p.sync_offset, k.offset);
        EXPECT_EQ(p.next_sync_point, 1u);
    }
    rp::ReplayPlayback& p = rp::replay_playback();
    EXPECT_EQ(rp::replay_sync_point(1, 510), 510u); // frame and resume 500, reached at recorded 500
    // The recording has no point 7. The difference is counted and the playback passes at its own
    // frame, so it cannot hang there.
    EXPECT_EQ(rp::replay_sync_point(7, 600), 600u);
    EXPECT_EQ(p.sync_differences, 1u);
    rp::replay_mark_unverified_from(0);
    // Once unverified from frame 0, the recorded barrier at 160 no longer holds and the playback
    // goes on at the frame it reached.
    EXPECT_EQ(rp::replay_sync_point(0, 20), 20u);
}

TEST_F(Playback, ReseedsComeFromTheRecording) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.content = three();
    // The recorded seed wins over the playback's 0x55, and the disagreement is counted. Using its
    // own seed would let the playback drift from the recording.
    EXPECT_EQ(rp::replay_check_sync_point(0, 1, 0x55), 0x11u);
    EXPECT_EQ(p.reseed_differences, 1u);
    EXPECT_EQ(rp::replay_check_sync_point(1, 4, 0x55), 0x55u); // kind 4 never takes it; another kind
    EXPECT_EQ(p.sync_differences, 1u);
    EXPECT_EQ(rp::replay_check_sync_point(9, 1, 0x55), 0x55u);
    uint64_t word;
    uint32_t words[3];
    ASSERT_TRUE(rp::replay_sync_point_payload(0, &word, words));
    EXPECT_EQ(word, 0x99u);
    EXPECT_EQ(words[2], 3u);
    // The second point was recorded without a payload, so there is nothing to hand out.
    EXPECT_FALSE(rp::replay_sync_point_payload(1, &word, words));
    rp::replay_mark_unverified_from(0);
    EXPECT_EQ(rp::replay_check_sync_point(0, 1, 0x55), 0x55u);
}

// A playback whose lockstep begins at the start request asks whether the recording began with it.
TEST_F(Playback, SyncPointKindsAsRecorded) {
    rp::ReplayPlayback& p = rp::replay_playback();
    EXPECT_EQ(rp::replay_sync_point_kind(0), -1) << "nothing loaded";
    p.content = three();
    for (uint32_t n = 0; n < p.content.sync_points.size(); ++n)
        EXPECT_EQ(rp::replay_sync_point_kind(n), static_cast<int32_t>(p.content.sync_points[n].kind)) << n;
    EXPECT_EQ(rp::replay_sync_point_kind(0), 1);
    EXPECT_EQ(rp::replay_sync_point_kind(static_cast<uint32_t>(p.content.sync_points.size())), -1);
    // The largest index must be refused by the comparison itself; adding one to it would wrap to 0
    // and pass.
    EXPECT_EQ(rp::replay_sync_point_kind(UINT32_MAX), -1);
    EXPECT_EQ(p.next_sync_point, 0u) << "a question moves nothing";
}

TEST_F(Playback, HashesAreComparedAndTheFirstMismatchKept) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.content = three();
    // Frames 60 to 720 in steps of 60 have a recorded hash, and none of them is 0, so each call
    // counts as compared and as a mismatch.
    for (uint32_t i = 0; i < 12; ++i)
        rp::replay_compare_hash(60 * (i + 1), 0);
    rp::replay_compare_hash(120 + 1, 0); // no recorded hash there
    EXPECT_EQ(p.hashes_compared, 12u);
    EXPECT_EQ(p.hash_mismatches, 12u);
    EXPECT_EQ(p.first_mismatch, 60);
    // The sample's hash for frame 0. A match raises the compared count alone and leaves the first
    // mismatch at 60.
    rp::replay_compare_hash(0, 0xabc0000000000000ull);
    EXPECT_EQ(p.hashes_compared, 13u);
    EXPECT_EQ(p.hash_mismatches, 12u);
    rp::replay_mark_unverified_from(600);
    // Frame 660 lies behind the unverified mark at 600, so its hash is not compared at all.
    rp::replay_compare_hash(660, 0);
    EXPECT_EQ(p.hashes_compared, 13u);
}

TEST_F(Playback, MatchesBeginAndRulesFollowTheMatch) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.content = three();
    // Match 2 alone has the rule switched off, so the answers below show which match the rule is
    // read from.
    p.content.matches[1].throw_break = false;
    p.loaded = true;
    p.verdicts.assign(3, {});
    p.watched_match = 2;
    // No match has begun, so the answer does not come from the watched match 2, where the rule is
    // off.
    EXPECT_TRUE(rp::replay_rule_throw_breaks());
    rp::replay_match_began(0);
    rp::replay_match_began(400);
    EXPECT_FALSE(rp::replay_rule_throw_breaks());
    EXPECT_TRUE(p.verdicts[1].began);
    rp::replay_match_began(800);
    rp::replay_match_began(900); // beyond the table
    // The count goes on past the three recorded matches. Code that indexes by current_match has to
    // allow for 4 here.
    EXPECT_EQ(p.current_match, 4u);
    p.content.header.format_version = 7;
    EXPECT_FALSE(rp::replay_rule_throw_breaks());
    EXPECT_TRUE(rp::replay_rule_select_start_filter());
    ReplayFightDescription d;
    d.p1 = 3;
    d.p2 = 35;
    d.stage = 34;
    d.rules = p.content.matches[0].rules;
    d.costumes_present = true;
    d.costume1 = p.content.matches[0].costume1;
    d.costume2 = p.content.matches[0].costume2;
    // The second argument is the match number counted from 1, so the fight is held against the
    // first recorded match.
    rp::replay_check_fight_start(d, 1);
    EXPECT_EQ(p.rule_differences, 0);
    d.stage = 1;
    // Flipping one bit makes sure the byte differs, whatever the sample holds. Stage and costume
    // then count as one difference each.
    d.costume2[0] ^= 1;
    rp::replay_check_fight_start(d, 1);
    EXPECT_EQ(p.rule_differences, 2);
}

TEST_F(Playback, SeekRangeAndTheTailSaturate) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.content = three();
    p.content.header.last_frame = 1199;
    p.watched_match = 2;
    uint32_t start, end;
    rp::replay_seek_range(&start, &end);
    EXPECT_EQ(start, 400u);
    EXPECT_EQ(end, 700u + rp::PLAYBACK_TAIL_DEFAULT);
    // 700 + 0xFFFFFFF0 would wrap to 684, before the end of the match. The sum has to saturate and
    // then be cut to the last frame, 1199.
    p.tail = 0xFFFFFFF0u;
    rp::replay_seek_range(&start, &end);
    EXPECT_EQ(end, 1199u);
    net_env_override_set("QV_REPLAY_COMMAND", "cmd.txt");
    rp::replay_seek_range(nullptr, &end);
    // With a command file set the tail is ignored, huge as it is here, and the range stops one
    // frame after the match end. The start pointer may be null.
    EXPECT_EQ(end, 701u);
    p.watched_match = 3;
    // Match 3 never ended, so the range runs to the last recorded frame instead of the stale end.
    rp::replay_seek_range(&start, &end);
    EXPECT_EQ(start, 800u);
    EXPECT_EQ(end, 1199u);
}

TEST_F(Playback, RoundIndexAcceptedWholeOrNotAtAll) {
    ReplayContent c = three();
    c.round_marks = {{1, 50}, {2, 450}};
    std::vector<uint8_t> good = rp::replay_round_index_build(c);
    std::vector<ReplayRoundMark> marks;
    ASSERT_TRUE(rp::replay_round_index_parse(good.data(), good.size(), c, &marks));
    EXPECT_EQ(marks, c.round_marks);
    struct Damage {
        const char* name;
        size_t at;
        uint8_t flip;
        int resize;
    };
    // Each row spoils one part of the built index. At offset 36, flipping 0x40 turns the second
    // mark's frame from 450 into 386, before match 2 starts at 400; at offset 16 match 1 becomes
    // 6, which the table lacks.
    for (const Damage& d : {Damage{"magic", 0, 1, 0}, Damage{"seed", 8, 1, 0}, Damage{"count", 12, 1, 0},
                            Damage{"match", 16, 7, 0}, Damage{"frame outside", 36, 0x40, 0},
                            Damage{"digest", 40, 1, 0}, Damage{"cut", 0, 0, -1}, Damage{"longer", 0, 0, 1}}) {
        std::vector<uint8_t> bad = good;
        if (d.resize)
            bad.resize(bad.size() + d.resize);
        else
            bad[d.at] ^= d.flip;
        // A value the parser could not have produced, so a half-written result after a refusal
        // would show.
        marks = {{9, 9}};
        EXPECT_FALSE(rp::replay_round_index_parse(bad.data(), bad.size(), c, &marks)) << d.name;
        EXPECT_EQ(marks, (std::vector<ReplayRoundMark>{{9, 9}})) << d.name;
    }
}

TEST_F(Playback, StartCapsuleAcceptance) {
    ReplayContent c = three();
    std::vector<uint8_t> blob(5000, 0x3c), file;
    // Frame 410 lies within match 2, which runs from 400 to 700. The capsule carries the match,
    // frame and build it was made for, and the parser checks them all.
    ASSERT_TRUE(rp::replay_capsule_build(c, 2, 410, blob, &file));
    uint32_t frame = 0;
    std::vector<uint8_t> out;
    ASSERT_TRUE(rp::replay_capsule_parse(file.data(), file.size(), c, 2, c.header.build, &frame, &out));
    EXPECT_EQ(frame, 410u);
    EXPECT_EQ(out, blob);
    struct Case {
        const char* name;
        uint32_t match;
        std::string build;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    // Writes low byte first, the order of the file: 4999 becomes 87 13 00 00 in hex.
    auto u32_at = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Each row breaks one condition of a capsule that is otherwise accepted. Frames 399 and 701
    // lie just outside match 2, and a raw size of 4999 is one short of the real 5000. An empty
    // build is refused too, so a capsule is never used without a known build.
    for (const Case& k : std::vector<Case>{
             {"another match asked", 3, c.header.build, {}},
             {"no build set", 2, "", {}},
             {"another build", 2, "other", {}},
             {"magic", 2, c.header.build, [](std::vector<uint8_t>& f) { f[0] ^= 1; }},
             {"raw size 0", 2, c.header.build, [&](std::vector<uint8_t>& f) { u32_at(f, 8, 0); }},
             {"raw size too large", 2, c.header.build,
              [&](std::vector<uint8_t>& f) { u32_at(f, 8, 0xA000001); }},
             {"raw size off by one", 2, c.header.build, [&](std::vector<uint8_t>& f) { u32_at(f, 8, 4999); }},
             {"frame before the match", 2, c.header.build,
              [&](std::vector<uint8_t>& f) { u32_at(f, 16, 399); }},
             {"frame after its end", 2, c.header.build, [&](std::vector<uint8_t>& f) { u32_at(f, 16, 701); }},
             {"digest", 2, c.header.build, [](std::vector<uint8_t>& f) { f[20] ^= 1; }},
             {"build length", 2, c.header.build, [](std::vector<uint8_t>& f) { f[28] = 0xFF; }},
             {"cut stream", 2, c.header.build, [](std::vector<uint8_t>& f) { f.resize(f.size() - 3); }},
             {"short", 2, c.header.build, [](std::vector<uint8_t>& f) { f.resize(29); }},
         }) {
        std::vector<uint8_t> bad = file;
        // Some rows change the question and not the file. Calling their empty function would
        // throw.
        if (k.edit) k.edit(bad);
        // Frame and blob get marker values first, since a refusal must leave both outputs as they
        // were.
        frame = 7;
        out = {1};
        EXPECT_FALSE(rp::replay_capsule_parse(bad.data(), bad.size(), c, k.match, k.build, &frame, &out))
            << k.name;
        EXPECT_EQ(frame, 7u) << k.name;
        EXPECT_EQ(out, std::vector<uint8_t>{1}) << k.name;
    }
}

TEST_F(Playback, CursorRoundTripAndRefusals) {
    save(three());
    ASSERT_TRUE(rp::replay_file_open(path_.c_str()));
    rp::ReplayPlayback& p = rp::replay_playback();
    // A negative offset shows that the sign survives the saved form.
    p.sync_offset = -12;
    p.current_match = 2;
    p.end_check_frame = 450;
    p.next_sync_point = 1;
    p.verdicts[0] = {true, true, true, true, 1, 2, 1, 0x77, true};
    std::vector<uint8_t> blob;
    rp::replay_cursor_save(&blob);
    // One entry per match follows the fixed header, so the size depends on the recording, and a
    // cursor of a different length is refused.
    ASSERT_EQ(blob.size(), rp::CURSOR_HEADER_BYTES + 3 * rp::CURSOR_VERDICT_BYTES);
    rp::ReplayPlayback saved = p;
    p.sync_offset = 0;
    p.current_match = 0;
    p.verdicts[0] = {};
    p.over = true;
    ASSERT_TRUE(rp::replay_cursor_restore(blob.data(), blob.size()));
    EXPECT_EQ(p.sync_offset, -12);
    EXPECT_EQ(p.current_match, 2u);
    EXPECT_EQ(p.verdicts, saved.verdicts);
    // The restore also clears the over flag, so a playback that had finished can go on after a
    // jump back.
    EXPECT_FALSE(p.over);
    struct Damage {
        const char* name;
        size_t at;
        uint8_t value;
        int resize;
    };
    // Match 4 and sync point 3 lie just beyond three matches and two points, and two verdicts do
    // not fit three matches. The values are set, not flipped, so the seed row needs a sample seed
    // whose low byte is not 0.
    for (const Damage& d : {Damage{"magic", 0, 'X', 0}, Damage{"seed", 4, 0, 0}, Damage{"match", 16, 4, 0},
                            Damage{"sync point", 28, 3, 0}, Damage{"verdicts", 32, 2, 0},
                            Damage{"longer", 0, 0, 1}, Damage{"cut", 0, 0, -1}}) {
        std::vector<uint8_t> bad = blob;
        if (d.resize)
            bad.resize(bad.size() + d.resize);
        else
            bad[d.at] = d.value;
        // Neither the saved -12 nor a cleared 0, so a restore that fails halfway would be seen.
        p.sync_offset = 99;
        EXPECT_FALSE(rp::replay_cursor_restore(bad.data(), bad.size())) << d.name;
        EXPECT_EQ(p.sync_offset, 99) << d.name;
    }
}

TEST_F(Playback, RestartAtAMatchResetsTheCursor) {
    save(three());
    ASSERT_TRUE(rp::replay_file_open(path_.c_str()));
    rp::ReplayPlayback& p = rp::replay_playback();
    p.sync_offset = 7;
    p.hash_mismatches = 3;
    p.over = true;
    rp::replay_restart_at(4, 500); // no such match: ignored
    EXPECT_EQ(p.sync_offset, 7);
    rp::replay_restart_at(2, 500);
    // The recorded frames are taken as they are from here on, so the shift gathered earlier must
    // go.
    EXPECT_EQ(p.sync_offset, 0);
    EXPECT_EQ(p.current_match, 2u);
    // Match 1 was skipped and has no result in this run, so judging begins with match 2.
    EXPECT_EQ(p.first_judged_match, 2u);
    // The first point, at frame 100, belongs to the part left out; the second, at 500, is still to
    // come.
    EXPECT_EQ(p.next_sync_point, 1u);
    EXPECT_TRUE(p.verdicts[1].began);
    EXPECT_FALSE(p.over);
}

TEST_F(Playback, TheCapsuleProbeFollowsTheSettings) {
    ReplayContent c = three();
    save(c);
    std::vector<uint8_t> file;
    ASSERT_TRUE(rp::replay_capsule_build(c, 2, 420, std::vector<uint8_t>(64, 9), &file));
    write_file(rp::replay_capsule_path(path_, 2), file);
    // The build in use has to equal the one in the capsule, or the probe would refuse it and start
    // at match 1.
    net_env_override_set("QV_NET_BUILD", c.header.build.c_str());
    net_env_override_set("QV_REPLAY_MATCH", "2");
    struct Case {
        const char* capsules;
        uint32_t start;
    };
    // Capsules are off when the setting is unset or exactly "0". The text "00" already counts as
    // on, so the value is compared as text and not as a number.
    for (const Case& k : {Case{nullptr, 1}, Case{"0", 1}, Case{"00", 2}, Case{"1", 2}}) {
        rp::replay_playback() = rp::ReplayPlayback{};
        net_env_override_set("QV_REPLAY_CAPSULES", k.capsules);
        ASSERT_TRUE(rp::replay_file_open(path_.c_str()));
        EXPECT_EQ(rp::replay_start_match(), k.start) << (k.capsules ? k.capsules : "unset");
    }
    uint32_t frame;
    std::vector<uint8_t> blob;
    // The last round of the loop left capsules switched on, which this load relies on. Match 3 has
    // no capsule file and is refused.
    EXPECT_TRUE(rp::replay_load_start_capsule(2, &frame, &blob));
    EXPECT_EQ(blob.size(), 64u);
    EXPECT_FALSE(rp::replay_load_start_capsule(3, &frame, &blob));
}

TEST_F(Playback, PeekTellsARollbackRecording) {
    ReplayContent c = three();
    save(c);
    EXPECT_TRUE(rp::replay_peek_rollback(path_.c_str()));
    c.header.rollback = false;
    save(c);
    EXPECT_FALSE(rp::replay_peek_rollback(path_.c_str()));
    EXPECT_FALSE(rp::replay_peek_rollback(""));
    EXPECT_FALSE(rp::replay_peek_rollback((dir_ / "none").string().c_str()));
    std::vector<uint8_t> live(REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC + REPLAY_LIVE_MAGIC_BYTES);
    write_file(path_, live);
    EXPECT_TRUE(rp::replay_peek_rollback(path_.c_str())); // no session record yet
    std::vector<uint8_t> session = live;
    // The header announces 20 payload bytes and 12 follow: rules 4, flags 0 and one more value.
    // The peek must answer from the flags without waiting for the whole record, and without a
    // guard in front.
    session.insert(session.end(), {1, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write_file(path_, session);
    EXPECT_FALSE(rp::replay_peek_rollback(path_.c_str()));
    // Five header bytes and the four of the rules value lead to the low byte of the flags, whose
    // bit 0 means rollback.
    session[REPLAY_LIVE_MAGIC_BYTES + 9] = 1;
    write_file(path_, session);
    EXPECT_TRUE(rp::replay_peek_rollback(path_.c_str()));
    std::vector<uint8_t> guarded = live;
    // A guard takes five bytes with no payload, its size read low byte first as 0x1000001. The
    // peek has to step over it to find the session.
    guarded.insert(guarded.end(), {0xFE, 0x01, 0x00, 0x00, 0x01});
    guarded.insert(guarded.end(), session.begin() + REPLAY_LIVE_MAGIC_BYTES, session.end());
    write_file(path_, guarded);
    EXPECT_TRUE(rp::replay_peek_rollback(path_.c_str()));
}

} // namespace
