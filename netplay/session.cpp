/*
 * Holds the single session record with its mutex, wake-up event, clocks, log output and failure
 * reporting. A failure is stored in the record, logged, and then signalled so that a waiting
 * thread wakes to see it. The log has a mutex of its own, which lets code that already holds the
 * session mutex write log lines.
 */
#include "netplay/session.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "src/core/diag/tagged_log.h"

namespace {

constexpr size_t kLogLineBytes = 1024;

std::mutex g_log_mutex;
std::condition_variable g_event;
bool g_event_set = false; // under the session mutex

uint64_t steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

uint64_t (*net_test_clock_ms)() = nullptr;
bool net_log_quiet = false;
uint64_t (*net_test_clock_us)() = nullptr;

NetSession& net_session() {
    static NetSession session;
    return session;
}

std::mutex& net_session_mutex() {
    static std::mutex m;
    return m;
}

// The flag keeps a signal sent while nobody waits, so the next wait returns at once. The caller
// holds the session mutex, which guards the flag.
void net_event_signal() {
    g_event_set = true;
    g_event.notify_all();
}

// An already set flag is consumed without releasing the lock. Otherwise the predicate filters
// spurious wake-ups, and of several waiters the first to retake the mutex clears the flag while
// the others go on waiting.
void net_event_wait(std::unique_lock<std::mutex>& lock, uint32_t ms) {
    if (!g_event_set) g_event.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_event_set; });
    g_event_set = false;
}

uint64_t net_tick_ms() {
    return net_test_clock_ms ? net_test_clock_ms() : steady_us() / 1000;
}

uint64_t net_clock_us() {
    return net_test_clock_us ? net_test_clock_us() : steady_us();
}

void net_session_reset(NetSession& s) {
    // Assigns only the base part, so the socket, log file and other members declared in NetSession
    // itself survive.
    static_cast<NetSessionState&>(s) = NetSessionState{};
}

void net_log_session_v(const char* format, va_list args) {
    char line[kLogLineBytes];
    std::vsnprintf(line, sizeof line, format, args);
    if (!net_log_quiet) {
        std::fprintf(stderr, "[netplay] %s\n", line);
        std::fflush(stderr);
    }
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (s.log_file) {
        std::fprintf(s.log_file, "# %s\n", line);
        std::fflush(s.log_file);
    }
}

// Adds no newline and does not flush; the format must bring its own line end.
void net_log_file_line(const char* format, ...) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!s.log_file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(s.log_file, format, args);
    va_end(args);
}

void net_log_file_flush() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (s.log_file) std::fflush(s.log_file);
}

// FNV-1a: each byte is XORed in before the multiply, which wraps at 32 bits. Empty input returns
// the basis.
uint32_t net_fnv1a32(const void* data, size_t size) {
    constexpr uint32_t kBasis = 0x811C9DC5, kPrime = 16777619;
    uint32_t h = kBasis;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * kPrime;
    return h;
}

namespace {

constexpr size_t kFailureTextBytes = 512;

// Records a failure under `slot` (the connect failure or the lost reason) and says it.
void record_failure(std::string& slot, const char* label, const char* reason, const char* format,
                    va_list args) {
    NetSession& s = net_session();
    char text[kFailureTextBytes];
    std::vsnprintf(text, sizeof text, format, args);
    slot = reason;
    s.failed = true;
    s.failed_ms = net_tick_ms();
    net_log("%s (%s): %s", label, reason, text);
    net_event_signal();
}

} // namespace

void net_cannot_connect(const char* reason, const char* format, ...) {
    NetSession& s = net_session();
    // The first connect reason stands; later calls change nothing.
    if (!s.connect_failure.empty()) return;
    va_list args;
    va_start(args, format);
    record_failure(s.connect_failure, "cannot connect", reason, format, args);
    va_end(args);
}

void net_peer_lost(const char* reason, const char* format, ...) {
    NetSession& s = net_session();
    // An earlier failure of either kind blocks this one, so a failed connect is not also reported
    // as a lost peer.
    if (s.failed) return;
    va_list args;
    va_start(args, format);
    record_failure(s.lost_reason, "peer lost", reason, format, args);
    va_end(args);
}
