/*
 * Samples the call stack of the thread that starts it and reports where its time goes by guest
 * function, runtime block and call chain. A sampler thread appends raw host addresses to a
 * preallocated buffer; no lookup into guest functions happens until the report has stopped and
 * joined it. The report then splits the buffer into samples, resolves each into the maps of g_prof
 * and writes the log lines and a chain file. The maps add up over successive windows until
 * rb_prof_reset clears them.
 */
#include "rollback/profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/cpu.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/thread_sample.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the sampler writes; a sampler that outlives the report's wait keeps its window, never freed.
struct Window {
    // Samples back to back, innermost address first, each closed by a 0.
    std::vector<uint64_t> buffer;
    std::atomic<uint64_t> samples{0};
    std::atomic<int64_t> walk_ns{0};
    // Set as the sampler's last access to the window; after an acquire load sees it, the buffer
    // can be read.
    std::atomic<int> ended{0};
    HostProcessMap map;
    // The thread that called rb_prof_start.
    uint64_t target = 0;
    int64_t interval_ns = 0;
};

struct Prof {
    std::atomic<int> running{0};
    std::unique_ptr<Window> window;
    std::thread sampler;
    Clock::time_point started;
    uint32_t total = 0;
    std::map<uint32_t, int> incl, self;
    std::map<uint64_t, int> runtime;
    std::map<std::string, int> chains;
    int join_ms = RB_PROF_JOIN_MS;
};
Prof g_prof;

struct Capture {
    Window* w;
};

void take(const HostThreadRegs* regs, void* arg) {
    Window* w = static_cast<Capture*>(arg)->w;
    uintptr_t out[RB_PROF_DEPTH];
    int n = host_frame_walk(regs, &w->map, out, RB_PROF_DEPTH);
    for (int i = 0; i < n; i++)
        w->buffer.push_back(out[i]); // within the reserved capacity: no allocation
    w->buffer.push_back(0);
}

void sample_loop(Window* w) {
    Capture c{w};
    while (g_prof.running.load(std::memory_order_acquire)) {
        // Room is needed for a full stack plus its 0. Sampling ends early rather than let
        // push_back reallocate while the target is stopped, since the stopped thread might hold
        // the allocator's lock.
        if (w->buffer.capacity() - w->buffer.size() < RB_PROF_DEPTH + 1) break;
        Clock::time_point t0 = Clock::now();
        if (host_thread_sample(w->target, take, &c)) w->samples.fetch_add(1, std::memory_order_relaxed);
        Clock::time_point t1 = Clock::now();
        w->walk_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
                             std::memory_order_relaxed);
        // Spins instead of sleeping. The interval runs from t0, so it includes the walk, and a
        // walk longer than the interval is followed at once by the next sample.
        while (g_prof.running.load(std::memory_order_relaxed) &&
               std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() <
                   w->interval_ns)
            host_cpu_pause();
    }
    w->ended.store(1, std::memory_order_release);
}

template <class Map> std::vector<std::pair<typename Map::key_type, int>> ranked(const Map& m) {
    std::vector<std::pair<typename Map::key_type, int>> v(m.begin(), m.end());
    // Stable, so entries with equal counts stay in the map's key order.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return v;
}

double share(int count, uint32_t total) {
    return total ? count * 100.0 / total : 0.0;
}

// One sample, innermost address first, into the four maps.
void process(const uint64_t* a, int n, uintptr_t base) {
    Prof& p = g_prof;
    std::vector<uint32_t> stack;
    uint64_t block = 0;
    auto push = [&](uint32_t fn) {
        // Only adjacent repeats merge: A, A, B becomes A, B, while A, B, A stays as it is.
        if (fn && (stack.empty() || stack.back() != fn)) stack.push_back(fn);
    };
    for (int i = 0; i < n; i++) {
        uintptr_t start = host_function_start(a[i]);
        if (i == 0) {
            uint32_t fn = hook_host_to_guest(a[i], nullptr);
            // The innermost address may lie anywhere in a function, so its guest match counts only
            // if the containing host function maps to the same guest function, or if its start is
            // unknown.
            bool counted = fn && (!start || hook_host_fn_to_guest(start) == fn);
            if (counted)
                push(fn);
            else if (a[i] >= base && a[i] - base < RB_PROF_RUNTIME_SPAN)
                block = (a[i] - base) & ~(RB_PROF_BLOCK - 1);
        } else {
            // Outer entries lie inside their callers, so they are looked up by the start of the
            // containing host function.
            push(hook_host_fn_to_guest(start ? start : a[i]));
        }
    }
    p.total++;
    // Without a guest function the sample goes only to a runtime block or the outside bucket, but
    // it still counts in the total.
    if (stack.empty()) {
        p.runtime[block ? block : RB_PROF_OUTSIDE]++;
        return;
    }
    p.self[stack.front()]++;
    // A runtime address with guest callers counts twice: as self time of the nearest guest
    // function and in its block. The two sections therefore overlap.
    if (block) p.runtime[block]++;
    std::vector<uint32_t> seen;
    std::string chain;
    // Walks from the outermost caller inwards. A stack of 0x1234 called by 0xABCDEF gives the
    // chain ABCDEF;001234; with self time on 0x1234.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        char fn[16];
        std::snprintf(fn, sizeof fn, "%06X;", *it);
        chain += fn;
        // A recursive function gets one inclusive count per sample, so its share cannot exceed
        // 100%.
        if (std::find(seen.begin(), seen.end(), *it) == seen.end()) {
            seen.push_back(*it);
            p.incl[*it]++;
        }
    }
    p.chains[chain]++;
}

void write_reports(const char* name, const Window& w, double walk_share) {
    Prof& p = g_prof;
    rb_log(
        "%s: %llu samples this window, %d in total (%.1f%% of this window's time in the stack walk cost is "
        "excluded from cycle counts)",
        name, static_cast<unsigned long long>(w.samples.load()), static_cast<int>(p.total), walk_share);
    struct Section {
        const char* title;
        const std::map<uint32_t, int>* counts;
        int rows;
    };
    for (const Section& s :
         {Section{"incl", &p.incl, RB_PROF_INCL_ROWS}, Section{"self", &p.self, RB_PROF_SELF_ROWS}}) {
        rb_log_line("S --- %s %s (of %d samples) ---", name, s.title, static_cast<int>(p.total));
        int row = 0;
        for (const auto& [fn, count] : ranked(*s.counts)) {
            if (row++ == s.rows) break;
            rb_log_line("S %s %08X %d %.1f%%", s.title, fn, count, share(count, p.total));
        }
    }
    int row = 0;
    for (const auto& [block, count] : ranked(p.runtime)) {
        if (row++ == RB_PROF_RUNTIME_ROWS) break;
        rb_log_line("S rt rva %08llX %d %.1f%%", static_cast<unsigned long long>(block), count,
                    share(count, p.total));
    }
    std::string file = std::string("rb_prof_") + name + ".txt";
    std::FILE* f = host_fs_open(file.c_str(), "w");
    if (!f) return;
    for (const auto& [chain, count] : p.chains)
        std::fprintf(f, "%s %d\n", chain.c_str(), count);
    std::fclose(f);
}

bool wait_ended(const Window& w, int ms) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!w.ended.load(std::memory_order_acquire)) {
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

int64_t rb_prof_interval_us(const char* text) {
    if (!text) return RB_PROF_INTERVAL_US;
    // Text without a leading number parses as 0 and is clamped into the permitted range; only a
    // null pointer selects the default.
    return std::clamp<int64_t>(std::strtoll(text, nullptr, 10), RB_PROF_INTERVAL_MIN_US,
                               RB_PROF_INTERVAL_MAX_US);
}

void rb_prof_start() {
    Prof& p = g_prof;
    if (p.running.load()) return;
    auto w = std::make_unique<Window>();
    w->interval_ns = rb_prof_interval_us(env_get("QV_RB_SAMPLE_US")) * 1000;
    w->buffer.reserve(RB_PROF_BUFFER);
    w->target = host_thread_id();
    // Read before any stop: nothing looked up while the thread is stopped takes a lock.
    host_process_map_read(&w->map);
    p.window = std::move(w);
    p.started = Clock::now();
    // Set before the thread exists, because the sampler would leave its loop at once if it found
    // the flag clear.
    p.running.store(1, std::memory_order_release);
    p.sampler = std::thread(sample_loop, p.window.get());
}

bool rb_prof_running() {
    return g_prof.running.load() != 0;
}

uint64_t rb_prof_window_samples() {
    return g_prof.window ? g_prof.window->samples.load() : 0;
}

void rb_prof_set_join_ms(int ms) {
    g_prof.join_ms = ms;
}

void rb_prof_report(const char* name) {
    Prof& p = g_prof;
    // The exchange lets one caller stop a given window; without a running window the call does
    // nothing.
    if (!p.running.exchange(0)) return;
    Window* w = p.window.get();
    if (!wait_ended(*w, p.join_ms)) {
        // Freeing the buffer now would free it under the sampler: both are left to it for good.
        rb_log("%s: the sampler has not ended after %d ms; its %llu samples are not reported and its buffer "
               "is kept",
               name, p.join_ms, static_cast<unsigned long long>(w->samples.load()));
        p.sampler.detach();
        (void)p.window.release();
        return;
    }
    p.sampler.join();
    int64_t window_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p.started).count();
    double walk_share = window_ns > 0 ? w->walk_ns.load() * 100.0 / static_cast<double>(window_ns) : 0.0;
    uintptr_t base = w->map.own >= 0 ? w->map.modules[w->map.own].base : 0;
    const std::vector<uint64_t>& b = w->buffer;
    // Each run up to a 0 is one sample: p, q, 0, r, 0 yields two. A lone 0 is a walk that found no
    // frames and lands in the outside bucket.
    for (size_t at = 0; at < b.size();) {
        size_t end = at;
        while (end < b.size() && b[end] != 0)
            end++;
        process(b.data() + at, static_cast<int>(end - at), base);
        at = end + 1;
    }
    write_reports(name, *w, walk_share);
    p.window.reset();
}

// Clears only the accumulated results; a running window keeps sampling and enters the emptied maps
// at its report.
void rb_prof_reset() {
    Prof& p = g_prof;
    p.incl.clear();
    p.self.clear();
    p.runtime.clear();
    p.chains.clear();
    p.total = 0;
}
