/*
 * Walks a job chain in guest memory command by command, running its jobs on the way.
 * spurs_job_list_walker takes the start address from the chain's record and calls step until a
 * command ends the walk, shutdown is set or too many commands pass without a job. Single jobs run
 * in place, while job lists go to the pool first and run in sequence if it declines. The walk's
 * context carries the counts and the self-signalling flag, which decides whether completion events
 * are sent on the jobs' behalf.
 */
#include "spu/spurs/job_walker.h"

#include <chrono>
#include <cstdio>

#include "spu/job_output.h"
#include "spu/spurs/job_chain.h"
#include "spu/spurs/job_guest.h"
#include "spu/spurs/job_prof.h"
#include "spu/spurs/job_walker_internal.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"

namespace {

using namespace spurs;

constexpr int kShutdownLines = 4, kListLines = 8, kMalformedLines = 4, kEndLinesFirst = 16,
              kEndLinesEvery = 300;
constexpr uint32_t kTraceListStart = 12, kTraceListEnd = 13;

std::atomic<int> g_walker_shutdown_lines{0}, g_list_lines{0}, g_malformed_lines{0}, g_outside_lines{0};
std::atomic<uint64_t> g_ends{0}, g_walks{0}, g_walk_us{0}, g_hash_walks{0};
std::atomic<uint64_t> g_mean_walks{0}, g_mean_us{0}; // since the last END line

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The command at `at`, when it lies in guest memory.
bool read_command(uint32_t at, uint32_t* w) {
    if (!in_guest(at, 8)) return false;
    *w = static_cast<uint32_t>(guest64(at));
    return true;
}

enum Flow { FLOW_ON, FLOW_END };

// State of one walk. `current` is the address of the next command, `remembered` the single return
// address a CALL leaves, and `idle` the commands since the last job.
struct Walk {
    SpursJobChainRecord* record;
    SpursWalkContext ctx;
    uint32_t current = 0;
    uint32_t remembered = 0;
    bool has_remembered = false;
    uint32_t idle = 0;
};

// SPU_PROF: the delay from each Run of this chain to the list that starts now.
void note_kicks(uint32_t chain, uint64_t start) {
    SpursProf& p = spurs_prof();
    for (int32_t slot = 0; SpursJobChainRecord* r = spurs_chain_record(slot); slot++) {
        if (r->chain.load(std::memory_order_relaxed) != chain) continue;
        // The exchange takes the stamp away, so a Run is counted for one list only.
        const uint64_t kicked = r->kick_ns.exchange(0, std::memory_order_relaxed);
        if (kicked && kicked <= start) p.kick_ns.fetch_add(start - kicked, std::memory_order_relaxed);
    }
}

// Waits until the guard opens, then moves past it; an address without a guard record is passed at
// once. The wait is cut into short polls so that a shutdown ends it early.
Flow guard(Walk& w, uint32_t guard_address) {
    if (SpursJobGuardRecord* g = spurs_job_guard(spurs_job_guard_lookup(guard_address))) {
        const uint32_t polls = spurs_chain_guard_polls();
        // The shutdown flag is seen between polls.
        const std::chrono::milliseconds poll = spurs_chain_guard_poll();
        bool passed = false;
        for (uint32_t i = 0; i < polls && !passed; i++) {
            if (w.record->shutdown.load(std::memory_order_acquire)) return FLOW_END;
            passed = spurs_job_guard_wait_pass(g, poll);
        }
        if (!passed) {
            std::printf("[cellSpurs] guard 0x%08X still closed after 20 s -- chain gives up\n",
                        guard_address);
            return FLOW_END;
        }
    }
    w.current += 8;
    // The chain and the table of known binaries may have changed during the wait, so the rest is
    // scanned again. A flag already raised is kept.
    if (!w.ctx.self_signalling.load(std::memory_order_relaxed))
        w.ctx.self_signalling.store(spurs_walk_prescan(w.current), std::memory_order_relaxed);
    return FLOW_ON;
}

void job_list(Walk& w, uint32_t d) {
    SpursJobList list;
    if (!spurs_read_job_list(d, &list)) {
        if (report_turn(g_malformed_lines, kMalformedLines))
            std::printf(
                "[cellSpurs] chain 0x%08X: malformed JOBLIST @0x%08X (n=%u size=%u ea=0x%08X) -- skipped\n",
                w.ctx.chain, d, list.n, list.size, list.first);
        // `idle` is left alone, so a chain that circles through malformed lists still meets the
        // idle limit.
        w.current += 8;
        return;
    }
    // May live on this stack although other threads read it: the pool returns only after its last
    // runner has left the list.
    SpursBinaryCache cache{};
    if (list.n) {
        if (report_turn(g_list_lines, kListLines))
            std::printf("[cellSpurs] chain 0x%08X: JOBLIST @0x%08X: %u job(s) x %u bytes at 0x%08X\n",
                        w.ctx.chain, d, list.n, list.size, list.first);
        spurs_build_binary_cache(list, &cache);
    }
    // Off for this thread while the list runs, on again afterwards; pool workers and helping PPU
    // threads set their own.
    spu_job_ls_snapshot_enable(0);
    if (sched_trace_on.load(std::memory_order_relaxed)) sched_trace(kTraceListStart, list.n);
    const uint64_t started = spurs_prof_on() ? spurs_prof_now() : 0;
    if (started) note_kicks(w.ctx.chain, started);
    // The pool declines before it runs any job, for instance when another walk is using it, so the
    // sequential loop never repeats one.
    if (!spurs_job_pool_run(&w.ctx, &cache, list.first, list.size, list.n))
        for (uint32_t i = 0; i < list.n; i++)
            spurs_job_run_one(&w.ctx, list.first + i * list.size, list.size, &cache);
    if (sched_trace_on.load(std::memory_order_relaxed)) sched_trace(kTraceListEnd, list.n);
    if (started) spurs_prof().list_ns.fetch_add(spurs_prof_now() - started, std::memory_order_relaxed);
    spu_job_ls_snapshot_enable(1);
    w.ctx.jobs_listed.fetch_add(list.n, std::memory_order_relaxed);
    spurs_walk_count_listed(list.n);
    // An empty list counts as idle.
    if (list.n) w.idle = 0;
    w.current += 8;
}

// Prints the first 16 ENDs and then those with a multiple of 300 before them, such as walk #301.
void end_line(const Walk& w) {
    uint64_t earlier = g_ends.fetch_add(1, std::memory_order_relaxed);
    if (earlier >= kEndLinesFirst && earlier % kEndLinesEvery != 0) return;
    // Taken and zeroed only when a line is printed, so the mean covers the walks since the
    // previous line. The present walk is added after its loop and counts towards the next one.
    uint64_t walks = g_mean_walks.exchange(0), us = g_mean_us.exchange(0);
    SpursWalkTotals t = spurs_walk_totals();
    std::printf("[cellSpurs] chain 0x%08X: END after %u job(s) (%u from job lists)%s [walk #%ld; totals: %ld "
                "jobs, %ld "
                "listed, %ld events sent by jobs, %ld synthetic; mean walk %.2f ms]\n",
                w.ctx.chain, w.ctx.jobs_run.load(), w.ctx.jobs_listed.load(),
                w.ctx.self_signalling.load() ? ", signalled by its own job" : "",
                static_cast<long>(earlier + 1), static_cast<long>(t.jobs), static_cast<long>(t.listed),
                static_cast<long>(t.events_sent), static_cast<long>(t.synthetic),
                walks ? static_cast<double>(us) / walks / 1000.0 : 0.0);
}

void end(Walk& w) {
    end_line(w);
    if (spu_job_hash_on())
        std::printf("[spu-hash] walk %ld jobs %u hash %016llX\n",
                    static_cast<long>(g_hash_walks.fetch_add(1) + 1), w.ctx.jobs_run.load(),
                    static_cast<unsigned long long>(w.ctx.hash.load()));
    // Comes on top of the event after each job and the one that closes the walk: three jobs and
    // one attached queue give 3 + 1 + 1 = 5 events.
    if (w.ctx.jobs_run.load() && !w.ctx.self_signalling.load()) spurs_walk_completion(w.ctx.chain);
}

// One command; FLOW_END ends the walk.
Flow step(Walk& w) {
    uint32_t c = 0;
    if (!read_command(w.current, &c)) {
        if (report_turn(g_outside_lines, kMalformedLines))
            std::printf(
                "[cellSpurs] chain 0x%08X: command at 0x%08X lies outside guest memory -- walk ended\n",
                w.ctx.chain, w.current);
        return FLOW_END;
    }
    switch (spurs_chain_command(c)) {
    case CMD_JOB:
        w.idle = 0;
        // A JOB command has its three low bits clear, so the word is the descriptor's address as
        // it stands. Its size comes from the chain's record.
        spurs_job_run_one(&w.ctx, c, w.record->desc_size.load(std::memory_order_relaxed), nullptr);
        w.current += 8;
        return FLOW_ON;
    case CMD_NOP:
        w.current += 8;
        return FLOW_ON;
    case CMD_JUMP:
        // Jumps do not reset `idle`, which is what ends a chain that jumps in a circle without
        // jobs.
        w.current = c & ~7u;
        return FLOW_ON;
    case CMD_CALL:
        // There is one return address and no stack: a CALL inside a called part replaces it.
        w.remembered = w.current + 8;
        w.has_remembered = true;
        w.current = c & ~7u;
        return FLOW_ON;
    case CMD_RET:
        // A RET without a CALL before it ends the walk, and so does a second RET after one CALL.
        if (!w.has_remembered) return FLOW_END;
        w.current = w.remembered;
        w.has_remembered = false;
        return FLOW_ON;
    case CMD_ABORT:
        std::printf("[cellSpurs] chain 0x%08X: ABORT\n", w.ctx.chain);
        return FLOW_END;
    case CMD_END:
        end(w);
        return FLOW_END;
    case CMD_GUARD:
        // The low seven bits are the command, so the guard's address is a multiple of 128.
        return guard(w, c & ~0x7Fu);
    case CMD_JOBLIST:
        job_list(w, c & ~7u);
        return FLOW_ON;
    }
    return FLOW_ON;
}

} // namespace

// The three low bits choose the command, and 7 extends the choice to seven bits. 0x10000086 ends
// in 6 and is a JOBLIST at 0x10000080; 0x4000010F has 0x0F in its low seven bits and is a GUARD at
// 0x40000100. Unknown patterns are stepped over as NOP.
SpursChainCommand spurs_chain_command(uint32_t w) {
    // Tested first, since a zero word would otherwise read as a JOB at address 0.
    if (w == 0) return CMD_NOP;
    switch (w & 7) {
    case 0:
        return CMD_JOB;
    case 1:
    case 3:
        return CMD_JUMP;
    case 4:
        return CMD_CALL;
    case 6:
        return CMD_JOBLIST;
    case 7:
        switch (w & 0x7F) {
        case 0x77:
            return CMD_RET;
        case 0x07:
            return CMD_ABORT;
        case 0x7F:
            return CMD_END;
        case 0x0F:
            return CMD_GUARD;
        default:
            return CMD_NOP;
        }
    default:
        return CMD_NOP;
    }
}

void spurs_job_list_walker(int32_t slot) {
    SpursJobChainRecord* r = spurs_chain_record(slot);
    if (!r) return;
    const uint64_t start = now_us();
    Walk w{r, {}};
    w.ctx.chain = r->chain.load(std::memory_order_acquire);
    w.current = r->list.load(std::memory_order_acquire);
    w.ctx.self_signalling.store(spurs_walk_prescan(w.current), std::memory_order_relaxed);
    // Stays true only when the loop condition ends the walk; a shutdown seen inside a guard comes
    // back as FLOW_END and prints no line.
    bool shut_down = true;
    while (!r->shutdown.load(std::memory_order_acquire)) {
        if (step(w) == FLOW_END) {
            shut_down = false;
            break;
        }
        // A job sets `idle` to 0 inside step and this makes it 1, so the limit falls after
        // SPURS_WALK_IDLE_COMMANDS further commands.
        if (++w.idle == SPURS_WALK_IDLE_COMMANDS + 1) {
            std::printf(
                "[cellSpurs] chain 0x%08X: 4096 commands with no job run after %u job(s) -- malformed?\n",
                w.ctx.chain, w.ctx.jobs_run.load());
            shut_down = false;
            break;
        }
    }
    if (shut_down && report_turn(g_walker_shutdown_lines, kShutdownLines))
        std::printf("[cellSpurs] chain 0x%08X: shut down after %u job(s)\n", w.ctx.chain,
                    w.ctx.jobs_run.load());
    const uint64_t took = now_us() - start;
    g_walk_us.fetch_add(took, std::memory_order_relaxed);
    g_walks.fetch_add(1, std::memory_order_relaxed);
    g_mean_us.fetch_add(took, std::memory_order_relaxed);
    g_mean_walks.fetch_add(1, std::memory_order_relaxed);
    if (spurs_prof_on()) spurs_prof_walk_end();
    // Sent however the walk ended, even when it ran no job.
    if (!w.ctx.self_signalling.load()) spurs_walk_completion(w.ctx.chain);
    std::fflush(stdout);
    // Kept last, so the walk's figures, events and output are out before its end is announced.
    spurs_chain_walk_ended(r);
}

uint64_t spurs_walk_count() {
    return g_walks.load(std::memory_order_relaxed);
}
