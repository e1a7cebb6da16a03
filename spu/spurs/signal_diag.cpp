/*
 * Holds the diagnostic side of task signals: signal rates by task and calling site, the limit for
 * a wait, and the optional event-flag reply to a wait object. The rates and the seen objects live
 * in two fixed tables, each under its own mutex. Rates are printed from within a counting call, so
 * nothing is told while no signal arrives. Each environment setting is held in a function-local
 * static.
 */
#include "spu/spurs/signal_diag.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "spu/spurs/event_flag.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kStatsEntries = 32;
constexpr int64_t kStatsPeriodMs = 5000;
constexpr int kReplyObjects = 8;
constexpr int kReplyLinesMax = 8;
constexpr uint32_t kReplyFlagOffset = 0x100;
constexpr uint16_t kReplyBit = 1;

struct StatsEntry {
    uint32_t taskset, task;
    const void* caller;
    uint64_t count;
};
struct Stats {
    std::mutex lock;
    StatsEntry entries[kStatsEntries];
    int used = 0;
    // Negative until the first counted signal starts a period.
    int64_t period_start_ms = -1;
};
Stats g_stats;

struct Replies {
    std::mutex lock;
    uint32_t objects[kReplyObjects];
    int count = 0;
};
Replies g_replies;
std::atomic<int> g_reply_lines{0};

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void spurs_signal_stats_count(uint32_t taskset, uint32_t task, const void* caller) {
    static EnvSwitch on{"SPU_SIG_STATS", ENV_SET};
    if (!on.on()) return;
    std::lock_guard<std::mutex> hold(g_stats.lock);
    const int64_t now = now_ms();
    if (g_stats.period_start_ms < 0) g_stats.period_start_ms = now;
    int i = 0;
    while (i < g_stats.used && !(g_stats.entries[i].taskset == taskset && g_stats.entries[i].task == task &&
                                 g_stats.entries[i].caller == caller))
        i++;
    // When the table is full and the key is new, i stays equal to used and the count below is
    // skipped.
    if (i == g_stats.used && g_stats.used < kStatsEntries)
        g_stats.entries[g_stats.used++] = {taskset, task, caller, 0};
    if (i < g_stats.used) g_stats.entries[i].count++;
    const int64_t elapsed = now - g_stats.period_start_ms;
    if (elapsed < kStatsPeriodMs) return;
    for (int k = 0; k < g_stats.used; k++) {
        const StatsEntry& e = g_stats.entries[k];
        // Scales to the real length of the period, at least 5000 ms here: 60 signals in 6000 ms
        // print as 10.0/s.
        std::printf("[sig-stats] taskset=0x%08X task=%u caller=%p %.1f/s\n", e.taskset, e.task, e.caller,
                    static_cast<double>(e.count) * 1000.0 / static_cast<double>(elapsed));
    }
    g_stats.used = 0;
    g_stats.period_start_ms = now;
}

uint32_t spurs_signal_stats_entries() {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return static_cast<uint32_t>(g_stats.used);
}

uint32_t spurs_wait_drain_seconds() {
    static const int seconds = env_int("ZNB_WS_DRAIN", -1);
    // Unset or negative means no limit, 0 is raised to 1, and 5 stays 5.
    return seconds < 0 ? 0 : seconds < 1 ? 1 : static_cast<uint32_t>(seconds);
}

void spurs_ef_spu_reply(uint32_t object) {
    static const int mode = env_int("SPURS_EF_SPU_REPLY", 0);
    if (!mode || !object) return;
    bool reply = mode >= 2;
    {
        std::lock_guard<std::mutex> hold(g_replies.lock);
        for (int i = 0; i < g_replies.count && !reply; i++)
            reply = g_replies.objects[i] == object;
        // A first sighting is only remembered. Once the list is full, further objects are not
        // added and so get no reply in mode 1.
        if (!reply && g_replies.count < kReplyObjects) g_replies.objects[g_replies.count++] = object;
    }
    // The list's lock is already released here, so it is not held while the event flag is set.
    if (!reply) return;
    spurs_event_flag_set_from_spu(object + kReplyFlagOffset, kReplyBit);
    if (report_turn(g_reply_lines, kReplyLinesMax))
        std::printf("[spu] SPU-REPLY: set flag 0x%08X for object 0x%08X (cycle complete)\n",
                    object + kReplyFlagOffset, object);
}
