/*
 * Checks how the fight driver writes its status and result files, takes the next fight from a file
 * and builds a spec from the command environment. The functions under test work on shared globals
 * (df_config, df_unit, fight_spec, fight_driver), so a test fills those in first, makes its call,
 * and then looks at the fixture's directory, the globals or the captured log. Configured paths
 * point into that directory, which is made after ControlTest's SetUp and removed before its
 * TearDown.
 */
#include "control/fight_files.h"

#include <filesystem>
#include <fstream>

#include "control/driver_state.h"
#include "control_test_support.h"

namespace {

namespace fs = std::filesystem;

// The process id in the directory's name keeps test processes that run side by side out of one
// another's files. Leftovers under the same name are removed first, since the tests count files
// and check that some are absent.
class FightFiles : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        dir = fs::temp_directory_path() / ("qvra-fight-files-" + std::to_string(host_process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        ControlTest::TearDown();
    }
    fs::path dir;
};

TEST_F(FightFiles, AtomicWriteReplacesAndLeavesNoTemporary) {
    fs::path p = dir / "status.json";
    EXPECT_TRUE(fight_write_file_atomic(p.string().c_str(), "one"));
    EXPECT_TRUE(fight_write_file_atomic(p.string().c_str(), "two"));
    EXPECT_EQ(test_read_file(p), "two");
    // The parent directory is absent, so the write must report false and not create it. A created
    // "missing" or a leftover temporary would raise the count below to 2.
    EXPECT_FALSE(fight_write_file_atomic((dir / "missing" / "x.json").string().c_str(), "x"));
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(FightFiles, ResultContent) {
    // Characters are replaced rather than escaped: in the second name the blank and the quote
    // become underscores while the dot stays. An empty match gives null. Winner 5 is written as 1,
    // and -1 as null.
    const struct {
        const char* match;
        int32_t winner, s1, s2;
        const char* content;
    } cases[] = {
        {"m-1", 0, 1, 0, "{\"match\": \"m-1\", \"winner\": 0, \"score\": [1, 0]}"},
        {"a b\"c.d", 5, 0, 2, "{\"match\": \"a_b_c.d\", \"winner\": 1, \"score\": [0, 2]}"},
        {"", -1, 2, 2, "{\"match\": null, \"winner\": null, \"score\": [2, 2]}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fight_result_content(c.match, c.winner, c.s1, c.s2), c.content);
}

TEST_F(FightFiles, ResultFileOnlyOutsideNetplaySessions) {
    fs::path p = dir / "result.json";
    df_config.result_file = p.string();
    fight_spec.match = "m-1";
    std::string err = control_capturing([] { fight_result_write(FIGHT_WINNER_DRAW, 1, 1); });
    EXPECT_EQ(test_read_file(p), "{\"match\": \"m-1\", \"winner\": null, \"score\": [1, 1]}");
    EXPECT_TRUE(has(err, "result written to ")) << err;
    // With the first result gone, the exists check below passes only if the second call wrote
    // nothing.
    fs::remove(p);
    df_unit.netplay_driven = true;
    control_capturing([] { fight_result_write(0, 1, 0); });
    EXPECT_FALSE(fs::exists(p)) << "the netplay layer writes its own";
}

TEST_F(FightFiles, StatusLine) {
    fight_spec.p1 = 3;
    fight_spec.p2 = 17;
    fight_spec.stage = 20;
    fight_spec.rounds = 1;
    fight_driver.match_counter = 2;
    fight_driver.last_winner = 1;
    fight_driver.last_score[0] = 0;
    fight_driver.last_score[1] = 1;
    fight_driver.model[0] = 7;
    EXPECT_EQ(
        fight_status_line("over", 99),
        "{\"state\": \"over\", \"frame\": 99, \"match\": 2, \"p1\": 3, \"p2\": 17, \"stage\": 20, "
        "\"rounds\": 1, "
        "\"last_winner\": 1, \"last_score\": [0, 1], \"pick\": 0, \"b1\": 0, \"b2\": 0, \"training\": false, "
        "\"life\": [100, 100], \"life_max\": 150, \"m1\": 7, \"m2\": -1}\n");
    fight_driver.last_winner = FIGHT_WINNER_DRAW;
    EXPECT_TRUE(has(fight_status_line("x", 1), "\"last_winner\": null"));
    fs::path p = dir / "st.json";
    df_config.status_file = p.string();
    std::string err = control_capturing([] { fight_status_set("neutral", 5); });
    EXPECT_TRUE(has(err, "[df] frame 5: state neutral")) << err;
    EXPECT_EQ(fight_driver.state_name, "neutral");
    EXPECT_TRUE(has(test_read_file(p), "\"state\": \"neutral\""));
}

TEST_F(FightFiles, FightFileIsConsumedEvenWhenItsLineFails) {
    fs::path p = dir / "fights.txt";
    df_config.fight_file = p.string();
    // The first line alone sets the fight, but the whole file moves to fights.txt.done, replacing
    // the older one written next.
    std::ofstream(p, std::ios::binary) << "ASH,BRN,4,2\nsecond line\n";
    std::ofstream(dir / "fights.txt.done") << "old";
    std::string err = control_capturing([] { EXPECT_TRUE(fight_next_from_file(&fight_spec)); });
    EXPECT_EQ(fight_spec.stage, 4);
    EXPECT_TRUE(has(err, "next fight from " + p.string() + ": ASH,BRN,4,2")) << err;
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(test_read_file(dir / "fights.txt.done"), "ASH,BRN,4,2\nsecond line\n");
    std::ofstream(p) << "bad";
    control_capturing([] { EXPECT_FALSE(fight_next_from_file(&fight_spec)); });
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fight_next_from_file(&fight_spec)) << "no file, no fight";
    // "1,2,3" is a usable line, so the false comes from the persistent flag, and the file stays
    // where it is.
    df_unit.persistent = true;
    std::ofstream(p) << "1,2,3";
    EXPECT_FALSE(fight_next_from_file(&fight_spec));
    EXPECT_TRUE(fs::exists(p));
}

TEST_F(FightFiles, CommandEnvironment) {
    fight_spec.name1 = "Old";
    fight_spec.identity_given = true;
    // The match name has three sources: the command's argument beats QV_NET_MATCH, which beats the
    // line's match= word. The first call therefore gives "cmd" and the second, with an empty
    // argument, "net".
    net_env_override_set("QV_FIGHT", "1,2,3 match=line");
    net_env_override_set("QV_HUD_NAMES", "Ana|Bo");
    net_env_override_set("QV_NET_MATCH", "net");
    EXPECT_TRUE(fight_spec_from_env(4, "cmd", false));
    EXPECT_EQ(fight_spec.match, "cmd");
    EXPECT_EQ(fight_spec.name1, "Ana");
    // Left set, the names would fill name1 again and hide whether the new opponent cleared it.
    net_env_override_set("QV_HUD_NAMES", nullptr);
    EXPECT_TRUE(fight_spec_from_env(5, "", true));
    EXPECT_EQ(fight_spec.match, "net");
    EXPECT_EQ(fight_spec.name1, "") << "a new opponent clears the identity";
    net_env_override_set("QV_FIGHT", "1,2");
    std::string err = control_capturing([] { EXPECT_FALSE(fight_spec_from_env(6, "", false)); });
    EXPECT_TRUE(has(err, "control command 6: no usable QV_FIGHT ('1,2')")) << err;
    EXPECT_EQ(fight_spec.match, "net");
}

} // namespace
