/*
 * Gathers the rollback loop's counters and timings, writes them to the log at the end of each
 * window, and hands the measured costs to the session. Frame times and per-rollback costs go into
 * histograms as they arrive; rb_net_stats then reports the window, tries to close the cost window
 * and clears the counters. The cost window has its own life: it can span several reports until it
 * holds enough samples. A second group of functions works on state hashes, to dump pages, to
 * compare memory around a forced rollback and to write a hash trace. All of it shares file-level
 * state without locks, along with rb_net.
 */
#include "rollback/net_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/cpu.h"
#include "rollback/net_loop.h"
#include "rollback/net_session.h"
#include "rollback/sound_resim.h"
#include "rollback/state_store.h"
#include "src/core/process/env.h"
#include "src/platform/resim_cuts.h"

namespace {

// The smaller limits apply to the final window, which gets no later chance to collect more
// samples.
constexpr uint32_t kMinRollbacks = 30, kMinRollbacksFinal = 10;
constexpr uint32_t kMinLive = 600, kMinLiveFinal = 300;
constexpr double kTrimLow = 0.1, kTrimHigh = 0.9, kWarnShare = 0.8;
// The top equals RB_NET_FRAME_BINS times the bin width: 400 * 0.5 ms = 200 ms.
constexpr double kFrameBinMs = 0.5, kFrameTopMs = 200.0;
constexpr uint32_t kForcedPagesNamed = 32; // pages a forced rollback's line names
constexpr size_t kDepthText = 160, kPerDepthText = 400, kCommitText = 512, kRestoreText = 256;

// Samples since the last hand-over of costs. The resim histogram is weighted by frames and restore
// by rollbacks, so their counts differ.
struct CostWindow {
    RbNetCostHistogram live, present, restore, resim;
    uint32_t rollbacks, frames;
    double restore_sum, resim_sum, last_restore;
};
CostWindow g_cost;
// Since the process started.
uint32_t g_whole_run[RB_NET_FRAME_BINS], g_fighting[RB_NET_FRAME_BINS];
// Sums of window counters that the report prints as running totals, since the window itself is
// cleared after each report.
struct Lifetime {
    uint32_t intro_neutral, postmatch_rule, select_frames, loads, forced, phase_changes;
} g_life;
int64_t g_window_start_us = 0;
std::FILE* g_trace = nullptr;
// Set at the first attempt to open the trace, so an unset path or a failed open is not tried again
// on every frame.
bool g_trace_read = false;

double per(double sum, uint32_t count) {
    return count ? sum / count : 0.0;
}

void fold_lifetime(const RbNetWindowStats& w) {
    g_life.intro_neutral += w.intro_neutral;
    g_life.postmatch_rule += w.postmatch_rule;
    g_life.select_frames += w.select_frames;
    g_life.loads += w.loads;
    g_life.forced += w.forced;
    g_life.phase_changes += w.phase_changes;
}

// Formats one window, given its length in milliseconds. Values from w cover this window, while
// g_life, g_whole_run and g_fighting cover the process, so w must already be folded into g_life
// for the totals to include it.
void report_lines(const RbNetWindowStats& w, double length_ms) {
    char depth[kDepthText] = "";
    size_t used = 0;
    // snprintf returns the length it wanted to write, so used can pass the buffer's size once the
    // text is cut. The check against sizeof then stops the loop before the subtraction could wrap.
    for (uint32_t d = 1; d < RB_NET_DEPTH_BINS; d++)
        if (w.depth[d] && used < sizeof depth)
            used += static_cast<size_t>(
                std::snprintf(depth + used, sizeof depth - used, " %u:%u", d, w.depth[d]));
    if (!used) std::snprintf(depth, sizeof depth, " -");
    uint32_t snd[RB_SND_COUNTERS];
    rb_sound_take_stats(snd, true);
    const RbNetSessionSlots& ns = rb_net_session();
    // Keeps the frame rate finite when two reports fall on the same clock reading.
    double ms = length_ms <= 0 ? 1.0 : length_ms;
    rb_net_log(
        "%u frames in %.1f s (%.1f fps), %u rollbacks (%u frames re-simulated, max depth %u, depth "
        "histogram%s), "
        "%.2f ms per rollback (max %.2f; restore %.2f ms of it), %u stalls (%.1f ms, %.1f ms of them in "
        "lockstep "
        "windows), %u frames ran on predicted input, %u time-sync sleeps (%.0f ms), avg advantage %.2f "
        "frames, "
        "commit avg %.2f ms, peer ack %u, desync mismatches %u, phase changes %u, sounds: %u started live, "
        "%u "
        "kept from a first run, %u new in re-simulated frames, %u from mispredicted frames played on, stops "
        "in "
        "re-simulated frames: %u repeats skipped, %u new not applied; %u status answers replayed; music/bank "
        "events: %u repeats skipped, %u new; back-to-back rollback passes %u",
        w.live_frames, length_ms / 1000.0, w.live_frames * 1000.0 / ms, w.rollbacks, w.resim_frames,
        w.max_depth, depth, per(w.resim_ms, w.rollbacks), w.resim_max_ms, per(w.restore_ms, w.rollbacks),
        w.stalls, w.stall_ms, w.lock_stall_ms, w.predicted_frames, w.corrections, w.sync_ms,
        per(w.advantage_sum, w.live_frames), per(w.commit_ms, w.live_frames), ns.peer_ack_frame(),
        ns.mismatch_count(), w.phase_changes, snd[RB_SND_STARTED_LIVE], snd[RB_SND_KEPT],
        snd[RB_SND_NEW_RESIM], snd[RB_SND_PLAYED_ON], snd[RB_SND_STOPS_SKIPPED],
        snd[RB_SND_STOPS_NOT_APPLIED], snd[RB_SND_STATUS_REPLAYED], snd[RB_SND_EVENTS_SKIPPED],
        snd[RB_SND_NEW_EVENTS], snd[RB_SND_BACK_TO_BACK]);
    // The "max" is the 0.99999 percentile: with 600 samples the threshold is 599, so it finds the
    // highest bin in use. It is therefore a bin's upper edge, and a longer frame shows as 200 ms.
    rb_net_log(
        "frame times (host live boundaries) this window p50 %.1f ms p99 %.1f ms max %.1f ms; whole run p50 "
        "%.1f "
        "p99 %.1f; intro frames with neutral input %u, post-match frames by rule %u, select screen frames in "
        "lockstep %u, loads %u, forced rollbacks %u",
        rb_net_percentile(w.frame_time, RB_NET_FRAME_BINS, 0.5),
        rb_net_percentile(w.frame_time, RB_NET_FRAME_BINS, 0.99),
        rb_net_percentile(w.frame_time, RB_NET_FRAME_BINS, 0.99999),
        rb_net_percentile(g_whole_run, RB_NET_FRAME_BINS, 0.5),
        rb_net_percentile(g_whole_run, RB_NET_FRAME_BINS, 0.99), g_life.intro_neutral, g_life.postmatch_rule,
        g_life.select_frames, g_life.loads, g_life.forced);
    uint64_t fighting = 0;
    for (uint32_t b : g_fighting)
        fighting += b;
    rb_net_log("frame times, whole run p50 %.1f p95 %.1f p99 %.1f ms; while fighting (%llu frames) p50 %.1f "
               "p95 %.1f "
               "p99 %.1f ms",
               rb_net_percentile(g_whole_run, RB_NET_FRAME_BINS, 0.5),
               rb_net_percentile(g_whole_run, RB_NET_FRAME_BINS, 0.95),
               rb_net_percentile(g_whole_run, RB_NET_FRAME_BINS, 0.99),
               static_cast<unsigned long long>(fighting),
               rb_net_percentile(g_fighting, RB_NET_FRAME_BINS, 0.5),
               rb_net_percentile(g_fighting, RB_NET_FRAME_BINS, 0.95),
               rb_net_percentile(g_fighting, RB_NET_FRAME_BINS, 0.99));
    char by_depth[kPerDepthText] = "";
    used = 0;
    for (uint32_t d = 1; d < RB_NET_DEPTH_BINS; d++)
        if (w.depth[d] && used < sizeof by_depth)
            used +=
                static_cast<size_t>(std::snprintf(by_depth + used, sizeof by_depth - used, " %u:%.1f/%.1f", d,
                                                  w.depth_sum_ms[d] / w.depth[d], w.depth_max_ms[d]));
    if (!used) std::snprintf(by_depth, sizeof by_depth, " -");
    // Avoids a division by zero in a window without re-simulated frames; the sums then print as
    // they are.
    uint32_t rf = w.resim_game_frames ? w.resim_game_frames : 1;
    rb_net_log(
        "re-simulated frames %u: per frame commit %.2f ms, rest of the boundary %.2f ms, game frame %.2f ms; "
        "rollbacks: main thread CPU %.1f of %.1f ms wall (%.1f ms not running: waits, preemption); "
        "restore+resim ms by depth (avg/max)%s; early rollbacks that ended after their tick %u (%.2f ms late "
        "on average, max %.2f); boundaries without an undo log %u, shadow refreshes %u; SPURS jobs run "
        "during "
        "re-simulations %ld",
        w.resim_game_frames, w.resim_commit_ms / rf, w.resim_rest_ms / rf, w.resim_game_ms / rf,
        w.rollback_cpu_ms, w.rollback_wall_ms, w.rollback_wall_ms - w.rollback_cpu_ms, by_depth,
        w.early_after_tick, per(w.early_tick_ms, w.early_after_tick), w.early_tick_max_ms,
        w.no_undo_boundaries, w.shadow_refreshes, static_cast<long>(w.spurs_jobs));
    char text[kCommitText];
    rb_commit_stats_text(text, sizeof text, true);
    rb_net_log("snapshots: %s", text);
    char restores[kRestoreText];
    rb_restore_stats_text(restores, sizeof restores, true);
    rb_net_log("restores: %s; heap pages the SPURS jobs fill, left out of the state: %u", restores,
               rb_job_pages_count());
    rb_net_log("early rollbacks (before the frame's tick, in the time it waited for it) %u of %u, %.1f ms "
               "waited for "
               "the tick after them; snapshots taken early %.2f ms per frame; direct-call cut hits %llu",
               w.early, w.rollbacks, w.tick_wait_ms, per(w.early_snapshot_ms, w.live_frames),
               static_cast<unsigned long long>(hook_cut_skipped_calls()));
}

const char* trace_path() {
    const char* v = env_get("QV_RB_HASH_TRACE");
    return v && v[0] ? v : nullptr;
}

// Writes one "address hash" line per page, to a name such as rb_frame_f000120.pages in the working
// directory. A frame committed again after a rollback overwrites its file, so the last commit's
// pages remain. If the file cannot be opened, the dump is skipped silently.
void write_pages(uint32_t frame) {
    char name[64];
    std::snprintf(name, sizeof name, "rb_frame_f%06u.pages", frame);
    std::FILE* f = std::fopen(name, "w");
    if (!f) return;
    for (const RbNetPageHash& p : rb_net_page_hashes())
        std::fprintf(f, "%08X %016llx\n", p.address, static_cast<unsigned long long>(p.hash));
    std::fclose(f);
}

// The forced rollback whose end frame is to be checked.
struct ForcedCheck {
    // One comparison at a time: a new rb_net_forced_keep replaces whatever was waiting.
    bool pending = false;
    uint32_t from = 0, to = 0;
    std::vector<RbNetPageHash> before;
} g_forced;

} // namespace

// Adds one measurement that counts as weight samples. Values outside the histogram go to its first
// or last bin, while sum keeps their real size, so the plain mean stays exact and the trimmed mean
// works from bins.
void rb_net_cost_add(RbNetCostHistogram& h, double ms, uint32_t weight) {
    // By the bins per millisecond, so that a whole number of bins lands in its own bin.
    int64_t bin = static_cast<int64_t>(ms * (1.0 / RB_NET_COST_BIN_MS));
    h.bins[std::clamp<int64_t>(bin, 0, RB_NET_COST_BINS - 1)] += weight;
    h.count += weight;
    h.sum += ms * weight;
}

// Mean of the middle 80 percent of the samples, so that a few stalls or preempted frames do not
// set the cost. Each bin counts as its midpoint. An empty histogram gives 0.
double rb_net_trimmed_mean(const RbNetCostHistogram& h) {
    if (h.count == 0) return 0;
    double n = static_cast<double>(h.count);
    double lo = kTrimLow * n, hi = kTrimHigh * n;
    if (hi <= 0) return h.sum / n;
    double count = 0, weight = 0, total = 0;
    for (uint32_t i = 0; i < RB_NET_COST_BINS && count < hi; i++) {
        double c = h.bins[i];
        if (c > 0) {
            // The share of this bin that lies between the two cuts, with samples numbered in bin
            // order. With 10 samples the cuts are 1 and 9, so a first bin holding 3 counts for 2.
            double part = std::min(count + c, hi) - std::max(count, lo);
            if (part > 0) {
                weight += part;
                total += (i + 0.5) * RB_NET_COST_BIN_MS * part;
            }
        }
        count += c;
    }
    return weight > 0 ? total / weight : h.sum / n;
}

// Returns the upper edge of the half-millisecond bin that holds the percentile, or 0 without
// samples. If bin 33 is the one reached, the answer is 34 * 0.5 = 17.0 ms.
double rb_net_percentile(const uint32_t* bins, uint32_t count, double p) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++)
        total += bins[i];
    if (total == 0) return 0;
    uint64_t threshold = static_cast<uint64_t>(static_cast<double>(total) * p), sum = 0;
    for (uint32_t i = 0; i < count; i++) {
        sum += bins[i];
        // Strictly greater: with 100 samples and p = 0.5 the threshold is 50, so the bin holding
        // the 51st sample is chosen. With p = 1 no bin passes, and the fixed top is returned.
        if (sum > threshold) return (i + 1) * kFrameBinMs;
    }
    return kFrameTopMs;
}

// Must run before the first report, which otherwise measures its length from clock zero. It leaves
// the counters in rb_net.win as they are.
void rb_net_stats_start() {
    g_window_start_us = rb_net_now_us();
    rb_net.window_live_frames = 0;
}

void rb_net_stats() {
    RbNetLoop& L = rb_net;
    int64_t now = rb_net_now_us();
    double length = static_cast<double>(now - g_window_start_us) / 1000.0;
    g_window_start_us = now;
    // Folding comes before the report, which prints the lifetime sums, and clearing comes last,
    // because the report and the totals both read the window.
    fold_lifetime(L.win);
    report_lines(L.win, length);
    rb_net_cost_window(false);
    L.total.frames += L.win.live_frames;
    L.total.rollbacks += L.win.rollbacks;
    L.total.stalls += L.win.stalls;
    L.win = {};
    L.window_live_frames = 0;
}

// Closes the cost window if it holds enough samples and gives the session three numbers: live
// milliseconds, milliseconds per restore, and milliseconds per re-simulated frame. Otherwise a
// normal call leaves the samples to grow until a later report, while a final call discards them.
void rb_net_cost_window(bool final) {
    CostWindow& c = g_cost;
    const RbNetSettings& s = rb_net_settings();
    uint32_t min_rollbacks = final ? kMinRollbacksFinal : kMinRollbacks;
    uint32_t min_live = final ? kMinLiveFinal : kMinLive;
    if (c.rollbacks < min_rollbacks) {
        if (final) rb_net_cost_window_reset();
        return;
    }
    // The present samples are preferred; the live ones stand in when too few of those exist. The
    // two are not mixed, and with neither large enough no cost is handed over.
    const RbNetCostHistogram* live = c.present.count >= min_live ? &c.present
                                     : c.live.count >= min_live  ? &c.live
                                                                 : nullptr;
    if (!live || c.frames == 0) {
        if (final) rb_net_cost_window_reset();
        return;
    }
    double live_ms = rb_net_trimmed_mean(*live), restore = rb_net_trimmed_mean(c.restore),
           resim = rb_net_trimmed_mean(c.resim);
    double resim_mean = c.resim.count ? c.resim.sum / static_cast<double>(c.resim.count) : 0;
    double live_mean = live->sum / static_cast<double>(live->count);
    double restore_mean = c.restore.count ? c.restore.sum / static_cast<double>(c.restore.count) : 0;
    // Even without the log setting, a line appears when trimming changed the result by more than a
    // fifth: a plain mean of 2.0 ms with a trimmed mean of 1.5 ms is below the 1.6 ms limit. The
    // restore cost is not part of this test.
    if (s.log || (c.resim.count && resim < kWarnShare * resim_mean) || live_ms < kWarnShare * live_mean)
        rb_net_log(
            "rollback cost window: live %.2f ms (mean %.2f), restore %.2f (%.2f), re-simulated frame %.2f "
            "(%.2f): the trimmed numbers count",
            live_ms, live_mean, restore, restore_mean, resim, resim_mean);
    rb_net_session().rollback_cost_update(live_ms, restore, resim);
    rb_net_cost_window_reset();
}

// Empties the histograms and also clears two flags kept in the loop's own state, so code that
// depends on those flags is affected by every reset, including the one after a successful
// hand-over.
void rb_net_cost_window_reset() {
    g_cost = {};
    rb_net.live_cycles_known = false;
    rb_net.live_ready = false;
}

// Returns false and leaves the outputs untouched while no loop runs. Either pointer may be null.
// The depth restarts with each successful call, even if it was not asked for, whereas the rollback
// count is not cleared here.
bool rb_net_take_rollback_stats(uint32_t* rollbacks, uint32_t* deepest) {
    RbNetLoop& L = rb_net;
    if (!L.running) return false;
    if (rollbacks) *rollbacks = L.line_rollbacks;
    if (deepest) *deepest = L.line_depth;
    L.line_depth = 0;
    return true;
}

void rb_net_cost_live(double ms) {
    rb_net_cost_add(g_cost.live, ms, 1);
}
void rb_net_cost_present(double ms) {
    rb_net_cost_add(g_cost.present, ms, 1);
}
// Splits a rollback into its restore and the frames run again. For 10 ms in total, 2 ms of restore
// and depth 4, it adds 2 ms per frame with weight 4, so deep rollbacks count by their frames. The
// depth must be at least 1, because it divides. Negative times, as from clock readings out of
// step, stay out of the histograms.
void rb_net_cost_rollback(double restore_ms, double total_ms, uint32_t depth) {
    CostWindow& c = g_cost;
    c.rollbacks++;
    c.restore_sum += restore_ms;
    c.resim_sum += total_ms - restore_ms;
    c.frames += depth;
    if (restore_ms >= 0) rb_net_cost_add(c.restore, restore_ms, 1);
    double per_frame = (total_ms - restore_ms) / depth;
    if (per_frame >= 0) rb_net_cost_add(c.resim, per_frame, depth);
}

void rb_net_frame_time(double ms, bool fighting) {
    // Two bins per millisecond: 16.7 ms goes to bin 33, and 199.5 ms or more goes to the last bin.
    uint32_t bin =
        static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(2 * ms), 0, RB_NET_FRAME_BINS - 1));
    rb_net.win.frame_time[bin]++;
    g_whole_run[bin]++;
    if (fighting) g_fighting[bin]++;
}

double rb_net_cycles_per_ms() {
    // Read once, at the first call, and kept for the life of the process. The fallback of 1 keeps
    // the result above zero for use as a divisor.
    static const double per_ms = host_tsc_hz() / 1000.0;
    return per_ms > 0 ? per_ms : 1.0;
}

// Lists pages in region order and then by address, leaving out those excluded from the state or
// from hashing. rb_net_forced_check pairs two such lists by index, so both must be taken under the
// same exclusions.
std::vector<RbNetPageHash> rb_net_page_hashes() {
    std::vector<RbNetPageHash> out;
    for (const RbRegion& r : RB_STATE_REGIONS)
        for (uint32_t a = r.address; a < r.address + r.length; a += RB_PAGE)
            if (!rb_state_is_excluded(a) && !rb_hash_is_excluded(a)) out.push_back({a, rb_page_hash(a)});
    return out;
}

// Remembers the page hashes before a forced rollback from one frame to an earlier one, for
// rb_net_forced_check to compare once the end frame is reached again. Without hashing on commit
// nothing is kept, and an older comparison still waiting is dropped.
void rb_net_forced_keep(uint32_t from, uint32_t to) {
    g_forced.pending = rb_store.hash_on_commit;
    if (!g_forced.pending) return;
    g_forced.from = from;
    g_forced.to = to;
    g_forced.before = rb_net_page_hashes();
}

uint32_t rb_net_forced_check(uint32_t frame, uint32_t target) {
    ForcedCheck& c = g_forced;
    // Another frame or target returns 0 but leaves the comparison waiting, so 0 does not by itself
    // mean that the pages matched.
    if (!c.pending || frame != c.from || target != c.to) return 0;
    c.pending = false;
    uint32_t differ = 0;
    std::string pages;
    std::vector<RbNetPageHash> now = rb_net_page_hashes();
    for (size_t i = 0; i < now.size() && i < c.before.size(); i++) {
        if (now[i].hash == c.before[i].hash) continue;
        // Each differing page is counted, but only the first 32 are named, which bounds the length
        // of the log line.
        if (differ++ < kForcedPagesNamed) {
            char text[16];
            std::snprintf(text, sizeof text, " %08X", now[i].address);
            pages += text;
        }
    }
    if (differ > kForcedPagesNamed) pages += " ...";
    if (differ)
        rb_net_log("forced rollback %u -> %u: %u page(s) differ:%s", c.from, c.to, differ, pages.c_str());
    return differ;
}

// Records the state hash of a commit in the frame's ring slot; frame 4100 uses slot 4. A
// re-simulated frame overwrites its earlier hash. The rings must already be allocated, as the
// pointer is used unchecked.
void rb_net_committed(uint32_t frame) {
    RbNetLoop& L = rb_net;
    L.rings->state_hash[frame & RB_NET_RING_MASK] = rb_store.hash_on_commit ? rb_state_hash() : 0;
    if (L.set.dump_at && frame >= L.set.dump_first && frame <= L.set.dump_last && rb_store.hash_on_commit)
        write_pages(frame);
}

// Adds a line to the hash trace with the frame, its state hash and its sync hash. The state hash
// comes from the ring without a tag check, so the frame must have been committed, and less than
// 4096 frames ago, or the slot holds another frame's value.
void rb_net_hash_handed(uint32_t frame, uint64_t sync_hash) {
    if (!g_trace_read) {
        g_trace_read = true;
        if (const char* path = trace_path()) g_trace = std::fopen(path, "w");
    }
    if (!g_trace) return;
    std::fprintf(g_trace, "%u %016llx %016llx\n", frame,
                 static_cast<unsigned long long>(rb_net.rings->state_hash[frame & RB_NET_RING_MASK]),
                 static_cast<unsigned long long>(sync_hash));
    // Flushed line by line, so the trace is complete up to the last frame even if the process ends
    // abruptly.
    std::fflush(g_trace);
}
