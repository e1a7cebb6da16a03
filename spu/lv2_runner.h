#pragma once
// The runners of lv2 SPU threads: the host thread of a lifted image, the host thread of a worker
// function, the interpreter runs, a thread context's set-up, and the accessors through which the
// workload worker reaches its thread record.
#include <cstdint>

#include "spu/context.h"
#include "spu/lv2_thread.h"

struct SpuContextSetup {
    uint32_t tid;
    uint32_t group_id;
    uint32_t entry;
    uint32_t image_descriptor;  // carried, not used
    const SpuSegment* segments;
    uint32_t segment_count;
    uint64_t args[4];
    int32_t image_id;
};

struct SpuLiftedReport {
    uint32_t exit_status;
    uint32_t group_exit;
    uint32_t group_exit_status;
    uint32_t fault;
};

// What the last interpreter run on the calling host thread asked for.
struct SpuInterpResult {
    uint32_t exit_valid, exit_status;
    uint32_t group_exit, group_exit_status;
    uint64_t steps;    // instructions the run took
    uint32_t last_pc;
};
SpuInterpResult& spu_interp_result();

void spu_context_init(SpuContext* ctx, const SpuContextSetup* setup);
int spu_entry_is_lifted(uint32_t entry);
void spu_run_lifted_thread(SpuContext* ctx, SpuLiftedReport* report);
void spu_host_lifted_thread(SpuThread* t);
void spu_host_worker_thread(SpuThread* t);
uint32_t spu_thread_interp_run(uint32_t tid, uint32_t args, uint32_t zero, uint64_t param);
uint32_t spu_interp_run_ls(uint8_t* ls, uint32_t entry, const uint64_t* args, uint32_t tid, uint32_t group_id,
                           uint32_t inbound);
uint8_t* spu_thread_ls_for_tid(uint32_t tid);
uint32_t spu_thread_group_of_tid(uint32_t tid);
void spu_thread_publish_ctx(uint32_t tid, SpuContext* ctx);
uint32_t spu_thread_take_pending_mbox(uint32_t tid);
int32_t spu_interp_frame_rerun(int32_t queue_id, uint32_t work);

// r3..r6 from four 64-bit arguments: word 0 the high half, word 1 the low half.
void spu_set_arg_registers(SpuContext* ctx, const uint64_t* args);
// The outbound mailbox's front word, and the mailbox emptied; what a stop 0x101/0x102 reports.
uint32_t spu_take_exit_word(SpuContext* ctx);
// What the lifetime of a context that ends leaves behind: its reservation slot and its MFC engine.
void spu_ctx_retire(SpuContext* ctx);
// A zeroed context on the heap with `ls` at its inline store; null when memory runs out.
SpuContext* spu_ctx_new();
void spu_ctx_free(SpuContext* ctx);
