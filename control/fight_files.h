#pragma once
// Where fights come from after start-up (the replay being played, the fight file, a command's
// environment) and the two files through which the driver reports: status and result.
#include <cstdint>
#include <string>

#include "control/fight_line.h"

constexpr int FIGHT_FILE_RENAME_TRIES = 60;

// Replaces the file at `path` whole (temporary file, flush, rename retried 60 times 1 ms apart);
// true when the target was replaced, false with no temporary file left when a step failed.
bool fight_write_file_atomic(const char* path, const std::string& content);

// The parse defaults of the driver's settings.
FightParseDefaults fight_parse_defaults();
// The next fight from the replay or the fight file into `target`.
bool fight_next_from_file(FightSpec* target);
// The fight of a control command whose environment was applied: `seq` names the command in the
// log, `command_match` its "match" member.
bool fight_spec_from_env(uint32_t seq, const char* command_match, bool new_opponent);

// Stores the state name, logs it and rewrites the status file.
void fight_status_set(const char* name, uint32_t frame);
// The status file's one line for the driver as it is.
std::string fight_status_line(const char* name, uint32_t frame);
// The result file; winner < 0 is none (a draw).
void fight_result_write(int32_t winner, int32_t score1, int32_t score2);
// The result file's content.
std::string fight_result_content(const std::string& match, int32_t winner, int32_t score1, int32_t score2);
