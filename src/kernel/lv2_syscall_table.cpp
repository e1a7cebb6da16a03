#include <algorithm>
#include <iterator>

#include "src/core/calls/ppu_context.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/rsx_slots.h"
#include "src/kernel/spu_slots.h"

namespace {

// Numbers the kernel does not implement; the guest is told so (ENOSYS) without a word.
constexpr uint16_t kEnosysNumbers[] = {
    6,   15,  20,  32,  42,  59,  79,  162, 164, 168, 183, 189, 195, 217, 218, 219, 241, 255, 261,  270, 280,
    290, 316, 347, 366, 371, 399, 416, 420, 430, 440, 459, 462, 469, 477, 491, 515, 526, 576, 629,  632, 660,
    697, 698, 727, 730, 740, 750, 760, 770, 780, 790, 848, 854, 886, 898, 958, 973, 990, 999, 1008, 1020};

using Family = void (*)(Lv2SyscallTable*);

// The families in filling order; those of the layers above come through their slots (a null one
// leaves its numbers unimplemented).
void register_families(Lv2SyscallTable* t) {
    const Family families[] = {
        lv2_prx_register_syscalls,
        lv2_register_lwsync,
        lv2_register_process,
        lv2_register_ppu_thread,
        lv2_register_mutex,
        lv2_register_cond,
        lv2_register_semaphore,
        lv2_register_rwlock,
        lv2_register_timer,
        lv2_register_time,
        lv2_register_event,
        lv2_register_event_flag,
        lv2_register_memory,
        lv2_register_vm,
        lv2_register_fs,
        kernel_rsx_slots.register_syscalls,
        lv2_register_single_entries,
        kernel_spu_slots.register_images,
        kernel_spu_slots.register_groups,
        kernel_spu_slots.register_events,
        kernel_spu_slots.register_raw,
    };
    for (Family family : families)
        if (family) family(t);
}

int64_t enosys(PpuContext*, Lv2SyscallTable*) {
    return lv2_error(CELL_ENOSYS);
}

// The SPU image calls also reach the guest as library functions; they run the table's entry as
// the system call would.
template <Lv2SyscallNumber Number> void run_table_entry(PpuContext* ctx) {
    ctx->gpr[11] = Number;
    ctx->gpr[3] = static_cast<uint64_t>(lv2_syscall_table.entry[Number](ctx, &lv2_syscall_table));
}

} // namespace

void lv2_syscall_table_init(Lv2SyscallTable* t) {
    std::fill(std::begin(t->entry), std::end(t->entry), lv2_syscall_unimplemented);
    for (uint16_t n : kEnosysNumbers)
        t->entry[n] = enosys;
    register_families(t);
    if (kernel_spu_slots.install_hooks) kernel_spu_slots.install_hooks();
}

void lv2_init_syscalls() {
    lv2_syscall_table_init(&lv2_syscall_table);
    // The runtime's own sys_spu_image_import is registered earlier at boot and stays the live one.
    hle_register_ctx(lv2_nid_from_name("sys_spu_image_import"), "sys_spu_image_import",
                     run_table_entry<SYS_SPU_IMAGE_IMPORT>);
    hle_register_ctx(lv2_nid_from_name("sys_spu_image_open"), "sys_spu_image_open",
                     run_table_entry<SYS_SPU_IMAGE_OPEN>);
}
