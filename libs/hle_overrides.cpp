#include "libs/hle_overrides.h"

#include <atomic>
#include <cstdio>

#include "libs/sys_printf.h"
#include "rsx/gcm_state.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "spu/lv2_image.h"
#include "spu/raw_spu.h"

namespace {

constexpr uint64_t kMinAlignment = 16;
std::atomic<uint32_t> g_scratch{HLE_SCRATCH_BASE};

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

void store_guest_word(uint32_t address, uint32_t value) { vm_write32(address, value); }

// The guest heap that holds user-image segment arrays. There is none yet: every allocation fails
// and nothing is released.
uint32_t segment_array_alloc(uint32_t) { return 0; }
void segment_array_free(uint32_t) {}

} // namespace

uint32_t hle_scratch_alloc(uint32_t size, uint32_t alignment) {
    uint64_t a = alignment < kMinAlignment ? kMinAlignment : alignment;
    uint32_t cursor = g_scratch.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t result = round_up(cursor, a), next = result + round_up(size, kMinAlignment);
        if (next >= VM_GUEST_SPACE) return 0;  // the cursor never wraps to low memory
        if (g_scratch.compare_exchange_weak(cursor, static_cast<uint32_t>(next), std::memory_order_relaxed))
            return static_cast<uint32_t>(result);
    }
}

void _cellGcmInitBody(PpuContext* ctx) {
    uint32_t out = static_cast<uint32_t>(ctx->gpr[3]), command = static_cast<uint32_t>(ctx->gpr[4]),
             io_size = static_cast<uint32_t>(ctx->gpr[5]), io_address = static_cast<uint32_t>(ctx->gpr[6]);
    std::fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out,
                 command, io_size, io_address);
    cellGcmSetupContext(out, command, io_size, io_address, hle_scratch_alloc, store_guest_word);
    ctx->gpr[3] = 0;
}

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
    if (n < 0) {
        ctx->gpr[3] = lv2_error(static_cast<uint32_t>(n));
        return;
    }
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE)) {
        ctx->gpr[3] = lv2_error(CELL_EFAULT);
        return;
    }
    uint32_t array = segment_array_alloc(static_cast<uint32_t>(n) * GUEST_SPU_SEGMENT_SIZE);
    if (!array) {
        ctx->gpr[3] = lv2_error(CELL_ENOMEM);
        return;
    }
    for (int32_t k = 0; k < n; k++) {
        uint32_t at = array + static_cast<uint32_t>(k) * GUEST_SPU_SEGMENT_SIZE;
        const uint32_t words[6] = {segs[k].type, segs[k].ls_addr, segs[k].size, 0, segs[k].source, 0};
        for (uint32_t w = 0; w < 6; w++)
            vm_write32(at + 4 * w, words[w]);
    }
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
    if (vm_read32(descriptor) != SPU_IMAGE_USER) {
        ctx->gpr[3] = lv2_error(static_cast<uint32_t>(spu_image_close(descriptor)));
        return;
    }
    segment_array_free(vm_read32(descriptor + 8));
    ctx->gpr[3] = 0;
}

void hle_register_runtime_overrides() {
    hle_register_ctx(NID_CELL_GCM_INIT_BODY, "_cellGcmInitBody", _cellGcmInitBody);
    hle_register_ctx(NID_SYS_SPU_IMAGE_IMPORT, "sys_spu_image_import", sys_spu_image_import);
    hle_register_ctx(NID_SYS_SPU_IMAGE_CLOSE, "sys_spu_image_close", sys_spu_image_close);
    sys_printf_register();
    // The guest's context-callback descriptor points here.
    ppu_function_insert(ppu_hle_inject_base + GCM_CONTEXT_CALLBACK, gcm_context_callback);
}
