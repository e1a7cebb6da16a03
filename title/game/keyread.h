#pragma once
// The key-read thread, its pad step and the frame lock, as the game has them: a thread that reads
// both pads once a beat into the pad rings, under the frame lock the main loop holds across its
// frame wait. The hooks park that thread and run the same step at the top of each frame; the
// fighters read what the step read, whichever thread ran it.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

// "keyread=stuck": the thread never parks in its semaphore wait.
void keyread_options(const char* arg);
// Before the vsync thread starts: the frame lock taken twice, the key-read semaphore and thread.
void keyread_begin(PpuContext* ctx);
// After cellPadInit: the pads' info, as the game asks before its loop.
bool keyread_pads_ready(PpuContext* ctx);
// The vsync thread's beat: posts the key-read semaphore (before the frame semaphore).
void keyread_beat(PpuContext* ctx);
// After the frame wait: the lock and the steps the frame found; draws from frame 2 on.
void keyread_frame(PpuContext* ctx, uint32_t frame);
// After the frame's work: the lock let go and taken again, twice.
void keyread_let_go(PpuContext* ctx);
// After the loop: the lock released, the thread ended and joined, the lines printed.
void keyread_end(PpuContext* ctx);
// What the last pad step read for port `n`: buttons (digital1 low, digital2 high) and left stick X;
// false before the first record with data.
bool keyread_held(uint32_t n, uint32_t* buttons, uint32_t* stick_x);

void f_keyread_thread(PpuContext* ctx);
void f_pad_poll_begin(PpuContext* ctx);
void f_pad_poll_end(PpuContext* ctx);
void f_pad_scene(PpuContext* ctx);
void f_pad_word(PpuContext* ctx);
void f_pad_ring_advance(PpuContext* ctx);
void f_pad_step_count(PpuContext* ctx);
void f_frame_lock_take(PpuContext* ctx);
void f_frame_lock_release(PpuContext* ctx);
void f_tls_rand(PpuContext* ctx);

} // namespace title

#define TITLE_KEYREAD_FUNCTIONS(X)                                                                           \
    X(title::FN_KEYREAD_THREAD, title::f_keyread_thread)                                                     \
    X(title::FN_PAD_POLL_BEGIN, title::f_pad_poll_begin)                                                     \
    X(title::FN_PAD_POLL_END, title::f_pad_poll_end)                                                         \
    X(title::FN_PAD_SCENE, title::f_pad_scene)                                                               \
    X(title::FN_PAD_WORD, title::f_pad_word)                                                                 \
    X(title::FN_PAD_RING_ADVANCE, title::f_pad_ring_advance)                                                 \
    X(title::FN_PAD_STEP_COUNT, title::f_pad_step_count)                                                     \
    X(title::FN_FRAME_LOCK_TAKE, title::f_frame_lock_take)                                                   \
    X(title::FN_FRAME_LOCK_RELEASE, title::f_frame_lock_release)                                             \
    X(title::FN_TLS_RAND, title_tls_rand_entry)
