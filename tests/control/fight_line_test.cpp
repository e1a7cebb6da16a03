/*
 * Checks the parsing of a fight line: fields by position first, then key=value words, into a
 * FightSpec. A failed parse must leave the target as it was and log the reason, while a successful
 * one resets the rules but keeps names and ranks that the new line does not mention. Rules also
 * travel packed in one 32-bit word, which must survive encoding and decoding. Several tests parse
 * into the same spec on purpose, so the order of their calls matters.
 */
#include "control/fight_line.h"

#include "control_test_support.h"

namespace {

using FightSpecTest = ControlTest;

struct LineCase {
    const char* line;
    const char* rounds_env; // QV_NET_ROUNDS, null unset
    int32_t p1, p2, stage, rounds, c1, c2;
};

TEST_F(FightSpecTest, PositionalFields) {
    // Blanks, commas and semicolons all separate fields. A round count of 9, from the line or from
    // QV_NET_ROUNDS, falls back to 3, while 4 from the environment is taken. Stage -1 stands for
    // random and 34 is the highest accepted. An unusable c1 becomes 1 without spoiling the c2
    // after it, as in "2,x,2".
    const LineCase cases[] = {
        {"ASH,brn,random", nullptr, 0, 1, -1, 3, 1, 1},
        {"ASH,brn,random", "4", 0, 1, -1, 4, 1, 1},
        {"ASH,brn,random", "9", 0, 1, -1, 3, 1, 1},
        {"3,17,20,1", nullptr, 3, 17, 20, 1, 1, 1},
        {"3,17,20,1\n", nullptr, 3, 17, 20, 1, 1, 1},
        {"3 17;-1,9", nullptr, 3, 17, -1, 3, 1, 1},
        {"3,17,0,2,2,2", nullptr, 3, 17, 0, 2, 2, 2},
        {"3,17,34,2,2", nullptr, 3, 17, 34, 2, 1, 1},
        {"3,17,RANDOM,2,x,2", nullptr, 3, 17, -1, 2, 1, 2},
        {"Te,Th,5", nullptr, 19, 21, 5, 3, 1, 1},
        {"A,mor,5", nullptr, 0, 35, 5, 3, 1, 1},
    };
    for (const LineCase& c : cases) {
        // Without this the QV_NET_ROUNDS of one row would still apply to the rows after it.
        net_env_overrides_clear();
        if (c.rounds_env) net_env_override_set("QV_NET_ROUNDS", c.rounds_env);
        FightSpec s;
        std::string err;
        bool ok = false;
        err = control_capturing([&] { ok = fight_parse_spec(c.line, &s, {}); });
        ASSERT_TRUE(ok) << c.line << err;
        EXPECT_EQ(s.p1, c.p1) << c.line;
        EXPECT_EQ(s.p2, c.p2) << c.line;
        EXPECT_EQ(s.stage, c.stage) << c.line;
        EXPECT_EQ(s.rounds, c.rounds) << c.line;
        EXPECT_EQ(s.c1, c.c1) << c.line;
        EXPECT_EQ(s.c2, c.c2) << c.line;
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.text.find('\n'), std::string::npos);
    }
}

TEST_F(FightSpecTest, BadLinesLeaveTheTargetAndSayWhy) {
    // Characters end at 35 and stages at 34, so 36 and 35 are one too many. 4294967316 is 2^32 +
    // 20: cut to 32 bits it would pass as stage 20.
    const struct {
        const char* line;
        const char* says;
    } cases[] = {
        {"3,17", "QV_FIGHT needs p1,p2,stage[,rounds][,c1,c2]: '3,17'"},
        {"3,zzz,1", "QV_FIGHT: unknown character in '3,zzz,1'"},
        {"36,1,1", "unknown character"},
        {"3,17,abc", "QV_FIGHT: stage 'abc' is not a stage"},
        {"3,17,35", "QV_FIGHT: stage '35' is not a stage"},
        {"3,17,-2", "QV_FIGHT: stage '-2' is not a stage"},
        {"3,17,4294967316", "is not a stage"},
        {"", "QV_FIGHT needs"},
    };
    for (const auto& c : cases) {
        FightSpec s;
        // Marks that differ from anything a parse of these lines would store, so a partial write
        // shows up.
        s.p1 = 7;
        s.match = "kept";
        std::string err =
            control_capturing([&] { EXPECT_FALSE(fight_parse_spec(c.line, &s, {})) << c.line; });
        EXPECT_TRUE(has(err, c.says)) << c.line << ": " << err;
        EXPECT_EQ(s.p1, 7);
        EXPECT_EQ(s.match, "kept");
        EXPECT_FALSE(s.valid);
    }
}

TEST_F(FightSpecTest, Options) {
    FightSpec s;
    // Out-of-range values are pulled to the nearest limit: life 5 becomes 10, 200 becomes 150, and
    // pick 500 becomes 120. Keys ignore case, the unknown x=1 is skipped, and a single buttons
    // value goes to the first side alone.
    ASSERT_TRUE(
        fight_parse_spec("1,2,3,2 train=1 life=5|200 buttons=3 PICK=500 match=a match=b x=1", &s, {}));
    EXPECT_EQ(s.rounds, 1) << "training plays one round";
    EXPECT_TRUE(s.rules.training);
    EXPECT_EQ(s.rules.life1, 10);
    EXPECT_EQ(s.rules.life2, 150);
    EXPECT_EQ(s.b1, 3);
    EXPECT_EQ(s.b2, 0);
    EXPECT_EQ(s.pick, 120);
    EXPECT_EQ(s.match, "b") << "later words override";
    // Life 0 means the default 100, not the minimum 10, and one value serves both sides. Button 9
    // is refused as 0 while the 4 beside it is kept.
    ASSERT_TRUE(
        fight_parse_spec("1,2,3 life=0 auto_skip_after_round=1 auto_skip_intro=yes buttons=9|4", &s, {}));
    EXPECT_EQ(s.rules.life1, 100);
    EXPECT_EQ(s.rules.life2, 100);
    EXPECT_TRUE(s.rules.skip_after_round);
    EXPECT_FALSE(s.rules.skip_intro);
    EXPECT_EQ(s.b1, 0);
    EXPECT_EQ(s.b2, 4);
}

TEST_F(FightSpecTest, RulesWordsAppendedOnlyWithoutRulesInTheLine) {
    FightParseDefaults d;
    d.rules_words = "life=50|60";
    FightSpec s;
    ASSERT_TRUE(fight_parse_spec("1,2,3", &s, d));
    EXPECT_EQ(s.rules.life1, 50);
    EXPECT_EQ(s.text, "1,2,3 life=50|60");
    // Even train=0 counts as a rules word, so the default words stay out and life returns to 100
    // instead of 50.
    ASSERT_TRUE(fight_parse_spec("1,2,3 train=0", &s, d));
    EXPECT_EQ(s.rules.life1, 100);
}

TEST_F(FightSpecTest, IdentityAndRecords) {
    FightSpec s;
    fight_apply_names("Ana%20B|Bo", false, &s);
    EXPECT_EQ(s.name1, "Ana%20B") << "the environment's names are not decoded";
    // Names from a line are percent-decoded, but broken sequences such as %zz and a cut-off %4
    // stay as typed.
    ASSERT_TRUE(fight_parse_spec("1,2,3 names=Ana%20B|%zzBo%4", &s, {}));
    EXPECT_EQ(s.name1, "Ana B");
    EXPECT_EQ(s.name2, "%zzBo%4");
    // The 20 letters are cut to 16, and rank 40 is out of range and becomes -1.
    ASSERT_TRUE(fight_parse_spec("1,2,3 names=ABCDEFGHIJKLMNOPQRST ranks=5|40", &s, {}));
    EXPECT_EQ(s.name1, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(s.name2, "");
    EXPECT_EQ(s.rank1, 5);
    EXPECT_EQ(s.rank2, -1);
    EXPECT_TRUE(s.identity_given);
    ASSERT_TRUE(fight_parse_spec("1,2,3", &s, {}));
    EXPECT_EQ(s.name1, "ABCDEFGHIJKLMNOP") << "identity carries over";
    // A bad half spoils its own side's pair but not the other side's.
    ASSERT_TRUE(fight_parse_spec("1,2,3 records=12-3|4-x", &s, {}));
    EXPECT_EQ(s.wins1, 12u);
    EXPECT_EQ(s.losses1, 3u);
    EXPECT_EQ(s.wins2, FIGHT_RECORD_NONE);
    EXPECT_TRUE(s.records_given);
    fight_apply_records("5000000-1|2-3 ", &s);
    EXPECT_EQ(s.wins1, FIGHT_RECORD_MAX);
    EXPECT_EQ(s.wins2, FIGHT_RECORD_NONE) << "nothing may follow";
    fight_apply_ranks("x", &s);
    EXPECT_EQ(s.rank1, 0);
    EXPECT_EQ(s.rank2, -1);
    fight_apply_ranks("7,36", &s);
    EXPECT_EQ(s.rank2, 36);
}

TEST_F(FightSpecTest, RosterLookup) {
    // Words match from the start of a name, ignoring case, and the first match in roster order
    // wins: "Lu" gives 11 although "LUS" gives 12. Numbers must be written plainly, so "007" is
    // refused.
    const struct {
        const char* word;
        int32_t id;
    } cases[] = {{"0", 0},        {"35", 35},       {"36", -1}, {"007", -1}, {"ash", 0},
                 {"LUS", 12},     {"Lu", 11},       {"a", 0},   {"Ar", 28},  {"Tess", 19},
                 {"morvane", 35}, {"Morvanes", -1}, {"", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(fight_roster_lookup(c.word), c.id) << c.word;
    EXPECT_STREQ(fight_character_name(-1), "?");
    EXPECT_STREQ(fight_character_name(36), "?");
}

TEST_F(FightSpecTest, RulesWordRoundTrip) {
    // The low byte holds the flags, the next byte life1 and the one above it life2: 0x00960A06 is
    // 150, 10 and two flags. Default rules are the plain word 0, not 0x00646400, so decoding 0
    // must give 100 for both lives.
    const struct {
        FightRules rules;
        uint32_t word;
    } cases[] = {
        {{false, false, false, 100, 100}, 0},
        {{true, false, false, 100, 100}, 0x00646401},
        {{false, true, true, 10, 150}, 0x00960A06},
        {{false, false, false, 50, 100}, 0x00643200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fight_rules_word_of(c.rules), c.word);
        FightRules r = fight_rules_decode(c.word);
        EXPECT_EQ(r.training, c.rules.training);
        EXPECT_EQ(r.skip_after_round, c.rules.skip_after_round);
        EXPECT_EQ(r.skip_intro, c.rules.skip_intro);
        EXPECT_EQ(r.life1, c.rules.life1);
        EXPECT_EQ(r.life2, c.rules.life2);
    }
    // Decoding limits the lives too: 5 becomes 10 and 255 becomes 150.
    FightRules r = fight_rules_decode(0x00FF0500);
    EXPECT_EQ(r.life1, 10);
    EXPECT_EQ(r.life2, 150);
}

} // namespace
