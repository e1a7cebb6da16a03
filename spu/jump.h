#pragma once
// Points that a stop, a halt, a restart or an interrupt return leave to from any depth of
// translated calls. Two forms: the fast one abandons the skipped host frames (a builtin jump,
// which neither target's unwinder sees), the unwinding one throws through them so their cleanup
// runs. Code that establishes a point does so inline (SPU_JUMP_POINT) in a frame that outlives
// every jump to it.
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPU_JUMP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SPU_JUMP_ASAN 1
#endif
#if defined(SPU_JUMP_ASAN)
#include <sanitizer/asan_interface.h>
#endif

enum SpuJumpCode : int32_t {
    SPU_JUMP_NONE = 0,
    SPU_JUMP_END = 1,      // the SPU stopped or halted; for an interrupt frame, resume at pc
    SPU_JUMP_RESTART = 2,  // restart at pc
};

struct SpuJumpBuffer {
    void* regs[5];  // what the builtin jump restores
    int32_t fast;
    int32_t code;   // set by the jump, read at the point
    uint8_t spare[256 - 5 * sizeof(void*) - 8];
};
static_assert(sizeof(SpuJumpBuffer) == 256);

// What the unwinding form throws.
struct SpuUnwind {
    SpuJumpBuffer* target;
};

// True when jumps must unwind: PS3_SPU_HALT_UNWIND starts with '1', or the host enforces shadow
// stacks. Read once.
bool spu_jump_unwinding();

[[noreturn]] inline void spu_jump(SpuJumpBuffer* to, int32_t code) {
    to->code = code;
    if (!to->fast) throw SpuUnwind{to};
#if defined(SPU_JUMP_ASAN)
    __asan_handle_no_return();  // the skipped frames' stack poisoning would outlive them
#endif
    __builtin_longjmp(to->regs, 1);
}

// Establishes `buf` in the calling function and evaluates to the code of the jump that arrived
// there, or SPU_JUMP_NONE the first time. The fast form only: the unwinding form catches
// SpuUnwind whose target is `buf`.
#define SPU_JUMP_POINT(buf) (__builtin_setjmp((buf)->regs) ? (buf)->code : SPU_JUMP_NONE)
