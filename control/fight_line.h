#pragma once
// The fight line: two characters, the stage, rounds, costumes and key=value options, parsed into
// the driver's FightSpec; the roster it names characters by; the rules word derived from it.
#include <cstdint>
#include <string>

constexpr int32_t FIGHT_ROSTER_SIZE = 36;
constexpr int32_t FIGHT_BOSS = 35;
constexpr int32_t kStageMax = 34; // the top of the random stage draw
constexpr int32_t FIGHT_ROUNDS_MIN = 1, FIGHT_ROUNDS_MAX = 5, FIGHT_ROUNDS_DEFAULT = 3;
constexpr int32_t FIGHT_PICK_MAX = 120;
constexpr int32_t FIGHT_LIFE_MIN = 10, FIGHT_LIFE_MAX = 150, FIGHT_LIFE_DEFAULT = 100;
constexpr int32_t FIGHT_RANK_MAX = 36;
constexpr uint64_t FIGHT_RECORD_NONE = ~uint64_t{0};
constexpr uint64_t FIGHT_RECORD_MAX = 999999;
constexpr size_t FIGHT_NAME_MAX = 16;
constexpr size_t FIGHT_LINE_MAX = 511;

constexpr uint32_t FIGHT_RULE_TRAINING = 0x1, FIGHT_RULE_SKIP_AFTER_ROUND = 0x2, FIGHT_RULE_SKIP_INTRO = 0x4;

struct FightRules {
    bool training = false;
    bool skip_after_round = false;
    bool skip_intro = false;
    int32_t life1 = FIGHT_LIFE_DEFAULT, life2 = FIGHT_LIFE_DEFAULT;
};

struct FightSpec {
    int32_t p1 = -1, p2 = -1;
    int32_t stage = -1; // -1 random
    int32_t rounds = FIGHT_ROUNDS_DEFAULT;
    int32_t c1 = 1, c2 = 1;
    bool valid = false;
    std::string text;
    std::string match;
    std::string name1, name2;
    int32_t rank1 = -1, rank2 = -1;
    bool identity_given = false;
    uint64_t wins1 = FIGHT_RECORD_NONE, losses1 = FIGHT_RECORD_NONE;
    uint64_t wins2 = FIGHT_RECORD_NONE, losses2 = FIGHT_RECORD_NONE;
    bool records_given = false;
    int32_t b1 = 0, b2 = 0;
    int32_t pick = 0;
    FightRules rules;
};

struct FightRosterRow {
    const char* id;
    const char* name;
};
extern const FightRosterRow fight_roster[FIGHT_ROSTER_SIZE];
// The display name of a character, "?" outside the roster.
const char* fight_character_name(int32_t id);
// A decimal 0..35, a three-letter id or the prefix of a display name (ignoring case); else -1.
int32_t fight_roster_lookup(const char* word);

// What the parser takes from the driver's settings: QV_DF_RULES, the default pick time and the
// rounds when the line gives none (QV_NET_ROUNDS read through the netplay layer when unset).
struct FightParseDefaults {
    std::string rules_words;
    int32_t pick = 0;
};

// Parses a line into `target`: true and `target` replaced, or false with the reason logged and
// `target` unchanged. Names, ranks and records carry over from `target` unless the line sets them.
bool fight_parse_spec(const char* line, FightSpec* target, const FightParseDefaults& defaults);
// One key=value word applied to a working copy (keys other than the line's options are ignored).
// Names, ranks and records are only noted in `words` and applied once the line parsed.
struct FightOptionWords {
    std::string names, ranks, records;
    bool names_set = false, ranks_set = false, records_set = false;
};
void fight_parse_option(const std::string& word, FightSpec* out, FightOptionWords* words);
// Names "a|b" and ranks "r1,r2" (or "|"); with `decode` the names are percent-decoded.
void fight_apply_names(const char* text, bool decode, FightSpec* out);
void fight_apply_ranks(const char* text, FightSpec* out);
// Records "W1-L1|W2-L2": a part that does not match gives that player none.
void fight_apply_records(const char* text, FightSpec* out);

uint32_t fight_rules_word_of(const FightRules& rules);
FightRules fight_rules_decode(uint32_t word);
