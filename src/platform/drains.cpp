// The loader drain and the side drain: a frame does not start while the game's loaders or its
// geometry manager still work, so that both PCs start it on the same data.
#include <chrono>
#include <string>
#include <thread>

#include "src/core/pending.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/match_rules.h"
#include "src/platform/replay_steps.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kStatFrames = 600;
constexpr uint32_t kLoaderLines = 60, kSideLines = 10;
constexpr uint32_t kQuietSeconds = 1, kFirstReportSeconds = 2, kLongWaitSeconds = 2;
constexpr uint32_t kEarlyStepSeconds = 3, kLateStepSeconds = 10, kEarlyUntilSeconds = 10;
constexpr uint32_t kGeometryCountOffset = 8;
constexpr double kUsPerMs = 1000.0;

// Times since the last statistics line. `lines` is left out of the reset, so it limits the log
// over the whole run.
struct LoaderStats {
    uint64_t frames, total_us, longest_us;
    uint32_t lines;
} g_loader;

struct SideStats {
    uint64_t boundaries, busy, drawing, total_us, longest_us;
    uint32_t lines;
} g_side;

uint64_t since_us(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Semaphore ids start at 1, so slot 0 is skipped. A slot counts only when it is marked for
// draining, has been waited on and its semaphore is busy now.
bool loaders_busy() {
    for (uint32_t id = 1; id < HOOK_DRAIN_SLOTS; id++)
        if (hook_fbc.drain[id] && hook_fbc.drain_waited[id] && hook_sem_busy(id)) return true;
    return false;
}

// During a replay playback the waits keep the viewer's controls alive.
void poll_replay() {
    if (net_replay_mode()) hook_replay_command_poll();
}

// Sleeps until the event or the end of the round, whichever comes first. A wake proves nothing by
// itself: both drains test their semaphores again afterwards.
void drain_round() {
    hook_fbc.drain_event.wait_for(std::chrono::milliseconds(hook_waits().drain_round_ms));
}

} // namespace

// Returns the milliseconds waited, or -1 when there was nothing to wait for. Callers test for x >=
// 0, because a very short wait is still a wait.
double hook_loader_drain(uint32_t frame) {
    const HookWaits& w = hook_waits();
    if (frame != 0 && frame % kStatFrames == 0) {
        if (g_loader.frames)
            net_log("loader drain: %llu frame(s) waited, %.1f ms total, longest %.1f ms (last 600 frames)",
                    static_cast<unsigned long long>(g_loader.frames), g_loader.total_us / kUsPerMs,
                    g_loader.longest_us / kUsPerMs);
        g_loader.frames = g_loader.total_us = g_loader.longest_us = 0;
    }
    // A setting can hold one chosen frame for a minimum time even though the loaders are idle.
    bool hold = hook_settings.drain_hold_ms != 0 && frame == hook_settings.drain_hold_frame;
    if (!loaders_busy() && !hold) return -1.0;
    Clock::time_point start = Clock::now();
    // The limits are counted in units of second_ms, so they shrink together: with second_ms at 10,
    // the first report comes after 20 ms. The log lines divide by the same unit.
    const uint64_t second_us = uint64_t{w.second_ms} * 1000;
    const uint64_t timeout_us = uint64_t{net_load_timeout_s()} * second_us;
    uint64_t next_report_s = kFirstReportSeconds;
    bool marked_loading = false;
    for (;;) {
        poll_replay();
        uint64_t waited = since_us(start);
        bool hold_done = !hold || waited >= uint64_t{hook_settings.drain_hold_ms} * 1000;
        if (!loaders_busy() && hold_done) break;
        drain_round();
        waited = since_us(start);
        // Short waits stay silent: until one second has passed, the loading mark, the session
        // test, the reports and the time limit are all skipped.
        if (waited < kQuietSeconds * second_us) continue;
        if (!marked_loading) {
            net_set_loading(true);
            marked_loading = true;
        }
        // Once the session has ended there is nobody to stay in step with, so the wait is given up
        // even if loaders are still busy.
        if (net_connect_failure_reason() || net_peer_lost_reason()) {
            net_log("frame %u: the session is over -- stopped waiting for the loaders after %.1f s", frame,
                    static_cast<double>(waited) / second_us);
            break;
        }
        if (waited >= next_report_s * second_us) {
            // Reports come at 2, 5, 8 and 11 seconds, then every 10 seconds: 21, 31 and so on. The
            // schedule moves on even when the line limit keeps a report out of the log.
            next_report_s += next_report_s < kEarlyUntilSeconds ? kEarlyStepSeconds : kLateStepSeconds;
            if (g_loader.lines < kLoaderLines) {
                g_loader.lines++;
                net_log("frame %u: loader threads still busy after %.0f s -- the frame waits for them (%s)",
                        frame, static_cast<double>(waited) / second_us,
                        hook_drain_sem_list(hook_fbc.drain).c_str());
            }
        }
        // A limit of 0 seconds means no limit.
        if (timeout_us && waited >= timeout_us) {
            unsigned long long seconds = net_load_timeout_s();
            net_log("frame %u: LOADING TOOK TOO LONG: the loader threads are still busy after %llu s (%s) -- "
                    "this "
                    "game ends the match (QV_NET_LOAD_TIMEOUT)",
                    frame, seconds, hook_drain_sem_list(hook_fbc.drain).c_str());
            net_abort_match("load_timeout",
                            "loading took too long on this PC (%llu s for one frame) -- the match ends",
                            seconds);
            break;
        }
    }
    // Each way out of the loop ends here, so the loading mark never outlives the wait.
    if (marked_loading) net_set_loading(false);
    uint64_t waited = since_us(start);
    g_loader.frames++;
    g_loader.total_us += waited;
    if (waited > g_loader.longest_us) g_loader.longest_us = waited;
    if (waited >= kLongWaitSeconds * second_us && g_loader.lines < kLoaderLines) {
        g_loader.lines++;
        net_log("frame %u: the loaders were busy for %.1f s; the frame went on once they were done", frame,
                static_cast<double>(waited) / second_us);
    }
    return static_cast<double>(waited) / kUsPerMs;
}

// Waits for the geometry manager only; the draw manager is counted for the statistics but never
// waited for.
void hook_side_drain(uint32_t frame) {
    if (frame != 0 && frame % kStatFrames == 0 && g_side.boundaries) {
        net_log("side drain: geometry manager busy at %llu of %llu boundaries (waited %.1f ms, longest %.2f "
                "ms), draw "
                "manager running at %llu",
                static_cast<unsigned long long>(g_side.busy),
                static_cast<unsigned long long>(g_side.boundaries), g_side.total_us / kUsPerMs,
                g_side.longest_us / kUsPerMs, static_cast<unsigned long long>(g_side.drawing));
        g_side = {0, 0, 0, 0, 0, g_side.lines};
    }
    g_side.boundaries++;
    if (game_peek64(hook_addrs.draw + HOOK_DRAW_PENDING_OFFSET) != 0) g_side.drawing++;
    uint32_t id = game_peek32(hook_addrs.loader + HOOK_LOADER_SEM_OFFSET);
    // The id is read from guest memory and indexes the semaphore table as id - 1, so 0 or an id
    // above the table's end must stop here.
    if (id < 1 || id > HOOK_SEM_IDS) return;
    hook_fbc.side_drain_sem.store(id);
    // A manager parked on its semaphore has no work left, which is the usual way out without
    // waiting.
    if (!lv2_semaphore_table[id - 1].active.load() || hook_sem_parked(id)) return;
    g_side.busy++;
    // With the drain switched off, busy boundaries are still counted, so the statistics show how
    // often it would have waited.
    if (!hook_settings.side_drain) return;
    Clock::time_point start = Clock::now();
    const uint64_t limit_us = uint64_t{hook_waits().side_limit_ms} * 1000;
    while (!hook_sem_parked(id)) {
        poll_replay();
        drain_round();
        // Unlike the loader drain, running out of time here does not end the match: the frame goes
        // on with the manager still busy. The test follows a round, so at least one round is
        // waited.
        if (since_us(start) > limit_us) {
            if (g_side.lines < kSideLines) {
                g_side.lines++;
                net_log("frame %u: geometry manager still busy after 2 s, going on (count %d, semaphore %u)",
                        frame, static_cast<int32_t>(game_peek32(hook_addrs.loader + kGeometryCountOffset)),
                        id);
            }
            break;
        }
    }
    uint64_t waited = since_us(start);
    g_side.total_us += waited;
    if (waited > g_side.longest_us) g_side.longest_us = waited;
}
