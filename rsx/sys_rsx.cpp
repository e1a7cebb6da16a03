/*
 * Answers the guest's sys_rsx system calls by passing them to the gcm layer and storing the
 * results in guest memory. sys_rsx_init fills the syscall table with small adapters that unpack
 * guest registers and call the sys_rsx_ functions. Memory and context allocation both run the gcm
 * bring-up and then rsx_create_gcm_isr_queue, whose guard lets one call through to fill the driver
 * info block and create the event queue. The queue id goes both into that block and into g_queue,
 * which rsx_user_command reads later to deliver user events.
 */
#include "rsx/sys_rsx.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "rsx/fifo_walker.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint32_t kContextLocalSize = 0x10000000;
// Distance in bytes from the DMA control address given to the guest up to the control register,
// unless the environment overrides it.
constexpr uint32_t kDefaultDmaControlOffset = 64;
constexpr uint32_t kDeviceMapSize = 0x1000, kDriverInfoSize = 0x7000, kReportsSize = 0x8000;
constexpr uint32_t kDriverVersion = 0x211, kDriverWord1 = 92;
constexpr uint32_t kAttributeIdsLogged = 32;
constexpr uint32_t kUserLogsFirst = 4;
constexpr uint32_t kNotPresent = 0x80010002;

EnvSwitch g_dbg{"SYS_RSX_DBG", ENV_SET};
// Zero means that no queue exists, and rsx_user_command then pushes no event.
std::atomic<uint32_t> g_queue{0};
std::atomic<uint64_t> g_user_commands{0};
// Guards the id array and its count.
std::mutex g_attribute_lock;
uint32_t g_attribute_ids[kAttributeIdsLogged];
uint32_t g_attribute_count;

uint32_t driver_info() {
    return gcm_inject(GCM_DRIVER_INFO);
}

// An out-address the guest passed: skipped when 0, and when the value would not fit in guest
// memory above the null page.
bool out_ok(uint32_t address, uint32_t bytes) {
    // The sum is made in 64 bits because a 32-bit one could wrap: 0xFFFFFFFC + 8 would come out as
    // 4 and pass.
    return address >= VM_NULL_PAGE_END && uint64_t{address} + bytes <= vm_guest_top();
}
void out32(uint32_t address, uint32_t value) {
    if (out_ok(address, 4)) hle_store_be32(address, value);
}
void out64(uint32_t address, uint64_t value) {
    if (out_ok(address, 8)) hle_store_be64(address, value);
}

// Clears whole words, so `bytes` should be a multiple of 4.
void zero(uint32_t offset, uint32_t bytes) {
    for (uint32_t at = 0; at < bytes; at += 4)
        hle_store_be32(gcm_inject(offset + at), 0);
}

uint32_t dma_control_offset() {
    const char* v = env_get("SYS_RSX_DMACTL_OFF");
    // Base 0 lets the variable be decimal, octal or hexadecimal: 64, 0100 and 0x40 are the same.
    // Unset or empty text selects the default.
    return v && v[0] ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : kDefaultDmaControlOffset;
}

// The first time a package id is seen (up to 32 ids): true.
bool first_sight(uint32_t package) {
    // One lock covers the search and the insertion, so two threads bringing the same new id can't
    // both get true.
    std::lock_guard<std::mutex> hold(g_attribute_lock);
    for (uint32_t i = 0; i < g_attribute_count; i++)
        if (g_attribute_ids[i] == package) return false;
    // With the table full, further new ids count as seen, which limits the log to 32 packages.
    if (g_attribute_count == kAttributeIdsLogged) return false;
    g_attribute_ids[g_attribute_count++] = package;
    return true;
}

// The default table entry: the call succeeds and does nothing.
int64_t answer_zero(PpuContext*, Lv2SyscallTable*) {
    return 0;
}

int64_t memory_allocate(PpuContext* ctx, Lv2SyscallTable*) {
    return sys_rsx_memory_allocate(lv2_arg32(ctx, 3), lv2_arg32(ctx, 4), lv2_arg32(ctx, 5),
                                   lv2_arg32(ctx, 6));
}
int64_t context_allocate(PpuContext* ctx, Lv2SyscallTable*) {
    // The mode is taken from the register at its full 64 bits; the other arguments are read as
    // 32-bit values.
    return sys_rsx_context_allocate(lv2_arg32(ctx, 3), lv2_arg32(ctx, 4), lv2_arg32(ctx, 5),
                                    lv2_arg32(ctx, 6), ctx->gpr[8]);
}
int64_t context_iomap(PpuContext* ctx, Lv2SyscallTable*) {
    // Arguments start at register 4; what the guest passed in register 3 is not forwarded.
    return sys_rsx_context_iomap(lv2_arg32(ctx, 4), lv2_arg32(ctx, 5), lv2_arg32(ctx, 6));
}
int64_t context_iounmap(PpuContext* ctx, Lv2SyscallTable*) {
    return sys_rsx_context_iounmap(lv2_arg32(ctx, 4), lv2_arg32(ctx, 5));
}
int64_t context_attribute(PpuContext* ctx, Lv2SyscallTable*) {
    return sys_rsx_context_attribute(lv2_arg32(ctx, 4), ctx->gpr[5], ctx->gpr[6], ctx->gpr[7]);
}
int64_t device_map(PpuContext* ctx, Lv2SyscallTable*) {
    // The cast sign-extends the error code, so 0x80010002 reaches the guest as 0xFFFFFFFF80010002.
    return static_cast<int32_t>(sys_rsx_device_map(lv2_arg32(ctx, 3), lv2_arg32(ctx, 4), ctx->gpr[5]));
}

} // namespace

void sys_rsx_init(Lv2SyscallTable* table) {
    // The whole range gets the default first; the specific handlers must be set after this loop or
    // it would overwrite them.
    for (uint32_t n = SYS_RSX_FIRST; n <= SYS_RSX_LAST; n++)
        table->entry[n] = answer_zero;
    table->entry[SYS_RSX_MEMORY_ALLOCATE] = memory_allocate;
    table->entry[SYS_RSX_CONTEXT_ALLOCATE] = context_allocate;
    table->entry[SYS_RSX_CONTEXT_IOMAP] = context_iomap;
    table->entry[SYS_RSX_CONTEXT_IOUNMAP] = context_iounmap;
    table->entry[SYS_RSX_CONTEXT_ATTRIBUTE] = context_attribute;
    table->entry[SYS_RSX_DEVICE_MAP] = device_map;
}

void rsx_create_gcm_isr_queue(uint32_t size) {
    GcmState& g = gcm_state;
    uint8_t done = 0;
    // Only the caller that changes the flag from 0 to 1 goes on. Others return at once, so the
    // first caller's `size` is the one recorded.
    if (!g.driver_ready.v.compare_exchange_strong(done, 1)) return;
    // The blocks are cleared before anything is written to them, since clearing later would erase
    // the info words and the queue id.
    zero(GCM_DRIVER_INFO, kDriverInfoSize);
    zero(GCM_SYS_REPORTS, kReportsSize);
    zero(GCM_DEVICE_MAP, kDeviceMapSize);
    // Six consecutive words from the start of the block; `size` is the third, at byte 8.
    const uint32_t info[] = {kDriverVersion, kDriverWord1, size, 0, GCM_CORE_FREQUENCY, GCM_MEMORY_FREQUENCY};
    for (uint32_t i = 0; i < 6; i++)
        hle_store_be32(driver_info() + 4 * i, info[i]);
    if (g_queue.load()) return;
    uint32_t id = lv2_event_queue_create_direct(SYS_RSX_ISR_QUEUE_KEY, SYS_RSX_ISR_QUEUE_SIZE);
    // An id of 0 means failure. g_queue then stays 0, so user commands still store their argument
    // but raise no event.
    if (!id) {
        std::printf("[sys_rsx] could not create the gcm ISR event queue\n");
        return;
    }
    g_queue.store(id);
    hle_store_be32(driver_info() + SYS_RSX_ISR_QUEUE_ID, id);
    std::printf("[sys_rsx] gcm ISR queue id=%u published at driver_info+0x12D0\n", id);
}

uint32_t rsx_gcm_isr_queue() {
    return g_queue.load();
}

uint32_t sys_rsx_memory_allocate(uint32_t handle_out, uint32_t local_out, uint32_t size, uint32_t flags) {
    uint32_t local = cellGcm_syscall_bringup(size);
    rsx_create_gcm_isr_queue(size);
    out32(handle_out, SYS_RSX_MEMORY_HANDLE);
    // The local address is stored as 64 bits, while the handle above takes 32, so the guest's two
    // out-variables differ in width.
    out64(local_out, local);
    if (g_dbg.on())
        std::printf("[sys_rsx] memory_allocate(size=0x%X flags=0x%X) -> local=0x%08X handle=0x%08X\n", size,
                    flags, local, SYS_RSX_MEMORY_HANDLE);
    return 0;
}

uint32_t sys_rsx_context_allocate(uint32_t id_out, uint32_t dma_control_out, uint32_t driver_info_out,
                                  uint32_t reports_out, uint64_t mode) {
    cellGcm_syscall_bringup(0);
    // This size is recorded only if the queue setup has not already run, for instance through
    // sys_rsx_memory_allocate.
    rsx_create_gcm_isr_queue(kContextLocalSize);
    // The guest gets the control address less the offset: with the default 64, control 0x40100040
    // gives dma 0x40100000.
    uint32_t control = cellGcmGetControlRegister(), dma = control - dma_control_offset();
    uint32_t reports = gcm_inject(GCM_SYS_REPORTS);
    out32(id_out, SYS_RSX_CONTEXT_ID);
    out64(dma_control_out, dma);
    out64(driver_info_out, driver_info());
    out64(reports_out, reports);
    std::printf("[sys_rsx] context_allocate -> id=0x%08X dma_control=0x%08X (ctrl=0x%08X) driver_info=0x%08X "
                "reports=0x%08X mode=0x%llX\n",
                SYS_RSX_CONTEXT_ID, dma, control, driver_info(), reports,
                static_cast<unsigned long long>(mode));
    return 0;
}

uint32_t sys_rsx_context_iomap(uint32_t io, uint32_t ea, uint32_t size) {
    // The gcm call takes the effective address first, the reverse of this function's order.
    cellGcm_syscall_iomap(ea, io, size);
    if (g_dbg.on()) std::printf("[sys_rsx] iomap io=0x%08X <- ea=0x%08X size=0x%X\n", io, ea, size);
    return 0;
}

uint32_t sys_rsx_context_iounmap(uint32_t io, uint32_t size) {
    cellGcm_syscall_iounmap(io, size);
    return 0;
}

// Two packages are acted on, FIFO pointers and display buffers. The rest are logged on first
// sight, and the result is 0 in every case.
uint32_t sys_rsx_context_attribute(uint32_t package, uint64_t a3, uint64_t a4, uint64_t a5) {
    if (package == SYS_RSX_ATTRIBUTE_FIFO) {
        uint32_t put = static_cast<uint32_t>(a3), get = static_cast<uint32_t>(a4);
        cellGcm_syscall_set_fifo(put, get);
        if (g_dbg.on()) std::printf("[sys_rsx] FIFO put=0x%08X get=0x%08X\n", put, get);
    } else if (package == SYS_RSX_ATTRIBUTE_DISPLAY_BUFFER) {
        // The buffer id is the low byte of a3. a5 holds the pitch above the offset, and a4 the
        // width above the height, so a4 = 0x00000500000002D0 is 1280 by 720.
        cellGcmSetDisplayBuffer(static_cast<uint32_t>(a3 & 0xFF), static_cast<uint32_t>(a5),
                                static_cast<uint32_t>(a5 >> 32), static_cast<uint32_t>(a4 >> 32),
                                static_cast<uint32_t>(a4));
    } else if (first_sight(package)) {
        std::printf("[sys_rsx] context_attribute packet 0x%03X accepted (not emulated) a3=0x%llX a4=0x%llX "
                    "a5=0x%llX\n",
                    package, static_cast<unsigned long long>(a3), static_cast<unsigned long long>(a4),
                    static_cast<unsigned long long>(a5));
    }
    return 0;
}

uint32_t sys_rsx_device_map(uint32_t address_out, uint32_t second_out, uint64_t device) {
    if (device != SYS_RSX_DEVICE_DISPLAY) {
        if (g_dbg.on())
            std::printf("[sys_rsx] device_map(dev=%llu) -> not present\n",
                        static_cast<unsigned long long>(device));
        // Returns before either out-address is written, so the guest's variables keep their old
        // values.
        return kNotPresent;
    }
    uint32_t map = gcm_inject(GCM_DEVICE_MAP);
    out64(address_out, map);
    out64(second_out, 0);
    if (g_dbg.on()) std::printf("[sys_rsx] device_map(dev=8) -> 0x%08X\n", map);
    return 0;
}

void rsx_user_command(uint32_t argument) {
    // fetch_add returns the count before the addition, so the first command is number 1.
    uint64_t n = g_user_commands.fetch_add(1) + 1;
    // Read from guest memory on each command, so a change to the handler bits counts from the next
    // one.
    uint32_t handlers = vm_load_raw<uint32_t>(driver_info() + GCM_DRIVER_HANDLER_BITS);
    uint32_t queue = g_queue.load();
    // Logs commands 1 to 4 and then each 256th, to keep a busy stream from flooding the output.
    if (n <= kUserLogsFirst || (n & 0xFF) == 0) {
        std::printf("[usercmd] #%lu arg=0x%08X handlers=0x%X qid=%u\n", static_cast<unsigned long>(n),
                    argument, handlers, queue);
        std::fflush(stdout);
    }
    // The argument is stored before the event is pushed, so that whoever the event wakes finds it
    // in place.
    hle_store_be32(driver_info() + SYS_RSX_USER_ARGUMENT, argument);
    // Needs both a queue and the guest's handler bit for user events; otherwise the command ends
    // with the stored argument.
    if (queue && (handlers & SYS_RSX_USER_EVENT)) lv2_event_queue_push(queue, 0, 0, SYS_RSX_USER_EVENT, 0);
}
