// The job lists' pool: the walker publishes a list, "spurs-job" workers and PPU threads that wait
// on an attached queue take its jobs by one shared index, and the walker waits until all are out.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/thread.h"
#include "spu/job_output.h"
#include "spu/spurs/job_prof.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/job_walker_internal.h"
#include "spu/spurs/ports.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kWorkerStack = 1u << 20;
constexpr uint32_t kCountBatch = 64; // jobs a runner runs before it adds them to the counts

struct Published {
    SpursWalkContext* walk;
    const SpursBinaryCache* cache;
    uint32_t first, size, n;
    uint32_t base; // the walk's job count when the list started: job i is the walk's job base + i
};

struct Pool {
    std::mutex lock;
    std::condition_variable work, done;
    Published list{};
    std::atomic<uint32_t> next{0};
    uint64_t generation = 0;
    bool active = false;
    int busy = 0;
    std::atomic<bool> in_use{false};
    int threads = -1; // worker threads; -1 until decided
};
Pool& pool() {
    static Pool* p = new Pool; // never destroyed: workers wait on it for the process's life
    return *p;
}

bool help_on() {
    static const bool on = [] {
        const char* v = env_get("SPURS_JOB_HELP");
        return !(v && v[0] == '0');
    }();
    return on;
}

// Runs jobs of the list until its index passes the end; the number this runner ran.
uint32_t take_jobs(const Published& l) {
    uint32_t ran = 0, total = 0;
    for (uint32_t i; (i = pool().next.fetch_add(1, std::memory_order_relaxed)) < l.n;) {
        spurs_job_run_at(l.walk, l.base + i, l.first + i * l.size, l.size, l.cache);
        total++;
        if (++ran == kCountBatch) {
            spurs_job_count_run(l.walk, ran);
            ran = 0;
        }
    }
    if (ran) spurs_job_count_run(l.walk, ran);
    return total;
}

// Inside a published list: one more runner until the index passes its end; the jobs it ran.
uint32_t join_list(std::unique_lock<std::mutex>& held) {
    Pool& p = pool();
    Published l = p.list;
    p.busy++;
    held.unlock();
    const uint32_t ran = take_jobs(l);
    held.lock();
    if (--p.busy == 0) p.done.notify_all();
    return ran;
}

void worker(void*) {
    sched_apply_thread_policy(SCHED_ROLE_SPURS, 0, "spurs-job");
    spu_job_ls_snapshot_enable(0);
    Pool& p = pool();
    uint64_t seen = 0;
    std::unique_lock<std::mutex> held(p.lock);
    for (;;) {
        p.work.wait(held, [&] { return p.active && p.generation != seen; });
        seen = p.generation;
        join_list(held);
    }
}

int decide_threads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.threads >= 0) return p.threads;
    const char* v = env_get("SPURS_JOB_THREADS");
    int plan = v && *v ? std::atoi(v) : sched_worker_count(SCHED_ROLE_SPURS);
    int workers = std::min(plan, sched_cpu_budget() - 1);
    int threads = 0;
    if (workers >= 2)
        for (int want = std::min<int>(workers, SPURS_JOB_WORKERS_MAX) - 1; threads < want; threads++)
            if (!host_thread_start_detached(worker, nullptr, kWorkerStack, "spurs-job")) break;
    p.threads = threads;
    std::printf(
        "[cellSpurs] job lists run %d job(s) at a time (%d worker thread(s); SPURS_JOB_THREADS%s)%s\n",
        threads + 1, threads, sched_power_saving() ? "; power saving" : "",
        help_on() ? ", plus the PPU thread that waits for a list (SPURS_JOB_HELP)" : "");
    return threads;
}

} // namespace

bool spurs_job_pool_run(SpursWalkContext* walk, const SpursBinaryCache* cache, uint32_t first, uint32_t size,
                        uint32_t n) {
    if (n < 2) return false;
    if (decide_threads() == 0 && !help_on()) return false;
    Pool& p = pool();
    bool idle = false;
    if (!p.in_use.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
    const Published list{walk, cache, first, size, n, walk->jobs_run.load(std::memory_order_relaxed)};
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.list = list;
        p.next.store(0, std::memory_order_relaxed);
        p.generation++;
        p.active = true;
    }
    p.work.notify_all();
    take_jobs(list);
    {
        std::unique_lock<std::mutex> held(p.lock);
        p.active = false;
        p.done.wait(held, [&] { return p.busy == 0; });
    }
    p.in_use.store(false, std::memory_order_release);
    return true;
}

// The help's answer is the time the thread starts to block (SPU_PROF), else 0.
int64_t cellSpurs_queue_wait_help(int32_t queue) {
    if (!spurs_queue_attached(static_cast<uint32_t>(queue))) return 0;
    const bool prof = spurs_prof_on();
    const uint64_t started = prof ? spurs_prof_now() : 0;
    auto blocking_from = [prof] { return prof ? static_cast<int64_t>(spurs_prof_now()) : 0; };
    if (!help_on()) return blocking_from();
    Pool& p = pool();
    std::unique_lock<std::mutex> held(p.lock);
    if (!p.active) return blocking_from();
    const int saved = spu_job_ls_snapshot_enabled();
    spu_job_ls_snapshot_enable(0);
    const uint32_t ran = join_list(held);
    spu_job_ls_snapshot_enable(saved);
    if (!prof) return 0;
    SpursProf& s = spurs_prof();
    const uint64_t now = spurs_prof_now();
    s.ppu_jobs.fetch_add(ran, std::memory_order_relaxed);
    s.ppu_ns.fetch_add(now - started, std::memory_order_relaxed);
    return static_cast<int64_t>(now);
}

void cellSpurs_queue_wait_done(int64_t token) {
    if (token <= 0) return;
    SpursProf& s = spurs_prof();
    const uint64_t now = spurs_prof_now(), from = static_cast<uint64_t>(token);
    s.blocked_ns.fetch_add(now > from ? now - from : 0, std::memory_order_relaxed);
    s.waits.fetch_add(1, std::memory_order_relaxed);
}
