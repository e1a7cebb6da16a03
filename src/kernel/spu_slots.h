#pragma once
// What the kernel asks of the SPUs above it: their system-call families, the hooks the SPU side
// is served through, the PPU interrupt threads of the raw SPUs and the interpreter's re-run of an
// event-queue frame. The SPU defines `kernel_spu_slots` (a constant table, whole before the first
// static initialiser runs); the kernel never names an SPU file. A null slot does nothing: the
// family's numbers stay unimplemented, no hook is installed, no thread serves an interrupt, and no
// frame is re-run, and
// no waiting thread helps to run jobs.
#include <cstdint>

#include "src/core/syscall/syscall_table.h"

struct KernelSpuSlots {
    // The system-call families, in filling order: images, thread groups, events, raw SPUs.
    void (*register_images)(Lv2SyscallTable* t);
    void (*register_groups)(Lv2SyscallTable* t);
    void (*register_events)(Lv2SyscallTable* t);
    void (*register_raw)(Lv2SyscallTable* t);
    // After the families: the hooks of the SPU side (event sends, mailbox words, stop codes).
    void (*install_hooks)();
    // Whether guest thread `tid` serves an interrupt tag, and its wait for the next interrupt (1),
    // or 0 once it serves none.
    bool (*intr_is_handler_thread)(uint64_t tid);
    int32_t (*intr_wait)(uint64_t tid);
    // 1 when an interpreted SPU frame blocked on `queue_id` was re-run with `work`.
    int32_t (*interp_frame_rerun)(int32_t queue_id, uint32_t work);
    // Around a receive that blocks on an empty queue: the waiting thread helps to run SPURS jobs
    // (help), and is told when it received (done, with the help's answer).
    int64_t (*queue_wait_help)(int32_t queue_id);
    void (*queue_wait_done)(int64_t token);
};
extern const KernelSpuSlots kernel_spu_slots;

inline int64_t kernel_spu_queue_wait_help(int32_t queue_id) {
    auto fn = kernel_spu_slots.queue_wait_help;
    return fn ? fn(queue_id) : 0;
}
inline void kernel_spu_queue_wait_done(int64_t token) {
    if (auto fn = kernel_spu_slots.queue_wait_done) fn(token);
}

inline int32_t kernel_spu_interp_frame_rerun(int32_t queue_id, uint32_t work) {
    auto fn = kernel_spu_slots.interp_frame_rerun;
    return fn ? fn(queue_id, work) : 0;
}
