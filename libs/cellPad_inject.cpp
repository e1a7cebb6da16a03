/*
 * Overlays synthetic presses and stick positions, chosen by environment variables, on the pad
 * state and logs pad reads. The constructor caches the switches; the script is parsed and its
 * clock started at the first built read. For each record the library calls delayed_injection,
 * built_read, port0_presses for port 0 and then sticks, an order the start times depend on. Read
 * and cycle counters are atomics, while the script, press file, stick, sweep and log state is
 * guarded by one lock. Most holds are counted in reads and not in time, so their length follows
 * the guest's polling rate.
 */
#include "libs/cellPad_inject.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/process.h"
#include "src/core/sched/sched.h"

namespace {

// An end so far off, in seconds, that a stick setting without one lasts for the whole run.
constexpr double kStickEndDefault = 1e30;
constexpr uint32_t kTwoTo31 = 0x80000000u;

// The centre comes first, then one axis at a time goes to 0 and to 255 while the others stay
// centred.
constexpr PadSticks kSweep[PAD_SWEEP_STEPS] = {
    {128, 128, 128, 128}, {128, 0, 128, 128},   {128, 255, 128, 128},
    {0, 128, 128, 128},   {255, 128, 128, 128}, {128, 128, 128, 0},
    {128, 128, 128, 255}, {128, 128, 0, 128},   {128, 128, 255, 128},
};

// A variable set to an empty string counts here, while non_empty also wants at least one
// character.
bool present(const char* v) {
    return v != nullptr;
}
bool non_empty(const char* v) {
    return v && *v;
}

// strtoull / strtoll with the base by prefix; `*end` == text when no digits were read. Values
// beyond the type's range saturate, as the C library does.
uint64_t read_unsigned(const char* text, const char** end) {
    char* e = nullptr;
    // Base 0 makes a leading zero octal, so "010" reads as 8 and "0x10" as 16. A minus sign is
    // accepted and wraps.
    unsigned long long v = std::strtoull(text, &e, 0);
    *end = e;
    return v;
}
int64_t read_signed(const char* text, const char** end) {
    char* e = nullptr;
    long long v = std::strtoll(text, &e, 0);
    *end = e;
    return v;
}

// One "%d" field of sscanf's stick format: optional white space, then a decimal integer (low 8
// bits kept). False when there is none.
bool stick_int(const char** p, uint8_t* out) {
    const char* s = *p;
    while (std::isspace(static_cast<unsigned char>(*s)))
        s++;
    char* e = nullptr;
    long long v = std::strtoll(s, &e, 10);
    if (e == s) return false;
    *out = static_cast<uint8_t>(v);
    *p = e;
    return true;
}
// On failure neither the position nor the output changes, so the caller's default survives.
bool stick_double(const char** p, double* out) {
    char* e = nullptr;
    double v = std::strtod(*p, &e);
    if (e == *p) return false;
    *out = v;
    *p = e;
    return true;
}

uint64_t monotonic_ns() {
    // The steady clock does not jump when the wall clock is set; its values are useful as
    // differences.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

uint64_t pad_env_unsigned(const char* text, uint64_t fallback) {
    if (!text) return fallback;
    const char* end;
    uint64_t v = read_unsigned(text, &end);
    // Text after the digits is ignored, so "12abc" gives 12; text with no digits gives the
    // fallback.
    return end == text ? fallback : v;
}

int64_t pad_env_signed(const char* text, int64_t fallback) {
    if (!text) return fallback;
    const char* end;
    int64_t v = read_signed(text, &end);
    return end == text ? fallback : v;
}

// Reads time:mask entries separated by commas or spaces and returns how many were stored.
// "1.5:0x10, 3:8" gives a press of 0x10 at 1.5 seconds and one of 8 at 3 seconds. A missing time
// or mask counts as 0, and entries beyond the array are ignored.
int pad_script_parse(const char* text, PadScriptEvent (&out)[PAD_SCRIPT_EVENTS]) {
    int n = 0;
    const char* p = text;
    while (*p && n < PAD_SCRIPT_EVENTS) {
        const char* begin = p;
        char* e = nullptr;
        double t = std::strtod(p, &e);
        if (e == p) t = 0;
        p = e;
        if (*p == ':') p++;
        const char* mask_end;
        uint64_t mask = read_unsigned(p, &mask_end);
        if (mask_end == p) mask = 0;
        p = mask_end;
        while (*p == ',' || *p == ' ')
            p++;
        // Text that is none of the three ends the list: it would never be consumed.
        if (p == begin) break;
        out[n++] = {t, static_cast<uint16_t>(mask), false, 0, false};
    }
    return n;
}

// Parsing stops at the first missing number or comma and keeps the defaults for the rest: "0,128"
// moves lx to 0 and leaves the other axes centred, starting at once with no end.
PadStickSetting pad_stick_parse(const char* text) {
    PadStickSetting s{PAD_STICK_CENTRE, PAD_STICK_CENTRE, PAD_STICK_CENTRE, PAD_STICK_CENTRE, 0,
                      kStickEndDefault};
    const char* p = text;
    uint8_t* ints[] = {&s.lx, &s.ly, &s.rx, &s.ry};
    for (uint8_t* v : ints) {
        if (!stick_int(&p, v) || *p != ',') return s;
        p++;
    }
    if (!stick_double(&p, &s.start_s) || *p != ',') return s;
    p++;
    stick_double(&p, &s.end_s);
    return s;
}

double pad_sweep_parse(const char* text) {
    if (!text) return 0;
    char* e = nullptr;
    double v = std::strtod(text, &e);
    // Zero means no sweep. Writing the test as !(v > 0) also turns away NaN, which compares false
    // with everything.
    if (e == text || !(v > 0) || !std::isfinite(v)) return 0;
    return v;
}

bool pad_file_parse(const char* line, uint16_t* mask, uint32_t* hold) {
    const char* end;
    uint64_t m = read_unsigned(line, &end);
    // The low 16 bits must be non-zero, so "0x10000" is refused. Outputs are left untouched on
    // failure.
    if (end == line || static_cast<uint16_t>(m) == 0) return false;
    const char* hold_end;
    int64_t h = read_signed(end, &hold_end);
    *mask = static_cast<uint16_t>(m);
    *hold = hold_end == end || h <= 0 ? PAD_FILE_HOLD_READS
                                      : static_cast<uint32_t>(h > INT32_MAX ? INT32_MAX : h);
    return true;
}

// The step must be from 0 to PAD_SWEEP_STEPS - 1; it is used as an index directly.
PadSticks pad_sweep_row(int step) {
    return kSweep[step];
}

PadInjectSource pad_inject_process_source() {
    return {host_getenv, monotonic_ns};
}

// The switches are read once, so later changes to these variables have no effect. PAD_SCRIPT and
// the log path are only tested here and are fetched again when first used.
PadInjector::PadInjector(PadInjectSource source) : source_(source) {
    wylo_on_ = present(source_.getenv("WYLO_INJECT_PAD"));
    wylo_buttons_ =
        static_cast<uint16_t>(pad_env_unsigned(source_.getenv("WYLO_PAD_BTN"), WYLO_DEFAULT_BUTTONS));
    wylo_delay_s_ = pad_env_signed(source_.getenv("WYLO_PAD_DELAY"), WYLO_DEFAULT_DELAY_S);
    autopress_on_ = present(source_.getenv("PAD_AUTOPRESS"));
    always_change_ = present(source_.getenv("PAD_ALWAYS_CHANGE"));
    const char* file = source_.getenv("PAD_FILE");
    if (non_empty(file)) std::strncpy(file_path_, file, PAD_FILE_PATH);
    const char* stick = source_.getenv("PAD_STICK");
    stick_on_ = present(stick);
    if (stick_on_) stick_ = pad_stick_parse(stick);
    sweep_period_s_ = pad_sweep_parse(source_.getenv("PAD_SWEEP"));
    script_set_ = non_empty(source_.getenv("PAD_SCRIPT"));
    log_wanted_ = non_empty(source_.getenv("PS3_PAD_READ_LOG"));
}

PadInjector::~PadInjector() {
    if (log_) std::fclose(log_);
}

// Counts reads of all ports together. Until armed, it looks at the clock on every
// WYLO_CLOCK_EVERY-th read: the first look starts the delay and a later one arms once the delay
// has passed.
void PadInjector::delayed_injection(PadPortState* state) {
    if (!wylo_on_) return;
    uint32_t n = wylo_reads_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!wylo_armed_.load(std::memory_order_acquire)) {
        if (n % WYLO_CLOCK_EVERY != 0) return;
        uint64_t clock = now_ms();
        bool expected = false;
        // The exchange lets exactly one thread start the clock.
        if (wylo_started_.compare_exchange_strong(expected, true)) {
            wylo_start_ms_.store(clock, std::memory_order_release);
            return;
        }
        double waited = static_cast<double>(clock - wylo_start_ms_.load(std::memory_order_acquire)) / 1000.0;
        if (waited >= static_cast<double>(wylo_delay_s_)) wylo_armed_.store(true, std::memory_order_release);
        return; // the read that arms injects nothing
    }
    if (n >= kTwoTo31) return;
    // The count includes reads from before arming, so the first press may begin partway through a
    // cycle. Outside the held part the bits are cleared, which also hides a real press of those
    // buttons.
    if (n % WYLO_CYCLE < WYLO_HELD)
        state->buttons |= wylo_buttons_;
    else
        state->buttons &= static_cast<uint16_t>(~wylo_buttons_);
    state->connected = 1;
}

void PadInjector::built_read() {
    if (built_once_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (built_once_.load(std::memory_order_relaxed)) return;
    // Set before the setup below is finished, yet a thread that skips ahead on it still waits: the
    // start times and the script are used under the same lock.
    built_once_.store(true, std::memory_order_release);
    stick_base_ms_ = now_ms();
    const char* script = source_.getenv("PAD_SCRIPT");
    if (!non_empty(script)) return;
    script_start_ms_ = stick_base_ms_;
    script_count_ = pad_script_parse(script, script_);
    std::printf("[cellPad] PAD_SCRIPT: %d event(s)\n", script_count_);
}

// Runs with the lock held by port0_presses. With "0x4000 3" in the file, three reads return 0x4000
// and the fourth opens the file again. A line that does not parse stays in the file and is tried
// again on the next read.
uint16_t PadInjector::file_press() {
    if (!file_path_[0]) return 0;
    if (file_reads_left_ == 0) {
        std::FILE* f = std::fopen(file_path_, "r");
        if (!f) return 0;
        char line[PAD_FILE_LINE + 1] = {};
        bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        uint16_t mask;
        uint32_t reads;
        if (!read || !pad_file_parse(line, &mask, &reads)) return 0;
        file_mask_ = mask;
        file_reads_left_ = reads;
        std::printf("[cellPad] PAD_FILE press 0x%04X\n", mask);
        std::fflush(stdout);
        // Emptied, so that each command is taken once.
        if (std::FILE* w = std::fopen(file_path_, "w")) std::fclose(w);
    }
    file_reads_left_--;
    return file_mask_;
}

uint16_t PadInjector::port0_presses() {
    uint16_t presses = 0;
    if (autopress_on_) {
        // Cross is held at the start of each cycle and Start from AUTOPRESS_START_AT, both for
        // AUTOPRESS_HELD reads.
        uint32_t p = autopress_reads_.fetch_add(1, std::memory_order_relaxed) % AUTOPRESS_CYCLE;
        if (p < AUTOPRESS_HELD) presses |= PAD_CROSS;
        if (p >= AUTOPRESS_START_AT && p < AUTOPRESS_START_AT + AUTOPRESS_HELD) presses |= PAD_START;
    }
    // Both values are fixed at construction, so they can be tested without the lock.
    if (!script_set_ && !file_path_[0]) return presses;
    std::lock_guard<std::mutex> hold(lock_);
    if (script_count_) {
        double elapsed = static_cast<double>(now_ms() - script_start_ms_) / 1000.0;
        for (int i = 0; i < script_count_; i++) {
            PadScriptEvent& e = script_[i];
            // An event starts once, at the first read at or after its time, and then lasts a
            // number of reads. Events that overlap are ORed together.
            if (!e.started && elapsed >= e.time_s) e.started = true, e.reads_left = PAD_SCRIPT_HOLD_READS;
            if (!e.reads_left) continue;
            e.reads_left--;
            presses |= e.mask;
            if (!e.printed) {
                e.printed = true;
                std::printf("[cellPad] PAD_SCRIPT t=%.1fs press 0x%04X\n", e.time_s, e.mask);
            }
        }
    }
    return presses | file_press();
}

void PadInjector::sticks(PadPortState* state) {
    if (!stick_on_ && sweep_period_s_ <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t now = now_ms();
    if (stick_on_) {
        double elapsed = static_cast<double>(now - stick_base_ms_) / 1000.0;
        // The start is included and the end is not.
        if (elapsed >= stick_.start_s && elapsed < stick_.end_s) {
            state->lx = stick_.lx, state->ly = stick_.ly, state->rx = stick_.rx, state->ry = stick_.ry;
            state->connected = 1;
        }
    }
    if (sweep_period_s_ <= 0) return;
    // The sweep's clock starts at its first read and not at the first built read. When both are
    // on, the sweep runs after the fixed stick and overwrites it.
    if (!sweep_started_) sweep_started_ = true, sweep_start_ms_ = now;
    // The integer division drops part seconds, so rows change on whole seconds. With a period of
    // 2, second 5 gives floor(2.5), row 2; with 0.5, each second advances two rows.
    double whole_seconds = static_cast<double>((now - sweep_start_ms_) / 1000);
    double steps = std::floor(whole_seconds / sweep_period_s_);
    // The wrap is done on the double, before the cast, to bring the count within the table.
    int step = static_cast<int>(std::fmod(steps, PAD_SWEEP_STEPS));
    const PadSticks& row = kSweep[step];
    state->lx = row.lx, state->ly = row.ly, state->rx = row.rx, state->ry = row.ry;
    state->connected = 1;
    if (step != sweep_printed_) {
        sweep_printed_ = step;
        std::fprintf(stderr, "[PADSWEEP] step %d: l=(%u,%u) r=(%u,%u)%c", step, row.lx, row.ly, row.rx,
                     row.ry, '\n');
    }
}

void PadInjector::open_read_log() {
    // Marked before the attempt, so a path that cannot be opened is reported once and not tried on
    // each read.
    log_examined_ = true;
    const char* path = source_.getenv("PS3_PAD_READ_LOG");
    if (!non_empty(path)) return;
    log_ = std::fopen(path, "w");
    if (!log_) std::printf("[cellPad] PS3_PAD_READ_LOG=%s: cannot write\n", path);
}

void PadInjector::read_log(uint32_t port, uint16_t buttons, uint16_t taps, char kind) {
    // The trace's state is asked once; with it off and no log file a read takes no lock.
    int trace = trace_state_.load(std::memory_order_relaxed);
    if (trace < 0) trace_state_.store(trace = sched_latency_enabled() ? 1 : 0, std::memory_order_relaxed);
    if (!log_wanted_ && trace == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Local and game reads keep separate last values, so two readers of one port do not make each
    // other's buttons look changed.
    int bank = kind == 'L' ? 0 : 1;
    // The trace gets an event when the buttons change, whereas the log file below gets a line for
    // each read.
    if (trace == 1 && port < PAD_LOG_BANK_PORTS && log_last_[bank][port] != buttons) {
        log_last_[bank][port] = buttons;
        sched_latency_event('R', "%u %04X %c", port, buttons, kind);
    }
    if (!log_examined_) open_read_log();
    if (!log_) return;
    uint64_t ns = source_.now_ns();
    char line[80];
    // The longest line is 44 characters: 20 for the time, 10 for the port, 8 for the masks, 1 for
    // the kind, 4 spaces and the newline. It fits the buffer, so n is also the number of bytes to
    // write.
    int n = std::snprintf(line, sizeof line, "%llu %u %04X %04X %c\n", static_cast<unsigned long long>(ns),
                          port + 1, buttons, taps, kind);
    std::fwrite(line, 1, static_cast<size_t>(n), log_);
    // Flushed line by line, so the lines already written survive if the process dies.
    std::fflush(log_);
}

PadInjector& pad_injector() {
    // Created on the first call, which is when the environment is read.
    static PadInjector injector(pad_inject_process_source());
    return injector;
}
