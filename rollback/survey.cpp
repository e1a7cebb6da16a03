/*
 * Samples the host's write watch at each frame boundary and turns it into log lines about which
 * guest pages get written. The first boundary sets up the counters, lists the committed regions
 * and discards one watch pass as a baseline. Later boundaries run a pass that adds to per-page
 * frame counts, optionally sleep and run a second pass into separate park counts, then
 * periodically print and clear both tables. Each pass resets the watch, so a pass sees just the
 * writes since the one before it, and the order of passes decides which table a write lands in. A
 * failed watch query leaves only timing and counter lines for the rest of the run.
 */
#include "rollback/survey.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"

RbSurvey rb_survey;

namespace {

constexpr uint64_t kSurveyGuestSpace = 0x100000000ull;
// 64 MB is 16384 pages of 4 KB, well below the 65536 entries of kBuffer, so one query cannot fill
// the buffer and lose pages.
constexpr uint64_t kChunk = 0x4000000;
constexpr uint32_t kBuffer = 0x10000;
constexpr uint32_t kFailureLines = 3;
constexpr uint32_t kRegionsEvery = 600, kSceneEvery = 100;
constexpr int kFirstChain = 12, kLaterChain = 10;
constexpr uint32_t kProtReadWrite = 0x04;
constexpr uint32_t kDataStart = 0x10000000, kMidStart = 0x20000000, kStackStart = 0xD0000000;
constexpr uint32_t kScUs = 0x104CCDF8, kRiUs = 0x104CCE40, kWiUs = 0x104CCE3C, kSceneUs = 0x10532DF0;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Looks up vm_base on every call when no memory is set, so the survey object may exist before
// vm_base has its value.
uint8_t* base(const RbSurvey& s) {
    return s.memory ? s.memory : vm_base;
}

// Guest words are big-endian, so they are assembled byte by byte: 12 34 56 78 gives 0x12345678
// whatever the host's byte order.
uint32_t peek32(const RbSurvey& s, uint32_t a) {
    const uint8_t* p = base(s) + a;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t peek64(const RbSurvey& s, uint32_t a) {
    return uint64_t{peek32(s, a)} << 32 | peek32(s, a + 4);
}

// Each bound belongs to the class above it: 0x0FFFFFFF gives 0, 0x10000000 gives 1.
uint32_t class_of(uint32_t a) {
    return a < kDataStart ? 0 : a < kMidStart ? 1 : a < kStackStart ? 2 : 3;
}

struct GuestWords {
    uint64_t clk, vb;
    uint32_t sc, ri, wi;
};
GuestWords words(const RbSurvey& s) {
    return {peek64(s, game_clock_addr), peek64(s, game_clock_addr + 8), peek32(s, kScUs), peek32(s, kRiUs),
            peek32(s, kWiUs)};
}

} // namespace

// Text that is not a number becomes 0 through atol, which for the two "every" settings switches
// the feature off.
RbSurveySettings rb_survey_settings_from_env() {
    RbSurveySettings o;
    auto read = [](const char* name, uint32_t fallback) {
        const char* v = env_get(name);
        return v ? static_cast<uint32_t>(std::atol(v)) : fallback;
    };
    o.park_every = read("QV_RB_PARK_EVERY", o.park_every);
    o.park_ms = read("QV_RB_PARK_MS", o.park_ms);
    o.summary_every = read("QV_RB_SUMMARY", o.summary_every);
    return o;
}

void rb_survey_regions(RbSurvey& s) {
    s.regions.clear();
    // The counter is 64-bit because the end of the 4 GB space does not fit in 32 bits; a 32-bit
    // one would wrap and never finish.
    for (uint64_t g = 0; g < kSurveyGuestSpace; g += HOST_VM_GRANULE) {
        const uint8_t* at = base(s) + g;
        if (!host_vm_granule_committed(at) || !host_vm_page_readable(at)) continue;
        // Granules come in ascending order, so comparing with the last region's end is enough to
        // merge neighbours into one.
        if (!s.regions.empty() && s.regions.back().offset + s.regions.back().size == g)
            s.regions.back().size += HOST_VM_GRANULE;
        else
            s.regions.push_back({g, HOST_VM_GRANULE, kProtReadWrite});
    }
}

// `counts` must hold RB_SURVEY_PAGES entries, since it is indexed by guest page number. `classes`
// may be null; otherwise the caller zeroes it, as the pass only adds.
uint32_t rb_survey_count(RbSurvey& s, std::vector<uint16_t>& counts, uint32_t* classes) {
    if (s.buffer.size() != kBuffer) s.buffer.assign(kBuffer, nullptr);
    uint32_t total = 0;
    for (const RbSurveyRegion& r : s.regions)
        for (uint64_t off = 0; off < r.size; off += kChunk) {
            uint64_t len = std::min(kChunk, r.size - off);
            // Passed in as the buffer's capacity and read back as the number of pages reported, so
            // it is set again for every chunk.
            size_t n = s.buffer.size();
            if (!host_vm_watch_fetch(base(s) + r.offset + off, len, true, s.buffer.data(), &n)) {
                if (s.failure_lines++ < kFailureLines)
                    rb_log("GetWriteWatch failed at 0x%08llX+0x%llX: %lu (is PS3_VM_WRITE_WATCH=1 set?)",
                           static_cast<unsigned long long>(r.offset + off),
                           static_cast<unsigned long long>(len), static_cast<unsigned long>(errno));
                s.watch_failed = true;
                // Counts added from earlier chunks of this pass stay in the tables although the
                // result is 0.
                return 0;
            }
            for (size_t i = 0; i < n; i++) {
                auto a = static_cast<uint32_t>(static_cast<uint8_t*>(s.buffer[i]) - base(s));
                uint16_t& c = counts[a >> 12];
                if (c != RB_SURVEY_SATURATED) c++;
                if (classes) classes[class_of(a)]++;
            }
            total += static_cast<uint32_t>(n);
        }
    return total;
}

void rb_survey_summary(const char* name, std::vector<uint16_t>& counts, uint32_t n) {
    if (n == 0) return;
    // Both thresholds round up. With n = 300, half is 150 and warm_floor is 30: a page counted 149
    // times is warm, one counted 29 times is merely touched.
    uint32_t half = (n + 1) / 2, warm_floor = (n + 9) / 10;
    struct Run {
        uint32_t first, pages;
        uint64_t sum;
    };
    std::vector<Run> runs;
    uint64_t touched = 0, hot = 0, warm = 0;
    for (uint32_t p = 0; p < RB_SURVEY_PAGES; p++) {
        uint32_t c = counts[p];
        if (c == 0) continue;
        touched++;
        if (c < half) {
            warm += c >= warm_floor;
            continue;
        }
        hot++;
        // Extends the run only when this page directly follows it; a single cooler page between
        // two hot ones splits them.
        if (!runs.empty() && runs.back().first + runs.back().pages == p) {
            runs.back().pages++;
            runs.back().sum += c;
        } else {
            runs.push_back({p, 1, c});
        }
    }
    rb_log("%s over %u frames: %llu pages touched at all, %llu pages dirty in >= half the frames (%llu KB), "
           "%llu hot runs",
           name, n, static_cast<unsigned long long>(touched), static_cast<unsigned long long>(hot),
           static_cast<unsigned long long>(hot * 4), static_cast<unsigned long long>(runs.size()));
    // The average is over pages and frames: two pages with counts 150 and 300 over 300 frames give
    // 450 * 100 / 600 = 75%.
    for (const Run& r : runs)
        rb_log_line("%s-RUN %08X +%06X pages %u avg %.0f%%", name, r.first * 4096u, r.pages * 4096u, r.pages,
                    static_cast<double>(r.sum) * 100.0 / (static_cast<double>(r.pages) * n));
    rb_log("%s: %llu warm pages (dirty in 10%%..50%% of frames)", name,
           static_cast<unsigned long long>(warm));
    std::string mb;
    uint64_t last = ~0ull;
    char item[8];
    // Lists each megabyte holding a hot page once: 256 pages make 1 MB, so page 0x10012 prints as
    // 100. Runs ascend, so remembering the last value is enough to drop repeats, and its all-ones
    // start lets megabyte 0 through.
    for (const Run& r : runs)
        for (uint32_t p = r.first; p < r.first + r.pages; p++)
            if ((p >> 8) != last) {
                last = p >> 8;
                std::snprintf(item, sizeof item, " %03llX", static_cast<unsigned long long>(last));
                mb += item;
            }
    rb_log_line("%s-MB%s", name, mb.c_str());
    // Starts the next window from zero; the caller has to reset its matching frame count too, or
    // the thresholds would no longer fit the counts.
    std::fill(counts.begin(), counts.end(), 0);
}

void rb_survey_frame_at(RbSurvey& s, const PpuContext* ctx, uint32_t f, double uc, double fl) {
    if (!s.started) {
        s.started = true;
        s.start_s = s.previous_s = now_s();
        s.frame_counts.assign(RB_SURVEY_PAGES, 0);
        s.park_counts.assign(RB_SURVEY_PAGES, 0);
        s.buffer.assign(kBuffer, nullptr);
        rb_survey_regions(s);
        uint64_t total = 0;
        for (const RbSurveyRegion& r : s.regions) {
            rb_log("committed region 0x%08llX size 0x%llX prot 0x%lX",
                   static_cast<unsigned long long>(r.offset), static_cast<unsigned long long>(r.size),
                   static_cast<unsigned long>(r.protection));
            total += r.size;
        }
        rb_log("committed total %llu MB", static_cast<unsigned long long>(total >> 20));
        rb_log("frame boundary on main thread (ctx tid %llu, r1=0x%08llX): %s",
               static_cast<unsigned long long>(ctx ? ctx->tid : 0),
               static_cast<unsigned long long>(ctx ? ctx->gpr[1] : 0),
               hook_guest_backtrace(kFirstChain).c_str());
        hook_dump_threads();
        // Run for its reset: pages written before the first boundary would otherwise be charged to
        // the next frame. Their counts are cleared and frames_counted stays untouched.
        rb_survey_count(s, s.frame_counts, nullptr);
        std::fill(s.frame_counts.begin(), s.frame_counts.end(), 0);
        return;
    }
    double t_now = now_s(), t = t_now - s.start_s;
    double dt = (t_now - s.previous_s) * 1000.0;
    s.previous_s = t_now;
    GuestWords w = words(s);
    if (f % kRegionsEvery == 0) {
        // Memory committed between two scans goes uncounted until the next one.
        rb_survey_regions(s);
        rb_log("frame %u (%.1fs, clk %llu): %s", f, t, static_cast<unsigned long long>(w.clk),
               hook_guest_backtrace(kLaterChain).c_str());
    }
    if (f % kSceneEvery == 0) {
        uint32_t scene = peek32(s, kSceneUs);
        // A null scene pointer prints vtable 0 instead of reading guest address 0.
        rb_log_line("F %u scene %08X vtable %08X", f, scene, scene ? peek32(s, scene) : 0);
    }
    if (s.watch_failed) {
        rb_log_line("F %u t %.2f dt %.2f clk %llu vb %llu sc %u ri %u wi %u", f, t, dt,
                    static_cast<unsigned long long>(w.clk), static_cast<unsigned long long>(w.vb), w.sc, w.ri,
                    w.wi);
        return;
    }
    uint32_t classes[RB_SURVEY_CLASSES] = {};
    double tw = now_s();
    uint32_t dirty = rb_survey_count(s, s.frame_counts, classes);
    double ww = (now_s() - tw) * 1000.0;
    s.frames_counted++;
    rb_log_line("F %u t %.2f dt %.2f uc %.2f fl %.2f dirty %u main %u data %u mid %u stack %u clk %llu vb "
                "%llu sc %u ri "
                "%u wi %u ww %.2fms",
                f, t, dt, uc, fl, dirty, classes[0], classes[1], classes[2], classes[3],
                static_cast<unsigned long long>(w.clk), static_cast<unsigned long long>(w.vb), w.sc, w.ri,
                w.wi, ww);
    // The frame's pass has just reset the watch and this thread sleeps, so the second pass reports
    // writes made during the park. It resets the watch again, which keeps those pages out of the
    // next frame's count. Testing park_every first also avoids a modulo by zero.
    if (s.settings.park_every && f % s.settings.park_every == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.settings.park_ms));
        uint32_t park[RB_SURVEY_CLASSES] = {};
        uint32_t n = rb_survey_count(s, s.park_counts, park);
        s.parks_counted++;
        rb_log_line("PARK %u ms %u dirty %u main %u data %u mid %u stack %u", f, s.settings.park_ms, n,
                    park[0], park[1], park[2], park[3]);
        // Keeps the sleep out of the next frame's dt.
        s.previous_s = now_s();
    }
    // Comes after the park so that a frame doing both, such as 600 with the defaults, has its park
    // in this summary.
    if (s.settings.summary_every && f % s.settings.summary_every == 0) {
        rb_survey_summary("FRAME", s.frame_counts, s.frames_counted);
        rb_survey_summary("PARK", s.park_counts, s.parks_counted);
        s.frames_counted = s.parks_counted = 0;
        std::fflush(stderr);
    }
}

void rb_survey_frame(const PpuContext* ctx) {
    // Settings are read before the first boundary only, as rb_survey_frame_at sets `started`;
    // later changes to the environment have no effect.
    if (!rb_survey.started) rb_survey.settings = rb_survey_settings_from_env();
    // Frame 0 is the set-up call, so with the default of 300 the first summary covers frames 1 to
    // 300.
    rb_survey_frame_at(rb_survey, ctx, rb_survey.calls++, 0, 0);
}
