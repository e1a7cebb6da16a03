/*
 * Turns environment variables into log lines on stderr. The variables are read once into one
 * cached settings struct, and from it come the few switches that tell the walker which hooks to
 * call; the hooks then look at the finer settings themselves. Pass start and pass end share one
 * pass counter, so start has to run first.
 */
#include "rsx/fifo_diag.h"

#include <atomic>
#include <cstdio>

#include "host/file.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_env.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_time_units.h"

namespace {

constexpr uint64_t kRatePeriodMs = 2000;
constexpr uint64_t kDrainPeriod = 60;
constexpr uint32_t kScanRefPut = 6639;
// Keeps the type bits and the method, and drops count and subchannel, so a reference header of any
// length on any subchannel matches.
constexpr uint32_t kScanRefHeader = 0xE0001FFC;
constexpr uint32_t kUnmappedArg = 0xDEAD;
constexpr uint32_t kUnmappedWord = 0xDEADDEAD;
constexpr int kSnapLines = 16;
constexpr int kFlipFirst = 8, kFlipEvery = 200;
constexpr int64_t kSlowXlatMax = 100000;
constexpr int kRecdbgCap = 12, kStrayCap = 16, kSubch7Cap = 16, kWatchCap = 64;
constexpr int kGateEvery = 256;
constexpr int64_t kFeedEvery = 200000;
constexpr uint64_t kHistogramDefault = 200000, kHistogramUnit = 1000;
constexpr uint32_t kMethods = 0x800;

struct FifoDiagSettings {
    bool rate, ctxdbg, draindbg, scanref, flipcount, recdbg, rtt, subch7, objdbg, feed;
    int64_t snap, slow_xlat_us;
    uint64_t histogram_after;  // headers before the TCONST_FIFO histogram, 0 = off
    const char* gate;          // GCM_SUBCH_GATE file
    bool watch;
    uint32_t watch_value;
    FifoDiagSwitches switches;
};

// Presence is enough: GCM_RATE=0 turns the rate log on just as GCM_RATE=1 does.
bool set(const char* name) { return env_get(name) != nullptr; }

FifoDiagSettings read_diag_settings() {
    FifoDiagSettings s{};
    s.rate = set("GCM_RATE");
    s.ctxdbg = set("GCM_CTXDBG");
    s.draindbg = set("GCM_DRAINDBG");
    s.scanref = set("GCM_SCANREF");
    s.snap = gcm_env_number("GCM_FIFO_SNAP", 0);
    s.flipcount = set("GCM_FLIPCOUNT");
    s.recdbg = set("GCM_RECDBG");
    s.rtt = set("RTT_DUMP");
    s.subch7 = set("GCM_SUBCH7");
    s.objdbg = set("GCM_OBJDBG");
    s.feed = set("RSX_LIVE_FEED_DBG");
    int64_t slow = gcm_env_number("PS3_TEST_SLOW_XLAT_US", 0);
    // A delay outside 1 to 100000 microseconds turns the test off and is not clamped.
    s.slow_xlat_us = slow >= 1 && slow <= kSlowXlatMax ? slow : 0;
    int64_t tconst = gcm_env_number("TCONST_FIFO", 0);
    // Zero or less is off, 1 means 200000 headers, and from 2 on the number counts thousands: 5
    // prints after 5000.
    s.histogram_after = tconst <= 0 ? 0 : tconst < 2 ? kHistogramDefault : static_cast<uint64_t>(tconst) * kHistogramUnit;
    const char* gate = env_get("GCM_SUBCH_GATE");
    s.gate = gate && gate[0] ? gate : nullptr;
    const char* watch = env_get("GCM_VAL_WATCH");
    s.watch = watch && watch[0];
    s.watch_value = static_cast<uint32_t>(gcm_env_number("GCM_VAL_WATCH", 0, 16));
    FifoDiagSwitches& w = s.switches;
    w.word = s.subch7 || s.objdbg || s.gate || s.watch;
    w.pass = s.ctxdbg || s.draindbg || s.scanref || s.snap > 0;
    w.recdbg = s.recdbg;
    w.headers = s.histogram_after != 0;
    w.feed = s.feed;
    // The fast walk hands whole blocks to the renderer without visiting each word, so a hook that
    // has to see every word or header rules it out.
    w.fast_walk = env_rule_holds(env_get("PS3_GCM_FAST_WALK"), ENV_NOT_0) && !w.word && !s.feed &&
                  !set("RSX_TRACE") && !w.headers;
    return s;
}

const FifoDiagSettings& diag_settings() { return env_cached<FifoDiagSettings, read_diag_settings>(); }

// Counters of the logs; the pass-level ones run on the walker's thread under its lock.
std::atomic<int> g_diag_recdbg{0}, g_stray{0}, g_subch7{0}, g_watch{0}, g_slow_said{0};
std::atomic<uint64_t> g_flip_words{0};
uint64_t g_passes = 0, g_rate_passes = 0, g_rate_since_ms = 0;
uint32_t g_ctx_seen = 0, g_ctx_current_seen = 0;
bool g_scanned = false;
int64_t g_snaps_done = 0;
// Last handle seen on each subchannel. It starts at zero, so a first SET_OBJECT of 0 is not
// logged.
uint32_t g_objects[8];
uint32_t g_gate_count = 0;
bool g_gate_open = false;
uint32_t g_blocks[kMethods], g_dwords[kMethods];
uint64_t g_headers = 0;
bool g_histogram_done = false;
int64_t g_feed_words = 0, g_feed_begin = 0, g_feed_draw = 0, g_feed_indexed = 0;

uint32_t read_word(uint32_t io) {
    uint32_t ea = gcm_io_to_ea(io);
    return ea ? vm_load_raw<uint32_t>(ea) : kUnmappedWord;
}

void rate() {
    uint64_t now = gcm_time_ms();
    if (!g_rate_since_ms) g_rate_since_ms = now;
    g_rate_passes++;
    // A window closes at the first pass 2000 ms or more after its start, and the rate divides by
    // the time that really went by: 150 passes in 2500 ms print 60.
    if (now - g_rate_since_ms < kRatePeriodMs) return;
    std::fprintf(stderr, "[RATE] drains/sec=%.0f\n", g_rate_passes * 1000.0 / static_cast<double>(now - g_rate_since_ms));
    g_rate_passes = 0;
    g_rate_since_ms = now;
}

void context_change() {
    GcmState& g = gcm_state;
    uint32_t ptr = g.context_ptr_addr.get();
    if (!ptr) return;
    uint32_t ctx = vm_load_raw<uint32_t>(ptr);
    uint32_t current = vm_load_raw<uint32_t>(ctx + 8);
    // Only a new context pointer or a moved current field is worth a line; changes to begin, end
    // or callback alone print nothing.
    if (ctx == g_ctx_seen && current == g_ctx_current_seen) return;
    g_ctx_seen = ctx;
    g_ctx_current_seen = current;
    std::fprintf(stderr,
                 "[CTX] gCellGcmCurrentContext@0x%08X -> 0x%08X  begin=%08X end=%08X current=%08X callback=%08X  "
                 "(ours=0x%08X)\n",
                 ptr, ctx, vm_load_raw<uint32_t>(ctx), vm_load_raw<uint32_t>(ctx + 4), current,
                 vm_load_raw<uint32_t>(ctx + 12), g.context_addr.get());
}

uint32_t diag_context_current() {
    uint32_t ctx = gcm_state.context_addr.get();
    return ctx ? vm_load_raw<uint32_t>(ctx + 8) : 0;
}

// Once: every SET_REFERENCE header from IO 0 to put (unmapped pages skipped whole).
void scan_references(uint32_t put) {
    // A put that is still low leaves g_scanned clear, so the single scan waits for a later pass.
    if (g_scanned || put <= kScanRefPut) return;
    g_scanned = true;
    uint32_t end = put < GCM_IO_SPACE ? put : GCM_IO_SPACE, found = 0;
    for (uint32_t io = 0; io < end; io += 4) {
        if (!gcm_io_to_ea(io)) {
            // Steps to the last word of the unmapped page, so the loop's own += 4 lands on the
            // first word of the next one.
            io = (io | (GCM_PAGE_SIZE - 1)) - 3;
            continue;
        }
        uint32_t w = read_word(io);
        if ((w & kScanRefHeader) != RSX_SET_REFERENCE) continue;
        uint32_t arg = gcm_io_to_ea(io + 4) ? read_word(io + 4) : kUnmappedArg;
        std::fprintf(stderr, "[SCANREF] io=%08X w=%08X count=%u arg=%08X\n", io, w, fifo_count(w), arg);
        found++;
    }
    std::fprintf(stderr, "[SCANREF] %u SET_REFERENCE in 0..%08X\n", found, put);
}

void snap(uint32_t put) {
    const FifoDiagSettings& s = diag_settings();
    // Counts passes, not time: GCM_FIFO_SNAP=3 dumps the first three passes that reach this hook.
    if (g_snaps_done >= s.snap) return;
    g_snaps_done++;
    uint32_t get = gcm_state.walker_get.get();
    std::fprintf(stderr, "[SNAP] get=%08X put=%08X\n", get, put);
    for (int i = 0; i < kSnapLines; i++)
        std::fprintf(stderr, "[SNAP]  get+%-3d io=%08X w=%08X   put+%-3d io=%08X w=%08X\n", 4 * i, get + 4 * i,
                     read_word(get + 4 * i), 4 * i, put + 4 * i, read_word(put + 4 * i));
}

// Waits for the header count, prints once and then stays shut; g_histogram_done also stops
// fifo_diag_header from counting on.
void histogram() {
    if (g_histogram_done || g_headers < diag_settings().histogram_after) return;
    g_histogram_done = true;
    std::fprintf(stderr, "[TCFIFO] method histogram (blocks, dwords):%c", '\n');
    for (uint32_t i = 0; i < kMethods; i++)
        if (g_blocks[i] || g_dwords[i])
            std::fprintf(stderr, "[TCFIFO]   0x%04X  %8u blocks %10u dwords%c", i * 4, g_blocks[i], g_dwords[i], '\n');
}

// The gate file's existence, tested on the first of every 256 words.
bool gate_open() {
    // Between two tests the last answer stands, so a file created while running may take up to 255
    // more words to be noticed.
    if (g_gate_count++ % kGateEvery == 0) g_gate_open = host_file_exists(diag_settings().gate);
    return g_gate_open;
}

bool surface_register(uint32_t m) {
    return m == 0x1A20 || (m >= 0x288 && m <= 0x28F) || m == 0x218 || (m >= 0x210 && m <= 0x217);
}

} // namespace

const FifoDiagSwitches& fifo_diag_switches() { return diag_settings().switches; }

void fifo_diag_pass_count() {
    if (diag_settings().rate) rate();
}

void fifo_diag_pass_start(uint32_t put) {
    const FifoDiagSettings& s = diag_settings();
    g_passes++;
    if (s.ctxdbg) context_change();
    if (s.draindbg && g_passes % kDrainPeriod == 0)
        std::fprintf(stderr, "[DRAIN] getoff=%08X put=%08X ref=%08X ctx.current=%08X\n", gcm_state.walker_get.get(), put,
                     vm_load_raw<uint32_t>(gcm_inject(GCM_CONTROL_REF)), diag_context_current());
    if (s.scanref) scan_references(put);
    if (s.snap > 0) snap(put);
}

void fifo_diag_pass_end(const char* reason, uint32_t start_get, uint32_t target) {
    // g_passes has not moved since the pass started, so this line comes out for the same passes as
    // the [DRAIN] line.
    if (!diag_settings().draindbg || g_passes % kDrainPeriod) return;
    uint32_t get = gcm_state.walker_get.get();
    std::fprintf(stderr, "[DRAINEND] %s: %08X -> %08X (%u bytes), put=%08X\n", reason, start_get, get, get - start_get,
                 target);
}

// The four hooks are independent, and one word may print under several of them. Each report_turn
// stands last in its condition, so a word that does not match uses up none of the cap.
void fifo_diag_word(uint32_t subchannel, uint32_t m, uint32_t v) {
    const FifoDiagSettings& s = diag_settings();
    if (s.subch7 && subchannel == 7 && report_turn(g_subch7, kSubch7Cap))
        std::fprintf(stderr, "[subch7] method=0x%04X data=0x%08X\n", m, v);
    if (s.objdbg && m == RSX_SET_OBJECT && g_objects[subchannel] != v) {
        g_objects[subchannel] = v;
        std::fprintf(stderr, "[GCM-OBJ] subch=%u SET_OBJECT handle=0x%08X%c", subchannel, v, '\n');
    }
    if (s.gate && gate_open()) {
        // An open gate logs subchannel 0 only for the registers surface_register picks, but each
        // word of the other subchannels.
        if (subchannel == 0 && surface_register(m))
            std::fprintf(stderr, "[surfreg] 0x%04X = 0x%08X%c", m, v, '\n');
        else if (subchannel != 0)
            std::fprintf(stderr, "[subch] %u 0x%04X = 0x%08X%c", subchannel, m, v, '\n');
    }
    if (s.watch && v == s.watch_value && report_turn(g_watch, kWatchCap))
        std::fprintf(stderr, "[valwatch] subch=%u method=0x%04X = 0x%08X get=0x%X%c", subchannel, m, v,
                     gcm_state.walker_get.get(), '\n');
}

void fifo_diag_header(uint32_t subchannel, uint32_t m, uint32_t count) {
    if (subchannel != 0 || g_histogram_done) return;
    // The shift turns a method into its counter index, 0x1808 into 0x602; the method must be below
    // 0x2000 to stay inside the arrays.
    g_blocks[m >> 2]++;
    g_dwords[m >> 2] += count;
    g_headers++;
    histogram();
}

void fifo_diag_feed(uint32_t m) {
    // Each comparison adds 0 or 1, which counts without a branch. The totals run on from the start
    // and are printed every 200000 words.
    g_feed_begin += m == RSX_BEGIN_END;
    g_feed_draw += m == RSX_DRAW_ARRAYS;
    g_feed_indexed += m == RSX_DRAW_INDEX_ARRAY;
    if (++g_feed_words % kFeedEvery == 0)
        std::fprintf(stderr, "[feed] begin_end=%lld draw_arrays=%lld draw_index=%lld\n",
                     static_cast<long long>(g_feed_begin), static_cast<long long>(g_feed_draw),
                     static_cast<long long>(g_feed_indexed));
}

void fifo_diag_flip_word() {
    const FifoDiagSettings& s = diag_settings();
    if (s.slow_xlat_us) {
        if (report_turn(g_slow_said, 1))
            std::fprintf(stderr, "[test] %s: +%d us per frame (a slower PC)%c", "PS3_TEST_SLOW_XLAT_US",
                         static_cast<int>(s.slow_xlat_us), '\n');
        // Spins on the clock, so the calling thread is held for the whole delay at every flip
        // word.
        for (uint64_t until = gcm_time_us() + static_cast<uint64_t>(s.slow_xlat_us); gcm_time_us() < until;) {
        }
    }
    if (!s.flipcount) return;
    // The count begins at 1: lines come for flip words 1 to 8, then for 200, 400 and so on.
    uint64_t n = g_flip_words.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kFlipFirst || n % kFlipEvery == 0)
        std::fprintf(stderr, "[flipword] %llu FIFO flip words decoded%c", static_cast<unsigned long long>(n), '\n');
}

void fifo_diag_jump(uint32_t from, uint32_t to, uint32_t put) {
    // Without a cap, unlike the semaphore log below: a walker that circles prints a line per jump.
    if (diag_settings().recdbg) std::fprintf(stderr, "[JMP] %08X -> %08X (put=%08X)\n", from, to, put);
}

void fifo_diag_semaphore(uint32_t m, uint32_t v, uint32_t offset) {
    if (diag_settings().recdbg && report_turn(g_diag_recdbg, kRecdbgCap))
        std::fprintf(stderr, "[SEMA] m=0x%02X v=0x%08X off=0x%X\n", m, v, offset);
}

void fifo_diag_stray(uint32_t w, uint32_t get) {
    if (diag_settings().rtt && report_turn(g_stray, kStrayCap))
        std::fprintf(stderr, "[FIFOUW] unknown word 0x%08X at getoff 0x%X\n", w, get);
}
