/*
 * Drives the replay of a recorded game from one shared ReplayPlayback state. Opening a file fills
 * that state and picks the watched match; after that the game asks for inputs by playback frame,
 * reports its sync points, matches and fight starts, and hands in hashes to compare. Playback
 * frames and recorded frames differ by sync_offset, which sync points move, so lookups by frame
 * subtract it first. A live stream takes the same path, but may wait for data that has not
 * arrived. Capsules, round marks and cursors are checked against the loaded recording before the
 * state takes them over.
 */
#include "replay/playback.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "host/fs.h"
#include "netplay/session.h"
#include "replay/bytes.h"
#include "replay/live_reader.h"
#include "replay/match_record.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"
#include "replay/writer.h"
#include "src/platform/zlib_codec.h"

namespace rp {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kPeekBytes = 4095;
constexpr uint8_t kLiveGuardType = 0xFE;
constexpr uint32_t kLiveGuardSize = 0x1000001;
constexpr uint8_t kLiveSessionType = 1;
constexpr char kCursorMagic[4] = {'Q', 'V', 'C', '1'};
constexpr char kRollbackMember[] = "\"mode\": \"rollback\"";

// Frame sums are made in signed 64 bits, so an offset can push them out of range on either side.
// Playback frame 5 with offset 8 gives -3, which becomes 0; anything above PLAYBACK_UNSET becomes
// PLAYBACK_UNSET.
uint32_t clamp_frame(int64_t f) {
    return f < 0 ? 0 : f > int64_t{PLAYBACK_UNSET} ? PLAYBACK_UNSET : static_cast<uint32_t>(f);
}

// The test subtracts instead of adding, so a sum that would pass PLAYBACK_UNSET is never formed
// and a huge tail cannot wrap round to an early frame.
uint32_t add_saturating(uint32_t a, uint32_t b) {
    return a > PLAYBACK_UNSET - b ? PLAYBACK_UNSET : a + b;
}

// Reads a whole file of at most `cap` bytes; false when it cannot be read or is larger.
bool read_bounded(const std::string& path, size_t cap, std::vector<uint8_t>* out) {
    std::FILE* f = host_fs_open(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    bool ok = true;
    for (;;) {
        size_t at = out->size();
        // The buffer grows by a block and is then cut to what arrived. With the cap tested after
        // each block, it passes `cap` by at most one block before the loop stops.
        out->resize(at + kReadBlock);
        size_t got = std::fread(out->data() + at, 1, kReadBlock, f);
        out->resize(at + got);
        if (out->size() > cap) {
            ok = false;
            break;
        }
        // A short read ends the loop. A file whose size is an exact multiple of the block takes
        // one more read, which gives 0 bytes.
        if (got < kReadBlock) break;
    }
    std::fclose(f);
    return ok;
}

bool set_nonempty(const NetEnvText& t) {
    return t && !t.text.empty();
}

// A frame lies within match m (1-based): not before its start and, once it ended, not after its end.
bool within_match(const ReplayContent& c, uint32_t m, uint32_t frame) {
    // `m` is not checked here: callers must have made sure it is between 1 and the number of
    // matches, as m = 0 would index before the list.
    const ReplayMatch& match = c.matches[m - 1];
    return frame >= match.start && (!match.ended || frame <= match.end);
}

// A stream still running has no known end, hence PLAYBACK_UNSET. Otherwise the header's frame
// counts only if it is nonzero and has inputs: with 600 inputs, last_frame 550 gives 550, while 0
// or 700 gives 599. No inputs give 0.
uint32_t last_recorded_frame(const ReplayPlayback& p) {
    if (p.live && !p.live_ended) return PLAYBACK_UNSET;
    const uint32_t inputs = static_cast<uint32_t>(p.content.p1_inputs.size());
    if (p.content.header.last_frame != 0 && p.content.header.last_frame < inputs)
        return p.content.header.last_frame;
    return inputs ? inputs - 1 : 0;
}

// A negative unverified_from means no such mark is set. From the marked recorded frame on, sync
// points, seeds and hashes are no longer held against the recording.
bool unverified_at(const ReplayPlayback& p, uint32_t recorded) {
    return p.unverified_from >= 0 && int64_t{recorded} >= p.unverified_from;
}

} // namespace

// Built on the first call and shared by the functions here, so two replays cannot be played side
// by side.
ReplayPlayback& replay_playback() {
    static ReplayPlayback p;
    return p;
}

bool replay_file_open(const char* path) {
    ReplayPlayback& p = replay_playback();
    p.path = path ? path : "";
    // Read into a local first: a file that fails to parse leaves the content already in the
    // playback state untouched, though the path has changed by then.
    ReplayContent content;
    std::string error;
    ReplayReadResult r = replay_file_read(p.path, &content, &error);
    // A live stream is set up wholly by its own reader; none of the steps below run for it.
    if (r == ReplayReadResult::LIVE) return replay_live_open(p.path);
    if (r != ReplayReadResult::OK) {
        p.error = error;
        return false;
    }
    p.content = std::move(content);
    // Must follow the move above, since the index is checked against the seed and matches of
    // p.content.
    replay_round_index_load();
    const uint32_t n = static_cast<uint32_t>(p.content.matches.size());
    NetEnvText match = net_getenv("QV_REPLAY_MATCH");
    uint64_t asked = set_nonempty(match)
                         ? static_cast<uint64_t>(std::max<int64_t>(0, net_parse_decimal(match.c_str())))
                         : 0;
    // Matches count from 1. With 5 recorded, asking for 3 watches 3, while asking for 9, for
    // nothing or for a negative number watches the last, 5. A recording without matches leaves 0.
    p.watched_match = asked >= 1 && asked <= n ? static_cast<uint32_t>(asked) : n;
    NetEnvText tail = net_getenv("QV_REPLAY_TAIL");
    if (set_nonempty(tail)) p.tail = static_cast<uint32_t>(net_parse_decimal(tail.c_str()));
    p.result_path = net_getenv_string("QV_REPLAY_RESULT");
    p.verdicts.assign(n, MatchVerdict{});
    p.loaded = true;
    NetEnvText capsules = net_getenv("QV_REPLAY_CAPSULES");
    // Match 1 needs no capsule, and a match picked only by default does not use one either: a
    // number of 2 or more must have been asked for.
    if (asked >= 2 && set_nonempty(capsules) && capsules.text != "0") {
        uint32_t frame = 0;
        std::vector<uint8_t> blob;
        // Loaded only to learn whether the capsule can be used; its frame and blob are dropped
        // here. If it is missing or refused, start_match keeps its value.
        if (replay_capsule_load(p.watched_match, &frame, &blob)) p.start_match = p.watched_match;
    }
    const ReplayHeader& h = p.content.header;
    replay_log(
        "playing %s: %s, %u match(es), %u frames, %u sync points, %u hashes (every %u frames), recorded "
        "on P%d's PC, match %u is watched",
        p.path.c_str(), h.rollback ? "rollback" : "lockstep", n,
        static_cast<unsigned>(p.content.p1_inputs.size()),
        static_cast<unsigned>(p.content.sync_points.size()), static_cast<unsigned>(p.content.hashes.size()),
        h.hash_interval, static_cast<int>(h.slot + 1), p.watched_match);
    return true;
}

uint32_t replay_recorded_slot() {
    return replay_playback().content.header.slot;
}
uint32_t replay_recorded_delay() {
    return replay_playback().content.header.input_delay;
}
bool replay_recorded_mixed_edition() {
    return replay_playback().content.header.mixed_edition;
}
// Until a live stream's session has been seen its header says nothing yet, so rollback is assumed.
// replay_peek_rollback gives the same answer for a live file too short to tell.
bool replay_recorded_rollback() {
    const ReplayPlayback& p = replay_playback();
    return p.content.header.rollback || (p.live && !p.live_session_seen);
}
uint32_t replay_recorded_seed() {
    return replay_playback().content.header.seed;
}
uint32_t replay_recorded_match_seed() {
    return replay_playback().content.header.match_seed;
}
bool replay_recorded_per_match_select_seed() {
    return replay_playback().content.header.per_match_select_seed;
}
// Three answers: 1 open, 0 not open, and -1 while no recording is loaded, so that callers can tell
// "not open" from "unknown".
int32_t replay_recorded_unlocks_open() {
    const ReplayPlayback& p = replay_playback();
    return p.loaded ? (p.content.header.unlocks_open ? 1 : 0) : -1;
}
// A negative rollback_delay means the recording gives none, and the plain input delay is used, as
// it is for lockstep.
uint32_t replay_effective_delay() {
    const ReplayHeader& h = replay_playback().content.header;
    return h.rollback && h.rollback_delay >= 0 ? static_cast<uint32_t>(h.rollback_delay) : h.input_delay;
}
uint32_t replay_current_match() {
    return replay_playback().current_match;
}
uint32_t replay_start_match() {
    return replay_playback().start_match;
}
bool replay_playing_live() {
    return replay_playback().live;
}
const std::string& replay_last_error() {
    return replay_playback().error;
}
// Recorded frame = playback frame - sync_offset. With offset 6, playback frame 206 is recorded
// frame 200; replay_to_playback_frame goes the other way. Because both clamp, a frame outside the
// range does not survive the round trip.
uint32_t replay_to_recorded_frame(uint32_t frame) {
    return clamp_frame(int64_t{frame} - replay_playback().sync_offset);
}
uint32_t replay_to_playback_frame(uint32_t frame) {
    return clamp_frame(int64_t{frame} + replay_playback().sync_offset);
}

// Gives recorded frames. A match that ended at 1000 with a tail of 120 ends the range at 1120, or
// at 1050 if the recording stops there. A match without an end runs to the last recorded frame,
// and without a valid watched match the range starts at 0.
void replay_seek_range(uint32_t* start, uint32_t* end) {
    const ReplayPlayback& p = replay_playback();
    uint32_t e = last_recorded_frame(p), s = 0;
    if (p.watched_match >= 1 && p.watched_match <= p.content.matches.size()) {
        const ReplayMatch& m = p.content.matches[p.watched_match - 1];
        s = m.start;
        if (m.ended) {
            // When QV_REPLAY_COMMAND is set, one frame after the end replaces the configured tail.
            uint32_t t = set_nonempty(net_getenv("QV_REPLAY_COMMAND")) ? 1 : p.tail;
            e = std::min(e, add_saturating(m.end, t));
        }
    }
    if (start) *start = s;
    if (end) *end = e;
}

std::vector<uint32_t> replay_round_marks() {
    const ReplayPlayback& p = replay_playback();
    std::vector<uint32_t> out;
    for (const ReplayRoundMark& m : p.content.round_marks)
        if (m.match == p.watched_match) out.push_back(m.frame);
    return out;
}

namespace {
// Before the first match begins current_match is 0, and the first match's rules already apply.
// Null means that the recording has no entry for the match; the callers then go by the format
// version.
const ReplayMatch* rules_match(const ReplayPlayback& p) {
    uint32_t m = p.current_match ? p.current_match : 1;
    return m <= p.content.matches.size() ? &p.content.matches[m - 1] : nullptr;
}
} // namespace

// With nothing loaded the filter is on. A loaded recording decides by its match entry, or without
// one by its format: version 6 gives false, version 7 true.
bool replay_rule_select_start_filter() {
    const ReplayPlayback& p = replay_playback();
    if (!p.loaded) return true;
    const ReplayMatch* m = rules_match(p);
    return m ? m->select_start_filter : p.content.header.format_version > 6;
}

bool replay_rule_throw_breaks() {
    const ReplayPlayback& p = replay_playback();
    if (!p.loaded) return true;
    const ReplayMatch* m = rules_match(p);
    return m ? m->throw_break : p.content.header.format_version > 7;
}

namespace {
bool live_running(const ReplayPlayback& p) {
    return p.live && !p.live_ended;
}
// This and sync_point_received are plain functions taking the index as an argument, because
// live_wait_for takes a function pointer, which cannot carry captured state.
bool frame_received(uint64_t r) {
    return r < replay_playback().content.p1_inputs.size();
}
bool sync_point_received(uint64_t n) {
    return n < replay_playback().content.sync_points.size();
}
// The callback's say first; then, while the thing is still missing, the bounded wait.
void live_wait_for(LiveWait what, bool (*done)(uint64_t), uint64_t arg) {
    const ReplayPlayback& p = replay_playback();
    // A callback that returns true ends the wait even if the thing is still missing, so callers
    // must test the list again afterwards.
    if (p.live_wait_callback && p.live_wait_callback()) return;
    if (!done(arg) && !p.live_ended) replay_live_wait(what, done, arg);
}
} // namespace

void replay_inputs_at(uint32_t frame, NetInput out[2]) {
    const ReplayPlayback& p = replay_playback();
    // Neutral input is what remains for frames before the recording starts, after it ends, or when
    // a live wait brings nothing.
    out[0] = out[1] = NET_INPUT_NEUTRAL;
    int64_t r = int64_t{frame} - p.sync_offset;
    if (live_running(p) && r >= static_cast<int64_t>(p.content.p1_inputs.size()))
        live_wait_for(LiveWait::INPUTS, frame_received, static_cast<uint64_t>(r));
    // Tested afresh after the wait, which can end without the frame. The signed `r` also keeps a
    // negative frame from becoming a huge index.
    if (r >= 0 && r < static_cast<int64_t>(p.content.p1_inputs.size())) {
        out[0] = p.content.p1_inputs[static_cast<size_t>(r)];
        out[1] = p.content.p2_inputs[static_cast<size_t>(r)];
    }
}

// Called when the game reaches its sync point `n` at playback frame `b`; returns the playback
// frame to continue at. That is `b` itself or a later frame, the one that matches the recorded
// barrier frame.
uint32_t replay_sync_point(uint32_t n, uint32_t b) {
    ReplayPlayback& p = replay_playback();
    // Set before the early returns, so the count of passed sync points stays right in the
    // unverified part too; the cursor saves it.
    p.next_sync_point = n + 1;
    if (unverified_at(p, clamp_frame(int64_t{b} - p.sync_offset))) return b;
    int64_t r = int64_t{b} - p.sync_offset;
    if (live_running(p) && n >= p.content.sync_points.size())
        live_wait_for(LiveWait::SYNC_POINT, sync_point_received, n);
    if (n < p.content.sync_points.size()) {
        const ReplaySyncPoint& sp = p.content.sync_points[n];
        const int64_t F = sp.frame, R = sp.barrier_frame;
        uint32_t c;
        bool log;
        // The playback is later than the recorded barrier, so the offset moves instead of the
        // game. With offset 0, a barrier frame of 104 and b = 110, the offset becomes 6 and play
        // goes on at 110; recorded frame 200 is then played at 206.
        if (r > R) {
            p.sync_offset = int64_t{b} - R;
            c = b;
            log = r != F;
        } else {
            // The playback is early or on time, so it waits and the offset stays. With offset 0, a
            // barrier frame of 104 and b = 100, it continues at 104.
            c = clamp_frame(R + p.sync_offset);
            log = !(c == b && r == F);
        }
        if (log)
            replay_log("sync point %u (kind %u): playback frame %u = recorded frame %lld (recorded: %u -> "
                       "%u), continuing at "
                       "%u (offset %lld)",
                       n, sp.kind, b, static_cast<long long>(r), sp.frame, sp.barrier_frame, c,
                       static_cast<long long>(p.sync_offset));
        return c;
    }
    // A sync point the recording lacks is a difference only before its last frame; past that, the
    // game has simply run beyond the recording.
    if (r < int64_t{last_recorded_frame(p)}) {
        // The counter goes up each time, while the log stops after PLAYBACK_LOGGED_DIFFERENCES
        // lines. The other difference counters here that test a limit work the same way.
        if (p.sync_differences++ < PLAYBACK_LOGGED_DIFFERENCES)
            replay_log(
                "sync point %u at playback frame %u: the recording has only %u -- not the same game any more",
                n, b, static_cast<unsigned>(p.content.sync_points.size()));
    }
    return b;
}

// Returns the seed the game must use: the recorded one wherever the two differ, so that one wrong
// reseed does not spoil the frames after it. A differing kind is only counted and logged.
uint32_t replay_check_sync_point(uint32_t n, uint32_t kind, uint32_t seed) {
    ReplayPlayback& p = replay_playback();
    // No frame is passed in, so end_check_frame stands for the current playback frame when testing
    // for the unverified part.
    if (unverified_at(p, clamp_frame(int64_t{p.end_check_frame} - p.sync_offset)) ||
        n >= p.content.sync_points.size())
        return seed;
    const ReplaySyncPoint& sp = p.content.sync_points[n];
    if (sp.kind != kind && p.sync_differences++ < PLAYBACK_LOGGED_DIFFERENCES)
        replay_log("sync point %u is a kind %u here, kind %u in the recording", n, kind, sp.kind);
    if (kind != SYNC_KIND_NO_RESEED && sp.seed != seed) {
        if (p.reseed_differences++ < PLAYBACK_LOGGED_DIFFERENCES)
            replay_log("sync point %u: reseed 0x%08X from the recording (here 0x%08X)", n, sp.seed, seed);
        return sp.seed;
    }
    return seed;
}

// On false neither `word` nor `words` is written. Besides a missing entry, this covers sync points
// recorded without a payload and the unverified part.
bool replay_sync_point_payload(uint32_t n, uint64_t* word, uint32_t words[3]) {
    const ReplayPlayback& p = replay_playback();
    if (unverified_at(p, clamp_frame(int64_t{p.end_check_frame} - p.sync_offset)) ||
        n >= p.content.sync_points.size())
        return false;
    const ReplaySyncPoint& sp = p.content.sync_points[n];
    if (!sp.has_payload) return false;
    *word = sp.clock;
    for (int i = 0; i < 3; ++i)
        words[i] = sp.counters[i];
    return true;
}

int32_t replay_sync_point_kind(uint32_t n) {
    const ReplayPlayback& p = replay_playback();
    // A spectator's game may ask before the host's barrier is in the stream: the kind decides
    // whether this frame passes it, so it is waited for rather than taken as missing.
    if (live_running(p) && n >= p.content.sync_points.size())
        live_wait_for(LiveWait::SYNC_POINT, sync_point_received, n);
    return n < p.content.sync_points.size() ? static_cast<int32_t>(p.content.sync_points[n].kind) : -1;
}

namespace {
// A hash whose recorded one has not arrived yet, settled by a later pump.
void keep_pending(ReplayPlayback& p, uint32_t r, uint64_t hash) {
    auto& pending = p.live_pending_hashes;
    // A frame hashed again replaces its waiting value, but only the newest entry is looked at.
    // Once LIVE_PENDING_HASHES_MAX entries wait, new frames are dropped.
    if (!pending.empty() && pending.back().first == r)
        pending.back().second = hash;
    else if (pending.size() < LIVE_PENDING_HASHES_MAX)
        pending.emplace_back(r, hash);
}
} // namespace

void replay_compare_hash(uint32_t frame, uint64_t hash) {
    ReplayPlayback& p = replay_playback();
    int64_t r = int64_t{frame} - p.sync_offset;
    if (r < 0 || r > int64_t{PLAYBACK_UNSET} || unverified_at(p, static_cast<uint32_t>(r))) return;
    const std::vector<ReplayHashEntry>& list = p.content.hashes;
    // The binary search needs the recorded hashes in ascending frame order.
    auto it = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(r),
                               [](const ReplayHashEntry& e, uint32_t f) { return e.frame < f; });
    if (it == list.end() || it->frame != r) {
        // Only a frame on the hash interval can still get a recorded hash from the stream, and the
        // interval is known only once the session has been seen. The lower bound of 1 avoids a
        // division by zero.
        if (live_running(p) && p.live_session_seen && r % std::max(p.content.header.hash_interval, 1u) == 0)
            keep_pending(p, static_cast<uint32_t>(r), hash);
        return;
    }
    p.hashes_compared++;
    if (it->hash == hash) return;
    if (p.first_mismatch < 0) p.first_mismatch = r;
    if (p.hash_mismatches++ < PLAYBACK_LOGGED_MISMATCHES)
        replay_log("HASH MISMATCH at recorded frame %lld (playback frame %u): %016" PRIx64
                   ", recorded %016" PRIx64,
                   static_cast<long long>(r), frame, hash, it->hash);
}

void replay_match_began(uint32_t frame) {
    ReplayPlayback& p = replay_playback();
    // Counts on past the recorded matches, so current_match can exceed the list and its users must
    // check it.
    const uint32_t m = ++p.current_match;
    const uint32_t count = static_cast<uint32_t>(p.content.matches.size());
    if (m > count) {
        replay_log("match %u began at playback frame %u: the recording has %u", m, frame, count);
        return;
    }
    replay_log("match %u of %u begins at playback frame %u (recorded frame %lld, recorded start %u)%s", m,
               count, frame, static_cast<long long>(int64_t{frame} - p.sync_offset),
               p.content.matches[m - 1].start, m == p.watched_match ? " -- the match being watched" : "");
    if (m <= p.verdicts.size()) p.verdicts[m - 1].began = true;
}

void replay_check_fight_start(const ReplayFightDescription& d, uint32_t index) {
    ReplayPlayback& p = replay_playback();
    // `index` counts from 1 at the first match played, which need not be the first recorded: with
    // start_match 3, index 1 is match 3. The 64-bit sum cannot wrap for a large index.
    const uint64_t m = uint64_t{index} + p.start_match - 1;
    if (m == 0 || m > p.content.matches.size()) return;
    const uint32_t n = static_cast<uint32_t>(m);
    const ReplayMatch& r = p.content.matches[n - 1];
    if (d.rules != r.rules) {
        p.rule_differences++;
        replay_log(
            "match %u: FIGHT START with rules 0x%X, the recording had 0x%X (training / health handicap)", n,
            d.rules, r.rules);
    }
    if (d.p1 != r.p1 || d.p2 != r.p2 || d.stage != r.stage) {
        p.rule_differences++;
        replay_log("match %u: FIGHT START with models 0x%X / 0x%X on stage %d, the recording had 0x%X / 0x%X "
                   "on stage %d",
                   n, static_cast<unsigned>(d.p1), static_cast<unsigned>(d.p2), d.stage,
                   static_cast<unsigned>(r.p1), static_cast<unsigned>(r.p2), r.stage);
    }
    // An absent costume block is compared as a default one, so "no costume" on one side equals an
    // all-default block on the other.
    const ReplayCostume none{};
    const ReplayCostume* here[2] = {d.costumes_present ? &d.costume1 : &none,
                                    d.costumes_present ? &d.costume2 : &none};
    const ReplayCostume* rec[2] = {r.costumes_present ? &r.costume1 : &none,
                                   r.costumes_present ? &r.costume2 : &none};
    for (int i = 0; i < 2; ++i) {
        if (*here[i] == *rec[i]) continue;
        p.rule_differences++;
        replay_log("match %u: P%d's custom costume block differs from the recording's", n, i + 1);
    }
}

// Header layout: magic, inflated size at 8, match number at 12, start frame at 16, match digest at
// 20, length of the build name at 28; then the name and the zlib stream. `start_frame` and `blob`
// are written only once every check has passed.
bool replay_capsule_parse(const uint8_t* data, size_t size, const ReplayContent& content, uint32_t match,
                          const std::string& build, uint32_t* start_frame, std::vector<uint8_t>* blob) {
    if (match == 0 || match > content.matches.size() || size < CAPSULE_HEADER_BYTES ||
        std::memcmp(data, CAPSULE_MAGIC, sizeof CAPSULE_MAGIC) != 0)
        return false;
    const uint32_t raw = replay_get_u32(data + 8), number = replay_get_u32(data + 12),
                   frame = replay_get_u32(data + 16);
    const uint64_t digest = replay_get_u64(data + 20);
    const size_t build_len = size_t{data[28]} | size_t{data[29]} << 8;
    // The size check above keeps this subtraction from wrapping. Bounding `raw` here also limits
    // what the inflate below may produce.
    if (raw < 1 || raw > REPLAY_CAPSULE_MAX || number != match || size - CAPSULE_HEADER_BYTES < build_len)
        return false;
    // The digest ties the capsule to this very match, and the build name to the running program.
    // An empty build name refuses every capsule.
    if (digest != replay_match_digest(content, match) || build.empty() || build.size() != build_len ||
        std::memcmp(build.data(), data + CAPSULE_HEADER_BYTES, build_len) != 0 ||
        !within_match(content, match, frame))
        return false;
    // The stream runs to the end of the file, its trailer checked: capsules come from other players.
    ZlibBuffer z;
    const size_t at = CAPSULE_HEADER_BYTES + build_len;
    if (!zlib_inflate_bounded(data + at, size - at, raw, &z) || z.size != raw) return false;
    blob->assign(z.data, z.data + z.size);
    *start_frame = frame;
    return true;
}

bool replay_capsule_load(uint32_t match, uint32_t* start_frame, std::vector<uint8_t>* bytes) {
    const ReplayPlayback& p = replay_playback();
    if (!start_frame || !bytes || match == 0 || match > p.content.matches.size()) return false;
    std::vector<uint8_t> file;
    // REPLAY_CAPSULE_MAX bounds the file as well as the inflated blob. A missing file is an
    // ordinary false.
    if (!read_bounded(replay_capsule_path(p.path, match), REPLAY_CAPSULE_MAX, &file)) return false;
    return replay_capsule_parse(file.data(), file.size(), p.content, match, net_getenv_string("QV_NET_BUILD"),
                                start_frame, bytes);
}

bool replay_load_start_capsule(uint32_t match, uint32_t* start_frame, std::vector<uint8_t>* bytes) {
    const ReplayPlayback& p = replay_playback();
    return p.loaded && !p.live && replay_capsule_load(match, start_frame, bytes);
}

bool replay_round_index_parse(const uint8_t* data, size_t size, const ReplayContent& content,
                              std::vector<ReplayRoundMark>* out) {
    if (size < ROUND_INDEX_HEADER_BYTES || size > ROUND_INDEX_FILE_MAX ||
        std::memcmp(data, ROUND_INDEX_MAGIC, sizeof ROUND_INDEX_MAGIC) != 0 ||
        replay_get_u32(data + 8) != content.header.seed)
        return false;
    const uint64_t count = replay_get_u32(data + 12);
    // The 64-bit count keeps the product from wrapping, and the size must fit exactly: neither a
    // cut-off entry nor trailing bytes are accepted.
    if (size != ROUND_INDEX_HEADER_BYTES + ROUND_INDEX_ENTRY_BYTES * count) return false;
    std::vector<ReplayRoundMark> marks;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = data + ROUND_INDEX_HEADER_BYTES + ROUND_INDEX_ENTRY_BYTES * i;
        const uint32_t m = replay_get_u32(e), frame = replay_get_u32(e + 4);
        // One bad entry rejects the whole index. The match number is checked first, since
        // within_match and the digest rely on it.
        if (m == 0 || m > content.matches.size() || !within_match(content, m, frame) ||
            replay_get_u64(e + 8) != replay_match_digest(content, m))
            return false;
        marks.push_back({m, frame});
    }
    *out = std::move(marks);
    return true;
}

// The index is optional: if it is missing or refused, the content keeps the round marks it had.
void replay_round_index_load() {
    ReplayPlayback& p = replay_playback();
    std::vector<uint8_t> file;
    if (!read_bounded(p.path + ".rounds", ROUND_INDEX_FILE_MAX, &file)) return;
    std::vector<ReplayRoundMark> marks;
    if (replay_round_index_parse(file.data(), file.size(), p.content, &marks))
        p.content.round_marks = std::move(marks);
}

void replay_mark_unverified_from(uint32_t frame) {
    ReplayPlayback& p = replay_playback();
    const int64_t r = replay_to_recorded_frame(frame);
    // Stored as a recorded frame, using the offset in force now. Only an earlier frame moves the
    // mark, so the unverified part can grow but not shrink.
    if (p.unverified_from < 0 || r < p.unverified_from) p.unverified_from = r;
}

void replay_restart_at(uint32_t match, uint32_t recorded_frame) {
    ReplayPlayback& p = replay_playback();
    if (!p.loaded || p.live || match < 1 || match > p.content.matches.size()) return;
    // With offset 0, playback frames equal recorded frames from here on, which is why
    // recorded_frame can be stored as end_check_frame below.
    p.sync_offset = 0;
    p.hashes_compared = p.hash_mismatches = p.sync_differences = p.reseed_differences = 0;
    p.rule_differences = 0;
    p.current_match = p.first_judged_match = match;
    p.start_match = 1;
    p.first_mismatch = -1;
    p.end_check_frame = recorded_frame;
    p.end_frame = PLAYBACK_UNSET;
    p.verdicts.assign(p.content.matches.size(), MatchVerdict{});
    p.verdicts[match - 1].began = true;
    // Counts the barriers strictly before the frame. With barriers at 10, 50 and 90, restarting at
    // 50 gives 1, so the one at 50 is still to come.
    p.next_sync_point = static_cast<uint32_t>(
        std::count_if(p.content.sync_points.begin(), p.content.sync_points.end(),
                      [&](const ReplaySyncPoint& sp) { return sp.barrier_frame < recorded_frame; }));
    p.over = false;
    p.end_reason.clear();
}

// Layout: magic, seed at 4, offset at 8, then five 32-bit values from 16 to 35, and 24 bytes for
// each verdict. replay_cursor_restore reads by these fixed positions, so both must change
// together.
void replay_cursor_save(std::vector<uint8_t>* out) {
    const ReplayPlayback& p = replay_playback();
    out->clear();
    replay_put_bytes(*out, kCursorMagic, sizeof kCursorMagic);
    replay_put_u32(*out, p.content.header.seed);
    replay_put_u64le(*out, static_cast<uint64_t>(p.sync_offset));
    for (uint32_t x : {p.current_match, p.end_check_frame, p.end_frame, p.next_sync_point,
                       static_cast<uint32_t>(p.verdicts.size())})
        replay_put_u32(*out, x);
    for (const MatchVerdict& v : p.verdicts) {
        // The five flags share one word: a match that has begun and been compared is stored as 1 +
        // 8 = 9.
        replay_put_u32(*out, (v.began ? 1u : 0u) | (v.over ? 2u : 0u) | (v.same ? 4u : 0u) |
                                 (v.compared ? 8u : 0u) | (v.hash_valid ? 16u : 0u));
        replay_put_u32(*out, static_cast<uint32_t>(v.winner));
        replay_put_u32(*out, v.score1);
        replay_put_u32(*out, v.score2);
        replay_put_u64le(*out, v.hash);
    }
}

bool replay_cursor_restore(const uint8_t* b, size_t size) {
    ReplayPlayback& p = replay_playback();
    if (!p.loaded || p.live || size < CURSOR_HEADER_BYTES ||
        std::memcmp(b, kCursorMagic, sizeof kCursorMagic) != 0)
        return false;
    const uint32_t match = replay_get_u32(b + 16), next_sync = replay_get_u32(b + 28),
                   n = replay_get_u32(b + 32);
    // All checks come before the first write, so a refused cursor changes nothing. It must come
    // from a recording with the same seed and verdict count; next_sync may equal the number of
    // sync points, meaning that all are passed.
    if (replay_get_u32(b + 4) != p.content.header.seed || match > p.content.matches.size() ||
        next_sync > p.content.sync_points.size() || n != p.verdicts.size() ||
        size != CURSOR_HEADER_BYTES + CURSOR_VERDICT_BYTES * uint64_t{n})
        return false;
    p.sync_offset = static_cast<int64_t>(replay_get_u64(b + 8));
    p.current_match = match;
    p.end_check_frame = replay_get_u32(b + 20);
    p.end_frame = replay_get_u32(b + 24);
    p.next_sync_point = next_sync;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = b + CURSOR_HEADER_BYTES + CURSOR_VERDICT_BYTES * i;
        const uint32_t flags = replay_get_u32(e);
        MatchVerdict& v = p.verdicts[i];
        v.began = flags & 1;
        v.over = flags & 2;
        v.same = flags & 4;
        v.compared = flags & 8;
        v.hash_valid = flags & 16;
        v.winner = static_cast<int32_t>(replay_get_u32(e + 4));
        v.score1 = replay_get_u32(e + 8);
        v.score2 = replay_get_u32(e + 12);
        v.hash = replay_get_u64(e + 16);
    }
    // The cursor does not carry these two: a restored playback is running again. The hash and
    // difference counters keep their present values.
    p.over = false;
    p.end_reason.clear();
    return true;
}

bool replay_peek_rollback(const char* path) {
    if (!path || !*path) return false;
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return false;
    uint8_t buf[kPeekBytes];
    size_t got = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    if (got >= REPLAY_LIVE_MAGIC_BYTES && std::memcmp(buf, REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC_BYTES) == 0) {
        size_t at = REPLAY_LIVE_MAGIC_BYTES;
        // The guard record is optional; if present, its type byte and 32-bit size are stepped over
        // to reach the session record.
        if (got >= at + 5 && buf[at] == kLiveGuardType && replay_get_u32(buf + at + 1) == kLiveGuardSize)
            at += 5;
        // Too short to hold the session's flags: the stream has only just begun, so rollback is
        // assumed.
        if (got < at + 13) return true;
        return buf[at] == kLiveSessionType && (buf[at + 9] & 1);
    }
    if (got >= REPLAY_FILE_MAGIC_BYTES && std::memcmp(buf, REPLAY_FILE_MAGIC, REPLAY_FILE_MAGIC_BYTES) == 0) {
        const uint8_t* lf = static_cast<const uint8_t*>(
            std::memchr(buf + REPLAY_FILE_MAGIC_BYTES, '\n', got - REPLAY_FILE_MAGIC_BYTES));
        // Only the first line is searched, or all that was read if no line end lies within it, so
        // the same text later in the file has no effect.
        std::string line(reinterpret_cast<const char*>(buf), lf ? static_cast<size_t>(lf - buf) : got);
        // An exact text search, not a JSON parse: the header must be written with the same spacing
        // as kRollbackMember.
        return line.find(kRollbackMember) != std::string::npos;
    }
    return false;
}

} // namespace rp
