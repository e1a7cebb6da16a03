#pragma once
// The lifted-workload worker: SPU programs that the game library registers as workloads (an entry
// and an image id under the fingerprint of their ELF) run on a fresh context whose local store is
// a copy of their SPU thread's.
#include <cstdint>

#include "spu/context.h"

struct SpuWorkerRecord {
    uint32_t pending_inbound;
    uint32_t halt_on_empty;
    uint32_t tid;
    uint32_t group_id;
};

// The worker of an SPU thread whose ELF has `fingerprint`; the thread's exit status.
uint32_t spurs_lifted_worker(uint32_t tid, uint32_t args, uint32_t zero, uint64_t fingerprint);
// Runs `entry` on a fresh context over a copy of `ls` (may be null); 0, or 0xFFFFFFFF without an entry.
uint32_t spurs_lifted_worker_run(SpuLiftedFn entry, uint8_t* ls, uint32_t args, int32_t image_id,
                                 const SpuWorkerRecord* record);
// With SPURS_TASKSET_TRACE: the registers a run over a SPURS task context (its LS word 0x27C4 the
// task call) starts with.
void spurs_trace_task_run(const SpuContext* c, int32_t image_id);
