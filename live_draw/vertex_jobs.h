#pragma once
// Vertex fetch as jobs: the translating thread copies a draw's ranges and inline bytes into an
// arena, describes the fetch in one slot of a 4096-slot ring and publishes it; "rsx-vertex"
// workers (or the drain, on the calling thread) claim jobs, fetch into the job's vertex-ring
// reservation and write its triangle-list indices. Nothing is reused before a drain has seen every
// job published so far complete, so a slot, the arena and the rings are never written twice.
#include <atomic>
#include <cstdint>

#include "host/wait_slot.h"

#include "live_draw/fetch.h"

constexpr uint32_t LD_VERTEX_JOBS = 4096;
constexpr uint64_t LD_VERTEX_ARENA_BYTES = 0x1000000;
constexpr uint32_t LD_MAX_VERTEX_WORKERS = 16;
// When sleeping workers are woken. A wake, and the worker's spin between the jobs after it, cost
// about as much processor time as fetching a draw of LD_VERTEX_WAKE_DRAW_INDICES: a draw that large
// wakes them at once. Smaller draws wait for the drain, which runs them on the translating thread,
// until LD_VERTEX_WAKE_INDICES of them would hold up the submission.
constexpr uint32_t LD_VERTEX_WAKE_DRAW_INDICES = 4096;
constexpr uint32_t LD_VERTEX_WAKE_INDICES = 65536;

struct LdVertexJob {
    uint32_t primitive;
    RsxVertexFetch fetch; // inline data points into the arena
    const LdRange* arrays;
    uint32_t array_count;
    const LdRange* indices;
    uint32_t index_count;
    RsxIndexArrayInfo index_array;
    uint32_t base_index;
    uint32_t restart, restart_index;
    uint8_t* vertex_out;
    uint32_t* index_out;
    uint32_t index_reserved; // 32-bit indices in the reservation
};

// A job's draw as the publisher gives it: the input's ranges and index state, the register state
// and layout its description is made from, and the reservations.
struct LdJobDraw {
    const LdFetchInput* in;
    const RsxRegisterState* state;
    const RsxVertexLayout* layout;
    const uint8_t* inline_data;
    uint32_t inline_bytes;
    uint8_t* vertex_out;
    uint32_t* index_out;
    uint32_t index_reserved;
};

struct LdVertexJobs {
    LdVertexJob* ring; // LD_VERTEX_JOBS slots, made once
    uint8_t* arena;
    uint64_t arena_offset; // the publisher's
    std::atomic<uint64_t> publish, take, completed;
    uint64_t last_drain;
    uint64_t unwoken_indices; // the publisher's: indices published since its last wake or drain
    std::atomic<uint32_t> waiters;
    // Plain slots, not a mutex and condition variable: the workers never end, and a destructor at
    // the process's exit would wait for them.
    HostLockSlot sleep_lock;
    HostCondSlot wake;
    uint32_t workers;
    int32_t spin;
    LdFetchScratch scratch[LD_MAX_VERTEX_WORKERS];
    LdFetchScratch own; // the translating thread's
    std::atomic<uint64_t> failures, drains, jobs_run, wakes;
};
extern LdVertexJobs& ld_vertex_jobs;

// Makes the ring and the arena (once) and starts threads until `workers` (at most 16) run, which
// spin `spin` rounds before they sleep; workers never end. False when the arena cannot be had; the
// workers actually started are in ld_vertex_jobs.workers.
bool ld_vertex_jobs_init(uint32_t workers, int32_t spin);
// Payload bytes of a job: its ranges and inline bytes, rounded to 16.
uint64_t ld_vertex_job_payload(uint32_t inline_bytes, uint32_t arrays, uint32_t indices);
// Publishes one job (draining first when the ring or the arena is spent); false when its payload
// is larger than the arena (not drawn). Sleeping workers are woken for a large draw, or once small
// ones add up (above): what is left before a drain, the drain runs.
bool ld_vertex_job_publish(const LdJobDraw& draw);
// 1 when it claimed and ran a job, 0 when none was waiting.
int ld_vertex_job_run(LdFetchScratch* scratch);
// Runs what is left on the calling thread, waits for the workers' jobs, then frees the ring and
// the arena for reuse. Nothing to do before init.
void ld_vertex_jobs_drain();
