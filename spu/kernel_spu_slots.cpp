// The SPUs' answers to what the kernel below them asks. A constant table: whole before the first
// static initialiser runs, so the kernel's table set-up finds it filled.
#include "spu/lv2_events.h"
#include "spu/lv2_hooks.h"
#include "spu/lv2_image.h"
#include "spu/lv2_runner.h"
#include "spu/lv2_thread.h"
#include "spu/raw_spu.h"
#include "spu/spurs/job_walker.h"
#include "src/kernel/spu_slots.h"

namespace {

// A raw SPU layer that already took the delivery slot keeps it.
void install_hooks() {
    spu_lv2_hooks.event_send = spu_event_send;
    if (!spu_lv2_hooks.mbox_deliver) spu_lv2_hooks.mbox_deliver = spu_mbox_deliver;
    spu_lv2_hooks.stop = spu_stop_receive_event;
}

} // namespace

constinit const KernelSpuSlots kernel_spu_slots = {
    .register_images = spu_lv2_register_images,
    .register_groups = spu_lv2_register_groups,
    .register_events = spu_lv2_register_events,
    .register_raw = spu_raw_register_syscalls,
    .install_hooks = install_hooks,
    .intr_is_handler_thread = spu_intr_is_handler_thread,
    .intr_wait = spu_intr_wait,
    .interp_frame_rerun = spu_interp_frame_rerun,
    .queue_wait_help = cellSpurs_queue_wait_help,
    .queue_wait_done = cellSpurs_queue_wait_done,
};
