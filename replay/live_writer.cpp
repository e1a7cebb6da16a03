/*
 * Gathers stream records in memory and writes them to one growing file. Appends add whole records
 * to a pending buffer under the recorder's mutex; a flush swaps that buffer out, adds the input
 * frames not sent yet, the progress and, given a reason, the end record, then writes it all after
 * releasing that mutex. The file must be created first, and appends are dropped until the
 * session_sent flag is set. A null file handle means the stream is closed, and turns later appends
 * and flushes into no-ops.
 */
#include "replay/live_writer.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "host/fs.h"
#include "replay/bytes.h"
#include "replay/match_record.h"
#include "replay/payload.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"

namespace rp {

namespace {

constexpr auto kCreatePause = std::chrono::milliseconds(50);
constexpr uint32_t kFlagRollback = 1, kFlagSelectSeed = 2, kFlagUnlocks = 4, kFlagMixed = 8;

uint32_t rules_version_of(const ReplayHeader& h) {
    return REPLAY_FORMAT_WRITTEN + (h.mixed_edition ? 1 : 0);
}

// This is the system clock because the value is stored in the stream: a steady tick would mean
// nothing in another process.
uint64_t wall_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The recorder's appends look at the handle under its mutex: it is withdrawn there, then closed.
void close_live(Store& s) {
    // The recorder's mutex is taken here and is not recursive, so a caller must not hold it.
    std::FILE* f;
    {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        f = static_cast<std::FILE*>(s.live.file);
        s.live.file = nullptr;
    }
    // Closing can wait on the disk, so it happens after the mutex is released.
    if (f) std::fclose(f);
}

// Frames [first, first + n) of both players, each plane XORed against the player's last row.
std::vector<uint8_t> inputs_payload(const InputSource& src, uint32_t first, uint32_t n, NetInput (&last)[2]) {
    std::vector<uint8_t> p;
    replay_put_u32(p, first);
    replay_put_u32(p, n);
    const size_t at = p.size();
    p.resize(at + size_t{n} * 2 * RECORD_BYTES);
    // The encoder also leaves the run's final rows in `last`, where the next record's XOR starts.
    // Runs must therefore be encoded in frame order and once each, or later frames would decode
    // wrongly.
    replay_planes_encode_run(src, first, n, last, p.data() + at);
    return p;
}

} // namespace

void replay_put_live_record(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& payload) {
    out.push_back(type);
    // The size counts the payload alone. A full inputs record has 8 + 3600 * 12 = 43208 payload
    // bytes and takes 43213 in the file.
    replay_put_u32(out, static_cast<uint32_t>(payload.size()));
    replay_put_bytes(out, payload.data(), payload.size());
}

std::vector<uint8_t> replay_session_record_encode(const ReplayHeader& h, uint32_t rules_version) {
    std::vector<uint8_t> p;
    // Version 8 is stored as 4 and version 9 as 5; a version below LIVE_RULES_BASE would wrap.
    replay_put_u32(p, rules_version - LIVE_RULES_BASE);
    replay_put_u32(p, (h.rollback ? kFlagRollback : 0) | (h.per_match_select_seed ? kFlagSelectSeed : 0) |
                          (h.unlocks_open ? kFlagUnlocks : 0) | (h.mixed_edition ? kFlagMixed : 0));
    replay_put_u32(p, h.slot);
    replay_put_u32(p, h.input_delay);
    // A rollback delay of -1 is stored as 0xFFFFFFFF and comes back when read as signed.
    replay_put_u32(p, static_cast<uint32_t>(h.rollback_delay));
    replay_put_u32(p, h.seed);
    replay_put_u32(p, h.match_seed);
    replay_put_u32(p, h.hash_interval);
    replay_put_short_string(p, h.build);
    replay_put_short_string(p, h.created);
    return p;
}

bool replay_live_create(Store& s, const std::string& path) {
    HostFsFailure why{};
    std::FILE* f = nullptr;
    // Another program (a spectator opening it) may hold the file for a moment on Windows.
    for (int i = 0; i < LIVE_CREATE_TRIES; ++i) {
        f = host_fs_open(path.c_str(), "wb", &why);
        // Only a sharing failure is tried again; any other error ends the loop at once. With 41
        // tries and 50 ms after each, a file that stays held costs about two seconds.
        if (f || why.kind != HOST_FS_SHARING) break;
        std::this_thread::sleep_for(kCreatePause);
    }
    if (f && (std::fwrite(REPLAY_LIVE_MAGIC, 1, REPLAY_LIVE_MAGIC_BYTES, f) != REPLAY_LIVE_MAGIC_BYTES ||
              std::fflush(f) != 0)) {
        // The error code is saved before fclose, which may overwrite errno.
        why.code = errno;
        std::fclose(f);
        f = nullptr;
    }
    if (!f) {
        replay_log("live stream %s: cannot create it (error %lu)", path.c_str(),
                   static_cast<unsigned long>(why.code));
        return false;
    }
    // The Store changes only on success, so after a failure the handle is not set here and appends
    // stay without effect.
    s.live.path = path;
    s.live.file = f;
    s.live.bytes_written = REPLAY_LIVE_MAGIC_BYTES;
    return true;
}

void replay_live_append(Store& s, uint8_t type, const std::vector<uint8_t>& payload) {
    if (!s.live.file || !s.live.session_sent) return;
    replay_put_live_record(s.live.pending, type, payload);
}

void replay_live_append_session(Store& s) {
    if (!s.live.file || !s.live.session_sent) return;
    const uint32_t wanted = rules_version_of(s.content.header);
    // The stream keeps the rules version of its first session record: a second guard would stop
    // every reader, so a later change is only logged.
    if (s.live.rules_version <= REPLAY_FORMAT_RECORDER) {
        // The stored version is 5 or less only until the first guard; setting it to 8 or 9 below
        // keeps this branch from running twice.
        replay_put_live_record(s.live.pending, LIVE_GUARD, {});
        // The guard's size field stands alone: no payload follows it.
        s.live.pending.resize(s.live.pending.size() - 4);
        // This is LIVE_RECORD_MAX + 1, a size that no record within the limit can have.
        replay_put_u32(s.live.pending, LIVE_GUARD_SIZE);
        s.live.rules_version = wanted;
    } else if (wanted != s.live.rules_version && !s.live.rules_change_logged) {
        s.live.rules_change_logged = true;
        replay_log(
            "live stream %s: the rules changed to version %u after the stream began; it keeps version %u",
            s.live.path.c_str(), wanted, s.live.rules_version);
    }
    replay_live_append(s, LIVE_SESSION, replay_session_record_encode(s.content.header, s.live.rules_version));
}

void replay_live_send_match(Store& s) {
    if (!s.live.file || !s.live.session_sent || s.content.matches.empty()) return;
    // A match may come before any session record was appended; the guard and session are then put
    // ahead of it.
    if (s.live.rules_version <= REPLAY_FORMAT_RECORDER) replay_live_append_session(s);
    std::vector<uint8_t> p;
    // The index is zero-based: the third match is sent as 2.
    replay_put_u32(p, static_cast<uint32_t>(s.content.matches.size() - 1));
    // A copy is changed, so the recorder's own match keeps its names.
    ReplayMatch m = s.content.matches.back();
    if (!s.names_kept) m.name1.clear(), m.name2.clear();
    replay_match_record_encode(p, m);
    replay_live_append(s, LIVE_MATCH, p);
}

void replay_live_flush(Store& s, const char* reason) {
    Recorder& r = recorder();
    // The live mutex is taken before the recorder's, and held to the end so that two flushes
    // cannot interleave their bytes. Taking them in the other order elsewhere could deadlock.
    std::lock_guard<std::mutex> live_lock(r.live_mutex);
    std::vector<uint8_t> out;
    uint32_t frames, progress;
    bool session_sent;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!s.live.file) return;
        session_sent = s.live.session_sent;
        if (!session_sent && !reason) return;
        // The swap takes the records without copying and leaves an empty buffer for new appends.
        // They stand first in `out`, so a waiting session record precedes the inputs added below.
        out.swap(s.live.pending);
        frames = s.frame_count();
        progress = s.last_frame.load(std::memory_order_relaxed);
    }
    // The file and the sending state belong to the flush (under the live mutex) from here on.
    LiveState& l = s.live;
    std::FILE* f = static_cast<std::FILE*>(l.file);
    if (!session_sent) {
        replay_log("live stream %s: the session ended before the handshake (%s): nothing to send",
                   l.path.c_str(), reason);
        close_live(s);
        return;
    }
    // With 8000 new frames this makes records of 3600, 3600 and 800. Frames recorded after the
    // snapshot wait for the next flush.
    while (l.frames_sent < frames) {
        uint32_t n = std::min(frames - l.frames_sent, LIVE_FRAMES_PER_RECORD);
        replay_put_live_record(out, LIVE_INPUTS, inputs_payload(s, l.frames_sent, n, l.last_rows));
        l.frames_sent += n;
    }
    // Progress is sent when the last frame has moved, and once more at the end even if it has not.
    if (reason || progress != l.progress_sent) {
        std::vector<uint8_t> p;
        replay_put_u32(p, progress);
        replay_put_u64le(p, wall_ms());
        replay_put_live_record(out, LIVE_PROGRESS, p);
        l.progress_sent = progress;
    }
    if (reason) {
        std::vector<uint8_t> p;
        replay_put_short_string(p, reason);
        replay_put_live_record(out, LIVE_END, p);
    }
    if (!out.empty()) {
        // The sent counters and last rows have already moved past this data, so a failed write
        // cannot be repeated by a later flush; the stream is closed instead. The fflush hands the
        // bytes to the system, where a reader can see them.
        if (std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fflush(f) != 0) {
            replay_log("live stream %s: cannot write (error %lu) -- no more live data", l.path.c_str(),
                       static_cast<unsigned long>(errno));
            close_live(s);
            return;
        }
        l.bytes_written += out.size();
    }
    if (reason) {
        replay_log("live stream %s ended (%s): %llu bytes, %u frames", l.path.c_str(), reason,
                   static_cast<unsigned long long>(l.bytes_written), l.frames_sent);
        close_live(s);
    }
}

} // namespace rp
