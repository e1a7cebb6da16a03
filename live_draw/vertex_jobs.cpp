/*
 * Runs vertex fetches as jobs that pass through three growing counters: publish (described), take
 * (claimed) and completed (written). The publisher fills a slot and its arena bytes before it
 * raises publish; a worker or the drain claims a number through take, fetches, and raises
 * completed last. The drain waits until completed reaches publish, and only then are slots and
 * arena bytes handed out again. Publishing and draining share unguarded fields (arena_offset,
 * last_drain, own), so both belong on one thread.
 */
#include "live_draw/vertex_jobs.h"

#include <cstring>
#include <new>

#include "host/sched.h"
#include "host/thread.h"
#include "src/core/sched/sched.h"

// Never destroyed: the workers outlive the static destructors. Value-initialised: the worker
// count and the ring start at zero, whatever the heap held.
LdVertexJobs& ld_vertex_jobs = *new LdVertexJobs();

namespace {

constexpr size_t kWorkerStack = 256 * 1024;
constexpr uint32_t kDrainSpins = 20000;
constexpr uint32_t kWorkerSleepMs = 5;
// With a slack of 31 the sum is rounded up to 16 and 16 more bytes are added: 40 raw bytes give
// (40 + 31) & ~15 = 64, and an empty payload still takes 16.
constexpr uint64_t kPayloadAlign = 16, kPayloadSlack = 31;
constexpr uint32_t kRangeBytes = sizeof(LdRange);
static_assert(kRangeBytes == 8);

void worker(void* arg) {
    LdVertexJobs& j = ld_vertex_jobs;
    auto* scratch = static_cast<LdFetchScratch*>(arg);
    sched_apply_thread_policy(SCHED_ROLE_VERTEX, 0, "rsx-vertex");
    for (;;) {
        while (ld_vertex_job_run(scratch)) {
        }
        // Spinning first catches a job that follows closely, without the cost of a sleep and a
        // wake.
        bool found = false;
        for (int32_t i = 0; i < j.spin && !found; i++) {
            host_cpu_relax();
            found = j.take.load(std::memory_order_acquire) < j.publish.load(std::memory_order_acquire);
        }
        if (found) continue;
        // The publisher raises publish and then reads waiters; here waiters is raised and publish
        // read again. With both sequentially consistent, at least one side notices the other. A
        // job published or left unclaimed since this load fails the test below, and the worker
        // goes round instead of sleeping. The timeout bounds the sleep when the publisher chooses
        // not to wake for small draws.
        uint64_t seen = j.publish.load();
        j.waiters.fetch_add(1);
        host_slot_lock(&j.sleep_lock);
        if (j.publish.load() == seen && j.take.load() >= seen)
            host_slot_wait(&j.wake, &j.sleep_lock, kWorkerSleepMs);
        host_slot_unlock(&j.sleep_lock);
        j.waiters.fetch_sub(1);
    }
}

// The job's fetch, or its failure: the reservation's indices are then all zero (degenerate).
bool run(LdVertexJob& job, LdFetchScratch* s) {
    LdFetchInput in{};
    in.primitive = job.primitive;
    in.arrays = job.arrays, in.array_count = job.array_count;
    in.indices = job.indices, in.index_count = job.index_count;
    in.index_array = job.index_array;
    in.base_index = job.base_index;
    in.restart = job.restart != 0, in.restart_index = job.restart_index;
    in.resolve = job.fetch.resolve, in.resolve_context = job.fetch.resolve_context;
    in.max_entries = UINT32_MAX;
    // The steps depend on each other through the scratch: the list built here says which vertices
    // to fetch, and the index expansion reads it last. A failure at either fetch step leaves the
    // indices to the caller.
    if (ld_fetch_build_list(s, in, true) != LD_FETCH_OK) return false;
    if (ld_fetch_vertices(*s, &job.fetch, job.vertex_out, job.fetch.layout.stride, false) != LD_FETCH_OK)
        return false;
    ld_expand_indices(*s, job.primitive, job.index_out, job.index_reserved);
    return true;
}

} // namespace

bool ld_vertex_jobs_init(uint32_t workers, int32_t spin) {
    LdVertexJobs& j = ld_vertex_jobs;
    // Runs once, and its result is kept: after a failed allocation every later call returns false
    // as well.
    static const bool made = [&] {
        j.ring = new (std::nothrow) LdVertexJob[LD_VERTEX_JOBS];
        j.arena = new (std::nothrow) uint8_t[LD_VERTEX_ARENA_BYTES];
        if (j.ring && j.arena) return true;
        delete[] j.ring;
        delete[] j.arena;
        j.ring = nullptr, j.arena = nullptr;
        return false;
    }();
    if (!made) return false;
    // Workers never end: a later call only adds up to its count.
    if (j.workers == 0) j.spin = spin > 0 ? spin : 0;
    if (workers > LD_MAX_VERTEX_WORKERS) workers = LD_MAX_VERTEX_WORKERS;
    // Each worker gets the scratch at its own index, so no two share one. A thread that cannot be
    // started ends the loop, yet the result stays true: even with no workers the drain runs every
    // job.
    while (j.workers < workers &&
           host_thread_start_detached(worker, &j.scratch[j.workers], kWorkerStack, "rsx-vertex"))
        j.workers++;
    return true;
}

uint64_t ld_vertex_job_payload(uint32_t inline_bytes, uint32_t arrays, uint32_t indices) {
    uint64_t raw = uint64_t{inline_bytes} + uint64_t{kRangeBytes} * arrays + uint64_t{kRangeBytes} * indices;
    return (raw + kPayloadSlack) & ~(kPayloadAlign - 1);
}

bool ld_vertex_job_publish(const LdJobDraw& d) {
    LdVertexJobs& j = ld_vertex_jobs;
    if (!j.ring) return false;
    const LdFetchInput& in = *d.in;
    uint64_t payload = ld_vertex_job_payload(d.inline_bytes, in.array_count, in.index_count);
    // Draining could not help here, as even an empty arena is too small.
    if (payload > LD_VERTEX_ARENA_BYTES) return false;
    uint64_t p = j.publish.load(std::memory_order_relaxed);
    // Slot p % 4096 may still belong to job p - 4096. With last_drain at 0, job 4096 would land on
    // slot 0, so the ring is drained first.
    if (p - j.last_drain >= LD_VERTEX_JOBS) ld_vertex_jobs_drain();
    if (j.arena_offset + payload > LD_VERTEX_ARENA_BYTES) ld_vertex_jobs_drain();
    // Ranges and inline bytes are copied, so the caller's may change once this returns. The 8-byte
    // ranges go first and payloads are multiples of 16, which keeps the ranges at multiples of 8
    // within the arena whatever the inline length.
    uint8_t* at = j.arena + j.arena_offset;
    j.arena_offset += payload;
    LdVertexJob& job = j.ring[p % LD_VERTEX_JOBS];
    job.primitive = in.primitive;
    job.arrays = reinterpret_cast<const LdRange*>(at);
    job.array_count = in.array_count;
    if (in.array_count) std::memcpy(at, in.arrays, size_t{kRangeBytes} * in.array_count);
    at += size_t{kRangeBytes} * in.array_count;
    job.indices = reinterpret_cast<const LdRange*>(at);
    job.index_count = in.index_count;
    if (in.index_count) std::memcpy(at, in.indices, size_t{kRangeBytes} * in.index_count);
    at += size_t{kRangeBytes} * in.index_count;
    if (d.inline_bytes) std::memcpy(at, d.inline_data, d.inline_bytes);
    rsx_vertex_fetch_setup(&job.fetch, d.state, d.layout, in.resolve, in.resolve_context);
    rsx_inline_fetch_setup(&job.fetch, d.state, d.inline_bytes ? at : nullptr, d.inline_bytes);
    job.index_array = in.index_array;
    job.base_index = in.base_index;
    job.restart = in.restart ? 1 : 0;
    job.restart_index = in.restart_index;
    job.vertex_out = d.vertex_out;
    job.index_out = d.index_out;
    job.index_reserved = d.index_reserved;
    // Must follow every write to the slot and the arena: a worker that sees the new count may
    // claim the job at once.
    j.publish.fetch_add(1, std::memory_order_seq_cst);
    // A wake is a system call and, on a shared core, a switch away from the translator. Workers
    // that are awake take every job published meanwhile.
    if (j.waiters.load(std::memory_order_seq_cst) == 0) {
        j.unwoken_indices = 0;
    } else if (d.index_reserved >= LD_VERTEX_WAKE_DRAW_INDICES ||
               (j.unwoken_indices += d.index_reserved) >= LD_VERTEX_WAKE_INDICES) {
        j.unwoken_indices = 0;
        j.wakes.fetch_add(1, std::memory_order_relaxed);
        // Taking the lock keeps the wake from falling between a worker's last check and its wait.
        host_slot_lock(&j.sleep_lock);
        host_slot_wake_all(&j.wake);
        host_slot_unlock(&j.sleep_lock);
    }
    return true;
}

int ld_vertex_job_run(LdFetchScratch* scratch) {
    LdVertexJobs& j = ld_vertex_jobs;
    uint64_t t = j.take.load(std::memory_order_acquire);
    // A failed exchange reloads t, which is compared with publish again, so take never passes
    // publish and each number goes to one thread.
    do {
        if (t >= j.publish.load(std::memory_order_acquire)) return 0;
    } while (!j.take.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    LdVertexJob& job = j.ring[t % LD_VERTEX_JOBS];
    // A failed job still counts as completed; otherwise the drain would wait forever.
    if (!run(job, scratch)) {
        j.failures.fetch_add(1, std::memory_order_relaxed);
        std::memset(job.index_out, 0, size_t{job.index_reserved} * sizeof(uint32_t));
    }
    j.jobs_run.fetch_add(1, std::memory_order_relaxed);
    // Raised after the outputs are written, so a drain that reads this count also sees the
    // vertices and indices.
    j.completed.fetch_add(1, std::memory_order_seq_cst);
    return 1;
}

void ld_vertex_jobs_drain() {
    LdVertexJobs& j = ld_vertex_jobs;
    if (!j.ring) return;
    while (ld_vertex_job_run(&j.own)) {
    }
    // No job is left to claim, but workers may still be running some. The count cannot grow
    // meanwhile, as the publishing thread is the one waiting here.
    uint64_t published = j.publish.load(std::memory_order_seq_cst);
    for (uint32_t i = 0; j.completed.load(std::memory_order_acquire) < published; i++) {
        if (i < kDrainSpins)
            host_cpu_relax();
        else
            host_yield();
    }
    j.last_drain = published;
    j.arena_offset = 0;
    j.unwoken_indices = 0;
    j.drains.fetch_add(1, std::memory_order_relaxed);
}
