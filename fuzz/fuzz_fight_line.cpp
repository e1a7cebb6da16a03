// A fight line as any source gives it: a line that parses holds values in their bounds and a
// stage the game's stage word may take; one that does not leaves the target as it was. The same
// text as HUD names, ranks and records and as a rules word keeps every field in its range, and
// the result file's match id keeps only its safe letters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "control/df_unit.h"
#include "control/fight_files.h"
#include "control/fight_line.h"
#include "fuzz/fuzz_require.h"

namespace {

void require_spec_bounds(const FightSpec& s) {
    require(s.p1 >= 0 && s.p1 < FIGHT_ROSTER_SIZE && s.p2 >= 0 && s.p2 < FIGHT_ROSTER_SIZE);
    require(s.stage >= -1 && s.stage <= kStageMax);
    require(s.rounds >= FIGHT_ROUNDS_MIN && s.rounds <= FIGHT_ROUNDS_MAX);
    require((s.c1 == 1 || s.c1 == 2) && (s.c2 == 1 || s.c2 == 2));
    require(s.b1 >= 0 && s.b1 <= 4 && s.b2 >= 0 && s.b2 <= 4);
    require(s.pick >= 0 && s.pick <= FIGHT_PICK_MAX);
    require(s.rules.life1 >= FIGHT_LIFE_MIN && s.rules.life1 <= FIGHT_LIFE_MAX);
    require(s.rules.life2 >= FIGHT_LIFE_MIN && s.rules.life2 <= FIGHT_LIFE_MAX);
}

void require_identity_bounds(const FightSpec& s) {
    require(s.name1.size() <= FIGHT_NAME_MAX && s.name2.size() <= FIGHT_NAME_MAX);
    require(s.rank1 >= -1 && s.rank1 <= FIGHT_RANK_MAX && s.rank2 >= -1 && s.rank2 <= FIGHT_RANK_MAX);
    for (uint64_t r : {s.wins1, s.losses1, s.wins2, s.losses2})
        require(r == FIGHT_RECORD_NONE || r <= FIGHT_RECORD_MAX);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fight_log_quiet = true;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    FightSpec s;
    s.p1 = 99;
    FightParseDefaults d;
    d.pick = 1000;
    if (fight_parse_spec(t, &s, d)) {
        require(s.valid);
        require_spec_bounds(s);
        require_identity_bounds(s);
        // What parsed once parses again to the same fight.
        FightSpec again;
        require(fight_parse_spec(s.text.c_str(), &again, {}));
        require(again.p1 == s.p1 && again.p2 == s.p2 && again.stage == s.stage);
    } else {
        require(s.p1 == 99 && !s.valid);
    }

    FightSpec id;
    fight_apply_names(t, true, &id);
    fight_apply_ranks(t, &id);
    fight_apply_records(t, &id);
    require_identity_bounds(id);

    uint32_t word = 0;
    std::memcpy(&word, data, size < sizeof word ? size : sizeof word);
    FightRules r = fight_rules_decode(word);
    require(r.life1 >= FIGHT_LIFE_MIN && r.life1 <= FIGHT_LIFE_MAX);
    require(fight_rules_decode(fight_rules_word_of(r)).life2 == r.life2);

    std::string content = fight_result_content(text, -1, 0, 0);
    size_t end = content.find("\", \"winner\"");
    if (!text.empty()) {
        require(end != std::string::npos);
        for (size_t i = 11; i < end; i++) {
            char c = content[i];
            require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_');
        }
    }
    return 0;
}
