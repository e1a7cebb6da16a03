#pragma once
// The RSX command FIFO walker. The game writes commands into IO-mapped main memory and moves the
// control register's put word; once per vblank (or when kicked) a pass walks from the walker's own
// get to put, executes the few methods the command processor owns (semaphores, references,
// reports, flips, user commands, the 2D subchannels) and hands every 3D method to the method
// processor. A pass never blocks: it ends at put, after its step budget, at a held flip, at an
// unsatisfied semaphore acquire or at a break in the IO mapping.
#include <cstdint>

#include "rsx/method_state.h"

// ---- command words ----
constexpr uint32_t FIFO_FLIP_MASK = 0xFFFF0000;
constexpr uint32_t FIFO_FLIP_WORD = 0xFEAD0000;
constexpr uint32_t FIFO_QUEUED_FLIP_MASK = 0xFFFFFF00;
constexpr uint32_t FIFO_QUEUED_FLIP = 0xFEAD0100;
constexpr uint32_t FIFO_JUMP = 0x20000000;  // W >> 29 == 1
constexpr uint32_t FIFO_CALL = 0x00000002;  // (W & 3) == 2
constexpr uint32_t FIFO_RET = 0x00020000;
constexpr uint32_t FIFO_STRAY_BITS = 0xA0000000;
constexpr uint32_t FIFO_TARGET_MASK = 0x1FFFFFFC;
constexpr uint32_t FIFO_NON_INCREMENT = 0x40000000;
constexpr uint32_t FIFO_METHOD_MASK = 0x1FFC;
constexpr uint32_t FIFO_SUBCHANNEL_SHIFT = 13;
constexpr uint32_t FIFO_COUNT_SHIFT = 18;
constexpr uint32_t FIFO_COUNT_MASK = 0x7FF;
// Subchannel 7's command-processor methods.
constexpr uint32_t FIFO_USER_COMMAND = 0xB00;
constexpr uint32_t FIFO_FLIP_KEY = 7u << FIFO_SUBCHANNEL_SHIFT | 0x920;  // methods 0x920-0x927
constexpr uint32_t FIFO_USER_KEY = 7u << FIFO_SUBCHANNEL_SHIFT | FIFO_USER_COMMAND;

enum FifoWordKind { FIFO_KIND_FLIP, FIFO_KIND_JUMP, FIFO_KIND_CALL, FIFO_KIND_RET, FIFO_KIND_STRAY, FIFO_KIND_HEADER };

inline FifoWordKind fifo_kind(uint32_t w) {
    // Most words are headers: none of the top bits, low bits clear, not RET.
    if ((w & (FIFO_STRAY_BITS | 3)) == 0 && w != FIFO_RET) return FIFO_KIND_HEADER;
    if ((w & FIFO_FLIP_MASK) == FIFO_FLIP_WORD) return FIFO_KIND_FLIP;
    if (w >> 29 == 1) return FIFO_KIND_JUMP;
    if ((w & 3) == FIFO_CALL) return FIFO_KIND_CALL;
    if (w == FIFO_RET) return FIFO_KIND_RET;
    if (w & FIFO_STRAY_BITS) return FIFO_KIND_STRAY;
    return FIFO_KIND_HEADER;
}
inline uint32_t fifo_method(uint32_t w) { return w & FIFO_METHOD_MASK; }
inline uint32_t fifo_subchannel(uint32_t w) { return (w >> FIFO_SUBCHANNEL_SHIFT) & 7; }
inline uint32_t fifo_count(uint32_t w) { return (w >> FIFO_COUNT_SHIFT) & FIFO_COUNT_MASK; }
inline bool fifo_incrementing(uint32_t w) { return !(w & FIFO_NON_INCREMENT); }
inline uint32_t fifo_header(uint32_t method, uint32_t count, uint32_t subchannel = 0, bool incrementing = true) {
    return (incrementing ? 0 : FIFO_NON_INCREMENT) | count << FIFO_COUNT_SHIFT |
           subchannel << FIFO_SUBCHANNEL_SHIFT | method;
}
inline uint32_t fifo_jump(uint32_t io) { return FIFO_JUMP | (io & FIFO_TARGET_MASK); }
inline uint32_t fifo_call(uint32_t io) { return (io & FIFO_TARGET_MASK) | FIFO_CALL; }

// ---- entries ----
// One walker pass under the walker lock, with the pacing and trace bookkeeping around it.
void cellGcm_rsx_process_fifo();
// The pass itself; the caller holds gcm_state.walker_lock.
void gcm_fifo_walk();
// For the sys_rsx FIFO attribute: put and get into the control register, the walker to get.
void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get);
uint32_t cellGcm_walk_offset();
uint32_t cellGcm_walk_io2ea(uint32_t io);
// The method state the walker owns (initialised on its first pass).
RsxMethodState* gcm_walker_method_state();
