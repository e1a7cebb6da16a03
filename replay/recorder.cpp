/*
 * Keeps the running session in memory as a Store and passes it on to a replay file and, when
 * asked, a live stream for spectators. The layers below call in through the slot table at the end:
 * start, then session facts, then inputs and a frame end per frame, with matches, hashes and sync
 * points in between, then stop. The usual input and frame end reach the Store through the atomic
 * pointer in producer_line without the mutex; calls that change matches, hashes or session facts
 * lock the mutex and do nothing unless recording is on. A withdrawn Store stays in a retired list
 * until the producer's next full path, because the producer may still be using the raw pointer.
 */
#include "replay/recorder.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "host/calendar.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/tick_clock.h"
#include "netplay/session.h"
#include "replay/live_writer.h"
#include "replay/match_record.h"
#include "replay/writer.h"
#include "src/core/process/exit_writers.h"
#include "src/core/replay_slots.h"
#include "src/platform/unlocks.h"

namespace rp {

namespace {

constexpr size_t kLogLine = 768;
// Folds the higher bits of the tick counter into the 16-bit tag of a file name, which would
// otherwise see just the lowest ones.
constexpr uint64_t kTagShift = 20;
// How long a stop waits for another thread's stop to finish writing. That write may queue behind
// the writer thread's save of a start capsule, which takes seconds in a slow (sanitizer) build on a
// busy machine; the bound keeps a write that never ends from holding the exit for good.
constexpr std::chrono::seconds kStopWriteWait{60};

// Never destroyed: the writer thread may still use it while the process exits.
Recorder& the_recorder() {
    static Recorder* const r = new Recorder;
    return *r;
}

// Must run on the producer's thread while it holds no Store pointer, since clearing the list may
// free the Stores. The flag is reset under the mutex that withdraw's callers hold, so a Store
// retired at the same moment can't lose its flag.
[[gnu::noinline]] void drop_retired(Recorder& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.retired.clear();
    producer_line.retired_pending.store(false, std::memory_order_relaxed);
}

// The producer's full path: drops the Stores retired since its last call, then loads the current one.
Store* producer_store() {
    // The drop comes before the load: a Store loaded first could be withdrawn, retired and then
    // freed by this very call.
    if (producer_line.retired_pending.load(std::memory_order_acquire)) drop_retired(the_recorder());
    return producer_line.store.load(std::memory_order_acquire);
}

// Withdraws the lock-free pointer (mutex held); the Store it named is retired to the producer.
void withdraw(Recorder& r) {
    // A null result means nothing was published, so a second withdrawal retires nothing twice.
    // Otherwise r.current must still hold the published Store, so callers reset it only
    // afterwards.
    if (!producer_line.store.exchange(nullptr, std::memory_order_acq_rel)) return;
    r.retired.push_back(r.current);
    producer_line.retired_pending.store(true, std::memory_order_release);
}

// The save schedule (mutex held).
void schedule_saves(Recorder& r, uint32_t after_match, uint32_t periodic) {
    // The producer compares each frame with save_due alone, the earlier of the two. After-match
    // 1000 and periodic 900 give 900. The separate values tell save_due() which one was reached.
    r.due_after_match.store(after_match, std::memory_order_relaxed);
    r.due_periodic.store(periodic, std::memory_order_relaxed);
    producer_line.save_due.store(std::min(after_match, periodic), std::memory_order_relaxed);
}

// A count of 0 is sampled too, so the first frame after cost_line resets the counter is timed.
bool sampled_frame(uint32_t counted) {
    return counted % COST_SAMPLE_FRAMES == 0;
}

// The ticks gather in cost_others until a frame end collects them; a non-zero sum is what sends
// that frame end down its full path.
void add_cost(int64_t since) {
    producer_line.cost_others.fetch_add(host_ticks_now() - since, std::memory_order_relaxed);
}

// Turns one window of counters into a log line. At 10,000,000 ticks a second, 6000 ticks of other
// calls over 600 frames make 10 a frame, and 50 producer ticks over 10 sampled frames make 5; the
// average of 15 ticks prints as 1.50 us.
void cost_line(Recorder& r) {
    double f = static_cast<double>(host_ticks_frequency());
    uint32_t counted = producer_line.cost_counted.exchange(0, std::memory_order_relaxed);
    double total = static_cast<double>(r.cost_total.exchange(0, std::memory_order_relaxed));
    double most = static_cast<double>(r.cost_max.exchange(0, std::memory_order_relaxed));
    uint32_t sampled = r.cost_sampled.exchange(0, std::memory_order_relaxed);
    double producer = static_cast<double>(r.cost_sampled_total.exchange(0, std::memory_order_relaxed));
    // This return follows the exchanges so that leftovers of a window without frames are cleared
    // and don't enter the next one.
    if (counted == 0) return;
    // The producer's share from its timed frames, the other calls' from every frame.
    double average = total / counted + (sampled ? producer / sampled : 0.0);
    replay_log("recording cost the frame %.2f us on average, %.1f us at most, over %u frames",
               average * 1e6 / f, most * 1e6 / f, counted);
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions: 0 seconds gives
// 1970-01-01T00:00:00Z.
std::string utc_text(int64_t seconds) {
    std::tm t{};
    host_utc_tm(seconds, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(t.tm_year + 1900),
                  static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday),
                  static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
                  static_cast<unsigned>(t.tm_sec));
    return buf;
}

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Enter with the lock held; it is held again on return, but it is released during the writes, so
// the caller must not rely on state read before the call. With no recording running it waits for
// another thread's stop, and returns at once when none is writing.
void end_session(Recorder& r, std::unique_lock<std::mutex>& lock, const char* reason) {
    if (!r.recording) {
        r.stop_written.wait_for(lock, kStopWriteWait, [&] { return r.stops_writing == 0; });
        return;
    }
    std::string now = replay_utc_timestamp();
    // A match still open when the session stops gets the stop's reason and time but stays not
    // ended. Finished matches keep their own reason.
    for (ReplayMatch& m : r.current->content.matches) {
        if (m.ended) continue;
        m.reason = reason;
        m.ended_at = now;
    }
    // Cleared before the lock is released: calls that arrive during the write then find no
    // recording Store and leave its content alone, and a second stop takes the waiting branch
    // above.
    r.recording = false;
    withdraw(r);
    r.handover.reset();
    // This reference keeps the Store alive through the unlocked writes, even if a new start resets
    // r.current.
    std::shared_ptr<Store> store = r.current;
    uint32_t serial = r.save_counter.fetch_add(1) + 1;
    // Counted before the unlock, so a stop that gets the mutex next sees this write as pending and
    // waits for it.
    r.stops_writing++;
    lock.unlock();
    replay_live_flush(*store, reason);
    replay_file_write(*store, serial);
    // Reports the last, partly filled window, which would not reach COST_LINE_FRAMES any more.
    if (producer_line.cost_counted.load(std::memory_order_relaxed)) cost_line(r);
    lock.lock();
    r.stops_writing--;
    r.stop_written.notify_all();
}

// Call with the mutex held. r.current outlives a stop, so the recording flag decides, not the
// pointer.
Store* recording_store(Recorder& r) {
    return r.recording ? r.current.get() : nullptr;
}

} // namespace

ProducerLine producer_line;

Recorder& recorder() {
    return the_recorder();
}

// Text beyond 767 characters is cut. The finished text goes on as an argument to "%s", so a
// percent sign in a path isn't read as a format.
void replay_log(const char* format, ...) {
    char text[kLogLine];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    net_log("replay: %s", text);
}

std::string replay_utc_timestamp() {
    return utc_text(now_seconds());
}

// For example 2024, 3, 5, 9, 7, 2 and tag 0x2f give QVR-20240305-090702-002f.qvreplay; the fixed
// widths make names sort by time.
std::string replay_file_name(int year, int month, int day, int hour, int minute, int second, uint16_t tag) {
    char name[64];
    std::snprintf(name, sizeof name, "QVR-%04u%02u%02u-%02u%02u%02u-%04x.qvreplay",
                  static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day),
                  static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second),
                  static_cast<unsigned>(tag));
    return name;
}

// Either kind of slash at the end of the folder counts as a separator, and an empty folder yields
// the bare name rather than a path from the root.
std::string replay_join_path(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        path += static_cast<char>(std::filesystem::path::preferred_separator);
    return path + name;
}

static bool replay_recording_active() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.recording;
}

// Still returns the last session's Store after a stop, until the next start resets it; the caller
// shares ownership.
std::shared_ptr<Store> replay_current_store() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.current;
}

static void replay_recorder_stop(const char* reason) {
    Recorder& r = recorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    end_session(r, lock, reason ? reason : "session_end");
}

// Fits the exit hooks, which pass no reason. Running it from both hooks is harmless to the file:
// the second call finds recording off and at most waits.
static void replay_recorder_stop_at_exit() {
    replay_recorder_stop(nullptr);
}

// Finishes the previous session first, then builds a new Store and publishes it last. With neither
// a folder nor a live path set, it returns with recording off and later calls are ignored.
static void replay_recorder_start(uint32_t slot, const char* build, uint32_t seed) {
    Recorder& r = recorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    end_session(r, lock, "a new session");
    // Finds nothing when end_session has already withdrawn the Store, but has to precede the reset
    // because it retires r.current.
    withdraw(r);
    r.current.reset();
    r.pending_fight = false;
    r.fight = ReplayFightDescription{};
    // A pending after-match save refers to the old session's frame numbers, so it is dropped here.
    schedule_saves(r, SAVE_NONE, r.due_periodic.load(std::memory_order_relaxed));
    std::string folder = net_getenv_string("QV_REPLAY_DIR");
    std::string live = net_getenv_string("QV_REPLAY_LIVE");
    if (folder.empty() && live.empty()) return;
    auto store = std::make_shared<Store>();
    ReplayHeader& h = store->content.header;
    h.slot = slot;
    h.build = build ? build : "";
    h.seed = seed;
    h.unlocks_open = game_session_boss_unlock() != 0;
    h.created = replay_utc_timestamp();
    NetEnvText skip = net_getenv("QV_AUTO_SKIP_AFTER_ROUND");
    if (skip && skip.text == "1")
        replay_log("automatic round skips: recording verified match rules in format %u",
                   REPLAY_FORMAT_HIGHEST);
    if (!folder.empty()) host_fs_mkdir(folder.c_str());
    const char* names = host_getenv("QV_REPLAY_NAMES");
    // Names are left out just when the variable starts with '0'; unset, empty or "1" keeps them.
    // Without names, start capsules are refused as well.
    store->names_kept = !names || names[0] != '0';
    // The whole text must be a number from 1 to the maximum. "30x" stops at the x and "0" is too
    // small, so both leave the header's interval as it was.
    if (const char* every = host_getenv("QV_REPLAY_HASH_EVERY"); every && *every) {
        char* end = nullptr;
        unsigned long v = std::strtoul(every, &end, 10);
        if (end && *end == 0 && v >= 1 && v <= REPLAY_HASH_INTERVAL_MAX)
            h.hash_interval = static_cast<uint32_t>(v);
    }
    if (!folder.empty()) {
        std::tm t{};
        host_local_tm(now_seconds(), &t);
        uint64_t c = static_cast<uint64_t>(host_ticks_now());
        uint16_t tag = static_cast<uint16_t>(host_process_id() ^ c ^ (c >> kTagShift));
        store->replay_path =
            replay_join_path(folder, replay_file_name(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                                      t.tm_min, t.tm_sec, tag));
    }
    // A stream that can't be created ends the start only when there is no folder either; with a
    // folder the session is still recorded to its file.
    if (!live.empty() && !replay_live_create(*store, live) && folder.empty()) return;
    schedule_saves(r, SAVE_NONE, SAVE_PERIOD_FRAMES);
    producer_line.hash_every_magic.store(
        hash_every_magic_of(h.hash_interval ? h.hash_interval : REPLAY_HASH_INTERVAL_DEFAULT),
        std::memory_order_relaxed);
    r.current = store;
    // Published after the Store is filled in: the release pairs with the producer's acquire, so it
    // can't see a half-built Store. r.current is set first because withdraw retires that
    // reference.
    producer_line.store.store(store.get(), std::memory_order_release);
    r.recording = true;
    // A process that ends in the middle of a session still writes its last file and ends its
    // stream, so a spectator sees the end rather than waiting for its time-out.
    static const bool flushed_at_exit = host_at_exit(replay_recorder_stop_at_exit);
    (void)flushed_at_exit;
    // The quick ends (quit, a stuck game) skip the at-exit work; they run the exit writers instead.
    exit_writer_register("replay writer", replay_recorder_stop_at_exit);
    if (!folder.empty())
        replay_log("recording this session to %s (player names %s)", store->replay_path.c_str(),
                   store->names_kept ? "kept" : "left out");
    if (store->live.file) {
        replay_log("live stream for spectators: %s", store->live.path.c_str());
        replay_wake_live_writer(lock);
    }
}

namespace {
void set_session(ReplayHeader& h, uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed) {
    h.match_seed = match_seed;
    h.rollback = rollback;
    h.input_delay = input_delay;
    h.mixed_edition = mixed;
}
} // namespace

// Acts once, and just for a session with a stream. Setting session_sent lets hashes and sync
// points into the stream before replay_record_session supplies the facts again.
static void replay_live_handshake(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    Store* s = recording_store(r);
    if (!s || s->live.path.empty() || s->live.session_sent) return;
    set_session(s->content.header, match_seed, rollback, input_delay, mixed);
    s->live.session_sent = true;
    replay_live_append_session(*s);
    replay_log("live stream: the session is known at the handshake (%s, delay %d)",
               rollback ? "rollback" : "lockstep", static_cast<int>(input_delay));
}

static void replay_record_session(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    Store* s = recording_store(r);
    if (!s) return;
    set_session(s->content.header, match_seed, rollback, input_delay, mixed);
    // Stays false without an open stream, so the hash and sync point calls then skip building
    // stream records.
    s->live.session_sent = s->live.file != nullptr;
    replay_live_append_session(*s);
}

static void replay_record_rollback_delay(int32_t delay) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (Store* s = recording_store(r)) {
        s->content.header.rollback_delay = delay;
        replay_live_append_session(*s);
    }
}

namespace {
// Every frame the usual path does not take: a timed one, a new chunk, a gap, a rewrite or no
// Store; first it drops the Stores retired since. The store's rare work is always timed.
[[gnu::noinline]] void record_inputs_full(uint32_t frame, const NetInput& p1, const NetInput& p2) {
    Store* s = producer_store();
    if (!s) return;
    // The count rises at the frame end, not here, so the inputs and the end of one frame are
    // normally both timed or both untimed.
    const bool timed = sampled_frame(producer_line.cost_counted.load(std::memory_order_relaxed));
    const int64_t t0 = timed ? host_ticks_now() : 0;
    // The frame may be here only because it is sampled, so the quick store is tried first. Its
    // ticks wait in cost_producer for the frame end.
    if (s->put_inline(frame, p1, p2)) {
        if (timed) producer_line.cost_producer += host_ticks_now() - t0;
        return;
    }
    // A fresh start time, with the cost booked under the other calls, keeps rare work out of the
    // sampled average, where one slow frame would stand for many.
    const int64_t t1 = host_ticks_now();
    s->put_other(frame, p1, p2);
    add_cost(t1);
}

// Keeps the list sorted by frame with one hash each, the latest winning. After 60 and 180, a hash
// for 180 replaces the last entry and one for 120 goes between them.
[[gnu::noinline]] void record_interval_hash(uint32_t frame, uint64_t hash) {
    Recorder& r = recorder();
    if (!producer_line.store.load(std::memory_order_acquire)) return;
    int64_t t0 = host_ticks_now();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (Store* s = recording_store(r)) {
            // The stream can only be appended to, so a frame hashed again is sent again, while the
            // list below replaces its entry.
            if (s->live.file && s->live.session_sent) {
                std::vector<uint8_t> record;
                replay_put_u32(record, frame);
                replay_put_u64le(record, hash);
                replay_live_append(*s, LIVE_HASH, record);
            }
            std::vector<ReplayHashEntry>& list = s->content.hashes;
            if (list.empty() || frame > list.back().frame) {
                list.push_back({frame, hash});
            } else if (frame == list.back().frame) {
                list.back().hash = hash;
            } else {
                // The frame is below the last one here, so the search finds either its own entry
                // or the first later one, which is where an insert keeps the order.
                auto it = std::lower_bound(list.begin(), list.end(), frame,
                                           [](const ReplayHashEntry& e, uint32_t f) { return e.frame < f; });
                if (it != list.end() && it->frame == frame)
                    it->hash = hash;
                else
                    list.insert(it, {frame, hash});
            }
        }
    }
    add_cost(t0);
}
} // namespace

// The usual frame stores inline, untimed, and nothing else: every other case is the full path's.
static void replay_record_inputs(uint32_t frame, const NetInput& p1, const NetInput& p2) {
    ProducerLine& h = producer_line;
    Store* s = h.store.load(std::memory_order_acquire);
    // put_inline is tested last because it stores: a sampled frame must reach the full path
    // without having been stored already.
    if (!s || sampled_frame(h.cost_counted.load(std::memory_order_relaxed)) || !s->put_inline(frame, p1, p2))
        [[unlikely]]
        record_inputs_full(frame, p1, p2);
}

static void replay_record_hash(uint32_t frame, uint64_t hash) {
    const uint64_t magic = producer_line.hash_every_magic.load(std::memory_order_relaxed);
    // Tests divisibility without a division, relying on the product wrapping at 64 bits. With 2^64
    // / 60 rounded up as the magic, frame 120 wraps to 88, below the magic, and is recorded; frame
    // 121 gives 88 plus the magic and is skipped.
    if (uint64_t{frame} * magic > magic - 1) return; // not a multiple of the interval
    record_interval_hash(frame, hash);
}

static void replay_record_sync_point(const ReplaySyncPoint& point) {
    Recorder& r = recorder();
    int64_t t0 = host_ticks_now();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (Store* s = recording_store(r)) {
            s->content.sync_points.push_back(point);
            if (s->live.file && s->live.session_sent) {
                std::vector<uint8_t> record;
                replay_sync_record_encode(record, point);
                replay_live_append(*s, LIVE_SYNC_POINT, record);
            }
        }
    }
    add_cost(t0);
}

// The description waits for replay_begin_match; a second one before that replaces the first.
void replay_set_fight_description(const ReplayFightDescription& desc) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.recording) return;
    r.fight = desc;
    r.pending_fight = true;
}

// Uses up the pending description, so a repeated call without a new one adds no match.
static void replay_begin_match(uint32_t frame) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    Store* s = recording_store(r);
    if (!s || !r.pending_fight) return;
    ReplayMatch m;
    // Assigns just the description part of the match; its result fields keep their defaults until
    // the end.
    static_cast<ReplayFightDescription&>(m) = r.fight;
    m.start = frame;
    m.started_at = replay_utc_timestamp();
    s->content.matches.push_back(std::move(m));
    r.pending_fight = false;
    replay_live_send_match(*s);
}

static void replay_end_match(const char* winner, uint32_t score1, uint32_t score2, const char* reason,
                             uint32_t frames, bool hash_valid, uint64_t hash, uint32_t desync,
                             uint32_t end_frame) {
    Recorder& r = recorder();
    int64_t t0 = host_ticks_now();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        Store* s = recording_store(r);
        // Just the newest match can end, and once: a repeated call leaves the first result in
        // place.
        if (s && !s->content.matches.empty() && !s->content.matches.back().ended) {
            ReplayMatch& m = s->content.matches.back();
            m.ended = true;
            // No winner, as a null pointer or the text "null", becomes -1; "1" becomes 1.
            m.winner = !winner || std::string(winner) == "null"
                           ? -1
                           : static_cast<int32_t>(std::strtol(winner, nullptr, 10));
            m.score1 = score1;
            m.score2 = score2;
            m.frames = frames;
            m.desync = desync;
            m.hash_valid = hash_valid;
            m.hash = hash;
            m.end = m.result_frame = end_frame;
            m.complete = reason == nullptr;
            if (reason) m.reason = reason;
            m.ended_at = replay_utc_timestamp();
            replay_live_send_match(*s);
            replay_wake_writer(lock);
            // The writer is woken now, and this books a second save some frames later so that the
            // file also gets what follows the result. The periodic schedule is untouched.
            schedule_saves(r, end_frame + SAVE_AFTER_MATCH_FRAMES,
                           r.due_periodic.load(std::memory_order_relaxed));
        }
    }
    add_cost(t0);
}

static void replay_mark_round(uint32_t frame) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    Store* s = recording_store(r);
    if (!s || s->content.matches.empty() || s->content.round_marks.size() >= REPLAY_ROUND_MARKS_MAX) return;
    // The number of matches so far is the current match's number counted from 1, so a mark in the
    // second match carries 2. The same mark reported again is skipped below.
    ReplayRoundMark mark{static_cast<uint32_t>(s->content.matches.size()), frame};
    for (const ReplayRoundMark& m : s->content.round_marks)
        if (m == mark) return;
    s->content.round_marks.push_back(mark);
}

static void replay_attach_start_capsule(uint32_t frame, const std::vector<uint8_t>& blob) {
    if (blob.empty() || blob.size() > REPLAY_CAPSULE_MAX) return;
    Recorder& r = recorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    Store* s = recording_store(r);
    // Capsules go with the replay file, so a stream-only session keeps none.
    if (!s || !s->names_kept || s->replay_path.empty() || s->content.matches.empty()) return;
    // Keeps capsules in step with matches: if only the first of three had one, the second gets an
    // empty entry and the last is the current match's. The first capsule attached to a match
    // stays.
    s->capsules.resize(s->content.matches.size());
    ReplayCapsuleEntry& e = s->capsules.back();
    if (e.attached) return;
    e = {frame, std::make_shared<const std::vector<uint8_t>>(blob), true};
    replay_wake_writer(lock);
}

namespace {
// A save due at this frame: the writer is woken under the mutex; rare and always timed.
void save_due(Recorder& r, uint32_t frame) {
    const int64_t t0 = host_ticks_now();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        uint32_t after = r.due_after_match.load(std::memory_order_relaxed);
        uint32_t periodic = r.due_periodic.load(std::memory_order_relaxed);
        // Checked again under the mutex, since the schedule may have changed after the producer's
        // unlocked look at save_due.
        if (r.recording && (frame >= after || frame >= periodic)) {
            // One call serves one schedule, the after-match one first. If both fall due at 1000,
            // this frame clears that one, and the end of frame 1001 serves the periodic one and
            // moves it to 1001 + SAVE_PERIOD_FRAMES.
            if (frame < after)
                schedule_saves(r, after, frame + SAVE_PERIOD_FRAMES);
            else
                schedule_saves(r, SAVE_NONE, periodic);
            replay_wake_writer(lock);
        }
    }
    add_cost(t0);
}

// Only the producer writes the last frame; stored every frame rather than behind a branch.
void raise_last_frame(Store& s, uint32_t frame) {
    // Taking the maximum keeps the value when an earlier frame is run again: after 500, frame 497
    // leaves 500.
    s.last_frame.store(std::max(frame, s.last_frame.load(std::memory_order_relaxed)),
                       std::memory_order_relaxed);
}

// Every frame end the usual path does not take: a sampled frame, a due save, other calls' ticks
// to add, the cost line or no Store; first it drops the Stores retired since.
[[gnu::noinline]] void frame_end_full(uint32_t frame) {
    ProducerLine& h = producer_line;
    Store* s = producer_store();
    if (!s) return;
    Recorder& r = recorder();
    const bool timed = sampled_frame(h.cost_counted.load(std::memory_order_relaxed));
    const int64_t t0 = timed ? host_ticks_now() : 0;
    raise_last_frame(*s, frame);
    int64_t others = 0, producer = 0;
    if (timed) {
        // Read before any save, whose ticks go to cost_others instead; otherwise they would count
        // twice. It joins the inputs' ticks with those of this call so far.
        producer = h.cost_producer + host_ticks_now() - t0;
        h.cost_producer = 0;
        r.cost_sampled_total.fetch_add(producer, std::memory_order_relaxed);
        r.cost_sampled.fetch_add(1, std::memory_order_relaxed);
    }
    if (frame >= h.save_due.load(std::memory_order_relaxed)) save_due(r, frame);
    // Follows save_due so that its cost falls in this frame.
    if (h.cost_others.load(std::memory_order_relaxed))
        others = h.cost_others.exchange(0, std::memory_order_relaxed);
    // Producer ticks stay out of this total, because cost_line adds their average from the sampled
    // frames separately.
    r.cost_total.store(r.cost_total.load(std::memory_order_relaxed) + others, std::memory_order_relaxed);
    const int64_t sum = producer + others;
    if (sum > r.cost_max.load(std::memory_order_relaxed)) r.cost_max.store(sum, std::memory_order_relaxed);
    uint32_t counted = h.cost_counted.load(std::memory_order_relaxed) + 1;
    h.cost_counted.store(counted, std::memory_order_relaxed);
    if (counted >= COST_LINE_FRAMES) cost_line(r);
}
} // namespace

// The usual frame end raises the last frame and counts the frame, and nothing else.
static void replay_frame_end(uint32_t frame) {
    ProducerLine& h = producer_line;
    Store* s = h.store.load(std::memory_order_acquire);
    const uint32_t counted = h.cost_counted.load(std::memory_order_relaxed);
    // All the tests come before the first write, so the full path can do the whole frame end
    // without raising the count twice.
    if (!s || sampled_frame(counted) || counted + 1 >= COST_LINE_FRAMES ||
        frame >= h.save_due.load(std::memory_order_relaxed) || h.cost_others.load(std::memory_order_relaxed))
        [[unlikely]] {
        frame_end_full(frame);
        return;
    }
    raise_last_frame(*s, frame);
    h.cost_counted.store(counted + 1, std::memory_order_relaxed);
}

} // namespace rp

// What the layers below ask of the recorder, filled at link time.
constinit const CoreReplaySlots core_replay_slots = {
    .recording_active = rp::replay_recording_active,
    .recorder_start = rp::replay_recorder_start,
    .recorder_stop = rp::replay_recorder_stop,
    .live_handshake = rp::replay_live_handshake,
    .record_session = rp::replay_record_session,
    .record_rollback_delay = rp::replay_record_rollback_delay,
    .record_inputs = rp::replay_record_inputs,
    .record_hash = rp::replay_record_hash,
    .record_sync_point = rp::replay_record_sync_point,
    .begin_match = rp::replay_begin_match,
    .end_match = rp::replay_end_match,
    .mark_round = rp::replay_mark_round,
    .attach_start_capsule = rp::replay_attach_start_capsule,
    .frame_end = rp::replay_frame_end,
};
