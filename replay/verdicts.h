#pragma once
// Playback verdicts: each match's result against the recorded one, the end of playback, the
// result file for the launcher, the error result, and the fight lines and FIGHT START note the
// match driver exchanges with a replay.
#include <cstdint>
#include <string>

#include "replay/model.h"

namespace rp {

constexpr size_t FIGHT_COSTUME_PAIR_BYTES = 2 * REPLAY_COSTUME_BYTES;

void replay_match_over(const char* winner, uint32_t score1, uint32_t score2, uint32_t frames, bool hash_valid,
                       uint64_t hash, uint32_t frame);
void replay_match_verdict_log(uint32_t index);
bool replay_check_end(uint32_t frame);
void replay_playback_over(const char* reason);
void replay_error_result(const char* file, const char* error);
// The result object of the playback as it stands (what replay_playback_over writes).
std::string replay_result_json(bool* identical);
std::string replay_name_escape(const std::string& text);
bool replay_fight_line_build(uint32_t n, std::string* out);
bool replay_fight_line(uint32_t n, char* buffer, int32_t length);
bool replay_recorded_costumes(uint32_t n, uint8_t* out);
void replay_note_fight_start(uint32_t match, const int32_t p[2], const int32_t b[2], const int32_t m[2],
                             int32_t stage, int32_t rounds, uint32_t pick, const char* name1,
                             const char* name2, const uint8_t* costumes, uint32_t rules);

} // namespace rp
