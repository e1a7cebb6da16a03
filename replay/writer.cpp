/*
 * Saves recordings from a background thread that sleeps on the recorder's condition variable,
 * flushes the open live stream on waking and rewrites the whole replay file when a Store was
 * handed over. What a rewrite needs is copied under the recorder's mutex, so compression and file
 * writes run without holding it. A second mutex puts rewrites one after another, and a serial
 * number drops those that come too late. The replay file goes first; the start capsules and the
 * round index follow once it has been replaced.
 */
#include "replay/writer.h"

#include <chrono>
#include <condition_variable>
#include <memory>

#include "host/fs.h"
#include "host/thread.h"
#include "host/tick_clock.h"
#include "replay/bytes.h"
#include "replay/live_writer.h"
#include "replay/match_record.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"
#include "src/core/sched/sched.h"
#include "src/platform/zlib_codec.h"

namespace rp {

namespace {

constexpr size_t kWriterStack = 256 * 1024;
// Bounds two waits: the writer's sleep while a live stream is open, and its wait for a capsule
// job.
constexpr auto kLiveFlushPeriod = std::chrono::milliseconds(200);

// What one rewrite takes from a Store under the recorder's mutex. The recorded inputs are not
// copied; they are read from the Store later, with frames as the count to use.
struct Snapshot {
    ReplayContent content;
    std::vector<ReplayCapsuleEntry> capsules;
    uint32_t frames = 0;
    std::string path;
    bool names_kept = true;
};

// A size of 0 succeeds without calling fwrite, which would otherwise be handed the possibly null
// data() of an empty vector.
bool write_all(std::FILE* f, const void* data, size_t size) {
    return size == 0 || std::fwrite(data, 1, size, f) == size;
}

bool replace_with(const std::string& path, const std::vector<uint8_t>& bytes, int tries) {
    return host_fs_replace(
        path.c_str(), [&](std::FILE* f) { return write_all(f, bytes.data(), bytes.size()); }, tries);
}

// Reads fields guarded by the recorder's mutex, so the caller must hold it.
bool live_open(const Recorder& r) {
    return r.recording && r.current && r.current->live.file;
}

// The shared pointer keeps the Store alive after the mutex is released, even if the recorder moves
// on to another one, and the flush itself does not hold up recording.
void flush_open_live_stream() {
    Recorder& r = recorder();
    std::shared_ptr<Store> live;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (live_open(r)) live = r.current;
    }
    if (live) replay_live_flush(*live, nullptr);
}

// A start capsule is about a hundred megabytes of guest state and takes seconds to compress on a
// slow machine; that runs beside this thread, which goes on flushing the live stream meanwhile.
struct CapsuleJob {
    std::mutex mutex;
    std::condition_variable finished;
    // The condition the waiting thread tests; set under the mutex, after ok and file are in place.
    bool done = false;
    bool ok = false;
    // content and blob are borrowed from the thread that waits for the job. They stay valid
    // because build_capsule_flushing_live does not return before done is set.
    const ReplayContent* content = nullptr;
    uint32_t match = 0, frame = 0;
    const std::vector<uint8_t>* blob = nullptr;
    std::vector<uint8_t> file;
};

// Builds without the lock, so the waiting thread can keep timing out and flushing, and takes it
// just to publish the result.
void capsule_job_run(CapsuleJob& job) {
    bool ok = replay_capsule_build(*job.content, job.match, job.frame, *job.blob, &job.file);
    std::lock_guard<std::mutex> lock(job.mutex);
    job.ok = ok;
    job.done = true;
    job.finished.notify_all();
}

void capsule_job_thread(void* arg) {
    // Takes over the heap-allocated shared pointer passed through the void argument. This thread's
    // own reference keeps the mutex and condition variable alive if the waiter returns while
    // capsule_job_run is still leaving its lock.
    std::unique_ptr<std::shared_ptr<CapsuleJob>> job(static_cast<std::shared_ptr<CapsuleJob>*>(arg));
    sched_apply_thread_policy(SCHED_ROLE_BG, 0, "replay-capsule");
    capsule_job_run(**job);
}

bool build_capsule_flushing_live(const ReplayContent& content, uint32_t match, uint32_t frame,
                                 const std::vector<uint8_t>& blob, std::vector<uint8_t>* out) {
    auto job = std::make_shared<CapsuleJob>();
    job->content = &content, job->match = match, job->frame = frame, job->blob = &blob;
    auto* handed = new std::shared_ptr<CapsuleJob>(job);
    // If no thread starts, the job runs right here. done is then already true when the loop below
    // first tests it, so no live flush happens in between.
    if (!host_thread_start_detached(capsule_job_thread, handed, kWriterStack, "replay-capsule")) {
        delete handed;
        capsule_job_run(*job);
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    // Returns false after 200 ms without a result. A job of 900 ms gives flushes at roughly 200,
    // 400, 600 and 800 ms. The lock is dropped around the flush so that the job can publish
    // meanwhile.
    while (!job->finished.wait_for(lock, kLiveFlushPeriod, [&] { return job->done; })) {
        lock.unlock();
        flush_open_live_stream();
        lock.lock();
    }
    out->swap(job->file);
    return job->ok;
}

// The capsules not yet on disk, from the first unwritten one; a failure stops and leaves the rest
// to the next write.
void write_capsules(Store& store, const Snapshot& snap) {
    Recorder& r = recorder();
    for (size_t j = store.capsules_written; j < snap.capsules.size(); ++j) {
        const ReplayCapsuleEntry& e = snap.capsules[j];
        // An entry without a blob has nothing to write; counting it as done lets the capsules
        // after it proceed.
        if (!e.blob) {
            store.capsules_written = static_cast<uint32_t>(j + 1);
            continue;
        }
        if (e.blob->empty() || e.blob->size() > REPLAY_CAPSULE_MAX) return;
        // Indexes count from 0 and matches from 1: entry 0 becomes match 1, in the file ending in
        // ".start1".
        const uint32_t match = static_cast<uint32_t>(j + 1);
        std::vector<uint8_t> file;
        if (!build_capsule_flushing_live(snap.content, match, e.frame, *e.blob, &file)) return;
        std::string path = replay_capsule_path(snap.path, match);
        if (!replace_with(path, file, 1)) {
            replay_log("cannot write start capsule %s", path.c_str());
            return;
        }
        // Advances after the file is in place, so a capsule that failed above is tried again by
        // the next write. The Store's blob is then released under the recorder's mutex, as the
        // Store is shared with the recorder.
        store.capsules_written = static_cast<uint32_t>(j + 1);
        std::lock_guard<std::mutex> lock(r.mutex);
        if (j < store.capsules.size()) store.capsules[j].blob.reset();
    }
}

void writer_thread(void*) {
    sched_apply_thread_policy(SCHED_ROLE_BG, 0, "replay-writer");
    Recorder& r = recorder();
    for (;;) {
        std::shared_ptr<Store> handed;
        uint32_t serial;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            // With a live stream open the thread wakes at least every 200 ms, otherwise it sleeps
            // until signalled. The flag keeps a signal that arrives while the thread is busy.
            if (live_open(r))
                r.writer_wake.wait_for(lock, kLiveFlushPeriod, [&] { return r.writer_signalled; });
            else
                r.writer_wake.wait(lock, [&] { return r.writer_signalled; });
            r.writer_signalled = false;
            handed = std::move(r.handover);
            r.handover.reset();
            // Drawn under the same lock that takes the handover, so serials follow the order of
            // handovers. The first one is 1 if the counter starts at 0.
            serial = r.save_counter.fetch_add(1) + 1;
        }
        flush_open_live_stream();
        // Both branches raise writes_done once for the serial drawn above; replay_file_write does
        // it itself.
        if (handed)
            replay_file_write(*handed, serial);
        else
            r.writes_done.fetch_add(1, std::memory_order_release);
    }
}

} // namespace

void replay_wake_writer(std::unique_lock<std::mutex>& held) {
    Recorder& r = recorder();
    if (!r.recording || !r.current || r.current->content.matches.empty()) return;
    // A single slot: two wakes for the same Store before the writer runs lead to one rewrite,
    // which takes its snapshot at that later time.
    r.handover = r.current;
    replay_wake_live_writer(held);
}

void replay_wake_live_writer(std::unique_lock<std::mutex>&) {
    Recorder& r = recorder();
    // A failed start is remembered and not tried again. A new thread first blocks on the mutex the
    // caller holds, so it finds the signal set below.
    if (!r.writer_started && !r.writer_failed) {
        if (host_thread_start_detached(writer_thread, nullptr, kWriterStack, "replay-writer"))
            r.writer_started = true;
        else
            r.writer_failed = true;
    }
    r.writer_signalled = true;
    r.writer_wake.notify_one();
}

std::string replay_uint_to_string(uint32_t value) {
    return std::to_string(value);
}

std::string replay_capsule_path(const std::string& replay_path, uint32_t match) {
    return replay_path + ".start" + replay_uint_to_string(match);
}

bool replay_capsule_build(const ReplayContent& snapshot, uint32_t match, uint32_t frame,
                          const std::vector<uint8_t>& blob, std::vector<uint8_t>* out) {
    std::vector<uint8_t> z;
    // Compresses before touching out, so a failure leaves the caller's buffer as it was.
    if (!zlib_deflate(blob.data(), blob.size(), &z, ZLIB_QUALITY_DEFAULT)) return false;
    out->clear();
    replay_put_bytes(*out, CAPSULE_MAGIC, sizeof CAPSULE_MAGIC);
    // The size before compression; the compressed bytes run to the end of the file without a
    // length of their own.
    replay_put_u32(*out, static_cast<uint32_t>(blob.size()));
    replay_put_u32(*out, match);
    replay_put_u32(*out, frame);
    replay_put_u64le(*out, replay_match_digest(snapshot, match));
    replay_put_short_string(*out, snapshot.header.build);
    replay_put_bytes(*out, z.data(), z.size());
    return true;
}

// A 16-byte header, then 16 bytes for each mark (match, frame, 64-bit digest): three marks give 64
// bytes.
std::vector<uint8_t> replay_round_index_build(const ReplayContent& snapshot) {
    std::vector<uint8_t> out;
    replay_put_bytes(out, ROUND_INDEX_MAGIC, sizeof ROUND_INDEX_MAGIC);
    replay_put_u32(out, snapshot.header.seed);
    replay_put_u32(out, static_cast<uint32_t>(snapshot.round_marks.size()));
    for (const ReplayRoundMark& m : snapshot.round_marks) {
        replay_put_u32(out, m.match);
        replay_put_u32(out, m.frame);
        replay_put_u64le(out, replay_match_digest(snapshot, m.match));
    }
    return out;
}

bool replay_round_index_write(const std::string& replay_path, const ReplayContent& snapshot) {
    // No marks counts as success, and no file is created or replaced.
    if (snapshot.round_marks.empty()) return true;
    if (replace_with(replay_path + ".rounds", replay_round_index_build(snapshot), 1)) return true;
    replay_log("cannot write round index for %s", replay_path.c_str());
    return false;
}

void replay_file_write(Store& store, uint32_t serial) {
    Recorder& r = recorder();
    // Raises the counter on every return path, early ones included. Declared before file_lock, it
    // is destroyed after it, so the count rises once the file mutex is free.
    struct Done {
        Recorder& r;
        ~Done() { r.writes_done.fetch_add(1, std::memory_order_release); }
    } done{r};
    Snapshot snap;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        snap.content = store.content;
        snap.capsules = store.capsules;
        snap.frames = store.frame_count();
        snap.content.header.last_frame = store.last_frame.load(std::memory_order_relaxed);
        snap.path = store.replay_path;
        snap.names_kept = store.names_kept;
    }
    if (snap.content.matches.empty() || snap.path.empty()) return;
    std::lock_guard<std::mutex> file_lock(r.file_mutex);
    // If serial 6 got the file mutex before serial 5, 5 stops here and does not overwrite the
    // later save.
    if (serial < r.last_written_serial) return;
    r.last_written_serial = serial;
    int64_t t0 = host_ticks_now();
    // Clears the names in the copy; the Store keeps its own.
    if (!snap.names_kept)
        for (ReplayMatch& m : snap.content.matches)
            m.name1.clear(), m.name2.clear();
    Frozen inputs(&store, snap.frames);
    ReplayFileParts parts;
    if (!replay_file_build(snap.content, inputs, snap.names_kept, &parts)) {
        replay_log("cannot compress %s", snap.path.c_str());
        return;
    }
    bool ok = host_fs_replace(
        snap.path.c_str(),
        [&](std::FILE* f) {
            return write_all(f, REPLAY_FILE_MAGIC, REPLAY_FILE_MAGIC_BYTES) &&
                   write_all(f, parts.summary.data(), parts.summary.size()) &&
                   write_all(f, parts.compressed.data(), parts.compressed.size());
        },
        REPLACE_TRIES);
    // The side files carry digests of the same snapshot, so they are written when the replay file
    // holding it is in place. Their failures do not change ok.
    if (ok) {
        write_capsules(store, snap);
        replay_round_index_write(snap.path, snap.content);
    }
    // Covers building, the replay file and the side files, but not the wait for the file mutex.
    double ms =
        static_cast<double>(host_ticks_now() - t0) * 1e3 / static_cast<double>(host_ticks_frequency());
    replay_log("%s %s: %u matches, %u frames, %llu bytes (inputs and hashes %llu -> %d compressed), %.1f ms",
               ok ? "written" : "COULD NOT WRITE", snap.path.c_str(),
               static_cast<unsigned>(snap.content.matches.size()), snap.frames,
               static_cast<unsigned long long>(REPLAY_FILE_MAGIC_BYTES + parts.summary.size() +
                                               parts.compressed.size()),
               static_cast<unsigned long long>(parts.payload_bytes),
               static_cast<int>(parts.compressed.size()), ms);
}

} // namespace rp
