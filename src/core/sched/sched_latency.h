#pragma once
// The latency log, apart from the process-wide instance so that tests can open their own.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr int SCHED_WATCH_MAX = 8;
constexpr uint32_t SCHED_RING_SLOTS = 4096;
constexpr uint32_t SCHED_LINE_CAP = 1024;
// Lines lie end to end in the ring, so a burst of short lines fills a few neighbouring cache lines.
// Pending lines are fewer than SCHED_RING_SLOTS and each is shorter than SCHED_LINE_CAP, so the
// bytes never run out before the count does.
constexpr uint32_t SCHED_RING_BYTES = SCHED_RING_SLOTS * SCHED_LINE_CAP;
constexpr uint64_t SCHED_GUEST_SPACE = uint64_t{1} << 32;

struct SchedRange {
    uint32_t address;
    uint32_t length;
};

// "addr:len" pairs in hexadecimal, separated by commas or spaces; the list ends at the first pair
// that does not read. Lengths round up to whole words; every range is clamped to the guest's 4 GB.
int sched_watch_parse(const char* text, SchedRange (&out)[SCHED_WATCH_MAX]);
// One "addr:len" range with a nonzero length, clamped likewise.
bool sched_range_parse(const char* text, SchedRange* out);

struct SchedLatencySettings {
    const char* path;
    const char* watch;
    const char* dump;
    const char* sync;
};

struct SchedLatencyLog {
    std::atomic<int> active{-1};  // -1 not initialised, 0 off, 1 on
    FILE* log = nullptr;
    FILE* dump = nullptr;
    char* log_buffer = nullptr;
    int64_t frequency = 0;
    SchedRange watch[SCHED_WATCH_MAX] = {};
    int watch_count = 0;
    SchedRange dump_range = {};
    bool sync = false;
    bool closed = false;
    std::atomic<uint64_t> dropped{0};
    uint64_t dropped_written = 0;
    int64_t last_flush = 0, last_dump_flush = 0;
    std::mutex lock;                     // the files, the writer's sleep and the closed flag
    std::atomic<bool> ring_busy{false};  // the ring's own short lock; closed is set under both
    std::condition_variable wake;
    bool signalled = false;
    bool writer_waiting = false;  // under the ring lock: producers wake the writer only when it sleeps
    char* ring = nullptr;
    uint32_t write_index = 0, read_index = 0;  // lines
    uint32_t write_pos = 0, read_pos = 0;      // bytes, taken modulo SCHED_RING_BYTES
    bool writer_running = false;
    std::condition_variable writer_ended;

    SchedLatencyLog() = default;
    SchedLatencyLog(const SchedLatencyLog&) = delete;
    // Only once closed with the writer ended.
    ~SchedLatencyLog() {
        delete[] ring;
        delete[] log_buffer;
    }
};

// Opens the log (and the dump file): false leaves it off. Asynchronous logs start their writer.
bool sched_latency_open(SchedLatencyLog* l, const SchedLatencySettings& s);
void sched_latency_vevent(SchedLatencyLog* l, char letter, const char* format, va_list args);
void sched_latency_log_frame(SchedLatencyLog* l, uint32_t frame);
// Flushes and closes; lines after it are dropped. Waits up to `patience_ms` for the writer.
void sched_latency_close(SchedLatencyLog* l, int patience_ms);
