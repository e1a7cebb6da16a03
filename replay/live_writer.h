#pragma once
// The live stream a recording PC writes for spectators: one growing file of records (session,
// inputs, hashes, sync points, matches, progress, end), appended in place and never replaced.
#include <cstdint>
#include <string>
#include <vector>

#include "replay/model.h"
#include "replay/store.h"

namespace rp {

constexpr uint8_t LIVE_GUARD = 0xFE, LIVE_SESSION = 1, LIVE_INPUTS = 2, LIVE_HASH = 3, LIVE_SYNC_POINT = 4,
                  LIVE_MATCH = 5, LIVE_PROGRESS = 6, LIVE_END = 7;
constexpr uint32_t LIVE_GUARD_SIZE = 0x1000001;
constexpr uint32_t LIVE_RECORD_MAX = 0x1000000;
constexpr uint32_t LIVE_FRAMES_PER_RECORD = 3600;
constexpr uint32_t LIVE_RULES_BASE = 4; // the session record's rules field is the version less this
constexpr int LIVE_CREATE_TRIES = 41;

// One record: type, u32 payload size, payload.
void replay_put_live_record(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& payload);
// The session record's payload for a stream of rules version `rules_version` (8 or 9).
std::vector<uint8_t> replay_session_record_encode(const ReplayHeader& h, uint32_t rules_version);

// With the recorder's mutex held: creates the stream file of a Store (magic written); false with
// the line logged when it cannot.
bool replay_live_create(Store& s, const std::string& path);
// With the recorder's mutex held: appends a record to the pending bytes once the session record
// was sent; a session record first fixes the stream's rules version behind one guard.
void replay_live_append(Store& s, uint8_t type, const std::vector<uint8_t>& payload);
void replay_live_append_session(Store& s);
// With the recorder's mutex held: the newest match, its names emptied when they are not kept.
void replay_live_send_match(Store& s);
// Writes what is pending, the new inputs and the progress (and with a reason the end) to the file.
void replay_live_flush(Store& s, const char* reason);

} // namespace rp
