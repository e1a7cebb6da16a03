/*
 * Prints diagnostics for the semaphore calls, most of them behind environment switches and with a
 * cap on the number of lines. The handlers call in with the id and guest context before, during or
 * after their work, and nothing here changes a semaphore. Counters are atomic because guest
 * threads report concurrently; the table of bad ids has its own mutex.
 */
#include "src/kernel/lv2_semaphore_diag.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr int kBadIdPairs = 32;

// Separate counters, so that one busy kind of message cannot use up the turns of another.
std::atomic<int> g_post_logs{0}, g_tid_wait_logs{0}, g_tid_post_logs{0}, g_waitdbg_logs{0}, g_errdbg_logs{0};
std::atomic<int> g_overflow_logs{0}, g_trywait_logs{0}, g_chain_waits{0}, g_chain_posts{0};
std::atomic<uint64_t> g_waits{0};
EnvSwitch g_waitdbg{"SEM_WAITDBG", ENV_SET};
EnvSwitch g_semtid{"SEMTID", ENV_SET};
EnvSwitch g_errdbg{"SEM_ERRDBG", ENV_SET};
EnvSwitch g_semtrace{"PS3_SEMTRACE", ENV_SET};
EnvSwitch g_breadcrumb{"PS3_BREADCRUMB", ENV_SET};
EnvSwitch g_semchain{"SEMCHAIN", ENV_SET};
EnvSwitch g_badid{"SEM_BADID", ENV_SET};

// The pairs of id and calling address already reported; `lock` guards the arrays and the count.
struct BadIdPairs {
    std::mutex lock;
    uint32_t id[kBadIdPairs];
    uint32_t lr[kBadIdPairs];
    int count = 0;
} g_bad_ids;

// True for a pair not seen yet; remembered while there is room.
bool new_bad_id_pair(uint32_t id, uint32_t lr) {
    BadIdPairs& p = g_bad_ids;
    std::lock_guard<std::mutex> hold(p.lock);
    // Both parts must match, so the same bad id used from a second place in the guest code is
    // reported again.
    for (int i = 0; i < p.count; i++)
        if (p.id[i] == id && p.lr[i] == lr) return false;
    if (p.count < kBadIdPairs) {
        p.id[p.count] = id;
        p.lr[p.count++] = lr;
    }
    // Also reached with the table full: a pair beyond the 32 remembered ones counts as new each
    // time it comes.
    return true;
}

} // namespace

void lv2_sem_diag_wait(const PpuContext* ctx, uint32_t id, uint64_t timeout) {
    // The switch is tested before report_turn, so no turns are used while it is off.
    if (g_waitdbg.on() && report_turn(g_waitdbg_logs, 20))
        std::fprintf(stderr, "[sem] wait(id=%u) tid=%llu%c", id, static_cast<unsigned long long>(ctx->tid),
                     '\n');
    // The cap is tested inside the branch, so once it is used up the verbose line does not step
    // in.
    if (g_semtid.on()) {
        if (report_turn(g_tid_wait_logs, 60000))
            std::fprintf(stderr, "[WAIT tid=%llu] semaphore_wait(sem=%u timeout=%llu cia=0x%08X lr=0x%08X)\n",
                         static_cast<unsigned long long>(ctx->tid), id,
                         static_cast<unsigned long long>(timeout), static_cast<uint32_t>(ctx->cia),
                         static_cast<uint32_t>(ctx->lr));
    } else if (lv2_verbose()) {
        std::fprintf(stderr, "[WAIT] semaphore_wait(sem=%u timeout=%llu)\n", id,
                     static_cast<unsigned long long>(timeout));
    }
    // fetch_add returns the count before the addition, so the dump comes on the 500th wait (499),
    // the 1000th (999) and so on. Waits are counted only while the switch is on.
    if (g_breadcrumb.on() && g_waits.fetch_add(1) % 500 == 499) diag_breadcrumb_dump("semwait");
    if (g_semchain.on() && id == 7 && ctx->tid == 0 && report_turn(g_chain_waits, 2))
        diag_guest_chain_dump("sem7-wait-tid0");
}

void lv2_sem_diag_post(const PpuContext* ctx, uint32_t id, int32_t count) {
    if (g_semtid.on()) {
        if (report_turn(g_tid_post_logs, 60000))
            std::fprintf(stderr, "[WAKE tid=%llu] semaphore_post(sem=%u count=%d)\n",
                         static_cast<unsigned long long>(ctx->tid), id, count);
    } else if (report_turn(g_post_logs, 40)) {
        std::fprintf(stderr, "[WAKE] semaphore_post(sem=%u count=%d)\n", id, count);
    }
    if (g_semchain.on() && id == 3) {
        std::fprintf(stderr, "[SEMCHAIN] sem=3 post by tid=%llu\n",
                     static_cast<unsigned long long>(ctx->tid));
        if (report_turn(g_chain_posts, 3)) diag_guest_chain_dump("sem3-post");
    }
}

// Hands the result back unchanged, so a handler can wrap its return in it. Zero, a successful
// wait, prints nothing.
int64_t lv2_sem_wait_result(uint32_t id, int64_t result) {
    if (result && g_errdbg.on() && report_turn(g_errdbg_logs, 12))
        std::fprintf(stderr, "[sem] wait(sem=%u) -> %lld%c", id, static_cast<long long>(result), '\n');
    return result;
}

void lv2_sem_bad_id(const PpuContext* ctx, const char* operation, uint32_t id) {
    auto lr = static_cast<uint32_t>(ctx->lr);
    // The switch comes first, so pairs are not remembered while reporting is off.
    if (!g_badid.on() || !new_bad_id_pair(id, lr)) return;
    char line[512];
    int at = std::snprintf(line, sizeof line, "[sem-badid] %s id=%u lr=0x%08X tid=%u regs:", operation, id,
                           lr, static_cast<uint32_t>(ctx->tid));
    // Lists the registers whose low 32 bits lie in the range below. The longest line fits: 68
    // characters of heading with "trywait", 7 registers of 14 and 22 of 15 make 496, under the 512
    // of the buffer. A longer operation name or more text per register needs that sum done again.
    for (int r = 3; r <= 31; r++) {
        auto v = static_cast<uint32_t>(ctx->gpr[r]);
        if (v >= 0x10000 && v <= 0x1FFFFFFF)
            at += std::snprintf(line + at, sizeof line - at, " r%d=0x%08X", r, v);
    }
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// Called by post with the slot's lock held, so nothing here may take that lock again, for instance
// through practice_sem_get_value.
void lv2_sem_diag_overflow(uint32_t id, int32_t value, int32_t count, int32_t max) {
    if (g_semtrace.on() && report_turn(g_overflow_logs, 6))
        std::fprintf(stderr, "[SEMTRACE] post OVERFLOW id=%u value=%d+%d > max=%d\n", id, value, count, max);
}

// Runs under the slot's lock too, and prints without a switch.
void lv2_sem_diag_trywait_free(uint32_t id, int32_t value, int32_t max) {
    if (report_turn(g_trywait_logs, 6))
        std::fprintf(stderr, "[sem] trywait(id=%u) on a free slot (value=%d max=%d) -> ESRCH\n", id, value,
                     max);
}
