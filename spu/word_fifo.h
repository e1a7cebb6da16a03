#pragma once
// The word queues of an SPU context (mailboxes, signal notification registers), shared by the
// SPU's own thread and the threads that feed or drain them.
#include <atomic>
#include <thread>

#include "spu/context.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define SPU_FIFO_PAUSE() _mm_pause()
#else
#define SPU_FIFO_PAUSE() ((void)0)
#endif

// Held for a few instructions: spin on plain reads until it looks free, then try again.
inline void spu_fifo_lock(SpuWordFifo* q) {
    std::atomic_ref<uint32_t> l(q->lock);
    uint32_t spins = 0;
    while (l.exchange(1, std::memory_order_acquire)) {
        while (l.load(std::memory_order_relaxed)) {
            SPU_FIFO_PAUSE();
            if (++spins % 4096 == 0) std::this_thread::yield();  // never starve a preempted holder
        }
    }
}
inline void spu_fifo_unlock(SpuWordFifo* q) { std::atomic_ref<uint32_t>(q->lock).store(0, std::memory_order_release); }

inline uint32_t spu_fifo_count(SpuWordFifo* q) {
    return std::atomic_ref<uint32_t>(q->count).load(std::memory_order_acquire);
}

// Appends `w`; a full queue drops it. False when dropped.
inline bool spu_fifo_push(SpuWordFifo* q, uint32_t w) {
    spu_fifo_lock(q);
    uint32_t n = q->count;
    bool pushed = n < SPU_FIFO_DEPTH;
    if (pushed) {
        q->ring[(q->head + n) % SPU_FIFO_DEPTH] = w;
        q->front = q->ring[q->head % SPU_FIFO_DEPTH];
        std::atomic_ref<uint32_t>(q->count).store(n + 1, std::memory_order_release);
    }
    spu_fifo_unlock(q);
    return pushed;
}

// The oldest word, removed. An empty queue answers the last front word and stays as it is.
inline uint32_t spu_fifo_pop(SpuWordFifo* q) {
    spu_fifo_lock(q);
    uint32_t w = q->front;
    uint32_t n = q->count;
    if (n != 0) {
        q->head = (q->head + 1) % SPU_FIFO_DEPTH;
        if (n != 1) q->front = q->ring[q->head];
        std::atomic_ref<uint32_t>(q->count).store(n - 1, std::memory_order_release);
    }
    spu_fifo_unlock(q);
    return w;
}
