#pragma once
// lv2 event queues and ports (system calls 128 to 131 and 133 to 138) and the host-side queue API
// through which the SPU runtime, SPURS, timers, the RSX front, the vblank ticker and the audio
// mixer deliver events to the guest.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "src/core/syscall/syscall_table.h"

constexpr int LV2_EVENT_QUEUE_SLOTS = 128;
constexpr int LV2_EVENT_QUEUE_DEPTH = 127;
constexpr int LV2_EVENT_PORT_SLOTS = 256;

struct Lv2Event {
    uint64_t source, data1, data2, data3;
};

struct Lv2EventQueue {
    std::atomic<int32_t> active; // also read without the guard by quick checks
    uint32_t protocol;
    uint32_t type;
    char name[8];
    uint64_t key;
    Lv2Event events[LV2_EVENT_QUEUE_DEPTH]; // host byte order
    int32_t size;
    int32_t head;
    int32_t tail;
    std::atomic<int32_t> count; // changed under the guard, also read without it
    int32_t cancelled;
    uint32_t generation; // moves at destroy: receivers woken then answer ESRCH
    int32_t waiters;     // receivers asleep on cv
    std::mutex lock;     // guards the ring, the flags and waiters
    std::condition_variable cv;
};

extern Lv2EventQueue (&lv2_event_queue_table)[LV2_EVENT_QUEUE_SLOTS];

// The event lock: free-slot searches and destroys of queues, ports and event flags, and port
// connections. Never held while a queue's or a flag's own lock is taken.
std::mutex& lv2_event_lock();

uint32_t lv2_event_queue_create_direct(uint64_t key, uint32_t size); // the id, 0 when full
int32_t lv2_event_queue_push(uint32_t id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3);
int32_t lv2_event_queue_pop(uint32_t id, int32_t wait, Lv2Event* out);
// The same with a wait of at most `ms`; EBUSY when nothing came (host waiters that must also
// watch for a stop request wait in slices).
int32_t lv2_event_queue_pop_within(uint32_t id, uint32_t ms, Lv2Event* out);
void lv2_event_queue_cancel(uint32_t id);
void lv2_event_queue_uncancel(uint32_t id);
bool lv2_event_queue_exists(uint32_t id);
int32_t lv2_event_queue_waiters(uint32_t id); // receivers asleep on the queue; -1 for a bad id
uint32_t lv2_event_queue_find_by_key(uint64_t key);
// Queues without the push statistics (timer events); false when the id is bad or the queue full.
bool lv2_event_queue_deliver(uint32_t id, const Lv2Event& ev);
// An event as the guest reads it: 32 bytes at `at`, big-endian; nothing when `at` is 0.
void lv2_out_event(uint32_t at, const Lv2Event& ev);

// The calling thread's latest port send, read by the SPU interpreter.
struct Lv2PortSendWords {
    uint32_t data1, data2, data3;
    int32_t in_port_send;
};
Lv2PortSendWords& lv2_port_send_words();
