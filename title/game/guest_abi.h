#pragma once
// What translated code sees of the runtime: the register file, guest memory and the indirect-call
// entry, all through the runtime program's exported interface.
#include <cstdint>

#include "src/core/indirect_call.h"
#include "src/core/ppu_context.h"
#include "src/core/vm.h"

#if defined(_WIN32)
#define TITLE_EXPORT extern "C" __declspec(dllexport)
#else
#define TITLE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace title {

using GuestFunction = void (*)(PpuContext*);

inline uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }

// The tail-call slot of the calling thread.
GuestFunction* tail_slot();

// `bctrl` through a function descriptor: ctr <- code, r2 <- TOC, r12 <- the descriptor.
inline void call_through_opd(PpuContext* ctx, uint32_t opd) {
    ctx->ctr = vm_read32(opd);
    ctx->gpr[2] = vm_read32(opd + 4);
    ctx->gpr[12] = opd;
    ps3_indirect_call(ctx);
}

// The function prologue's frame: stdu r1,-size(r1) with the back chain, and its epilogue.
inline void push_frame(PpuContext* ctx, uint32_t size) {
    uint32_t sp = low(ctx->gpr[1]);
    vm_write64(sp - size, sp);
    ctx->gpr[1] = sp - size;
}
inline void pop_frame(PpuContext* ctx) { ctx->gpr[1] = vm_read64(low(ctx->gpr[1])); }

} // namespace title
