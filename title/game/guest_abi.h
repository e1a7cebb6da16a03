#pragma once
// What translated code sees of the runtime: the register file, guest memory and the indirect-call
// entry, all through the runtime program's exported interface.
#include <cstdint>
#include <cstring>

#include "src/core/calls/indirect_call.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"

#if defined(_WIN32)
#define TITLE_EXPORT extern "C" __declspec(dllexport)
#else
#define TITLE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace title {

using GuestFunction = void (*)(PpuContext*);

inline uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }

// The floating-point argument registers live in the library's own part of the context: f0 to f31
// as doubles from its start.
constexpr uint32_t kFprCount = 32;
inline void set_float_argument(PpuContext* ctx, uint32_t n, double v) {
    std::memcpy(ctx->game_area + 8 * n, &v, sizeof v);
}
inline double float_argument(const PpuContext* ctx, uint32_t n) {
    double v;
    std::memcpy(&v, ctx->game_area + 8 * n, sizeof v);
    return v;
}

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

// The first `n` bytes of `text` into guest memory at `at`.
inline void write_guest_bytes(uint32_t at, const char* text, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) vm_write8(at + i, static_cast<uint8_t>(text[i]));
}

// The length of the guest string at `at`.
inline uint32_t guest_strlen(uint32_t at) {
    uint32_t n = 0;
    while (vm_read8(at + n)) n++;
    return n;
}

// The guest string at `at` into `out`, cut to `size` - 1 bytes and always terminated.
inline void read_guest_string(uint32_t at, char* out, uint32_t size) {
    uint32_t k = 0;
    for (; k + 1 < size && (out[k] = static_cast<char>(vm_read8(at + k))); k++) {
    }
    out[k] = 0;
}

} // namespace title
