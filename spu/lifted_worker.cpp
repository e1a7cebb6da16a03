/*
 * Runs a registered SPU program on behalf of an SPU thread. The entry is looked up by fingerprint,
 * then a fresh context receives the thread's ids, waiting mailbox word, local store and arguments.
 * After the run, a word left in the outbound mailbox may be delivered, the store is copied back
 * and the context is freed. The context is published to the thread's writers before the run and
 * withdrawn before it is freed.
 */
#include "spu/lifted_worker.h"

#include <cstdio>
#include <cstring>

#include "spu/channels.h"
#include "spu/driver.h"
#include "spu/lv2_hooks.h"
#include "spu/lv2_runner.h"
#include "spu/registry.h"
#include "spu/word_fifo.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kLiftedStackTop = 0x3FFF0;
constexpr uint32_t kTaskSyscallAddr = 0xA70;
constexpr uint32_t kTaskMarkerAt = 0x27C4;

EnvSwitch g_lifted_ctx_log{"SPU_CTX_LOG", ENV_SET};
EnvSwitch g_taskset_trace{"SPURS_TASKSET_TRACE", ENV_SET};
EnvSwitch g_worker_trace{"SPU_WORKER_TRACE", ENV_SET};

// A mailbox's count and held word, read under its lock.
void peek(SpuWordFifo* q, uint32_t* n, uint32_t* v) {
    spu_fifo_lock(q);
    *n = q->count;
    *v = q->front;
    spu_fifo_unlock(q);
}

} // namespace

void spurs_trace_task_run(const SpuContext* c, int32_t image_id) {
    if (spu_ls_read32(c, kTaskMarkerAt) == kTaskSyscallAddr && g_taskset_trace.on())
        std::fprintf(stderr, "[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n",
                     image_id, c->gpr[3][0], c->gpr[3][1], c->gpr[3][2], c->gpr[3][3], c->gpr[4][0],
                     c->gpr[4][1], c->gpr[4][2], c->gpr[4][3]);
}

uint32_t spurs_lifted_worker(uint32_t tid, uint32_t args, uint32_t, uint64_t fingerprint) {
    int32_t image = 0;
    SpuLiftedFn entry = spu_img_registry_find(fingerprint, &image);
    // Leave before the pending mailbox word is taken, so a failed lookup does not consume it.
    if (!entry) return 0xFFFFFFFFu;
    // Nothing here resets this, so it stays set after the run.
    spu_ch_block_forced.store(1);
    SpuWorkerRecord record{spu_thread_take_pending_mbox(tid), 0, tid, spu_thread_group_of_tid(tid)};
    return spurs_lifted_worker_run(entry, spu_thread_ls_for_tid(tid), args, image, &record);
}

uint32_t spurs_lifted_worker_run(SpuLiftedFn entry, uint8_t* ls, uint32_t args, int32_t image_id,
                                 const SpuWorkerRecord* record) {
    if (!entry) return 0xFFFFFFFFu;
    // On the heap, not the stack: the same context the thread's writers reach while it runs.
    SpuContext* c = spu_ctx_new();
    if (!c) return 0xFFFFFFFFu;
    if (g_lifted_ctx_log.on())
        std::fprintf(stderr, "[spu-ctx] new job context %p image=%d\n", static_cast<void*>(c), image_id);
    c->image_id = image_id;
    if (record) {
        c->spu_id = record->tid;
        c->group_id = record->group_id;
        c->halt_on_empty_inbound = record->halt_on_empty;
        // Zero stands for no pending word. The push comes before publishing, so words from other
        // writers queue behind it.
        if (record->pending_inbound) spu_fifo_push(&c->in_mbox, record->pending_inbound);
        if (record->tid) spu_thread_publish_ctx(record->tid, c);
    }
    c->gpr[1][0] = kLiftedStackTop;
    if (ls) std::memcpy(c->ls_inline, ls, SPU_LS_SIZE);
    // With a record and a readable 32-byte range, `args` is the guest address of four 64-bit
    // arguments, read at offsets 0, 8, 16 and 24. Otherwise the value itself goes into r3.
    if (record && args && vm_base && spu_guest_range(args, 32)) {
        uint64_t a[4];
        for (uint32_t i = 0; i < 4; i++) a[i] = vm_read64(args + 8 * i);
        spu_set_arg_registers(c, a);
    } else {
        c->gpr[3][0] = args;
    }
    spurs_trace_task_run(c, image_id);
    bool halted = spu_exec_run(entry, c);
    if (record) {
        uint32_t in_n, in_v, out_n, out_v, intr_n, intr_v;
        peek(&c->in_mbox, &in_n, &in_v);
        peek(&c->out_mbox, &out_n, &out_v);
        peek(&c->out_intr_mbox, &intr_n, &intr_v);
        if (g_worker_trace.on())
            std::fprintf(stderr,
                         "[worker] spu=0x%X halted=%d steps=%llu status=0x%X pc=0x%05X inmbox(n=%u) outmbox(n=%u "
                         "v=0x%08X) outintr(n=%u v=0x%08X)\n",
                         c->spu_id, halted ? 1 : 0, static_cast<unsigned long long>(c->step_count), c->status,
                         c->pc & SPU_LS_MASK, in_n, out_n, out_v, intr_n, intr_v);
        // An outbound word is delivered only if the interrupt mailbox is empty. It was peeked, not
        // popped.
        if (intr_n == 0 && out_n != 0 && spu_lv2_hooks.mbox_deliver)
            spu_lv2_hooks.mbox_deliver(c->group_id, c->spu_id, 1, out_v);
        // Withdraw the context before it is freed, so the thread's id no longer leads to it.
        if (record->tid) spu_thread_publish_ctx(record->tid, nullptr);
    }
    // The program worked on the context's own copy, so its results reach the caller's store only
    // here.
    if (ls) std::memcpy(ls, c->ls_inline, SPU_LS_SIZE);
    spu_ctx_retire(c);
    spu_ctx_free(c);
    return 0;
}
