/*
 * Picks the next fight from a replay, a one-line file or environment variables, has
 * fight_parse_spec turn the text into a FightSpec, and reports states and results as JSON files.
 * The sources share the settings in df_config and the mode flags in df_unit. A fight taken from
 * the environment is built in a copy and stored in fight_spec once its line has parsed, so a
 * refused command leaves the current fight in place. The status and result writers then read
 * fight_spec and fight_driver, and both replace their file through fight_write_file_atomic.
 */
#include "control/fight_files.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "control/ctl_commands.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver_state.h"
#include "control/hud_identity.h"
#include "host/fs.h"
#include "replay/verdicts.h"
#include "src/core/net_slots.h"
#include "src/core/pending.h"
#include "src/platform/control_slots.h"

namespace {

constexpr size_t kStatusLine = 768;

// The text is cut at kStatusLine - 1 = 767 bytes, so a longer status line would lose its closing
// brace.
std::string format(const char* f, ...) {
    char buf[kStatusLine];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    return buf;
}

// The first line of a text, without its line end, at most FIGHT_LINE_MAX bytes.
std::string first_line(std::FILE* f) {
    // The extra byte holds the terminator; fgets keeps the line end, and what lies beyond 511
    // bytes is left unread.
    char buf[FIGHT_LINE_MAX + 1] = {};
    if (!std::fgets(buf, sizeof buf, f)) return {};
    return buf;
}

// Treats a variable that is set but empty like one that is not set, so the callers' tests skip it
// and keep the earlier value.
NetEnvText net_env_nonempty(const char* name) {
    NetEnvText v = net_getenv(name);
    if (v && v.text.empty()) v.set = false;
    return v;
}

} // namespace

bool fight_write_file_atomic(const char* path, const std::string& content) {
    return host_fs_replace(
        path,
        [&](std::FILE* f) { return std::fwrite(content.data(), 1, content.size(), f) == content.size(); },
        FIGHT_FILE_RENAME_TRIES);
}

FightParseDefaults fight_parse_defaults() {
    FightParseDefaults d;
    d.rules_words = df_config.rules;
    d.pick = df_config.pick;
    return d;
}

bool fight_next_from_file(FightSpec* target) {
    // During a replay the replay is the sole source: without a line for the match the result is
    // false, and the fight file is not looked at.
    if (df_unit.replay) {
        char line[FIGHT_LINE_MAX + 1] = {};
        // The counter is not advanced here, so with match_counter at 2 the line of match 3 is
        // asked for.
        uint32_t match = fight_driver.match_counter + 1;
        if (rp::replay_fight_line(match, line, static_cast<int32_t>(sizeof line))) {
            line[FIGHT_LINE_MAX] = 0;
            fight_log("next fight from the replay (match %u): %s", match, line);
            return fight_parse_spec(line, target, fight_parse_defaults());
        }
        return false;
    }
    if (df_config.fight_file.empty() || df_unit.persistent) return false;
    fight_note_hook_work();
    const char* path = df_config.fight_file.c_str();
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return false;
    std::string line = first_line(f);
    std::fclose(f);
    // The file is moved aside before its line is parsed, so a refused line is not picked up again
    // on the next call. The older .done file goes first because a rename onto an existing file
    // does not work on every platform.
    std::string done = df_config.fight_file + ".done";
    host_fs_unlink(done.c_str());
    host_fs_rename(path, done.c_str());
    // Trimmed for the log; the parser gets the raw line and drops line ends itself.
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.pop_back();
    fight_log("next fight from %s: %s", path, shown.c_str());
    return fight_parse_spec(line.c_str(), target, fight_parse_defaults());
}

bool fight_spec_from_env(uint32_t seq, const char* command_match, bool new_opponent) {
    if (NetEnvText v = net_env_nonempty("QV_NET_RESULT_FILE")) df_config.result_file = v.text;
    if (NetEnvText v = net_env_nonempty("QV_DF_STATUS_FILE")) df_config.status_file = v.text;
    FightSpec copy = fight_spec;
    // fight_parse_spec carries names and ranks over from its target, so the previous opponent's
    // must be cleared before it runs.
    if (new_opponent) {
        copy.name1.clear();
        copy.name2.clear();
        copy.rank1 = copy.rank2 = -1;
        copy.identity_given = false;
    }
    copy.wins1 = copy.losses1 = copy.wins2 = copy.losses2 = FIGHT_RECORD_NONE;
    copy.records_given = false;
    // Applied before the line is parsed, so names=, ranks= and records= in QV_FIGHT win over these
    // variables.
    if (NetEnvText v = net_env_nonempty("QV_HUD_RANKS")) fight_apply_ranks(v.c_str(), &copy);
    if (NetEnvText v = net_env_nonempty("QV_HUD_NAMES")) fight_apply_names(v.c_str(), false, &copy);
    if (NetEnvText v = net_env_nonempty("QV_HUD_RECORDS")) fight_apply_records(v.c_str(), &copy);
    // Once records have been on the HUD, the flag goes on with the counts still at none;
    // hud_write_identity then writes zeros over the old numbers.
    if (!copy.records_given && fight_driver.records_shown) copy.records_given = true;
    NetEnvText line = net_getenv("QV_FIGHT");
    if (!line || !fight_parse_spec(line.c_str(), &copy, fight_parse_defaults())) {
        fight_log("control command %u: no usable QV_FIGHT ('%s')", seq, line ? line.c_str() : "");
        return false;
    }
    // This has to follow the parse, which replaces the whole copy. The command's id comes first,
    // then QV_NET_MATCH, and otherwise the line's own match= stays.
    if (command_match && *command_match)
        copy.match = command_match;
    else if (NetEnvText m = net_env_nonempty("QV_NET_MATCH"))
        copy.match = m.text;
    fight_spec = copy;
    return true;
}

std::string fight_status_line(const char* name, uint32_t frame) {
    const FightDriverState& d = fight_driver;
    const FightSpec& s = fight_spec;
    // A value other than 0 or 1 means no winner and becomes a JSON null.
    std::string winner = d.last_winner == 0 ? "0" : d.last_winner == 1 ? "1" : "null";
    std::string models = format(", \"m1\": %d, \"m2\": %d", d.model[0], d.model[1]);
    // The literal 150 repeats FIGHT_LIFE_MAX and has to change with it.
    return format("{\"state\": \"%s\", \"frame\": %u, \"match\": %u, \"p1\": %d, \"p2\": %d, \"stage\": %d, "
                  "\"rounds\": %d, \"last_winner\": %s, \"last_score\": [%d, %d], \"pick\": %d, \"b1\": %d, "
                  "\"b2\": %d, \"training\": %s, \"life\": [%d, %d], \"life_max\": 150%s}\n",
                  name, frame, d.match_counter, s.p1, s.p2, s.stage, s.rounds, winner.c_str(),
                  static_cast<int>(d.last_score[0]), static_cast<int>(d.last_score[1]), s.pick, s.b1, s.b2,
                  s.rules.training ? "true" : "false", s.rules.life1, s.rules.life2, models.c_str());
}

void fight_status_set(const char* name, uint32_t frame) {
    fight_driver.state_name = name;
    fight_log("frame %u: state %s", frame, name);
    // An empty path turns off the file alone; the log line and fight_report_state still run.
    if (!df_config.status_file.empty())
        fight_write_file_atomic(df_config.status_file.c_str(), fight_status_line(name, frame));
    fight_report_state(frame);
}

std::string fight_result_content(const std::string& match, int32_t winner, int32_t score1, int32_t score2) {
    std::string m = "null";
    if (!match.empty()) {
        m = "\"";
        for (char c : match) {
            // Other characters become '_', so no quote or backslash can end the JSON string early:
            // "a b/1" gives "a_b_1". An empty id stays an unquoted null.
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
            m += keep ? c : '_';
        }
        m += "\"";
    }
    std::string w = winner < 0 ? "null" : winner == 0 ? "0" : "1";
    // Grown, not formatted into a fixed line: a long match id stays whole.
    return "{\"match\": " + m + ", \"winner\": " + w + format(", \"score\": [%d, %d]}", score1, score2);
}

void fight_result_write(int32_t winner, int32_t score1, int32_t score2) {
    if (df_config.result_file.empty()) return;
    // A netplay-driven unit writes a result here only if it is persistent and no session is
    // active.
    if (df_unit.netplay_driven && (!df_unit.persistent || fight_driver.session_active)) return;
    std::string content = fight_result_content(fight_spec.match, winner, score1, score2);
    fight_write_file_atomic(df_config.result_file.c_str(), content);
    fight_log("result written to %s: %s", df_config.result_file.c_str(), content.c_str());
}
