/*
 * Host versions of guest library calls, and the routine that registers them. A handler takes its
 * arguments from gpr[3] upwards and leaves its result in gpr[3], so the first argument must be
 * read before the result is stored. Scratch and TLS memory come from cursors that threads share
 * without a lock and that only move up: nothing taken from them is given back. Guest addresses are
 * checked against the 4 GB space before most stores, and a failed check returns an error code
 * before any state changes.
 */
#include "libs/hle_overrides.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "libs/cellSpurs.h"
#include "libs/sysPrxForUser.h"
#include "libs/sys_lwmutex.h"
#include "libs/sys_net.h"
#include "libs/sys_printf.h"
#include "rsx/gcm_state.h"
#include "spu/lv2_image.h"
#include "spu/raw_spu.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/syscall/lv2_entry_memory.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "libs/hle_args.h"

namespace {

constexpr uint64_t kMinAlignment = 16;
constexpr uint64_t kTlsPage = 0x1000;
constexpr uint32_t kStackRegionMask = 0xFE000000;
constexpr uint32_t kStackRegion = 0x0E000000;

std::atomic<uint32_t> g_scratch{HLE_SCRATCH_BASE};
std::atomic<uint32_t> g_tls{HLE_TLS_BASE};
std::atomic<uint32_t> g_mmapper_id{MMAPPER_MEMORY_ID_FIRST};

// Divides instead of masking, so `to` need not be a power of two, but it must not be 0.
uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

void store_guest_word(uint32_t address, uint32_t value) { vm_write32(address, value); }

// Takes [result, result + size) from a cursor that must stay below `end`; false when it would not.
// Counted in 64 bits, so that no size wraps the cursor back to low memory.
template <typename Place>
bool bump(std::atomic<uint32_t>& cursor, uint64_t end, Place place, uint32_t* result) {
    uint32_t at = cursor.load(std::memory_order_relaxed);
    for (;;) {
        // Worked out anew on each round, because a failed exchange reloads `at` with the value
        // another thread left. `place` must therefore depend on its argument alone and have no
        // side effects.
        auto [start, next] = place(at);
        // Ending exactly at `end` is allowed. A refusal leaves the cursor as it was, so a smaller
        // request may still fit later.
        if (next > end) return false;
        // Relaxed order is enough: the exchange makes each range belong to one caller, and no
        // other data is published through the cursor.
        if (cursor.compare_exchange_weak(at, static_cast<uint32_t>(next), std::memory_order_relaxed)) {
            *result = static_cast<uint32_t>(start);
            return true;
        }
    }
}

// `start` is the address handed out, `next` the new cursor; any alignment gap lies between the old
// cursor and `start`.
struct Span {
    uint64_t start, next;
};

// An id address that is set but whose word would pass the guest space.
bool id_address_bad(uint32_t where) { return where && !vm_in_guest_space(where, 4); }

// The size is recorded before the caller stores the id in guest memory, so the record is there by
// the time the game can use the id.
uint32_t next_mmapper_id(uint32_t size) {
    uint32_t id = g_mmapper_id.fetch_add(1, std::memory_order_relaxed);
    mmapper_memory_size_record(id, size);
    return id;
}

} // namespace

// Alignments under 16, 0 included, become 16, which also keeps round_up from dividing by zero.
// With the cursor at 0x1010, a size of 0x24 and an alignment of 0x100, the block starts at 0x1100
// and the cursor moves to 0x1130. Size 0 reserves nothing, so the next caller may get the same
// address. Returns 0 when full.
uint32_t hle_scratch_alloc(uint32_t size, uint32_t alignment) {
    uint64_t a = alignment < kMinAlignment ? kMinAlignment : alignment;
    uint32_t result;
    auto place = [&](uint32_t at) {
        uint64_t start = round_up(at, a);
        return Span{start, start + round_up(size, kMinAlignment)};
    };
    if (bump(g_scratch, HLE_SCRATCH_END, place, &result)) return result;
    std::fprintf(stderr, "[HLE] scratch memory full: 0x%X bytes (alignment 0x%X) would reach 0x%08X\n", size,
                 alignment, HLE_SCRATCH_END);
    return 0;
}

uint32_t hle_guest_tid(const PpuContext* ctx) {
    uint32_t tid = hle_u32(ctx->tid);
    return tid ? tid : HLE_NO_THREAD_ID;
}

// Reports success and touches nothing else; for calls that need no work here.
void hle_ok_stub(PpuContext* ctx) { ctx->gpr[3] = 0; }

void _cellGcmInitBody(PpuContext* ctx) {
    uint32_t out = hle_u32(ctx->gpr[3]), command = hle_u32(ctx->gpr[4]), io_size = hle_u32(ctx->gpr[5]),
             io_address = hle_u32(ctx->gpr[6]);
    std::fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out,
                 command, io_size, io_address);
    // Setup gets its memory and its guest stores through the two function arguments, so what it
    // allocates comes from the scratch cursor above.
    cellGcmSetupContext(out, command, io_size, io_address, hle_scratch_alloc, store_guest_word);
    ctx->gpr[3] = 0;
}

// Passes the same context on, so the arguments reach the cellPadGetData handler untouched and its
// result is returned as it stands.
void cellPadGetRawData(PpuContext* ctx) { ps3_hle_call(NID_CELL_PAD_GET_DATA, ctx); }

// Gives the calling thread its TLS block: the initial image first, zeros for the rest. gpr[3] is
// not read as an argument here, only written.
void sys_initialize_tls(PpuContext* ctx) {
    uint32_t image = hle_u32(ctx->gpr[4]), image_size = hle_u32(ctx->gpr[5]), memory = hle_u32(ctx->gpr[6]);
    if (image && image_size && !vm_in_guest_space(image, image_size)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    // The image has to fit in the block's `memory` bytes, or the copy below would run past what
    // was asked for.
    if (image && image_size > memory) {
        ctx->gpr[3] = CELL_EINVAL;
        return;
    }
    uint32_t block;
    // Rounds up to whole pages after adding 0x8000 bytes of room: 0x300 and 0x1000 bytes both take
    // 0x9000, 0x1001 takes 0xA000. The sum is made in 64 bits, so a huge `memory` fails the limit
    // test instead of wrapping.
    auto place = [&](uint32_t at) { return Span{at, at + ((uint64_t{memory} + 0x8FFF) & ~(kTlsPage - 1))}; };
    if (!bump(g_tls, HLE_TLS_END, place, &block)) {
        std::fprintf(stderr, "[crt] sys_initialize_tls: no room for %u bytes of TLS below 0x%08X\n", memory,
                     HLE_TLS_END);
        ctx->gpr[3] = CELL_ENOMEM;
        return;
    }
    if (image && image_size) std::memmove(vm_base + block, vm_base + image, image_size);
    uint32_t kept = image ? image_size : 0;
    // Without an image `kept` is 0 and the whole block is cleared. Scratch contents must not show
    // through, as the program expects its uninitialised thread variables to be zero.
    if (memory > kept) std::memset(vm_base + block + kept, 0, memory - kept);
    // r13 is the thread pointer in the 64-bit PowerPC ABI, and compiled code reaches thread
    // variables at offsets from it. It points a fixed distance past the block's start, not at the
    // start.
    ctx->gpr[13] = block + HLE_TLS_TP_OFFSET;
    ctx->gpr[3] = 0;
    std::fprintf(stderr, "[crt] sys_initialize_tls: block 0x%08X, r13=0x%08X (seg 0x%X+%u, mem %u)\n", block,
                 block + HLE_TLS_TP_OFFSET, image, image_size, memory);
}

void sys_time_get_system_time(PpuContext* ctx) {
    using Clock = std::chrono::steady_clock;
    // Time counts from the first call, not from boot, so the first answer is near 0; the steady
    // clock keeps later answers from going backwards.
    static const Clock::time_point start = Clock::now();  // racing first callers agree on one
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ctx->gpr[3] = static_cast<uint64_t>(us);
}

void sys_process_is_stack(PpuContext* ctx) {
    // The mask keeps the top seven bits, so 0x0E000000 to 0x0FFFFFFF counts as stack: 0x0F123456
    // gives 1, 0x10000000 gives 0. Only the address is tested, not whether a thread owns it.
    ctx->gpr[3] = (hle_u32(ctx->gpr[3]) & kStackRegionMask) == kStackRegion;
}

void sys_ppu_thread_get_id(PpuContext* ctx) {
    uint32_t where = hle_u32(ctx->gpr[3]);
    // The id is stored as a 64-bit value, hence eight bytes to check.
    if (where && !vm_in_guest_space(where, 8)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    if (where) vm_write64(where, hle_guest_tid(ctx));
    ctx->gpr[3] = 0;
}

void sys_ppu_thread_create(PpuContext* ctx) { ctx->gpr[3] = static_cast<uint64_t>(lv2_ppu_thread_create(ctx)); }

void sys_ppu_thread_exit(PpuContext* ctx) { ctx->gpr[3] = static_cast<uint64_t>(lv2_ppu_thread_exit(ctx)); }

void _cellSpursWorkloadAttributeInitialize(PpuContext* ctx) { _cellSpursWorkloadAttributeInitialize_ctx(ctx); }

void cellSpursWorkloadAttributeInitialize(PpuContext* ctx) { cellSpursWorkloadAttributeInitialize_ctx(ctx); }

// Hands out an id and records the size under it; no guest memory is reserved at this point. The
// address is tested first, so a refused call uses up no id.
void sys_mmapper_allocate_memory(PpuContext* ctx) {
    uint32_t size = hle_u32(ctx->gpr[3]), where = hle_u32(ctx->gpr[5]);
    if (id_address_bad(where)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    uint32_t id = next_mmapper_id(size);
    if (env_get("PS3_MEMTRACE"))
        std::fprintf(stderr, "[mmapper] allocate_memory(size=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n", size,
                     static_cast<unsigned long long>(ctx->gpr[4]), where, id);
    if (where) vm_write32(where, id);
    ctx->gpr[3] = 0;
}

void sys_mmapper_allocate_memory_from_container(PpuContext* ctx) {
    // The container takes gpr[4], which moves the flags to gpr[5] and the id address to gpr[6].
    // Its value is only traced and does not affect the result.
    uint32_t size = hle_u32(ctx->gpr[3]), container = hle_u32(ctx->gpr[4]), where = hle_u32(ctx->gpr[6]);
    if (id_address_bad(where)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    uint32_t id = next_mmapper_id(size);
    if (env_get("PS3_MEMTRACE"))
        std::fprintf(stderr,
                     "[mmapper] alloc_from_container(size=0x%X cid=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n",
                     size, container, static_cast<unsigned long long>(ctx->gpr[5]), where, id);
    if (where) vm_write32(where, id);
    ctx->gpr[3] = 0;
}

// Type 0 is left to spu_image_import. Type 1 builds a user image here: a segment table on the
// guest heap, and a descriptor that points to it. Higher types are refused.
void sys_spu_image_import(PpuContext* ctx) {
    uint32_t descriptor = static_cast<uint32_t>(ctx->gpr[3]), elf = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t type = ctx->gpr[5];
    if (type >= 2) {
        ctx->gpr[3] = lv2_error(CELL_EINVAL);
        return;
    }
    if (type == 0) {
        ctx->gpr[3] = lv2_error(spu_image_import(descriptor, elf, spu_elf_segments_end(elf), 0));
        return;
    }
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    uint32_t entry = 0;
    int32_t n = spu_elf_segments(elf, 0, segs, SPU_IMAGE_SEGMENTS_MAX, &entry);
    // A negative count is the error code itself, passed on to the guest.
    if (n < 0) {
        ctx->gpr[3] = lv2_error(static_cast<uint32_t>(n));
        return;
    }
    // Tested before the heap is used, so a bad descriptor address leaves no table behind.
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE)) {
        ctx->gpr[3] = lv2_error(CELL_EFAULT);
        return;
    }
    uint32_t array = heap_alloc(static_cast<uint32_t>(n) * GUEST_SPU_SEGMENT_SIZE, HEAP_MIN_ALIGNMENT);
    if (!array) {
        ctx->gpr[3] = lv2_error(CELL_ENOMEM);
        return;
    }
    for (int32_t k = 0; k < n; k++) {
        uint32_t at = array + static_cast<uint32_t>(k) * GUEST_SPU_SEGMENT_SIZE;
        // Six big-endian words per record: type, local store address, size and source, with zeros
        // in the fourth and sixth. The source is therefore at byte 16 of the record.
        const uint32_t words[6] = {segs[k].type, segs[k].ls_addr, segs[k].size, 0, segs[k].source, 0};
        for (uint32_t w = 0; w < 6; w++)
            vm_write32(at + 4 * w, words[w]);
    }
    // Word 2, at byte 8, is the table's address; sys_spu_image_close reads it back from there to
    // free the table.
    const uint32_t desc[4] = {SPU_IMAGE_USER, entry, array, static_cast<uint32_t>(n)};
    for (uint32_t w = 0; w < 4; w++)
        vm_write32(descriptor + 4 * w, desc[w]);
    spu_image_note_elf(descriptor, elf);
    spu_raw_image_import(elf, entry);
    ctx->gpr[3] = 0;
}

void sys_spu_image_close(PpuContext* ctx) {
    uint32_t descriptor = static_cast<uint32_t>(ctx->gpr[3]);
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE)) {
        ctx->gpr[3] = lv2_error(CELL_EFAULT);
        return;
    }
    // The first word tells who made the image. Only a user image owns a table from heap_alloc, so
    // any other kind goes to spu_image_close and must not reach heap_free.
    if (vm_read32(descriptor) != SPU_IMAGE_USER) {
        ctx->gpr[3] = lv2_error(static_cast<uint32_t>(spu_image_close(descriptor)));
        return;
    }
    heap_free(vm_read32(descriptor + 8));
    ctx->gpr[3] = 0;
}

void hle_register_runtime_overrides() {
    hle_register_ctx(NID_CELL_GCM_INIT_BODY, "_cellGcmInitBody", _cellGcmInitBody);
    hle_register_ctx(NID_SYS_SPU_IMAGE_IMPORT, "sys_spu_image_import", sys_spu_image_import);
    hle_register_ctx(NID_SYS_SPU_IMAGE_CLOSE, "sys_spu_image_close", sys_spu_image_close);
    sys_printf_register();
    // The online socket layer registers first, so that its entries win over the offline answers.
    if (env_get("PS3_NET_ONLINE")) sys_net_register_online(hle_scratch_alloc);
    net_offline_register();
    hle_register_ctx(hle_nid_from_name("cellPadGetRawData"), "cellPadGetRawData", cellPadGetRawData);
    // The guest's context-callback descriptor points here.
    ppu_function_insert(ppu_hle_inject_base + GCM_CONTEXT_CALLBACK, gcm_context_callback);

    struct ByName {
        const char* name;
        HleCtxHandler handler;
    };
    // NIDs are worked out from these names at registration, so a misspelt name would bind its
    // handler to a NID that the game does not ask for. Both signal and signal_to share one
    // handler.
    static const ByName kByName[] = {
        {"sys_initialize_tls", sys_initialize_tls},
        {"sys_time_get_system_time", sys_time_get_system_time},
        {"sys_process_is_stack", sys_process_is_stack},
        {"_sys_process_atexitspawn", hle_ok_stub},
        {"_sys_process_at_Exitspawn", hle_ok_stub},
        {"sys_lwmutex_create", sys_lwmutex_create},
        {"sys_lwmutex_destroy", sys_lwmutex_destroy},
        {"sys_lwmutex_lock", sys_lwmutex_lock},
        {"sys_lwmutex_unlock", sys_lwmutex_unlock},
        {"sys_lwmutex_trylock", sys_lwmutex_trylock},
        {"sys_spinlock_initialize", sys_spinlock_initialize},
        {"sys_spinlock_lock", sys_spinlock_lock},
        {"sys_spinlock_trylock", sys_spinlock_trylock},
        {"sys_spinlock_unlock", sys_spinlock_unlock},
        {"sys_lwcond_create", sys_lwcond_create},
        {"sys_lwcond_destroy", hle_ok_stub},
        {"sys_lwcond_signal", sys_lwcond_signal},
        {"sys_lwcond_signal_all", sys_lwcond_signal_all},
        {"sys_lwcond_signal_to", sys_lwcond_signal},
        {"sys_lwcond_wait", sys_lwcond_wait},
        {"sys_ppu_thread_get_id", sys_ppu_thread_get_id},
        {"sys_ppu_thread_create", sys_ppu_thread_create},
        {"sys_ppu_thread_exit", sys_ppu_thread_exit},
        {"_cellSpursWorkloadAttributeInitialize", _cellSpursWorkloadAttributeInitialize},
        {"cellSpursWorkloadAttributeInitialize", cellSpursWorkloadAttributeInitialize},
        {"sys_mmapper_allocate_memory", sys_mmapper_allocate_memory},
        {"sys_mmapper_allocate_memory_from_container", sys_mmapper_allocate_memory_from_container},
        {"sys_mmapper_map_memory", hle_ok_stub},
        {"sys_mmapper_unmap_memory", hle_ok_stub},
        {"sys_mmapper_free_memory", hle_ok_stub},
    };
    for (const ByName& e : kByName) hle_register_ctx(hle_nid_from_name(e.name), e.name, e.handler);
}
