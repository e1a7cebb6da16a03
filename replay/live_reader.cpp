/*
 * Follows a replay file that is still being written. replay_live_open opens it and fills the
 * shared ReplayPlayback for the first time; later calls of replay_live_pump append the new bytes
 * to live_buffer, cut them into records and apply these in file order. A record whose end has not
 * arrived stays in the buffer for the next pump. A record that does not fit is skipped, while a
 * broken frame or a refused session ends the stream through live_ended and live_end_text. Hashes
 * that waited for their recorded counterpart are compared after each batch.
 */
#include "replay/live_reader.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "host/fs.h"
#include "netplay/session.h"
#include "replay/live_writer.h"
#include "replay/match_record.h"
#include "replay/payload.h"
#include "replay/playback.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"
#include "replay/verdicts.h"

namespace rp {

namespace {

constexpr size_t kLiveReadBlock = 64 * 1024;
// One type byte and a 32-bit payload size.
constexpr size_t kRecordHeader = 5;
constexpr uint32_t kRulesMin = 1, kRulesMax = 5;
constexpr uint32_t kGuardRefusedFrom = 7; // a guard after a session of this rules version or later
constexpr uint32_t kRulesMixedFrom = 5;
constexpr uint32_t kLiveFlagRollback = 1, kLiveFlagSelectSeed = 2, kLiveFlagUnlocks = 4, kLiveFlagMixed = 8;
// The first frame and the frame count, 4 bytes each.
constexpr size_t kInputsHeader = 8;
// A 32-bit frame and the 64-bit wall-clock time in ms that belongs to it.
constexpr size_t kProgressBytes = 12;

// Steady time serves the time-outs and periods, which a change of the system clock must not
// disturb; the wall clock below is needed to compare with stamps from the recording PC.
uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
uint64_t system_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}
void sleep_for_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What apply_buffer does next depends on this: NOT_FIT skips the record and goes on, REFUSED and
// OUT_OF_RANGE both end the stream, with different texts.
enum class Applied { FITS, NOT_FIT, REFUSED, OUT_OF_RANGE };

const char* mode_text(bool rollback) {
    return rollback ? "rollback" : "lockstep";
}

// A decimal setting taken only when it is all digits and within [lo, hi].
void take_setting(const char* name, uint32_t lo, uint32_t hi, uint32_t* out) {
    // At most 9 digits pass, so stoul can neither throw nor leave 32 bits. On a refused value *out
    // keeps what it held, which is the default.
    NetEnvText t = net_getenv(name);
    if (!t || t.text.empty() || t.text.size() > 9 ||
        !std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
    const uint32_t v = static_cast<uint32_t>(std::stoul(t.text));
    if (v >= lo && v <= hi) *out = v;
}

Applied apply_session(ReplayPlayback& p, const uint8_t* data, size_t size) {
    ReplayCursor c{data, size};
    const uint32_t rules = c.u32();
    if (c.short_read || rules < kRulesMin || rules > kRulesMax) return Applied::REFUSED;
    const uint32_t v = rules + LIVE_RULES_BASE;
    // Without a guard the version must equal the current one; behind a guard it must be higher.
    // With the current version at 6, a session that maps to 6 passes only unguarded and one that
    // maps to 7 only guarded.
    if (!((v == p.live_rules_version && !p.live_guard_pending) ||
          (v > p.live_rules_version && p.live_guard_pending)))
        return Applied::REFUSED;
    const uint32_t flags = c.u32(), slot = c.u32(), delay = c.u32();
    const int32_t rb_delay = c.i32();
    const uint32_t seed = c.u32(), match_seed = c.u32(), interval = c.u32();
    if (c.short_read) return Applied::REFUSED;
    // A rollback delay of -1 is allowed, so its upper bound is compared as signed. live_ended is
    // set here because replay_live_record_apply gets here without stream_fails.
    if (slot > 1 || delay > REPLAY_DELAY_MAX || rb_delay < -1 || rb_delay > int32_t{REPLAY_DELAY_MAX}) {
        p.live_ended = true;
        return Applied::OUT_OF_RANGE;
    }
    std::string build = replay_read_short_string(c);
    std::string created = replay_read_short_string(c);
    if (c.short_read) return Applied::REFUSED;
    // Everything is read before anything changes: a refused record leaves the playback as it was.
    ReplayHeader& h = p.content.header;
    const bool rollback = flags & kLiveFlagRollback;
    // Before rules version 5 the mixed bit is ignored, whatever its value.
    const bool mixed = rules >= kRulesMixedFrom && (flags & kLiveFlagMixed);
    // Must run before the header is overwritten below. A changed session is counted and logged,
    // but its values are still taken over.
    if (p.live_session_seen && (mixed != h.mixed_edition || rollback != h.rollback || slot != h.slot ||
                                delay != h.input_delay || seed != h.seed || match_seed != h.match_seed)) {
        p.rule_differences++;
        replay_log("live stream: the session changed after the playback began (%s, delay %d, seeds %08X/%08X "
                   "-> %s, delay %d, seeds %08X/%08X)",
                   mode_text(h.rollback), static_cast<int>(h.input_delay), h.seed, h.match_seed,
                   mode_text(rollback), static_cast<int>(delay), seed, match_seed);
    }
    // True for a first session that comes after replay_live_open has finished; it must be tested
    // before live_session_seen is set.
    if (!p.live_session_seen && p.loaded) p.live_reload_pending = true;
    p.live_rules_version = h.format_version = v;
    p.live_guard_pending = false;
    h.per_match_select_seed = flags & kLiveFlagSelectSeed;
    h.unlocks_open = flags & kLiveFlagUnlocks;
    h.rollback = rollback;
    h.mixed_edition = mixed;
    h.slot = slot;
    h.input_delay = delay;
    h.rollback_delay = rb_delay;
    h.seed = seed;
    h.match_seed = match_seed;
    h.hash_interval = interval ? interval : REPLAY_HASH_INTERVAL_DEFAULT;
    h.build = std::move(build);
    h.created = std::move(created);
    p.live_session_seen = true;
    return Applied::FITS;
}

// A run must start exactly at the number of frames held, so the planes never get a gap or an
// overlap: with 100 held, a run from 90 or from 110 is not applied. Ten frames need 8 + 120 = 128
// bytes.
bool apply_inputs(ReplayPlayback& p, const uint8_t* data, size_t size) {
    if (size < kInputsHeader) return false;
    const uint64_t f0 = replay_get_u32(data), n = replay_get_u32(data + 4);
    const uint64_t received = p.content.p1_inputs.size();
    // In 64 bits: a size that equals 8 + 12n only modulo 2^32 is not a record of n frames.
    if (f0 != received || uint64_t{size} != kInputsHeader + n * 2 * RECORD_BYTES || received + n > FRAMES_MAX)
        return false;
    replay_planes_decode_run(data + kInputsHeader, static_cast<uint32_t>(n), p.live_last_rows,
                             &p.content.p1_inputs, &p.content.p2_inputs);
    return true;
}

bool apply_hash(ReplayPlayback& p, const uint8_t* data, size_t size) {
    if (size < REPLAY_HASH_RECORD_BYTES) return false;
    const uint32_t frame = replay_get_u32(data);
    const uint64_t hash = replay_get_u64(data + 4);
    std::vector<ReplayHashEntry>& list = p.content.hashes;
    // The list stays sorted by frame, which settle_pending_hashes needs for its own search. A
    // second hash for a frame replaces the first, and this is done before the limit is tested, so
    // a full list still takes corrections.
    auto it = std::lower_bound(list.begin(), list.end(), frame,
                               [](const ReplayHashEntry& e, uint32_t f) { return e.frame < f; });
    if (it != list.end() && it->frame == frame) {
        it->hash = hash;
        return true;
    }
    if (list.size() >= REPLAY_HASHES_MAX) return false;
    list.insert(it, {frame, hash});
    return true;
}

bool apply_sync_point(ReplayPlayback& p, const uint8_t* data, size_t size) {
    // The size is tested up front because short_read is not looked at after the parse.
    if (size < REPLAY_SYNC_RECORD_BYTES || p.content.sync_points.size() >= REPLAY_SYNC_POINTS_MAX)
        return false;
    ReplayCursor c{data, size};
    p.content.sync_points.push_back(replay_sync_record_parse(c));
    return true;
}

bool apply_match(ReplayPlayback& p, const uint8_t* data, size_t size) {
    ReplayCursor c{data, size};
    const uint32_t index = c.u32();
    ReplayMatch m;
    replay_match_record_parse(&m, c, p.live_rules_version);
    std::vector<ReplayMatch>& table = p.content.matches;
    // An index equal to the table's size appends and a smaller one replaces; a larger one would
    // leave a hole.
    if (c.short_read || index > table.size()) return false;
    // The casts turn a negative character number into a huge one, so one comparison covers both
    // ends. Unlike the other misfits, a value out of range here also ends the stream.
    if (static_cast<uint32_t>(m.p1) > REPLAY_CHARACTER_MAX ||
        static_cast<uint32_t>(m.p2) > REPLAY_CHARACTER_MAX || m.stage < -1 || m.stage > REPLAY_STAGE_MAX) {
        p.live_ended = true;
        p.live_end_text = "the live data is damaged (match table)";
        return false;
    }
    if (index == table.size()) {
        if (table.size() >= REPLAY_MATCHES_MAX) return false;
        table.push_back(std::move(m));
    } else {
        // A replaced entry keeps the rules, the filter and the throw-break setting that came
        // first. old refers to the slot itself, so they must be copied before the assignment.
        const ReplayMatch& old = table[index];
        m.rules = old.rules;
        m.select_start_filter = old.select_start_filter;
        m.throw_break = old.throw_break;
        table[index] = std::move(m);
    }
    // The verdicts must cover the new index before the log call below is made for it.
    if (p.verdicts.size() < table.size()) p.verdicts.resize(table.size());
    replay_match_verdict_log(index);
    return true;
}

bool apply_progress(ReplayPlayback& p, const uint8_t* data, size_t size) {
    if (size < kProgressBytes) return false;
    const uint32_t frame = replay_get_u32(data);
    // A late record with a lower frame cannot move the end back.
    p.content.header.last_frame = std::max(p.content.header.last_frame, frame);
    p.live_progress.emplace_back(frame, replay_get_u64(data + 4));
    // Drops a batch from the front, so the vector is not shifted for each new record;
    // measure_delay then has only the newer stamps.
    if (p.live_progress.size() > LIVE_PROGRESS_MAX)
        p.live_progress.erase(p.live_progress.begin(), p.live_progress.begin() + LIVE_PROGRESS_DROP);
    return true;
}

bool apply_end(ReplayPlayback& p, const uint8_t* data, size_t size) {
    // Set before the text is read, so a cut end record still ends the stream; the text is then
    // empty and replay_live_poll_end puts in its own.
    p.live_ended = true;
    ReplayCursor c{data, size};
    p.live_end_text = replay_read_short_string(c);
    return !c.short_read;
}

Applied apply_record(ReplayPlayback& p, uint8_t type, const uint8_t* data, size_t size) {
    bool fits = false;
    switch (type) {
    case LIVE_SESSION:
        return apply_session(p, data, size);
    case LIVE_INPUTS:
        fits = apply_inputs(p, data, size);
        break;
    case LIVE_HASH:
        fits = apply_hash(p, data, size);
        break;
    case LIVE_SYNC_POINT:
        fits = apply_sync_point(p, data, size);
        break;
    case LIVE_MATCH:
        fits = apply_match(p, data, size);
        break;
    case LIVE_PROGRESS:
        fits = apply_progress(p, data, size);
        break;
    case LIVE_END:
        fits = apply_end(p, data, size);
        break;
    // An unknown type counts as not fitting, so apply_buffer steps over it by its size.
    default:
        break;
    }
    return fits ? Applied::FITS : Applied::NOT_FIT;
}

void stream_fails(ReplayPlayback& p, const char* text) {
    p.live_errors++;
    p.live_ended = true;
    p.live_end_text = text;
}

// Reads what the file holds now, up to the pump's bound; false when nothing new came.
bool read_new_bytes(ReplayPlayback& p) {
    // The file grows: an end seen before is not the end now. A seek to where the stream stands
    // drops what the C library remembers of the old end (clearing the flag alone does not on
    // Windows).
    host_fs_seek(p.live_file, 0, 1);
    std::clearerr(p.live_file);
    size_t total = 0;
    // The bound is tested before each block, so the buffer can pass it by less than one block; the
    // rest of the file waits for the next pump.
    while (p.live_buffer.size() < LIVE_PUMP_BOUND) {
        const size_t at = p.live_buffer.size();
        p.live_buffer.resize(at + kLiveReadBlock);
        const size_t got = std::fread(p.live_buffer.data() + at, 1, kLiveReadBlock, p.live_file);
        // Cuts off the zero bytes that fread did not fill, which would otherwise be parsed as
        // records.
        p.live_buffer.resize(at + got);
        p.live_bytes_read += got;
        total += got;
        if (got == 0) break;
    }
    return total > 0;
}

// The records of the buffer, applied in order; how many bytes they took.
size_t apply_buffer(ReplayPlayback& p) {
    const std::vector<uint8_t>& b = p.live_buffer;
    size_t at = 0;
    if (!p.live_magic_seen) {
        // Too few bytes to judge yet: nothing is consumed and the next pump tries again.
        if (b.size() < REPLAY_LIVE_MAGIC_BYTES) return 0;
        if (std::memcmp(b.data(), REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC_BYTES) != 0) {
            stream_fails(p, "not a live stream");
            return 0;
        }
        p.live_magic_seen = true;
        at = REPLAY_LIVE_MAGIC_BYTES;
    }
    while (b.size() - at >= kRecordHeader) {
        const uint8_t type = b[at];
        const uint32_t size = replay_get_u32(b.data() + at + 1);
        // The guard's size field is a marker with no payload behind it, so only the 5 header bytes
        // are stepped over. This must come before the tests below, which take the field for a
        // length.
        if (type == LIVE_GUARD && size == LIVE_GUARD_SIZE) {
            if (p.live_guard_pending || p.live_rules_version >= kGuardRefusedFrom) {
                stream_fails(p, "invalid live rules guard");
                break;
            }
            p.live_guard_pending = true;
            at += kRecordHeader;
            continue;
        }
        // Tested before the wait for the whole payload, or a damaged size could hold the stream up
        // for bytes that never come.
        if (size > LIVE_RECORD_MAX) {
            stream_fails(p, "damaged live data");
            break;
        }
        if (b.size() - at - kRecordHeader < size) break;
        if (p.live_guard_pending && type != LIVE_SESSION) {
            stream_fails(p, "unsupported live rules version");
            break;
        }
        const Applied r = apply_record(p, type, b.data() + at + kRecordHeader, size);
        if (r == Applied::OUT_OF_RANGE) {
            stream_fails(p, "the live data is damaged (session)");
            break;
        }
        if (r == Applied::REFUSED) {
            stream_fails(p, "unsupported live rules version");
            break;
        }
        // Each misfit is counted, but only the first LIVE_LOGGED_SKIPS errors are logged.
        if (r == Applied::NOT_FIT && p.live_errors++ < LIVE_LOGGED_SKIPS)
            replay_log("live stream: record type %u (%u bytes) does not fit -- skipped", type, size);
        at += kRecordHeader + size;
    }
    return at;
}

// Compares the playback's hashes that were waiting for the recorded one. Those still without a
// partner are moved to the front in place; kept never passes the entry being read, so no unread
// entry is overwritten. first_mismatch is negative until one is found and then keeps the lowest
// frame.
void settle_pending_hashes(ReplayPlayback& p) {
    std::vector<std::pair<uint32_t, uint64_t>>& pending = p.live_pending_hashes;
    const std::vector<ReplayHashEntry>& list = p.content.hashes;
    size_t kept = 0;
    for (const auto& [frame, hash] : pending) {
        auto it = std::lower_bound(list.begin(), list.end(), frame,
                                   [](const ReplayHashEntry& e, uint32_t f) { return e.frame < f; });
        if (it == list.end() || it->frame != frame) {
            pending[kept++] = {frame, hash};
            continue;
        }
        p.hashes_compared++;
        if (it->hash == hash) continue;
        if (p.first_mismatch < 0 || int64_t{frame} < p.first_mismatch) p.first_mismatch = frame;
        if (p.hash_mismatches++ < PLAYBACK_LOGGED_MISMATCHES)
            replay_log("HASH MISMATCH at recorded frame %u: %016" PRIx64 ", recorded %016" PRIx64, frame,
                       hash, it->hash);
    }
    pending.resize(kept);
}

} // namespace

// Handed out by mutable reference, so the clocks can be replaced for all the waits and time-outs
// that ask here.
LiveClocks& replay_live_clocks() {
    static LiveClocks clocks{steady_ms, system_ms, sleep_for_ms};
    return clocks;
}

std::string replay_read_short_string(ReplayCursor& c) {
    return c.str();
}

// Goes around the buffer: the size limit, the guard and the error count belong to apply_buffer and
// do not take part.
bool replay_live_record_apply(uint8_t type, const uint8_t* payload, size_t size) {
    return apply_record(replay_playback(), type, payload, size) == Applied::FITS;
}

void replay_live_pump() {
    ReplayPlayback& p = replay_playback();
    if (!p.live_file) return;
    if (!read_new_bytes(p)) return;
    // Even part of a record counts as a sign of life and restarts the time-out.
    p.live_last_data_tick = replay_live_clocks().tick_ms();
    const size_t used = apply_buffer(p);
    p.live_buffer.erase(p.live_buffer.begin(), p.live_buffer.begin() + static_cast<std::ptrdiff_t>(used));
    // Runs after the records are applied, since they may have brought the hashes that were waited
    // for.
    settle_pending_hashes(p);
}

bool replay_live_open(const std::string& path) {
    ReplayPlayback& p = replay_playback();
    p.live = true;
    p.live_awaited_match = 1;
    p.path = path;
    // Opened shared: the recording PC goes on writing the file while it is read.
    p.live_file = host_fs_open(path.c_str(), "rb");
    if (!p.live_file) {
        p.error = "the live data cannot be opened";
        return false;
    }
    take_setting("QV_REPLAY_LIVE_BUFFER", 0, LIVE_BUFFER_FRAMES_MAX, &p.live_buffer_frames);
    take_setting("QV_REPLAY_LIVE_TIMEOUT", LIVE_TIMEOUT_MIN_S, LIVE_TIMEOUT_MAX_S, &p.live_timeout_s);
    p.status_path = net_getenv_string("QV_REPLAY_STATUS");
    // Pumped while loaded is still false, so a session found now is the starting one and asks for
    // no reload.
    replay_live_pump();
    // One skipped record in this first pump is enough to refuse the stream; after loading it would
    // only be counted.
    if (p.live_errors != 0) {
        p.error = "the live data is damaged";
        return false;
    }
    p.verdicts.resize(p.content.matches.size());
    p.watched_match = PLAYBACK_UNSET;
    p.tail = 0;
    p.result_path = net_getenv_string("QV_REPLAY_RESULT");
    p.loaded = true;
    replay_log("watching the live stream %s: %s, recorded on P%d's PC, %u match(es) and %u frames so far, a "
               "buffer of %u frames",
               path.c_str(), mode_text(p.content.header.rollback),
               static_cast<int>(p.content.header.slot + 1), static_cast<unsigned>(p.content.matches.size()),
               static_cast<unsigned>(p.content.p1_inputs.size()), p.live_buffer_frames);
    return true;
}

} // namespace rp
