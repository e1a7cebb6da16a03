/*
 * Turns a fight line into a FightSpec and packs its rules into a 32-bit word and back.
 * fight_parse_spec splits the line into positional fields and key=value words, fills a fresh
 * working copy and assigns it to the target as the last step, so a refused line changes nothing.
 * Options act on the copy while the words are read, except names, ranks and records, which wait
 * until the fields have passed. The fight_apply functions that set those three also serve callers
 * that hold the values outside a line.
 */
#include "control/fight_line.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/core/net_slots.h"
#include "src/platform/control_slots.h"

// The row index is the character id used in p1 and p2, so inserting or moving a row renumbers
// characters. The order also decides which name an ambiguous prefix finds.
const FightRosterRow fight_roster[FIGHT_ROSTER_SIZE] = {
    {"ASH", "Ashkar"},  {"BRN", "Brenna"}, {"CAL", "Calder"}, {"DOV", "Dovra"},   {"EZR", "Ezrin"},
    {"FAL", "Falke"},   {"GRT", "Garrit"}, {"HES", "Hesk"},   {"ILO", "Ilona"},   {"JOR", "Jorund"},
    {"KES", "Kestrel"}, {"LUM", "Lumen"},  {"LUS", "Lusk"},   {"MAR", "Marrow"},  {"NIX", "Nixa"},
    {"ORV", "Orvel"},   {"PEL", "Pella"},  {"QUI", "Quill"},  {"RHO", "Rhosyn"},  {"TES", "Tessaly"},
    {"SAB", "Sable"},   {"THR", "Thorne"}, {"UMA", "Umar"},   {"VEX", "Vexa"},    {"WYN", "Wynn"},
    {"XAN", "Xanthe"},  {"YSO", "Ysolde"}, {"ZER", "Zerik"},  {"ARK", "Arkell"},  {"BEL", "Belisk"},
    {"COR", "Corvin"},  {"DRU", "Drusa"},  {"ELD", "Eldra"},  {"FEN", "Fenwick"}, {"GAL", "Galen"},
    {"MOR", "Morvane"},
};

namespace {

// Compares at most n characters. The casts matter because tolower is undefined for negative char
// values.
bool equal_nocase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
        // The characters are equal here, so a zero ends both strings and reading must stop.
        if (!a[i]) return true;
    }
    return true;
}

bool all_digits(const char* s) {
    // An empty string does not count as a number, which keeps it from reading as id or stage 0.
    if (!*s) return false;
    for (; *s; s++)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// A decimal with an optional sign; text that is no number reads 0, as the fields' rule says.
int64_t decimal(const char* s) {
    // Trailing text is ignored ("12x" reads 12), and strtoll saturates on overflow, so later range
    // checks still see a huge value.
    return std::strtoll(s, nullptr, 10);
}

int32_t clamp_i(int64_t v, int32_t lo, int32_t hi) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, lo, hi));
}

// Zero, negative or non-numeric text gives the default of 100; other values are clamped, so 5
// becomes 10 and 500 becomes 150.
int32_t life_value(const char* s) {
    int64_t v = decimal(s);
    if (v <= 0) return FIGHT_LIFE_DEFAULT;
    return clamp_i(v, FIGHT_LIFE_MIN, FIGHT_LIFE_MAX);
}

// Values outside 1..4 become 0, the default of b1 and b2.
int32_t button_value(const char* s) {
    int64_t v = decimal(s);
    return v >= 1 && v <= 4 ? static_cast<int32_t>(v) : 0;
}

// Splits at the first '|': the second part empty (and `has_second` false) when there is none.
void split_bar(const std::string& v, std::string* a, std::string* b, bool* has_second) {
    // Later bars stay in the second part: "a|b|c" splits into "a" and "b|c".
    size_t bar = v.find('|');
    *a = v.substr(0, bar);
    *has_second = bar != std::string::npos;
    *b = *has_second ? v.substr(bar + 1) : std::string();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        int hi = -1, lo = -1;
        // Both digits must lie inside the string. "%41" becomes 'A', while a cut "%4" or an
        // invalid "%zz" is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            hi = hex_digit(s[i + 1]);
            lo = hex_digit(s[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step moves past the '%'.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string cut_name(const std::string& s) {
    // The limit of 16 counts bytes, and fight_apply_names cuts after decoding.
    return s.substr(0, FIGHT_NAME_MAX);
}

// One record part "%llu-%llu" with nothing after it.
bool record_part(const std::string& part, uint64_t* wins, uint64_t* losses) {
    const char* s = part.c_str();
    // strtoull would accept leading blanks and signs and wrap "-1" to a huge number, so a digit is
    // required first.
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    char* end = nullptr;
    unsigned long long w = std::strtoull(s, &end, 10);
    // The same check for the second number; end[1] may be read because *end is '-' and not the
    // terminator.
    if (*end != '-' || !std::isdigit(static_cast<unsigned char>(end[1]))) return false;
    unsigned long long l = std::strtoull(end + 1, &end, 10);
    // The outputs are written after this last check, so a refused part leaves them untouched.
    // Larger counts are capped: "1000000-5" gives 999999 and 5.
    if (*end) return false;
    *wins = std::min<uint64_t>(w, FIGHT_RECORD_MAX);
    *losses = std::min<uint64_t>(l, FIGHT_RECORD_MAX);
    return true;
}

bool contains(const std::string& s, const char* what) {
    return s.find(what) != std::string::npos;
}

// QV_NET_ROUNDS counts if it lies in 1..5; unset, empty or out of range gives 3.
int32_t default_rounds() {
    NetEnvText v = net_getenv("QV_NET_ROUNDS");
    if (!v || v.text.empty()) return FIGHT_ROUNDS_DEFAULT;
    int64_t n = decimal(v.c_str());
    return n >= FIGHT_ROUNDS_MIN && n <= FIGHT_ROUNDS_MAX ? static_cast<int32_t>(n) : FIGHT_ROUNDS_DEFAULT;
}

// "random" (any case), "-1" or a decimal 0..kStageMax: the stage word takes nothing else.
bool stage_field(const std::string& f, int32_t* stage) {
    // Length 7 takes in the terminator, so "randomly" does not pass as "random".
    if (equal_nocase(f.c_str(), "random", 7) || f == "-1") {
        *stage = -1;
        return true;
    }
    // At most three digits get through to the range check: "34" and "034" are accepted, "35" is
    // refused.
    if (!all_digits(f.c_str()) || f.size() > 3) return false;
    int64_t v = decimal(f.c_str());
    if (v > kStageMax) return false;
    *stage = static_cast<int32_t>(v);
    return true;
}

} // namespace

const char* fight_character_name(int32_t id) {
    return id >= 0 && id < FIGHT_ROSTER_SIZE ? fight_roster[id].name : "?";
}

int32_t fight_roster_lookup(const char* word) {
    // A word of digits is an index and is not tried as a name: "07" gives 7, while "36" and "007"
    // give -1.
    if (all_digits(word)) {
        if (std::strlen(word) > 2) return -1;
        int64_t v = decimal(word);
        return v < FIGHT_ROSTER_SIZE ? static_cast<int32_t>(v) : -1;
    }
    size_t n = std::strlen(word);
    // An empty word would match as a prefix of the first name and return 0.
    if (n == 0) return -1;
    // The ids are tried over the whole roster before the names, so an exact id wins over a name
    // prefix.
    for (int32_t i = 0; i < FIGHT_ROSTER_SIZE; i++)
        if (n == 3 && equal_nocase(word, fight_roster[i].id, 3)) return i;
    // The first row that matches wins: "lu" finds Lumen (11), not Lusk (12).
    for (int32_t i = 0; i < FIGHT_ROSTER_SIZE; i++)
        if (std::strlen(fight_roster[i].name) >= n && equal_nocase(word, fight_roster[i].name, n)) return i;
    return -1;
}

void fight_apply_names(const char* text, bool decode, FightSpec* out) {
    std::string a, b;
    bool two;
    split_bar(text, &a, &b, &two);
    // Decoding after the split lets a name hold a bar: "a%7Cb|c" gives "a|b" and "c".
    if (decode) {
        a = percent_decode(a);
        b = percent_decode(b);
    }
    out->name1 = cut_name(a);
    out->name2 = cut_name(b);
    out->identity_given = true;
}

void fight_apply_ranks(const char* text, FightSpec* out) {
    char* end = nullptr;
    // Without a leading digit the first rank is 0 and parsing stays at the start of the text, so
    // ",5" gives 0 and 5.
    long long r1 = std::isdigit(static_cast<unsigned char>(*text)) ? std::strtoll(text, &end, 10) : 0;
    if (!end) end = const_cast<char*>(text);
    long long r2 = -1;
    // Inside a fight line the bar is the form to use, because fight_parse_spec ends a word at a
    // comma.
    if (*end == ',' || *end == '|') r2 = std::strtoll(end + 1, nullptr, 10);
    // A rank outside 0..36 becomes -1, which hud_write_identity takes as leaving the rank alone:
    // "7|40" gives 7 and -1.
    auto rank = [](long long r) { return r >= 0 && r <= FIGHT_RANK_MAX ? static_cast<int32_t>(r) : -1; };
    out->rank1 = rank(r1);
    out->rank2 = rank(r2);
    out->identity_given = true;
}

void fight_apply_records(const char* text, FightSpec* out) {
    // Cleared first so that a part that fails to parse ends as none instead of keeping an older
    // count.
    out->wins1 = out->losses1 = out->wins2 = out->losses2 = FIGHT_RECORD_NONE;
    std::string a, b;
    bool two;
    split_bar(text, &a, &b, &two);
    uint64_t w, l;
    if (record_part(a, &w, &l)) {
        out->wins1 = w;
        out->losses1 = l;
    }
    if (two && record_part(b, &w, &l)) {
        out->wins2 = w;
        out->losses2 = l;
    }
    // Set even if both parts failed; the HUD then shows zeros.
    out->records_given = true;
}

void fight_parse_option(const std::string& word, FightSpec* out, FightOptionWords* words) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return;
    // Splits at the first '=', so a value may contain more of them. The key is lowered below, the
    // value keeps its case.
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string a, b;
    bool two;
    if (key == "match") {
        out->match = value;
    } else if (key == "names") {
        words->names = value;
        words->names_set = true;
    } else if (key == "ranks") {
        words->ranks = value;
        words->ranks_set = true;
    } else if (key == "records") {
        words->records = value;
        words->records_set = true;
    } else if (key == "pick") {
        out->pick = clamp_i(decimal(value.c_str()), 0, FIGHT_PICK_MAX);
    } else if (key == "train") {
        out->rules.training = decimal(value.c_str()) != 0;
    } else if (key == "auto_skip_after_round") {
        // The skip options need exactly "1", whereas train accepts a number other than 0.
        out->rules.skip_after_round = value == "1";
    } else if (key == "auto_skip_intro") {
        out->rules.skip_intro = value == "1";
    } else if (key == "life") {
        split_bar(value, &a, &b, &two);
        out->rules.life1 = life_value(a.c_str());
        // A single value sets player 1 alone: "life=50" gives 50 and 100, "life=50|5" gives 50 and
        // 10.
        out->rules.life2 = two ? life_value(b.c_str()) : FIGHT_LIFE_DEFAULT;
    } else if (key == "buttons") {
        split_bar(value, &a, &b, &two);
        out->b1 = button_value(a.c_str());
        out->b2 = two ? button_value(b.c_str()) : 0;
    }
}

bool fight_parse_spec(const char* line, FightSpec* target, const FightParseDefaults& defaults) {
    std::string text;
    // Copies at most 511 * 4 = 2044 bytes of the line; the default rules come on top.
    for (size_t i = 0; line[i] && i < FIGHT_LINE_MAX * 4; i++)
        text += line[i];
    // The default rules are added as a whole or not at all: a line with just "life=80" drops the
    // default training and skip words too. The leading blank keeps them apart from the line's last
    // word.
    if (!defaults.rules_words.empty() && !contains(text, "train=") && !contains(text, "life=") &&
        !contains(text, "auto_skip_after_round=") && !contains(text, "auto_skip_intro="))
        text += " " + defaults.rules_words;

    // Starts from the defaults, so costumes, buttons, rules and the match id of the previous fight
    // do not leak into this one; the fields copied below are the ones that carry over.
    FightSpec w;
    w.name1 = target->name1;
    w.name2 = target->name2;
    w.rank1 = target->rank1;
    w.rank2 = target->rank2;
    w.identity_given = target->identity_given;
    w.wins1 = target->wins1;
    w.losses1 = target->losses1;
    w.wins2 = target->wins2;
    w.losses2 = target->losses2;
    w.records_given = target->records_given;
    // Set before the words are read so that a pick= option can override it.
    w.pick = clamp_i(defaults.pick, 0, FIGHT_PICK_MAX);

    std::vector<std::string> fields;
    FightOptionWords options;
    std::string word;
    auto end_word = [&] {
        // Runs of separators produce no empty fields, so "ASH, BRN" is two fields and a position
        // cannot be left blank.
        if (word.empty()) return;
        if (word.find('=') == std::string::npos)
            fields.push_back(word);
        else
            fight_parse_option(word, &w, &options);
        word.clear();
    };
    // "ASH,BRN 7 life=80" yields the fields ASH, BRN and 7, and the option life=80. Options may
    // stand between fields without shifting them.
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',' || c == ';')
            end_word();
        else if (c != '\r' && c != '\n')
            word += c;
    }
    // The last word has no separator after it and would be lost without this call.
    end_word();

    // The log shows the line without its line ends.
    std::string shown;
    for (char c : text)
        if (c != '\r' && c != '\n') shown += c;
    if (fields.size() < 3) {
        fight_log("QV_FIGHT needs p1,p2,stage[,rounds][,c1,c2]: '%s'", shown.c_str());
        return false;
    }
    w.p1 = fight_roster_lookup(fields[0].c_str());
    w.p2 = fight_roster_lookup(fields[1].c_str());
    if (w.p1 < 0 || w.p2 < 0) {
        fight_log("QV_FIGHT: unknown character in '%s'", shown.c_str());
        return false;
    }
    if (!stage_field(fields[2], &w.stage)) {
        fight_log("QV_FIGHT: stage '%s' is not a stage", fields[2].c_str());
        return false;
    }
    // A missing field reads 0, which is out of range and so falls to default_rounds(), as does a
    // 9.
    int64_t rounds = fields.size() > 3 ? decimal(fields[3].c_str()) : 0;
    w.rounds = rounds >= FIGHT_ROUNDS_MIN && rounds <= FIGHT_ROUNDS_MAX ? static_cast<int32_t>(rounds)
                                                                        : default_rounds();
    // Training forces one round whatever the line says; the options have been read by now, so
    // their place in the line does not matter.
    if (w.rules.training) w.rounds = 1;
    // Costumes count as a pair: with only five fields both stay 1.
    if (fields.size() > 5) {
        w.c1 = decimal(fields[4].c_str()) == 2 ? 2 : 1;
        w.c2 = decimal(fields[5].c_str()) == 2 ? 2 : 1;
    }
    // These replace the values carried over from the target. Names are percent-decoded here
    // because a blank or comma in a line would end the word, so "Al B" is written as "Al%20B".
    if (options.names_set) fight_apply_names(options.names.c_str(), true, &w);
    if (options.ranks_set) fight_apply_ranks(options.ranks.c_str(), &w);
    if (options.records_set) fight_apply_records(options.records.c_str(), &w);
    w.valid = true;
    // Holds the line with the default rules words added, not just what the caller passed.
    w.text = shown;
    *target = w;
    return true;
}

// Zero stands for the default rules. Otherwise the flags take the low bits, life1 bits 8..15 and
// life2 bits 16..23; a life of at most 150 fits its byte. Training with lives 150 and 100 gives
// 0x1 | 0x9600 | 0x640000 = 0x649601.
uint32_t fight_rules_word_of(const FightRules& r) {
    if (r.life1 == FIGHT_LIFE_DEFAULT && r.life2 == FIGHT_LIFE_DEFAULT && !r.training &&
        !r.skip_after_round && !r.skip_intro)
        return 0;
    uint32_t w = (r.training ? FIGHT_RULE_TRAINING : 0) |
                 (r.skip_after_round ? FIGHT_RULE_SKIP_AFTER_ROUND : 0) |
                 (r.skip_intro ? FIGHT_RULE_SKIP_INTRO : 0);
    w |= static_cast<uint32_t>(std::clamp(r.life1, FIGHT_LIFE_MIN, FIGHT_LIFE_MAX)) << 8;
    w |= static_cast<uint32_t>(std::clamp(r.life2, FIGHT_LIFE_MIN, FIGHT_LIFE_MAX)) << 16;
    return w;
}

// The reverse of fight_rules_word_of. A life byte of 0 reads as 100, so word 0 yields the default
// rules; other bytes are clamped, so 200 becomes 150.
FightRules fight_rules_decode(uint32_t word) {
    auto life = [](uint32_t v) {
        return v == 0 ? FIGHT_LIFE_DEFAULT : std::clamp<int32_t>(v, FIGHT_LIFE_MIN, FIGHT_LIFE_MAX);
    };
    FightRules r;
    r.training = word & FIGHT_RULE_TRAINING;
    r.skip_after_round = word & FIGHT_RULE_SKIP_AFTER_ROUND;
    r.skip_intro = word & FIGHT_RULE_SKIP_INTRO;
    r.life1 = life((word >> 8) & 0xFF);
    r.life2 = life((word >> 16) & 0xFF);
    return r;
}
