/*
 * Builds the one-line JSON summary that stands between a replay file's magic and its compressed
 * payload. The header's fields come first, then one object per match, with optional fields left
 * out when the match has nothing for them. Texts that come from outside pass through
 * replay_json_quote, which keeps line feeds out of the line; the reader relies on that to find
 * where the payload begins.
 */
#include "replay/summary.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr uint32_t kLifeDefault = 100;
constexpr uint32_t kLifeMin = 10;
constexpr uint32_t kLifeMax = 150;

// 0 stands for the default and the rest is held in range: 0 gives 100, 5 gives 10, 200 gives 150.
uint32_t life_shown(uint32_t raw) {
    if (raw == 0) return kLifeDefault;
    return raw < kLifeMin ? kLifeMin : raw > kLifeMax ? kLifeMax : raw;
}

// The build text as the line shows it: its first 64 bytes, never ending inside a UTF-8 sequence,
// so the header piece always fits and the line stays whole.
std::string build_shown(const std::string& build) {
    if (build.size() <= REPLAY_STRING_CAP) return build;
    size_t n = REPLAY_STRING_CAP;
    // build[n] is the first byte cut off; while it is a continuation byte, the cut moves back to
    // the start of its character. With a three-byte character at bytes 62 to 64, n goes from 64 to
    // 62 and the whole character is dropped.
    while (n > 0 && (static_cast<uint8_t>(build[n]) & 0xC0) == 0x80)
        --n;
    return build.substr(0, n);
}

const char* boolean(bool b) {
    return b ? "true" : "false";
}

} // namespace

std::string replay_json_quote(const std::string& text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    // Read as unsigned, so UTF-8 bytes from 0x80 up are not negative and don't fall into the
    // control branch.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string replay_summary_line(const ReplayContent& s, uint32_t frames, bool names_kept) {
    const ReplayHeader& h = s.header;
    // A mixed edition is written as the next format number up.
    std::string line = "{\"format\": " + std::to_string(REPLAY_FORMAT_WRITTEN + (h.mixed_edition ? 1 : 0));
    line += ", \"build\": " + replay_json_quote(build_shown(h.build));
    line += ", \"created\": " + replay_json_quote(h.created);
    line += std::string(", \"mode\": \"") + (h.rollback ? "rollback" : "lockstep") + "\"";
    line += ", \"slot\": " + std::to_string(static_cast<int32_t>(h.slot));
    line += ", \"delay\": " + std::to_string(static_cast<int32_t>(h.input_delay));
    line += ", \"rb_delay\": " + std::to_string(h.rollback_delay);
    line += ", \"seed\": " + std::to_string(h.seed);
    line += ", \"match_seed\": " + std::to_string(h.match_seed);
    line += ", \"frames\": " + std::to_string(frames);
    line += ", \"last_frame\": " + std::to_string(h.last_frame);
    line += ", \"hash_every\": " + std::to_string(h.hash_interval);
    line += ", \"sync_points\": " + std::to_string(s.sync_points.size());
    line += ", \"hashes\": " + std::to_string(s.hashes.size());
    line += std::string(", \"unlocks\": \"") + (h.unlocks_open ? "open" : "closed") + "\"";
    line += ", \"matches\": [";
    for (size_t i = 0; i < s.matches.size(); ++i) {
        const ReplayMatch& m = s.matches[i];
        // Matches count from 1 here, and the round marks refer to them by the same number.
        const uint32_t n = static_cast<uint32_t>(i + 1);
        if (i) line += ", ";
        line += "{\"n\": " + std::to_string(n) + ", \"start\": " + std::to_string(m.start) +
                ", \"end\": " + std::to_string(m.end);
        const std::pair<const char*, int32_t> fight[] = {
            {"p1", m.p1},       {"p2", m.p2},         {"b1", m.b1},
            {"b2", m.b2},       {"m1", m.m1},         {"m2", m.m2},
            {"stage", m.stage}, {"rounds", m.rounds}, {"pick", static_cast<int32_t>(m.pick)}};
        for (const auto& [key, value] : fight)
            line += std::string(", \"") + key + "\": " + std::to_string(value);
        line += ", \"winner\": ";
        // A match without an end shows null even if a winner is set; a positive winner shows as 1.
        line += !m.ended || m.winner < 0 ? "null" : m.winner == 0 ? "0" : "1";
        line += ", \"score\": [" + std::to_string(static_cast<int32_t>(m.score1)) + ", " +
                std::to_string(static_cast<int32_t>(m.score2)) + "]";
        line += ", \"frames\": " + std::to_string(m.frames) + ", \"desync\": " + std::to_string(m.desync);
        line += std::string(", \"complete\": ") + boolean(m.complete);
        line += ", \"round_marks\": [";
        bool first = true;
        // The marks of all matches share one list, so each match picks out its own; `first` places
        // the commas, since skipped marks must not leave one.
        for (const ReplayRoundMark& r : s.round_marks) {
            if (r.match != n) continue;
            if (!first) line += ", ";
            first = false;
            line += std::to_string(r.frame);
        }
        line += "]";
        // Bits 8 to 15 hold the first life and bits 16 to 23 the second: rules of 0x780000 give
        // [100, 120]. With rules of 0 these fields are absent.
        if (m.rules) {
            line += std::string(", \"training\": ") + boolean(m.rules & REPLAY_RULE_TRAINING);
            line += ", \"life\": [" + std::to_string(life_shown((m.rules >> 8) & 0xFF)) + ", " +
                    std::to_string(life_shown((m.rules >> 16) & 0xFF)) + "]";
            line += std::string(", \"auto_skip_after_round\": ") +
                    boolean(m.rules & REPLAY_RULE_SKIP_AFTER_ROUND);
            line += std::string(", \"auto_skip_intro\": ") + boolean(m.rules & REPLAY_RULE_SKIP_INTRO);
        }
        if (m.hash_valid) {
            char hex[20];
            // Written as a string: many JSON readers hold numbers as doubles, which are exact only
            // up to 2^53.
            std::snprintf(hex, sizeof hex, "%016" PRIx64, m.hash);
            line += std::string(", \"hash\": \"") + hex + "\"";
        }
        if (!m.reason.empty()) line += ", \"reason\": " + replay_json_quote(m.reason);
        line += ", \"started\": " + replay_json_quote(m.started_at);
        line += ", \"ended\": " + (m.ended_at.empty() ? std::string("null") : replay_json_quote(m.ended_at));
        // One name is enough for the pair; the other then shows as an empty string.
        if (names_kept && (!m.name1.empty() || !m.name2.empty()))
            line += ", \"names\": [" + replay_json_quote(m.name1) + ", " + replay_json_quote(m.name2) + "]";
        line += "}";
    }
    // The line's only line feed, which replay_file_parse looks for.
    line += "]}\n";
    return line;
}
