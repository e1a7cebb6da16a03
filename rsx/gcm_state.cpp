/*
 * Owns the shared record and takes the library from Init to Terminate. cellGcmSetupContext
 * allocates the guest's buffers, calls cellGcmInit and fills in the context record; Init and
 * Terminate share reset_library and set_config, so both start from the same cleared tables. What
 * the guest must see is stored big-endian in the inject area or through addresses it passed.
 * gcm_wait_change and gcm_store_and_wake are a pair that lets a thread sleep until a shared word
 * changes without missing the write.
 */
#include "rsx/gcm_state.h"

#include <cstdio>

#include "rsx/fifo_resync.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_refs.h"
#include "rsx/gcm_tables.h"
#include "spu/mfc.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_time_units.h"

GcmState gcm_state;

namespace {

constexpr uint32_t kDefaultCommandWords = 1024;
constexpr uint32_t kDefaultSegmentWords = 256;
constexpr uint32_t kContextRecordSize = 16;
constexpr uint32_t kDescriptorSize = 8;

EnvSwitch g_repoint{"GCM_DEFAULT_CTX_REPOINT", ENV_SET};

// With `on` false the fixed values become 0, but the IO address and size are still stored as
// passed, so Terminate passes zeros for them.
void set_config(uint32_t io_address, uint32_t io_size, bool on) {
    GcmConfig& c = gcm_state.config;
    c.local_address.set(on ? GCM_LOCAL_ADDRESS : 0);
    c.io_address.set(io_address);
    c.local_size.set(on ? GCM_LOCAL_SIZE : 0);
    c.io_size.set(io_size);
    c.memory_frequency.set(on ? GCM_MEMORY_FREQUENCY : 0);
    c.core_frequency.set(on ? GCM_CORE_FREQUENCY : 0);
}

// What Init and Terminate both clear.
void reset_library(uint64_t flip_time_ns) {
    // The flip time is the one value that differs: Init passes the present time, Terminate passes
    // 0.
    GcmState& g = gcm_state;
    for (uint32_t i = 0; i < GCM_DISPLAY_BUFFERS; i++) {
        GcmDisplayBuffer& b = g.display_buffers[i];
        b.offset.set(0);
        b.pitch.set(0);
        b.width.set(0);
        b.height.set(0);
        g.display_buffer_set[i].set(0);
        // Takes only the index, so it has to follow the stores to the buffer's words above.
        gcm_display_copy_store(i);
    }
    gcm_io_reset();
    gcm_tables_clear();
    g.current_display_buffer.set(0);
    g.last_flip_time_ns.set(flip_time_ns);
    g.flip_status.set(0);
    g.vblank_count.set(0);
    g.reserved_io_size.set(0);
    g.user_command_arg.set(0);
    g.pending_user_command.set(0);
}

} // namespace

uint32_t gcm_inject(uint32_t offset) { return ppu_hle_inject_base + offset; }

bool gcm_wait_change(GcmWaiters& w, const GcmU32& word, uint32_t seen, std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> hold(w.lock);
    w.count.v.fetch_add(1);  // ordered before the test below, as the writer's store is before its count load
    // The test runs before the first sleep and again after each wake-up, so a spurious wake-up
    // does not end the wait. The result is the test's last answer, which is true even if the
    // change came just as the time ran out.
    bool changed = w.changed.wait_for(hold, timeout, [&] { return word.v.load() != seen; });
    w.count.v.fetch_sub(1);
    return changed;
}

void gcm_store_and_wake(GcmWaiters& w, GcmU32& word, uint32_t value) {
    // Default sequentially consistent order is needed here, not set() and get(): the store comes
    // before the count is read, while a waiter counts itself before it reads the word. So either
    // this thread sees the waiter or the waiter sees the new value. With relaxed order both could
    // miss, and the waiter would sleep out its time.
    word.v.store(value);
    if (w.count.v.load() == 0) return;
    std::lock_guard<std::mutex> hold(w.lock);  // a waiter between its test and its sleep holds it
    w.changed.notify_all();
}

uint32_t cellGcmInit(uint32_t command_size, uint32_t io_size, uint32_t io_address) {
    std::printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", command_size, io_size, io_address);
    GcmState& g = gcm_state;
    // A second Init changes nothing; the title must call Terminate first.
    if (g.initialized.get()) {
        std::printf("[cellGcmSys] WARNING: already initialized\n");
        return GCM_ERROR_FAILURE;
    }
    reset_library(gcm_time_ns());
    set_config(io_address, io_size, true);
    // An area needs both an address and a size; with either at 0 the library starts without a
    // mapped IO area.
    if (io_address && io_size) gcm_io_map_init_area(io_address, io_size);
    // Put and get both at 0 mean an empty command stream.
    hle_store_be32(gcm_inject(GCM_CONTROL_PUT), 0);
    hle_store_be32(gcm_inject(GCM_CONTROL_GET), 0);
    hle_store_be32(gcm_inject(GCM_CONTROL_REF), 0);
    {
        // SPU threads write these ranges, so clearing them needs the exclusive side of the lock.
        // On a first Init the hook is installed only after that, when the ring is ready for it.
        std::unique_lock<std::shared_mutex> hold(g.spu_dma_lock);
        for (GcmIoRange& r : g.spu_dma) r = {};
        g.spu_dma_next = 0;
    }
    mfc_put_notify_hook = gcm_spu_dma_put_hook;
    g.initialized.set(1);
    return GCM_OK;
}

uint32_t cellGcmSetupContext(uint32_t context_ptr_addr, uint32_t command_size, uint32_t io_size,
                             uint32_t io_address, GcmAllocator alloc, GcmStore store) {
    // Sizes up to 0x10000 are raised to 0x10000; larger ones stay as given.
    if (command_size <= GCM_MIN_COMMAND_SIZE) command_size = GCM_MIN_COMMAND_SIZE;
    if (!alloc) {
        cellGcmInit(command_size, io_size, io_address);
        return 0;
    }
    if (!io_address) {
        // The area allocated for the guest is the area mapped: a guest that gave no IO size gets
        // the 1 MB it was given, not an unmapped buffer.
        if (!io_size) io_size = GCM_DEFAULT_IO_SIZE;
        // IO mapping works in 1 MB pages, hence the alignment.
        io_address = alloc(io_size, GCM_PAGE_SIZE);
    }
    cellGcmInit(command_size, io_size, io_address);
    uint32_t context = alloc(kContextRecordSize, kContextRecordSize);
    // Without a store function the bare record address is returned: nothing is written to it, and
    // gcm_state does not learn of the context.
    if (!context || !store) return context;
    store(context + GCM_CTX_BEGIN, io_address);
    // The end lies one word short of the buffer: with IO address 0x30000000 and size 0x10000 it is
    // 0x3000FFFC. That leaves room for the jump cellGcm_fifo_recycle writes at current when the
    // ring is full to its end.
    store(context + GCM_CTX_END, io_address + command_size - 4);
    store(context + GCM_CTX_CURRENT, io_address);
    uint32_t descriptor = alloc(kDescriptorSize, kDescriptorSize);
    if (descriptor) {
        // A guest function descriptor is two words, code address and TOC; the code address is the
        // inject-area entry behind which gcm_context_callback runs.
        store(descriptor, gcm_inject(GCM_CONTEXT_CALLBACK));
        store(descriptor + 4, 0);
    }
    store(context + GCM_CTX_CALLBACK, descriptor);
    if (context_ptr_addr) store(context_ptr_addr, context);
    gcm_state.context_ptr_addr.set(context_ptr_addr);
    gcm_state.context_addr.set(context);
    return context;
}

uint32_t cellGcmGetConfiguration(uint32_t out) {
    if (!out) return GCM_ERROR_INVALID_VALUE;
    const GcmConfig& c = gcm_state.config;
    const GcmU32* words[] = {&c.local_address, &c.io_address, &c.local_size,
                             &c.io_size,       &c.memory_frequency, &c.core_frequency};
    for (const GcmU32* w : words) {
        hle_store_be32(out, w->get());
        out += 4;
    }
    return GCM_OK;
}

// Get and ref follow put at offsets 4 and 8, so this one address gives the guest all three words.
uint32_t cellGcmGetControlRegister() { return gcm_inject(GCM_CONTROL_PUT); }

uint32_t cellGcmMapLocalMemory(uint32_t address_out, uint32_t size_out) {
    if (!address_out || !size_out) return GCM_ERROR_INVALID_VALUE;
    uint32_t size = gcm_state.config.local_size.get();
    hle_store_be32(address_out, GCM_LOCAL_ADDRESS);
    hle_store_be32(size_out, size);
    std::printf("[cellGcmSys] MapLocalMemory(address=0x%08X, size=0x%X)\n", GCM_LOCAL_ADDRESS, size);
    return GCM_OK;
}

void cellGcmTerminate() {
    std::printf("[cellGcmSys] Terminate\n");
    gcm_state.initialized.set(0);
    reset_library(0);
    set_config(0, 0, false);
}

void cellGcmSetDefaultCommandBuffer() {
    std::printf("[cellGcmSys] SetDefaultCommandBuffer\n");
    uint32_t ptr = gcm_state.context_ptr_addr.get(), context = gcm_state.context_addr.get();
    // Unless the switch is set, the call only logs. With it, the context recorded by
    // cellGcmSetupContext is rewound to its beginning and made current again.
    if (!g_repoint.on() || !ptr || !context) return;
    hle_store_be32(context + GCM_CTX_CURRENT, vm_read32(context + GCM_CTX_BEGIN));
    hle_store_be32(ptr, context);
    std::printf("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n", ptr,
                context);
}

void cellGcmInitDefaultFifoMode(int32_t mode) { std::printf("[cellGcmSys] InitDefaultFifoMode(mode=%d)\n", mode); }

uint32_t cellGcmSetDefaultFifoSize(uint32_t size) {
    std::printf("[cellGcmSys] SetDefaultFifoSize(0x%X)\n", size);
    return GCM_OK;
}

uint32_t cellGcmGetDefaultCommandWordSize() { return kDefaultCommandWords; }
uint32_t cellGcmGetDefaultSegmentWordSize() { return kDefaultSegmentWords; }

void cellGcmSetDebugOutputLevel(uint32_t level) {
    std::printf("[cellGcmSys] SetDebugOutputLevel(level=%u)\n", level);
}

void cellGcmDumpGraphicsError() { std::printf("[cellGcmSys] DumpGraphicsError (no-op)\n"); }

uint32_t cellGcm_syscall_bringup(uint32_t local_size) {
    GcmState& g = gcm_state;
    // Init must come before the local size is stored, since it sets that word to GCM_LOCAL_SIZE. A
    // library already running keeps its state and only takes the new size, if one is given.
    if (!g.initialized.get()) cellGcmInit(GCM_MIN_COMMAND_SIZE, 0, 0);
    if (local_size) g.config.local_size.set(local_size);
    g.bringup.set(1);
    return g.config.local_address.get();
}

void gcm_context_callback(PpuContext* ctx) {
    // In the PowerPC calling convention r3 carries both the first argument and the result, so the
    // context is read before 0 is written over it.
    cellGcm_fifo_recycle(static_cast<uint32_t>(ctx->gpr[3]));
    ctx->gpr[3] = 0;
}
