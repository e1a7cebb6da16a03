/*
 * Judges a playback against its recording and reports the outcome, and hands out the recorded
 * fights' setups. Results enter through replay_match_over; when a live stream has not yet brought
 * the recorded result, the verdict waits for replay_match_verdict_log. replay_check_end says when
 * to stop, and replay_playback_over settles what is left, then logs and writes the JSON. They
 * share the one ReplayPlayback state, where match numbers count from 1 and the lists from 0. A
 * fight's start is checked against the recording during playback and otherwise passed to the
 * recorder.
 */
#include "replay/verdicts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/fs.h"
#include "netplay/lifecycle.h"
#include "netplay/session.h"
#include "replay/live_reader.h"
#include "replay/playback.h"
#include "replay/recorder.h"
#include "replay/summary.h"
#include "replay/writer.h"

namespace rp {

namespace {

// The same numbers as in replay/summary.cpp: changing one place alone would make the fight line
// and the summary show different lives.
constexpr uint32_t kLifeDefault = 100, kLifeMin = 10, kLifeMax = 150;

const char* player_text(int32_t winner) {
    return winner < 0 ? "none" : winner == 0 ? "P1" : "P2";
}

int32_t winner_of(const char* text) {
    return !text || std::strcmp(text, "null") == 0 ? -1
                                                   : static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// Winners are reduced to -1, 0 or 1 first, so two different positive values still agree. A
// recorded match that has not ended or is not complete can't be the same, and the hash counts only
// if the recording has one.
bool same_result(const MatchVerdict& v, const ReplayMatch& r) {
    int32_t recorded = r.winner < 0 ? -1 : r.winner == 0 ? 0 : 1;
    int32_t here = v.winner < 0 ? -1 : v.winner == 0 ? 0 : 1;
    return r.ended && r.complete && recorded == here && v.score1 == r.score1 && v.score2 == r.score2 &&
           (!r.hash_valid || (v.hash_valid && v.hash == r.hash));
}

// The quotes are part of the result, so both forms go into the JSON as they are.
std::string hex_or_null(bool valid, uint64_t hash) {
    if (!valid) return "null";
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"%016" PRIx64 "\"", hash);
    return buf;
}

uint32_t life_shown(uint32_t raw) {
    if (raw == 0) return kLifeDefault;
    return std::clamp(raw, kLifeMin, kLifeMax);
}

// Cuts at the last separator of either kind; a path without one is returned whole.
std::string file_name_of(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool replace_text(const std::string& path, const std::string& text, int tries) {
    return host_fs_replace(
        path.c_str(),
        [&](std::FILE* f) {
            return text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
        },
        tries);
}

// `m` counts from 1 and must lie within both lists; the callers check that. `compared` keeps
// replay_match_verdict_log from judging the match again.
void give_verdict(ReplayPlayback& p, uint32_t m) {
    MatchVerdict& v = p.verdicts[m - 1];
    v.compared = true;
    v.same = same_result(v, p.content.matches[m - 1]);
}

} // namespace

void replay_match_over(const char* winner, uint32_t score1, uint32_t score2, uint32_t frames, bool hash_valid,
                       uint64_t hash, uint32_t frame) {
    ReplayPlayback& p = replay_playback();
    // `unverified_from` is a recorded frame, so the playback frame is converted before the two are
    // compared. From there on results are not taken at all.
    if (p.unverified_from >= 0 && int64_t{replay_to_recorded_frame(frame)} >= p.unverified_from) return;
    const uint32_t m = p.current_match;
    // A match that is over already keeps its first result.
    if (m == 0 || m > p.content.matches.size() || m > p.verdicts.size() || p.verdicts[m - 1].over) return;
    MatchVerdict& v = p.verdicts[m - 1];
    v.over = true;
    v.winner = winner_of(winner);
    v.score1 = score1;
    v.score2 = score2;
    v.hash_valid = hash_valid;
    v.hash = hash;
    const ReplayMatch& r = p.content.matches[m - 1];
    // The stream has not brought this result yet. `compared` stays false, so
    // replay_match_verdict_log can give the verdict later, and no end frame is set on this path.
    if (p.live && !r.ended) {
        replay_log("match %u over at playback frame %u after %u frames: winner %s, %u-%u, hash %016" PRIx64
                   " (the live result is not here yet)",
                   m, frame, frames, player_text(v.winner), score1, score2, hash);
        return;
    }
    give_verdict(p, m);
    replay_log("match %u over at playback frame %u after %u frames: winner %s, %u-%u, hash %016" PRIx64
               " -- recorded: winner %s, %d-%d, hash %016" PRIx64 ": %s",
               m, frame, frames, player_text(v.winner), score1, score2, hash,
               player_text(r.ended ? r.winner : -1), static_cast<int>(r.score1), static_cast<int>(r.score2),
               r.hash, v.same ? "THE SAME" : "DIFFERENT");
    // Playback runs on for `tail` frames after the watched match: over at frame 5000 with a tail
    // of 120, it ends at 5120. A sum that would pass PLAYBACK_UNSET leaves the end unset, and an
    // end set earlier is kept.
    if (m >= p.watched_match && p.end_frame == PLAYBACK_UNSET)
        p.end_frame = frame > PLAYBACK_UNSET - p.tail ? PLAYBACK_UNSET : frame + p.tail;
}

// Takes an index from 0, unlike the match numbers elsewhere. It can be called repeatedly: it acts
// once, when the match is over here, its recorded end is known and no verdict was given.
void replay_match_verdict_log(uint32_t index) {
    ReplayPlayback& p = replay_playback();
    if (index >= p.verdicts.size() || index >= p.content.matches.size()) return;
    MatchVerdict& v = p.verdicts[index];
    const ReplayMatch& r = p.content.matches[index];
    if (!v.over || v.compared || !r.ended) return;
    give_verdict(p, index + 1);
    replay_log("match %u: winner %s, %d-%d, hash %016" PRIx64
               " -- recorded: winner %s, %d-%d, hash %016" PRIx64 ": %s",
               index + 1, player_text(v.winner), static_cast<int>(v.score1), static_cast<int>(v.score2),
               v.hash, player_text(r.winner), static_cast<int>(r.score1), static_cast<int>(r.score2), r.hash,
               v.same ? "THE SAME" : "DIFFERENT");
}

// True means play on. Without a loaded recording it is true until `over` is set; once over, it is
// false and the end reason stays as it was.
bool replay_check_end(uint32_t frame) {
    ReplayPlayback& p = replay_playback();
    if (!p.loaded || p.over) return !p.over;
    // Kept before the end tests, so the result's frame count includes the frame that ends the
    // playback.
    p.end_check_frame = frame;
    if (frame >= p.end_frame) {
        p.end_reason = "the watched match is over";
        return false;
    }
    // Signed 64-bit: a frame before the sync offset becomes negative, which passes the test below,
    // where unsigned arithmetic would wrap to a huge frame.
    const int64_t r = int64_t{frame} - p.sync_offset;
    uint32_t last = PLAYBACK_UNSET;
    // A live stream still running has no last frame yet. Otherwise the header's is used if it is
    // set and lies within the inputs: with 1000 inputs, 990 is kept, while 0 or 1200 gives 999.
    if (!(p.live && !p.live_ended)) {
        const uint32_t inputs = static_cast<uint32_t>(p.content.p1_inputs.size());
        last = p.content.header.last_frame != 0 && p.content.header.last_frame < inputs
                   ? p.content.header.last_frame
               : inputs ? inputs - 1
                        : 0;
    }
    if (r <= int64_t{last}) return true;
    p.end_reason = "end of the recording";
    return false;
}

// Covers the matches from the first judged to the watched one, as far as the recording has them.
// `identical_out` may be null.
std::string replay_result_json(bool* identical_out) {
    const ReplayPlayback& p = replay_playback();
    const size_t total = p.content.matches.size();
    std::string elements;
    bool all_began = true, all_same = true;
    for (uint32_t m = p.first_judged_match; m <= p.watched_match && m <= total; ++m) {
        // A match beyond the verdict list gets an empty verdict. The conditional makes a copy,
        // whose lifetime the reference extends.
        const MatchVerdict& v = m <= p.verdicts.size() ? p.verdicts[m - 1] : MatchVerdict{};
        const ReplayMatch& r = p.content.matches[m - 1];
        all_began = all_began && v.began;
        // A match recorded incomplete can't match by same_result, so it is left out of the overall
        // judgement, though its own `same` still shows false.
        if (r.complete) all_same = all_same && v.same;
        if (!elements.empty()) elements += ", ";
        elements += "{\"n\": " + std::to_string(m) + ", \"played\": " + (v.over ? "true" : "false");
        elements += ", \"winner\": " + std::string(!v.over || v.winner < 0 ? "null"
                                                   : v.winner == 0         ? "0"
                                                                           : "1");
        elements += ", \"score\": [" + std::to_string(static_cast<int32_t>(v.score1)) + ", " +
                    std::to_string(static_cast<int32_t>(v.score2)) + "]";
        elements += ", \"hash\": " + hex_or_null(v.hash_valid, v.hash);
        elements += ", \"recorded_winner\": " + std::string(!r.ended || r.winner < 0 ? "null"
                                                            : r.winner == 0          ? "0"
                                                                                     : "1");
        elements += ", \"recorded_score\": [" + std::to_string(static_cast<int32_t>(r.score1)) + ", " +
                    std::to_string(static_cast<int32_t>(r.score2)) + "]";
        elements += ", \"recorded_hash\": " + hex_or_null(r.hash_valid, r.hash);
        elements += std::string(", \"recorded_complete\": ") + (r.complete ? "true" : "false");
        elements += std::string(", \"same\": ") + (v.same ? "true" : "false") + "}";
    }
    // At least one hash must have been compared: a playback that checked nothing is not called
    // identical.
    const bool identical = p.unverified_from == -1 && p.hashes_compared > 0 && p.hash_mismatches == 0 &&
                           p.sync_differences == 0 && all_began && all_same && p.rule_differences == 0;
    if (identical_out) *identical_out = identical;
    std::string j = "{\"file\": " + replay_json_quote(file_name_of(p.path));
    j +=
        ", \"watched\": " + std::to_string(p.watched_match) + ", \"matches_total\": " + std::to_string(total);
    j += ", \"end\": " + replay_json_quote(p.end_reason) +
         ", \"frames\": " + std::to_string(p.end_check_frame);
    j += ", \"hashes_compared\": " + std::to_string(p.hashes_compared) +
         ", \"hash_mismatches\": " + std::to_string(p.hash_mismatches);
    j += ", \"first_mismatch\": " +
         (p.first_mismatch < 0 ? std::string("null") : std::to_string(p.first_mismatch));
    j += ", \"sync_points\": " + std::to_string(p.next_sync_point) +
         ", \"sync_points_recorded\": " + std::to_string(p.content.sync_points.size());
    j += ", \"sync_point_problems\": " + std::to_string(p.sync_differences) +
         ", \"setup_problems\": " + std::to_string(p.rule_differences);
    j += std::string(", \"identical\": ") + (identical ? "true" : "false") + ", \"matches\": [" + elements +
         "]";
    j += std::string(", \"verified\": ") + (p.unverified_from == -1 ? "true" : "false");
    // Negative values show as null here, but `verified` above is true for -1 alone.
    j += ", \"unverified_from\": " +
         (p.unverified_from < 0 ? std::string("null") : std::to_string(p.unverified_from));
    if (p.live) {
        const bool sampled = p.live_delay_samples > 0;
        char figures[160];
        // The text begins with a bare number, the value of the `stall_seconds` key that is opened
        // just before it is appended. Without delay samples the average and maximum show as -1.00,
        // which also avoids a division by zero.
        std::snprintf(
            figures, sizeof figures, "%.2f, \"uncompared\": %zu, \"delay_avg\": %.2f, \"delay_max\": %.2f",
            p.live_seconds_waited, p.live_pending_hashes.size(),
            sampled ? p.live_delay_total / p.live_delay_samples : -1.0, sampled ? p.live_delay_max : -1.0);
        j += ", \"live\": true, \"stream_end\": " + replay_json_quote(p.live_end_text) +
             ", \"stalls\": " + std::to_string(p.live_waits) + ", \"stall_seconds\": " + figures;
        j += ", \"received_frames\": " + std::to_string(p.content.p1_inputs.size()) +
             ", \"received_bytes\": " + std::to_string(p.live_bytes_read);
    }
    j += "}";
    return j;
}

void replay_playback_over(const char* reason) {
    ReplayPlayback& p = replay_playback();
    if (!p.loaded || p.over) return;
    // Set before the work below, so a second call, even from within it, returns at once.
    p.over = true;
    // A null or empty reason keeps the one replay_check_end set.
    if (reason && *reason) p.end_reason = reason;
    if (p.live) {
        // One last read may bring results that finished matches were waiting for, so the pending
        // verdicts are given after it and before the JSON is built.
        replay_live_pump();
        for (uint32_t i = 0; i < p.verdicts.size(); ++i)
            replay_match_verdict_log(i);
        const uint32_t matches = static_cast<uint32_t>(p.content.matches.size());
        // The report covers the matches reached, within those received: with 3 received and the
        // second playing, it ends at 2.
        p.watched_match = std::min(matches, std::max(p.current_match, 1u));
        replay_live_status_write(p.end_check_frame, true);
        if (p.live_file) std::fclose(p.live_file);
        p.live_file = nullptr;
    }
    bool identical = false;
    std::string json = replay_result_json(&identical);
    // Quotes inside the file name or the reasons are escaped in the JSON, so this text can only be
    // found as a match's own field.
    bool all_same = json.find("\"same\": false") == std::string::npos;
    std::string first;
    if (p.first_mismatch >= 0) first = " (first at recorded frame " + std::to_string(p.first_mismatch) + ")";
    replay_log("playback over (%s): %u hashes compared, %u different%s; results %s -- %s",
               p.end_reason.c_str(), p.hashes_compared, p.hash_mismatches, first.c_str(),
               all_same ? "the same" : "DIFFERENT",
               identical ? "IDENTICAL to the live match" : "NOT identical");
    replay_log("verdict: %s", json.c_str());
    if (!p.result_path.empty()) replace_text(p.result_path, json, REPLACE_TRIES);
}

// For a recording that could not be played: the result path comes from the environment, not from
// the playback state. `identical` is false here too, so a reader of that field gets an answer in
// both forms. Null arguments are allowed.
void replay_error_result(const char* file, const char* error) {
    replay_log("cannot play %s: %s", file ? file : "(no file)", error ? error : "");
    std::string path = net_getenv_string("QV_REPLAY_RESULT");
    if (path.empty()) return;
    replace_text(path,
                 "{\"file\": " + replay_json_quote(file ? file : "") +
                     ", \"error\": " + replay_json_quote(error ? error : "") + ", \"identical\": false}",
                 1);
}

// Percent-encodes everything but ASCII letters, digits, '-', '.' and '_'. The fight line separates
// its parts with spaces and '|', so a raw name could break it: "A|b c" becomes "A%7Cb%20c".
std::string replay_name_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // isalnum depends on the locale and may accept bytes from 0x80 up; the second test keeps
        // those encoded.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Builds the setup line of the n-th fight played, counted from 1 at `start_match`: n of 2 with a
// start of 3 is recorded match 4. On false, `out` is untouched; during a live playback the match
// may simply not have arrived, and a later call can succeed.
bool replay_fight_line_build(uint32_t n, std::string* out) {
    ReplayPlayback& p = replay_playback();
    // 64 bits, so the sum of two 32-bit numbers can't wrap to a small match number.
    const uint64_t m = uint64_t{n} + p.start_match - 1;
    if (p.live) {
        // Notes which match is waited for before pumping the stream; the size is tested again
        // below, as the pump may have brought it.
        if (p.content.matches.size() < m) {
            p.live_awaited_match = static_cast<uint32_t>(std::min<uint64_t>(m, PLAYBACK_UNSET));
            if (p.loaded) replay_live_pump();
        } else {
            p.live_awaited_match = 0;
        }
    }
    if (p.live_reload_pending) {
        p.live_reload_pending = false;
        net_replay_live_reload();
    }
    if (!p.loaded || m == 0 || p.over || p.content.matches.size() < m) return false;
    // Taken only after the pump and the reload, which may change the match list and leave an
    // earlier reference dangling.
    const ReplayMatch& r = p.content.matches[m - 1];
    char buf[96];
    // Gives, for example, "3,7,2,2 buttons=0|1"; six full-length integers with their separators
    // still fit the buffer.
    std::snprintf(buf, sizeof buf, "%d,%d,%d,%d buttons=%d|%d", r.p1, r.p2, r.stage, r.rounds, r.b1, r.b2);
    std::string line = buf;
    if (r.pick > 0) line += " pick=" + std::to_string(r.pick);
    if (r.rules) {
        if (r.rules & REPLAY_RULE_TRAINING) line += " train=1";
        if (r.rules & REPLAY_RULE_SKIP_AFTER_ROUND) line += " auto_skip_after_round=1";
        if (r.rules & REPLAY_RULE_SKIP_INTRO) line += " auto_skip_intro=1";
        uint32_t l1 = life_shown((r.rules >> 8) & 0xFF), l2 = life_shown((r.rules >> 16) & 0xFF);
        // Both lives are written as soon as one differs from the default: raw values of 80 and 0
        // give " life=80|100".
        if (l1 != kLifeDefault || l2 != kLifeDefault)
            line += " life=" + std::to_string(l1) + "|" + std::to_string(l2);
    }
    if (!r.name1.empty() || !r.name2.empty())
        line += " names=" + replay_name_escape(r.name1) + "|" + replay_name_escape(r.name2);
    *out = std::move(line);
    return true;
}

// The arguments are tested before the line is built, so a bad buffer doesn't pump the live stream.
bool replay_fight_line(uint32_t n, char* buffer, int32_t length) {
    std::string line;
    if (length <= 0 || !buffer || !replay_fight_line_build(n, &line)) return false;
    // Room is kept for the closing zero. A longer line is cut and still returns true: a length of
    // 8 keeps 7 characters.
    size_t cut = std::min(line.size(), static_cast<size_t>(length) - 1);
    std::memcpy(buffer, line.data(), cut);
    buffer[cut] = 0;
    return true;
}

// Numbers fights as replay_fight_line_build does, but does not pump a live stream. `out` must hold
// twice REPLAY_COSTUME_BYTES, the first player's bytes leading; on false it is untouched.
bool replay_recorded_costumes(uint32_t n, uint8_t* out) {
    const ReplayPlayback& p = replay_playback();
    const uint64_t m = uint64_t{n} + p.start_match - 1;
    if (!p.loaded || m < 1 || m > p.content.matches.size() || !p.content.matches[m - 1].costumes_present)
        return false;
    const ReplayMatch& r = p.content.matches[m - 1];
    std::memcpy(out, r.costume1.data(), REPLAY_COSTUME_BYTES);
    std::memcpy(out + REPLAY_COSTUME_BYTES, r.costume2.data(), REPLAY_COSTUME_BYTES);
    return true;
}

// The arrays hold the first player's value at 0 and the second's at 1. Null names become empty,
// and null `costumes` leaves the description without any being copied; otherwise it must hold both
// players' bytes back to back.
void replay_note_fight_start(uint32_t match, const int32_t p[2], const int32_t b[2], const int32_t m[2],
                             int32_t stage, int32_t rounds, uint32_t pick, const char* name1,
                             const char* name2, const uint8_t* costumes, uint32_t rules) {
    ReplayFightDescription d;
    d.p1 = p[0];
    d.p2 = p[1];
    d.b1 = b[0];
    d.b2 = b[1];
    d.m1 = m[0];
    d.m2 = m[1];
    d.stage = stage;
    d.rounds = rounds;
    d.pick = pick;
    d.name1 = name1 ? name1 : "";
    d.name2 = name2 ? name2 : "";
    if (costumes) {
        d.costumes_present = true;
        std::memcpy(d.costume1.data(), costumes, REPLAY_COSTUME_BYTES);
        std::memcpy(d.costume2.data(), costumes + REPLAY_COSTUME_BYTES, REPLAY_COSTUME_BYTES);
    }
    d.rules = rules;
    // With a recording loaded the description is compared with it and does not reach the recorder;
    // without one it describes the fight about to be recorded.
    if (replay_playback().loaded)
        replay_check_fight_start(d, match);
    else
        replay_set_fight_description(d);
}

} // namespace rp
