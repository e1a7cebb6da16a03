#pragma once
// The playback engine: the one recording this process plays, and the frame-by-frame answers the
// session, the rollback loop and the frame handler ask of it (inputs, frame mapping, sync points,
// hash comparisons, matches, capsules, round marks and the cursor).
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "replay/model.h"

namespace rp {

constexpr uint32_t PLAYBACK_TAIL_DEFAULT = 360;
constexpr uint32_t PLAYBACK_UNSET = 0xFFFFFFFFu;
constexpr uint32_t PLAYBACK_LOGGED_MISMATCHES = 10;
constexpr uint32_t PLAYBACK_LOGGED_DIFFERENCES = 5;
constexpr uint32_t SYNC_KIND_NO_RESEED = 4;
constexpr size_t CURSOR_HEADER_BYTES = 36;
constexpr size_t CURSOR_VERDICT_BYTES = 24;
constexpr uint32_t LIVE_BUFFER_FRAMES_DEFAULT = 120;
constexpr uint32_t LIVE_TIMEOUT_DEFAULT_S = 300;
constexpr size_t ROUND_INDEX_FILE_MAX = 16 + REPLAY_ROUND_MARKS_MAX * 16;

struct MatchVerdict {
    bool began = false, over = false, same = false, compared = false;
    int32_t winner = -1;
    uint32_t score1 = 0, score2 = 0;
    uint64_t hash = 0;
    bool hash_valid = false;
    bool operator==(const MatchVerdict&) const = default;
};

struct ReplayPlayback {
    bool loaded = false;
    std::string error;
    ReplayContent content;
    std::string path, result_path;
    int64_t sync_offset = 0;
    uint32_t hashes_compared = 0, hash_mismatches = 0;
    int64_t first_mismatch = -1;
    uint32_t next_sync_point = 0, sync_differences = 0, reseed_differences = 0;
    uint32_t current_match = 0, watched_match = 0;
    uint32_t tail = PLAYBACK_TAIL_DEFAULT;
    uint32_t end_frame = PLAYBACK_UNSET, end_check_frame = 0;
    std::vector<MatchVerdict> verdicts;
    bool over = false;
    std::string end_reason;
    uint32_t start_match = 1, first_judged_match = 1;
    int64_t unverified_from = -1;
    int32_t rule_differences = 0;

    // The live reader's state (a spectator of a live stream).
    bool live = false, live_ended = false, live_session_seen = false, live_buffering = true;
    bool live_reload_pending = false, live_guard_pending = false, live_magic_seen = false;
    uint32_t live_awaited_match = 0;
    int (*live_wait_callback)() = nullptr; // non-zero: stop waiting
    uint32_t live_rules_version = REPLAY_FORMAT_RECORDER;
    std::FILE* live_file = nullptr;
    std::vector<uint8_t> live_buffer;
    NetInput live_last_rows[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL};
    uint64_t live_bytes_read = 0;
    std::string live_end_text;
    uint32_t live_buffer_frames = LIVE_BUFFER_FRAMES_DEFAULT;
    uint32_t live_pump_count = 0, live_waits = 0, live_errors = 0;
    double live_seconds_waited = 0;
    uint64_t live_last_data_tick = 0;
    uint32_t live_timeout_s = LIVE_TIMEOUT_DEFAULT_S;
    std::vector<std::pair<uint32_t, uint64_t>> live_pending_hashes;
    std::vector<std::pair<uint32_t, uint64_t>> live_progress; // (frame, wall-clock ms)
    double live_delay_total = 0, live_delay_max = 0, live_delay_last = -1.0;
    uint32_t live_delay_samples = 0;
    std::string status_path;
    uint64_t live_status_tick = 0;
};
ReplayPlayback& replay_playback();

bool replay_file_open(const char* path);
uint32_t replay_recorded_slot();
uint32_t replay_recorded_delay();
bool replay_recorded_mixed_edition();
bool replay_recorded_rollback();
uint32_t replay_recorded_seed();
uint32_t replay_recorded_match_seed();
bool replay_recorded_per_match_select_seed();
int32_t replay_recorded_unlocks_open();
uint32_t replay_effective_delay();
uint32_t replay_current_match();
uint32_t replay_start_match();
bool replay_playing_live();
const std::string& replay_last_error();
uint32_t replay_to_recorded_frame(uint32_t frame);
uint32_t replay_to_playback_frame(uint32_t frame);
void replay_seek_range(uint32_t* start, uint32_t* end);
std::vector<uint32_t> replay_round_marks();
bool replay_rule_select_start_filter();
bool replay_rule_throw_breaks();
void replay_inputs_at(uint32_t frame, NetInput out[2]);
uint32_t replay_sync_point(uint32_t n, uint32_t frame);
uint32_t replay_check_sync_point(uint32_t n, uint32_t kind, uint32_t seed);
bool replay_sync_point_payload(uint32_t n, uint64_t* word, uint32_t words[3]);
// The recorded kind of sync point n, -1 when the recording has none; a live stream's is waited for
// (bounded by its time-out) until it arrives or the stream ends.
int32_t replay_sync_point_kind(uint32_t n);
void replay_compare_hash(uint32_t frame, uint64_t hash);
void replay_match_began(uint32_t frame);
void replay_check_fight_start(const ReplayFightDescription& d, uint32_t index);
bool replay_load_start_capsule(uint32_t match, uint32_t* start_frame, std::vector<uint8_t>* bytes);
bool replay_capsule_load(uint32_t match, uint32_t* start_frame, std::vector<uint8_t>* bytes);
void replay_round_index_load();
void replay_mark_unverified_from(uint32_t frame);
void replay_restart_at(uint32_t match, uint32_t recorded_frame);
void replay_cursor_save(std::vector<uint8_t>* out);
bool replay_cursor_restore(const uint8_t* bytes, size_t size);
bool replay_peek_rollback(const char* path);

// The round index's entries when every one names a match of `content` and carries its digest.
bool replay_round_index_parse(const uint8_t* data, size_t size, const ReplayContent& content,
                              std::vector<ReplayRoundMark>* out);
// A start capsule's blob when the file is one of match `match` of `content` for build `build`.
bool replay_capsule_parse(const uint8_t* data, size_t size, const ReplayContent& content, uint32_t match,
                          const std::string& build, uint32_t* start_frame, std::vector<uint8_t>* blob);

} // namespace rp
