/*
 * A byte ring that hands packets from one producer thread to one consumer thread. The producer
 * reserves room, fills the returned payload and publishes; the consumer runs the published packets
 * in order and moves the read position, which frees their bytes. The positions are atomics, and
 * the mutex and condition variables serve the timed sleeps on an empty or full ring. A payload
 * must be filled before the next reserve, because a reserve that finds the ring full publishes
 * everything written so far.
 */
#include "live_draw/packet_ring.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "live_draw/fatal.h"

namespace {

constexpr uint32_t kFatalText = 160;

// The position changes before this is called. Taking the lock keeps the notify from falling
// between a waiter's test of the position and its sleep.
void wake(std::mutex& m, std::condition_variable& cv) {
    std::lock_guard<std::mutex> hold(m);
    cv.notify_all();
}

// Waits at most `ms` for `pos` to leave `seen`; the caller tests again.
void wait_change(LdPacketRing* r, std::condition_variable& cv, const std::atomic<int64_t>& pos, int64_t seen,
                 uint32_t ms) {
    std::unique_lock<std::mutex> hold(r->lock);
    cv.wait_for(hold, std::chrono::milliseconds(ms),
                [&] { return pos.load(std::memory_order_acquire) != seen; });
}

void write_header(LdPacketRing* r, uint64_t off, uint32_t opcode, uint32_t size) {
    LdPacketHeader h{opcode, size};
    std::memcpy(r->buffer + off, &h, sizeof h);
}

} // namespace

void ld_ring_init(LdPacketRing* r, uint8_t* buffer, uint64_t bytes) {
    r->buffer = buffer;
    r->bytes = bytes;
    r->write_pos.store(0);
    r->published_pos.store(0);
    r->read_pos.store(0);
    r->consumer_sleeping.store(0);
    r->producer_waiting.store(0);
    r->wake_batch = 0;
    r->packets.store(0);
    r->full_waits.store(0);
    r->idle_waits.store(0);
}

void* ld_ring_reserve(LdPacketRing* r, uint32_t opcode, uint32_t payload) {
    uint64_t size = ld_packet_size(payload);
    // The payload is tested by itself because the 32-bit size can wrap: 0xFFFFFFF8 bytes plus
    // header and rounding give size 0, which would pass the second test.
    if (payload > r->bytes || size > r->bytes) {
        char text[kFatalText];
        std::snprintf(text, sizeof text,
                      "a render packet of opcode %u with %u payload bytes does not fit the %llu-byte ring",
                      opcode, payload, static_cast<unsigned long long>(r->bytes));
        ld_fatal_error(LD_EXIT_DEVICE_LOST, "QVRA Online - graphics error", text);
    }
    int64_t write = r->write_pos.load(std::memory_order_relaxed);
    uint64_t off = static_cast<uint64_t>(write) % r->bytes;
    // A packet is contiguous, so one that would cross the end starts again at offset 0. In a
    // 64-byte ring at offset 48, a 32-byte packet needs 16 bytes of filler plus its own 32.
    uint64_t filler = off + size > r->bytes ? r->bytes - off : 0;
    for (;;) {
        int64_t read = r->read_pos.load(std::memory_order_acquire);
        if (static_cast<uint64_t>(write - read) + filler + size <= r->bytes) break;
        // The consumer sees only published packets; without this the ring could stay full of
        // unpublished ones and the loop would not end.
        ld_ring_publish(r, true);
        r->full_waits.fetch_add(1, std::memory_order_relaxed);
        r->producer_waiting.exchange(1);
        wait_change(r, r->wake_producer, r->read_pos, read, LD_PRODUCER_WAIT_MS);
    }
    if (filler) {
        write_header(r, off, LD_OP_FILLER, static_cast<uint32_t>(filler));
        write += static_cast<int64_t>(filler);
        off = 0;
    }
    write_header(r, off, opcode, static_cast<uint32_t>(size));
    r->write_pos.store(write + static_cast<int64_t>(size), std::memory_order_relaxed);
    // One producer: a plain increment, not a locked one per packet.
    r->packets.store(r->packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return r->buffer + off + LD_PACKET_HEADER;
}

void ld_ring_publish(LdPacketRing* r, bool now) {
    // Release: the packet bytes before the position that makes them visible.
    r->published_pos.store(r->write_pos.load(std::memory_order_relaxed), std::memory_order_release);
    if (!r->consumer_sleeping.load(std::memory_order_acquire)) return;
    // Only publishes made while the consumer sleeps count towards the batch.
    if (now || ++r->wake_batch >= LD_WAKE_BATCH) {
        r->wake_batch = 0;
        wake(r->lock, r->wake_consumer);
    }
}

bool ld_ring_consume(LdPacketRing* r, LdPacketFn run, void* context) {
    int64_t read = r->read_pos.load(std::memory_order_relaxed);
    int64_t published = r->published_pos.load(std::memory_order_acquire);
    if (published == read) {
        r->consumer_sleeping.exchange(1);
        // Looked at again after the flag: a publish in between is not slept through.
        if (r->published_pos.load(std::memory_order_acquire) == read)
            wait_change(r, r->wake_consumer, r->published_pos, read, LD_CONSUMER_WAIT_MS);
        r->consumer_sleeping.exchange(0);
        return false;
    }
    while (read != published) {
        uint64_t off = static_cast<uint64_t>(read) % r->bytes;
        LdPacketHeader h;
        std::memcpy(&h, r->buffer + off, sizeof h);
        if (h.opcode != LD_OP_FILLER && run)
            run(context, h.opcode, r->buffer + off + LD_PACKET_HEADER, h.size - LD_PACKET_HEADER);
        read += h.size;
        // Moved after `run` returns: the payload is read in place, and the producer may overwrite
        // it once the position has passed.
        r->read_pos.exchange(read, std::memory_order_acq_rel);
        if (h.opcode == LD_OP_PRESENT && r->producer_waiting.exchange(0)) wake(r->lock, r->wake_producer);
    }
    if (r->producer_waiting.exchange(0)) wake(r->lock, r->wake_producer);
    return true;
}

void ld_ring_wait_idle(LdPacketRing* r, int64_t position) {
    int64_t read = r->read_pos.load(std::memory_order_acquire);
    if (read - position >= 0) return;
    r->idle_waits.fetch_add(1, std::memory_order_relaxed);
    // `position` must already be published, since nothing here publishes. A consumer still asleep
    // after batched publishes is woken first.
    while ((read = r->read_pos.load(std::memory_order_acquire)) - position < 0) {
        if (r->consumer_sleeping.load(std::memory_order_acquire)) {
            r->wake_batch = 0;
            wake(r->lock, r->wake_consumer);
        }
        r->producer_waiting.exchange(1);
        wait_change(r, r->wake_producer, r->read_pos, read, LD_PRODUCER_WAIT_MS);
    }
}
