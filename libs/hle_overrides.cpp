#include "libs/hle_overrides.h"

#include <atomic>
#include <cstdio>

#include "libs/sys_printf.h"
#include "rsx/gcm_state.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"

namespace {

constexpr uint64_t kMinAlignment = 16;
std::atomic<uint32_t> g_scratch{HLE_SCRATCH_BASE};

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

void store_guest_word(uint32_t address, uint32_t value) { vm_write32(address, value); }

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

void hle_register_runtime_overrides() {
    hle_register_ctx(NID_CELL_GCM_INIT_BODY, "_cellGcmInitBody", _cellGcmInitBody);
    sys_printf_register();
    // The guest's context-callback descriptor points here.
    ppu_function_insert(ppu_hle_inject_base + GCM_CONTEXT_CALLBACK, gcm_context_callback);
}
