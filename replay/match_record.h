#pragma once
// The match record shared by the replay file, the live stream and the match digest, and the
// sync point record.
#include <cstdint>
#include <vector>

#include "replay/bytes.h"
#include "replay/model.h"

constexpr size_t REPLAY_SYNC_RECORD_BYTES = 40;
constexpr size_t REPLAY_HASH_RECORD_BYTES = 12;

// Appends the full form (costume word, blocks when present, rules word).
void replay_match_record_encode(std::vector<uint8_t>& out, const ReplayMatch& m);
// Resets `m` to a new record with the version's derived rules, then reads one record in that
// version's form. A short read leaves the cursor's flag set.
void replay_match_record_parse(ReplayMatch* m, ReplayCursor& c, uint32_t version);
void replay_sync_record_encode(std::vector<uint8_t>& out, const ReplaySyncPoint& sp);
ReplaySyncPoint replay_sync_record_parse(ReplayCursor& c);

// The identity of match n (1-based) of a recording: 0 when there is no such match.
uint64_t replay_match_digest(const ReplayContent& content, uint32_t n);
