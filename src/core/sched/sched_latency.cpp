/*
 * Turns events and frame samples into counter-stamped text lines and gets them into a log file at
 * little cost to the calling thread. A line is formatted on the caller's stack, copied into a byte
 * ring and written out by one detached thread; in synchronous mode the caller writes it under the
 * mutex instead. The mutex guards the files and the writer's sleep, the ring lock guards the
 * positions, and code that holds both takes the mutex first. The process's own log opens on first
 * use; lines that come too late or do not fit are counted as dropped.
 */
#include "src/core/sched/sched_latency.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/process.h"
#include "host/sched.h"
#include "src/core/memory/vm.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_state.h"

namespace {

constexpr size_t kLogBuffer = 64 * 1024;
constexpr unsigned kFrameLineCap = 512;
// A word takes 9 bytes with its space, so one that starts at byte 499 ends at 508 and leaves room
// for the newline.
constexpr unsigned kFrameWordsUntil = 500;   // no word starts past this many bytes
constexpr unsigned kFrameLineMax = 510;
constexpr unsigned kDumpPathCap = 520;
constexpr int64_t kFlushesPerSecond = 20;
constexpr auto kWriterIdle = std::chrono::milliseconds(50);
constexpr int kLatencyExitPatienceMs = 2000;
constexpr size_t kDumpChunk = 4096;
constexpr int kRingSpins = 64;

// A hexadecimal number with an optional 0x; saturates above 32 bits. Null when no digit is read.
const char* read_hex(const char* p, uint64_t* out) {
    while (*p == ' ' || *p == '\t') ++p;
    // The prefix is skipped only when a digit follows it, so "0x:" reads as the number 0 and stops
    // at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return nullptr;
    uint64_t v = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        int d = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
        // Clamping at every digit keeps v at 2^32 or below, so v * 16 + d cannot overflow however
        // long the number is.
        v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(d), SCHED_GUEST_SPACE);
    }
    *out = v;
    return p;
}

// An address, a colon and a length; the text after it, or null.
const char* read_range(const char* p, uint64_t* address, uint64_t* length) {
    p = read_hex(p, address);
    if (!p || *p != ':') return nullptr;
    return read_hex(p + 1, length);
}

SchedRange clamp_range(uint64_t address, uint64_t length) {
    // Returning here also keeps the subtraction below from wrapping. In hexadecimal, address
    // FFFFFFF0 with length 100 is cut to length 10.
    if (address >= SCHED_GUEST_SPACE) return {0, 0};
    return {static_cast<uint32_t>(address), static_cast<uint32_t>(std::min(length, SCHED_GUEST_SPACE - address))};
}

// "%c %lld " by hand: producers pay for this on every line.
int event_head(char* out, char letter, int64_t counter) {
    char digits[24];
    int n = 0;
    // The magnitude is taken in unsigned arithmetic because negating the lowest int64_t would
    // overflow.
    uint64_t v = counter < 0 ? 0 - static_cast<uint64_t>(counter) : static_cast<uint64_t>(counter);
    // Digits come out lowest first and are copied backwards below; the loop runs at least once so
    // that 0 still prints a digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    int len = 0;
    out[len++] = letter;
    out[len++] = ' ';
    if (counter < 0) out[len++] = '-';
    while (n) out[len++] = digits[--n];
    out[len++] = ' ';
    return len;
}

void count_drop(SchedLatencyLog* l) { l->dropped.fetch_add(1, std::memory_order_relaxed); }

// Under the lock: the dropped count when it changed, then a flush.
void flush_with_drops(SchedLatencyLog* l, int64_t now) {
    uint64_t d = l->dropped.load(std::memory_order_relaxed);
    if (d != l->dropped_written) {
        std::fprintf(l->log, "# trace_dropped=%lld\n", static_cast<long long>(d));
        l->dropped_written = d;
    }
    std::fflush(l->log);
    l->last_flush = now;
}

// The ring's lock: held for one copy at a time, so a waiter spins briefly instead of sleeping.
struct RingHold {
    SchedLatencyLog* l;
    explicit RingHold(SchedLatencyLog* log) : l(log) {
        // The acquire here pairs with the release in the destructor, so a holder sees the
        // positions and bytes the previous holder left.
        for (int spins = 0; l->ring_busy.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins < kRingSpins) host_cpu_relax();
            else host_yield();
        }
    }
    ~RingHold() { l->ring_busy.store(false, std::memory_order_release); }
};

void write_sync(SchedLatencyLog* l, const char* line, size_t n) {
    std::lock_guard<std::mutex> hold(l->lock);
    // Checked under the mutex because closing sets the flag and closes the file under that same
    // mutex.
    if (l->closed) return count_drop(l);
    std::fwrite(line, 1, n, l->log);
    int64_t now = sched_qpc_now();
    if (now - l->last_flush >= l->frequency / kFlushesPerSecond) flush_with_drops(l, now);
}

void append_line(SchedLatencyLog* l, const char* line, size_t n) {
    if (l->sync) return write_sync(l, line, n);
    bool wake;
    {
        RingHold hold(l);
        // Unsigned subtraction gives the number of pending lines even after the indexes wrap. A
        // full ring drops the new line rather than making the producer wait.
        if (l->closed || n >= SCHED_LINE_CAP || l->write_index - l->read_index >= SCHED_RING_SLOTS)
            return count_drop(l);
        // Only the producer that makes an empty ring non-empty wakes the writer; those after it
        // find lines pending and skip the mutex.
        wake = l->write_index == l->read_index && l->writer_waiting;
        uint32_t at = l->write_pos % SCHED_RING_BYTES;
        // A line that crosses the end of the ring is split: with 4 bytes left, a 10-byte line puts
        // 4 at the end and 6 at the start.
        size_t first = std::min<size_t>(n, SCHED_RING_BYTES - at);
        std::memcpy(l->ring + at, line, first);
        std::memcpy(l->ring, line + first, n - first);
        l->write_pos += static_cast<uint32_t>(n);
        ++l->write_index;
    }
    if (!wake) return;
    // The ring lock is released by now. The writer takes the ring lock while it holds the mutex,
    // so taking them here in the other order could deadlock.
    std::lock_guard<std::mutex> hold(l->lock);
    l->signalled = true;
    l->wake.notify_one();
}

// Writes every pending line straight from the ring: producers never write the bytes between the
// read and the write position, so the ring lock is held only to read and to move the positions.
void latency_writer(SchedLatencyLog* l) {
    for (;;) {
        uint32_t to, to_pos;
        bool closed;
        {
            RingHold hold(l);
            to = l->write_index;
            to_pos = l->write_pos;
            closed = l->closed;
        }
        // Only this thread moves the read position, so it can read it without the ring lock. The
        // ring size is a power of two, so the offset stays right when the 32-bit positions wrap.
        uint32_t at = l->read_pos % SCHED_RING_BYTES, bytes = to_pos - l->read_pos;
        uint32_t first = std::min(bytes, SCHED_RING_BYTES - at);
        std::fwrite(l->ring + at, 1, first, l->log);
        std::fwrite(l->ring, 1, bytes - first, l->log);
        uint32_t n = to - l->read_index;
        if (n) {
            RingHold hold(l);
            // Moving the positions gives the bytes back to producers, so it must come after both
            // writes.
            l->read_index = to;
            l->read_pos = to_pos;
        }
        int64_t now = sched_qpc_now();
        // Producers test closed under the ring lock, so once it is seen with nothing pending no
        // line can follow, and this flush is the last.
        if (now - l->last_flush >= l->frequency / kFlushesPerSecond || (closed && !n)) {
            std::lock_guard<std::mutex> hold(l->lock);
            flush_with_drops(l, now);
        }
        if (n) continue;
        std::unique_lock<std::mutex> hold(l->lock);
        if (closed) {
            l->writer_running = false;
            l->writer_ended.notify_all();
            return;
        }
        bool idle;
        {
            RingHold ring(l);
            // The empty test and the flag are set under one hold of the ring lock. A line added
            // before it cancels the sleep; one added after it sees the flag and wakes the writer.
            idle = l->writer_waiting = l->read_index == l->write_index;
        }
        // The timeout brings the loop back to the flush test, so buffered lines reach the file
        // even when no new line arrives.
        if (idle) l->wake.wait_for(hold, kWriterIdle, [l] { return l->signalled || l->closed; });
        RingHold ring(l);
        l->writer_waiting = false;
        l->signalled = false;
    }
}

void write_le(FILE* f, uint64_t v, int bytes) {
    unsigned char b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    std::fwrite(b, 1, static_cast<size_t>(bytes), f);
}

// Guest bytes as they lie in memory, read through the access layer (which knows the holes).
void write_dump_record(SchedLatencyLog* l, uint32_t frame, int64_t now) {
    // A record is the frame (4 bytes), the counter (8) and then the range's bytes, with no length
    // field: a range of 4096 bytes gives records of 4108.
    write_le(l->dump, frame, 4);
    write_le(l->dump, static_cast<uint64_t>(now), 8);
    unsigned char chunk[kDumpChunk];
    // The end is kept in 64 bits because a range may reach the top of the guest space, where a
    // 32-bit end would wrap to 0.
    uint64_t end = uint64_t{l->dump_range.address} + l->dump_range.length;
    for (uint64_t a = l->dump_range.address; a < end;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kDumpChunk, end - a));
        for (size_t i = 0; i < n; ++i) chunk[i] = vm_read8(static_cast<uint32_t>(a + i));
        std::fwrite(chunk, 1, n, l->dump);
        a += n;
    }
    if (now - l->last_dump_flush > l->frequency / kFlushesPerSecond) {
        std::fflush(l->dump);
        l->last_dump_flush = now;
    }
}

// The process's log lives on past exit: a writer that did not end in time may still use it.
SchedLatencyLog& g_log = *new SchedLatencyLog;
std::once_flag g_log_once;

void event(SchedLatencyLog* l, char letter, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Builds the va_list that sched_latency_vevent needs from ordinary arguments.
void event(SchedLatencyLog* l, char letter, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sched_latency_vevent(l, letter, format, args);
    va_end(args);
}

void close_at_exit() { sched_latency_close(&g_log, kLatencyExitPatienceMs); }

void init_process_log() {
    SchedLatencySettings s{sched_getenv("PS3_LATENCY_LOG"), sched_getenv("PS3_LATENCY_WATCH"),
                           sched_getenv("PS3_LATENCY_DUMP"), sched_getenv("PS3_LATENCY_SYNC")};
    if (sched_latency_open(&g_log, s)) host_at_exit(close_at_exit);
}

SchedLatencyLog* process_log() {
    std::call_once(g_log_once, init_process_log);
    // This is only a quick gate: a thread may hold the pointer while the log closes, and the
    // closed flag then stops its line.
    return g_log.active.load(std::memory_order_relaxed) == 1 ? &g_log : nullptr;
}

} // namespace

int sched_watch_parse(const char* text, SchedRange (&out)[SCHED_WATCH_MAX]) {
    int n = 0;
    const char* p = text;
    while (p && *p && n < SCHED_WATCH_MAX) {
        uint64_t address, length;
        p = read_range(p, &address, &length);
        if (!p) break;
        // Rounding is done before clamping, in 64 bits: length 5 becomes 8. A range of length 0
        // still takes a place in the list.
        out[n++] = clamp_range(address, (length + 3) & ~uint64_t{3});
        while (*p == ',' || *p == ' ') ++p;
    }
    return n;
}

bool sched_range_parse(const char* text, SchedRange* out) {
    uint64_t address, length;
    if (!text || !read_range(text, &address, &length) || !length) return false;
    *out = clamp_range(address, length);
    return out->length != 0;
}

bool sched_latency_open(SchedLatencyLog* l, const SchedLatencySettings& s) {
    l->active.store(0);
    if (!s.path || !*s.path) return false;
    l->log = std::fopen(s.path, "w");
    if (!l->log) return false;
    l->log_buffer = new char[kLogBuffer];
    // The buffer must be set before anything is written to the stream and must outlive it, so the
    // log's destructor frees it.
    std::setvbuf(l->log, l->log_buffer, _IOFBF, kLogBuffer);
    l->frequency = sched_qpc_frequency();
    std::fprintf(l->log, "# qpc_frequency=%lld\n", static_cast<long long>(l->frequency));
    l->watch_count = s.watch ? sched_watch_parse(s.watch, l->watch) : 0;
    std::fputs("# watch", l->log);
    for (int i = 0; i < l->watch_count; ++i) std::fprintf(l->log, " %08X:%X", l->watch[i].address, l->watch[i].length);
    std::fputs("\n", l->log);
    SchedRange dump;
    char dump_path[kDumpPathCap];
    // A missing or unreadable range, a path too long for the buffer or a failed open costs only
    // the dump; the log still starts.
    if (sched_range_parse(s.dump, &dump) &&
        std::snprintf(dump_path, sizeof dump_path, "%s.dump", s.path) < static_cast<int>(sizeof dump_path)) {
        l->dump = std::fopen(dump_path, "wb");
        if (l->dump) l->dump_range = dump;
    }
    l->sync = s.sync && s.sync[0] == '1';
    std::fprintf(l->log, "# writer=%s\n", l->sync ? "synchronous-diagnostic" : "asynchronous");
    std::fputs("# present_hresult=1 display_statistics=successful_nonoccluded_present_only\n", l->log);
    l->last_flush = l->last_dump_flush = sched_qpc_now();
    if (!l->sync) {
        l->ring = new char[SCHED_RING_BYTES]();  // touched now, not by producers
        // Set before the thread starts, so that a close right after opening waits for the writer.
        // The thread is detached, and this flag is how its end is known.
        l->writer_running = true;
        std::thread(latency_writer, l).detach();
    }
    // Set last, once the file, the ring and the writer are in place.
    l->active.store(1);
    return true;
}

void sched_latency_vevent(SchedLatencyLog* l, char letter, const char* format, va_list args) {
    char line[SCHED_LINE_CAP];
    int head = event_head(line, letter, sched_qpc_now());
    // vsnprintf returns the length it wanted, so an oversized line is recognised and dropped whole
    // instead of being cut.
    int body = std::vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);
    // The newline must fit within 1023 bytes as well.
    if (body < 0 || head + body + 1 > static_cast<int>(SCHED_LINE_CAP) - 1) return count_drop(l);
    line[head + body] = '\n';
    append_line(l, line, static_cast<size_t>(head + body + 1));
}

void sched_latency_log_frame(SchedLatencyLog* l, uint32_t frame) {
    int64_t now = sched_qpc_now();
    char line[kFrameLineCap];
    unsigned len = static_cast<unsigned>(std::snprintf(line, sizeof line, "F %lld %u", static_cast<long long>(now), frame));
    // Words past the limit are left out without a mark: after a 10-byte head, 55 words fit.
    // Nothing is read before guest memory exists.
    for (int i = 0; vm_base && i < l->watch_count && len < kFrameWordsUntil; ++i)
        for (uint32_t off = 0; off < l->watch[i].length && len < kFrameWordsUntil; off += 4)
            len += static_cast<unsigned>(std::snprintf(line + len, sizeof line - len, " %08X",
                                                       vm_read32(l->watch[i].address + off)));
    if (len > kFrameLineMax) {
        count_drop(l);
    } else {
        line[len++] = '\n';
        append_line(l, line, len);
    }
    if (!l->dump || !vm_base) return;
    // The dump bypasses the ring, so the calling thread pays for it in asynchronous mode too. It
    // carries the same counter as the F line, which lets the two be matched.
    std::lock_guard<std::mutex> hold(l->lock);
    if (!l->closed) write_dump_record(l, frame, now);
}

void sched_latency_close(SchedLatencyLog* l, int patience_ms) {
    l->active.store(0);
    std::unique_lock<std::mutex> hold(l->lock);
    if (l->closed) return;
    {
        // Both locks are needed: producers test the flag under the ring lock, while the sleeping
        // writer and the dump test it under the mutex.
        RingHold ring(l);
        l->closed = true;
    }
    if (l->dump) {
        std::fclose(l->dump);
        l->dump = nullptr;
    }
    if (l->sync) {
        flush_with_drops(l, sched_qpc_now());
        std::fclose(l->log);
        l->log = nullptr;
        return;
    }
    // The wait below releases the mutex, which the writer needs for its last flush and to report
    // its end.
    l->signalled = true;
    l->wake.notify_one();
    // A writer that does not end in time keeps its file: closing it under the writer would be worse.
    if (!l->writer_ended.wait_for(hold, std::chrono::milliseconds(patience_ms), [l] { return !l->writer_running; }))
        return;
    std::fclose(l->log);
    l->log = nullptr;
}

bool sched_latency_enabled() { return process_log() != nullptr; }

void sched_latency_event(char letter, const char* format, ...) {
    SchedLatencyLog* l = process_log();
    if (!l) return;
    va_list args;
    va_start(args, format);
    sched_latency_vevent(l, letter, format, args);
    va_end(args);
}

// A call with one number picks this overload over the variadic one, so the value arrives as a long
// and the format must expect a long.
void sched_latency_event(char letter, const char* format, long value) {
    if (SchedLatencyLog* l = process_log()) event(l, letter, format, value);
}


void sched_latency_frame(uint32_t frame) {
    SchedLatencyLog* l = process_log();
    if (l) sched_latency_log_frame(l, frame);
}
