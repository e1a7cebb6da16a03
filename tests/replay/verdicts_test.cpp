// Playback verdicts: match results against the recording, the end test, the result and error
// files, fight lines, recorded costumes and the FIGHT START note.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/process.h"
#include "netplay/session.h"
#include "replay/playback.h"
#include "replay/recorder.h"
#include "replay/verdicts.h"
#include "replay_test_folder.h"
#include "replay_test_support.h"
#include "src/core/replay_slots.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each case starts from the one global playback, loaded with a recording of two matches and
// watching the second. The first match has a recorded hash and winner 1, the second no valid hash
// and winner 0, which lets cases pick either kind by match number. Match numbers count from 1,
// while the vectors are indexed from 0.
class Verdicts : public ::testing::Test {
  protected:
    void SetUp() override {
        net_log_quiet = true;
        dir_ = rpt::fresh_folder("qvra-verdicts");
        rp::ReplayPlayback& p = rp::replay_playback();
        p = rp::ReplayPlayback{};
        p.content = rpt::sample_content(1000, true);
        // Copied before the first match's end is cut to 500, so the second keeps the sample's end
        // of 995.
        ReplayMatch second = p.content.matches[0];
        second.start = 600;
        second.hash_valid = false;
        second.winner = 0;
        p.content.matches.push_back(second);
        p.content.matches[0].end = 500;
        p.content.header.last_frame = 999;
        // Both kinds of separator are in the path; the result file must cut at the last of either
        // and keep r.qvreplay.
        p.path = "folder\\sub/r.qvreplay";
        p.loaded = true;
        p.watched_match = 2;
        p.verdicts.assign(2, {});
        p.hashes_compared = 10;
    }
    // The playback and the environment overrides outlive a test, so they are put back here for the
    // next one.
    void TearDown() override {
        rp::replay_playback() = rp::ReplayPlayback{};
        net_env_overrides_clear();
        rpt::remove_folder(dir_);
        net_log_quiet = false;
    }
    fs::path dir_;
};

TEST_F(Verdicts, MatchResultsAgainstTheRecording) {
    struct Case {
        const char* name;
        uint32_t match;
        const char* winner;
        uint32_t s1, s2;
        bool hash_valid;
        uint64_t hash;
        bool same;
    };
    const uint64_t h = 0x0123456789abcdefull;
    for (const Case& k :
         {Case{"equal", 1, "1", 1, 2, true, h, true}, Case{"other hash", 1, "1", 1, 2, true, 5, false},
          Case{"no hash here", 1, "1", 1, 2, false, 0, false},
          Case{"other score", 1, "1", 2, 2, true, h, false},
          Case{"other winner", 1, "0", 1, 2, true, h, false},
          Case{"none recorded, any here", 2, "0", 1, 2, true, 77, true},
          Case{"null against 0", 2, "null", 1, 2, true, 77, false}}) {
        rp::ReplayPlayback& p = rp::replay_playback();
        // A match is judged only once, so each row needs fresh verdicts or it would see the result
        // of the row before.
        p.verdicts.assign(2, {});
        p.current_match = k.match;
        rp::replay_match_over(k.winner, k.s1, k.s2, 300, k.hash_valid, k.hash, 500);
        EXPECT_TRUE(p.verdicts[k.match - 1].compared) << k.name;
        EXPECT_EQ(p.verdicts[k.match - 1].same, k.same) << k.name;
    }
    rp::ReplayPlayback& p = rp::replay_playback();
    // A recorded winner of -1 is what "null" agrees with; the last row above shows that a recorded
    // 0 does not. current_match is still 2 from that row.
    p.content.matches[1].winner = -1;
    p.verdicts.assign(2, {});
    // Unset, so that the end of the watched match can set it to its own frame, 900, plus the
    // default tail.
    p.end_frame = rp::PLAYBACK_UNSET;
    rp::replay_match_over("null", 1, 2, 300, false, 0, 900);
    EXPECT_TRUE(p.verdicts[1].same);
    EXPECT_EQ(p.end_frame, 900u + rp::PLAYBACK_TAIL_DEFAULT);
    rp::replay_match_over("1", 9, 9, 300, false, 0, 950); // once per match
    // The repeated call gave a score of 9, yet the 1 of the first call stays.
    EXPECT_EQ(p.verdicts[1].score1, 1u);
}

TEST_F(Verdicts, TheEndOfTheWatchedMatchAndOfTheRecording) {
    rp::ReplayPlayback& p = rp::replay_playback();
    // The last recorded frame is 999, so that frame still plays and 1000 is the first one refused.
    EXPECT_TRUE(rp::replay_check_end(999));
    EXPECT_FALSE(rp::replay_check_end(1000));
    EXPECT_EQ(p.end_reason, "end of the recording");
    // The end frame itself is already refused, and it applies although the recording goes on to
    // 999.
    p.end_frame = 800;
    EXPECT_FALSE(rp::replay_check_end(800));
    EXPECT_EQ(p.end_reason, "the watched match is over");
    // With no recording loaded there is no end to reach, so even frame 5000 goes on.
    p.loaded = false;
    EXPECT_TRUE(rp::replay_check_end(5000));
}

TEST_F(Verdicts, TheResultFileIsOneObjectWithTheFileNameAlone) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.result_path = (dir_ / "result.json").string();
    // Judging starts at the second match, so the list in the file holds n 2 alone although
    // matches_total is 2.
    p.first_judged_match = 2;
    p.current_match = 1;
    // Moves on from match 1 to match 2, which is where the result of the next call lands.
    rp::replay_match_began(0);
    rp::replay_match_over("0", 1, 2, 300, true, 0x42, 900);
    // This is the number the file gives as "frames".
    p.end_check_frame = 1200;
    rp::replay_playback_over("end of the recording");
    std::string json = test_read_file(p.result_path);
    // rfind with position 0 can match only at the start, so this is a prefix test; the text
    // between this part and the next is left open.
    EXPECT_EQ(
        json.rfind("{\"file\": \"r.qvreplay\", \"watched\": 2, \"matches_total\": 2, \"end\": \"end of the "
                   "recording\", \"frames\": 1200, \"hashes_compared\": 10, \"hash_mismatches\": 0, "
                   "\"first_mismatch\": null, \"sync_points\": 0, \"sync_points_recorded\": 2, "
                   "\"sync_point_problems\": 0, \"setup_problems\": 0, \"identical\": true, \"matches\": "
                   "[{\"n\": 2, ",
                   0),
        0u)
        << json;
    // The hash is padded to 16 hex digits, and recorded_hash is null because the second match has
    // no valid one.
    EXPECT_NE(
        json.find(
            "\"played\": true, \"winner\": 0, \"score\": [1, 2], \"hash\": \"0000000000000042\", "
            "\"recorded_winner\": 0, \"recorded_score\": [1, 2], \"recorded_hash\": null, "
            "\"recorded_complete\": true, \"same\": true}], \"verified\": true, \"unverified_from\": null}"),
        std::string::npos)
        << json;
    EXPECT_EQ(json.back(), '}');
    rp::replay_playback_over("again"); // once
    EXPECT_EQ(p.end_reason, "end of the recording");
}

TEST_F(Verdicts, IdenticalNeedsComparedHashesAndEveryMatchBegun) {
    rp::ReplayPlayback& p = rp::replay_playback();
    bool identical = true;
    // Watching match 1 leaves the second match's empty verdict out of the judgement.
    p.watched_match = 1;
    // A verdict that passes, as the base from which each edit below breaks a single condition.
    p.verdicts[0] = {true, true, true, true, 1, 1, 2, 1, true};
    rp::replay_result_json(&identical);
    EXPECT_TRUE(identical);
    for (auto edit : std::vector<std::function<void(rp::ReplayPlayback&)>>{
             [](rp::ReplayPlayback& x) { x.hashes_compared = 0; },
             [](rp::ReplayPlayback& x) { x.hash_mismatches = 1; },
             [](rp::ReplayPlayback& x) { x.sync_differences = 1; },
             [](rp::ReplayPlayback& x) { x.rule_differences = 1; },
             [](rp::ReplayPlayback& x) { x.unverified_from = 3; },
             [](rp::ReplayPlayback& x) { x.verdicts[0].began = false; },
             [](rp::ReplayPlayback& x) { x.verdicts[0].same = false; }}) {
        // The whole playback is saved and put back, so the edits do not add up.
        rp::ReplayPlayback saved = p;
        edit(p);
        rp::replay_result_json(&identical);
        EXPECT_FALSE(identical);
        p = saved;
    }
}

TEST_F(Verdicts, TheErrorResult) {
    const std::string path = (dir_ / "error.json").string();
    net_env_override_set("QV_REPLAY_RESULT", path.c_str());
    rp::replay_error_result("a\\b.qvreplay", "the data is damaged");
    // The name is given whole here, its backslash escaped, not cut to the last part as in the
    // result of a playback.
    EXPECT_EQ(test_read_file(path),
              "{\"file\": \"a\\\\b.qvreplay\", \"error\": \"the data is damaged\", \"identical\": false}");
}

TEST_F(Verdicts, FightLinesOfTheNthFight) {
    rp::ReplayPlayback& p = rp::replay_playback();
    p.content.matches[0].rules = REPLAY_RULE_TRAINING;
    // Space, percent sign and the two UTF-8 bytes of the accented letter come out as %20, %25 and
    // %C3%A9; the other name's hyphen, dot and underscore stay as they are.
    p.content.matches[0].name1 = "A b%é";
    p.content.matches[0].name2 = "x-y.z_1";
    // The stored 5 and 200 come out in the line as 10 and 150. The zero pick and the empty names
    // leave their parts out altogether.
    p.content.matches[1].rules = (5u << 8) | (200u << 16) | REPLAY_RULE_SKIP_INTRO;
    p.content.matches[1].pick = 0;
    p.content.matches[1].name1.clear();
    p.content.matches[1].name2.clear();
    std::string line;
    ASSERT_TRUE(rp::replay_fight_line_build(1, &line));
    EXPECT_EQ(line, "3,35,34,5 buttons=1|2 pick=7 train=1 names=A%20b%25%C3%A9|x-y.z_1");
    ASSERT_TRUE(rp::replay_fight_line_build(2, &line));
    EXPECT_EQ(line, "3,35,34,5 buttons=1|2 auto_skip_intro=1 life=10|150");
    EXPECT_FALSE(rp::replay_fight_line_build(3, &line));
    // Fights are counted from the start match, so fight 1 is now the second match.
    p.start_match = 2;
    ASSERT_TRUE(rp::replay_fight_line_build(1, &line));
    EXPECT_EQ(line.substr(0, 20), "3,35,34,5 buttons=1|");
    // Room for five characters and the terminator: the line is cut to fit and the call still
    // succeeds, while a size of 0 fails.
    char small[6];
    ASSERT_TRUE(rp::replay_fight_line(1, small, sizeof small));
    EXPECT_STREQ(small, "3,35,");
    EXPECT_FALSE(rp::replay_fight_line(1, small, 0));
    uint8_t blocks[rp::FIGHT_COSTUME_PAIR_BYTES];
    ASSERT_TRUE(rp::replay_recorded_costumes(1, blocks));
    // The second block follows the first directly; its byte 1 is 255 - 1 in the sample.
    EXPECT_EQ(blocks[REPLAY_COSTUME_BYTES + 1], 254);
}

TEST_F(Verdicts, TheFightStartNoteFeedsTheRecorderOrTheCheck) {
    const int32_t p[2] = {3, 35}, b[2] = {1, 2}, m[2] = {4, 5};
    rp::replay_note_fight_start(1, p, b, m, 1, 5, 7, "n1", nullptr, nullptr, 0);
    EXPECT_EQ(rp::replay_playback().rule_differences, 4); // rules, stage, both costume blocks
    // With the playback no longer loaded, the same note goes to the recorder instead of the check.
    rp::replay_playback() = rp::ReplayPlayback{};
    net_env_override_set("QV_REPLAY_DIR", dir_.string().c_str());
    replay_recorder_start(0, "b", 1);
    // Given before the match begins: replay_begin_match makes the record from the note and adds
    // the start frame.
    rp::replay_note_fight_start(1, p, b, m, 1, 5, 7, "n1", nullptr, nullptr, 0);
    replay_begin_match(10);
    {
        // The recorder's state is read under its mutex, and the block ends the lock before the
        // recorder is stopped.
        std::lock_guard<std::mutex> lock(rp::recorder().mutex);
        ASSERT_EQ(rp::recorder().current->content.matches.size(), 1u);
        const ReplayMatch& r = rp::recorder().current->content.matches[0];
        EXPECT_EQ(r.p2, 35);
        EXPECT_EQ(r.m1, 4);
        EXPECT_EQ(r.name1, "n1");
        // A null name is recorded as an empty one.
        EXPECT_EQ(r.name2, "");
        EXPECT_EQ(r.start, 10u);
    }
    replay_recorder_stop(nullptr);
}

} // namespace
