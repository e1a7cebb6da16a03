/*
 * Keeps bounded event rings in a fixed table of slots, and gives guest system calls and host
 * callers ways to fill and empty them. A port send copies the port's name and queue id under the
 * event lock, drops that lock, then puts the event in the ring under the queue's own lock and
 * wakes one receiver. Receivers sleep on the queue's condition variable and compare the generation
 * they saw at the start with the current one, so that a slot destroyed and reused during the sleep
 * is not taken for their queue. Events stay in host byte order until lv2_out_event writes them to
 * guest memory.
 */
#include "src/kernel/lv2_event_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "src/core/calls/ppu_context.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_event_diag.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"
#include "src/kernel/spu_slots.h"

namespace {
Lv2Forever<Lv2EventQueue[LV2_EVENT_QUEUE_SLOTS]> g_storage;
}
// A reference to the array, not a pointer, so the slot count stays part of the type; the range-for
// in lv2_event_queue_find_by_key depends on that.
Lv2EventQueue (&lv2_event_queue_table)[LV2_EVENT_QUEUE_SLOTS] = g_storage.value;

namespace {

using Lock = std::unique_lock<std::mutex>;

// The connection is held as a queue id, so a send looks the queue up again and learns only then
// whether it is still active.
struct Lv2EventPort {
    int32_t active;
    int32_t type;
    uint64_t name;  // the source word of every event sent through the port
    uint32_t queue; // connected queue id, 0 when not connected
};

// Entries change under g_event_lock; port_slot may be called before the lock is taken, but
// `active` and `queue` are tested under it.
Lv2EventPort g_ports[LV2_EVENT_PORT_SLOTS];
std::mutex g_event_lock;
// One per thread, so sends running at the same time on several guest threads do not overwrite each
// other's words.
thread_local Lv2PortSendWords t_port_send;
std::atomic<int> g_trace_logs{0}, g_take_logs{0};
EnvSwitch g_recv_trace{"PS3_EVT_RECV_TRACE", ENV_SET};
EnvSwitch g_no_port_route{"WYLO_NO_PORTROUTE", ENV_SET};

Lv2EventQueue* queue_slot(uint32_t id) {
    return lv2_slot_of(lv2_event_queue_table, id);
}

EnvSwitch g_lenient{"WYLO_EVT_LENIENT", ENV_SET};

// With WYLO_EVT_LENIENT set, a failed destroy or disconnect answers 0 instead of the error.
// Creates, sends, connects and receives do not go through here and keep their errors.
int64_t refuse(uint32_t code) {
    return g_lenient.on() ? 0 : lv2_error(code);
}

// Caller holds the queue's lock and, when this returns true, wakes one receiver once it has
// released it: a receiver woken under the lock would run only to block on it again.
bool enqueue(Lv2EventQueue* q, const Lv2Event& ev) {
    // A full ring refuses the new event and never overwrites the oldest. head equals tail both
    // when the ring is empty and when it is full, so only count tells the two apart.
    if (!q->active || q->count == q->size) return false;
    q->events[q->tail] = ev;
    // Wraps at the queue's own size, not at the array's: with size 3, tail goes 0, 1, 2 and back
    // to 0.
    q->tail = (q->tail + 1) % q->size;
    // Release order pairs with the acquire loads of count that sys_receive makes before it takes
    // the lock.
    lv2_guarded_add(q->count, 1, std::memory_order_release);
    return true;
}

// Caller holds the queue's lock and has seen count > 0.
Lv2Event dequeue(Lv2EventQueue* q) {
    // Copied out, because a sender may refill this entry as soon as the caller drops the lock.
    Lv2Event ev = q->events[q->head];
    q->head = (q->head + 1) % q->size;
    lv2_guarded_add(q->count, -1, std::memory_order_release);
    return ev;
}

// A size outside 1 to 127 becomes 127, so the ring fits in events[] and the modulo in enqueue
// never divides by zero: 16 stays 16, while 0 and 500 both give 127.
int32_t capacity(uint64_t size) {
    return size >= 1 && size <= LV2_EVENT_QUEUE_DEPTH ? int32_t(size) : LV2_EVENT_QUEUE_DEPTH;
}

// Takes a free slot under the event lock; null when all are in use.
Lv2EventQueue* create_queue(uint64_t key, uint64_t size, uint32_t attr) {
    return lv2_take_free(lv2_event_queue_table, g_event_lock, [&](Lv2EventQueue* q) {
        q->key = key;
        q->size = capacity(size);
        q->head = q->tail = 0;
        q->count.store(0, std::memory_order_release);
        // The slot may have served an earlier queue, so its flags and sleeper count start over.
        // The generation is left alone, because receivers of the earlier queue may still be about
        // to compare it.
        q->cancelled = 0;
        q->waiters = 0;
        // Without an attribute block, as in lv2_event_queue_create_direct, the protocol is 0, the
        // type 1 and the name empty. Otherwise the big-endian protocol is at offset 0, the type at
        // 4 and the eight name bytes at 8.
        q->protocol = attr ? lv2_in_be32(attr) : 0;
        q->type = attr ? lv2_in_be32(attr + 4) : 1;
        std::memset(q->name, 0, sizeof q->name);
        if (attr) lv2_in_name8(attr + 8, q->name);
    });
}

uint32_t id_of(const Lv2EventQueue* q) {
    return lv2_id_of(lv2_event_queue_table, q);
}

// r3 where the id goes, r4 the attribute block, r5 the key, r6 the size. EAGAIN when no slot is
// free.
int64_t sys_queue_create(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2EventQueue* q = create_queue(ctx->gpr[5], ctx->gpr[6], lv2_arg32(ctx, 4));
    if (!q) return lv2_error(CELL_EAGAIN);
    std::fprintf(stderr, "[evt] queue_create -> id=%d key=0x%llX size=%d\n", int(id_of(q)),
                 static_cast<unsigned long long>(q->key), q->size);
    lv2_out_be32(lv2_arg32(ctx, 3), id_of(q));
    return 0;
}

int64_t sys_queue_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_destroy_in(lv2_event_queue_table, g_event_lock, lv2_arg32(ctx, 3)) ? refuse(CELL_ESRCH) : 0;
}

// Without PS3_EVT_RECV only queue 1 is logged; "all" logs each queue, and a number such as 5 logs
// that queue alone. The variable is read once, at the first call.
bool recv_logged(uint32_t q) {
    static const char* which = env_get("PS3_EVT_RECV");
    if (!which) return q == 1;
    return std::strcmp(which, "all") == 0 || std::strtoul(which, nullptr, 10) == q;
}

// Runs after the queue's lock is released, so writing to standard error does not hold up senders.
// `left` is the count as it stood right after the take, not a fresh read.
void log_take(uint32_t id, const Lv2Event& ev, int32_t left, uint64_t tid) {
    if (g_recv_trace.on() && report_turn(g_trace_logs, 60))
        std::fprintf(stderr, "[RECV] q=%u source=0x%llX data1=0x%llX data2=0x%llX\n", id,
                     static_cast<unsigned long long>(ev.source), static_cast<unsigned long long>(ev.data1),
                     static_cast<unsigned long long>(ev.data2));
    if (recv_logged(id) && report_turn(g_take_logs, 64))
        std::fprintf(stderr,
                     "[evt] q=%u receive RETURNED to tid=%llu: src=0x%llX d1=0x%llX d2=0x%llX d3=0x%llX "
                     "(qcount now %u)\n",
                     id, static_cast<unsigned long long>(tid), static_cast<unsigned long long>(ev.source),
                     static_cast<unsigned long long>(ev.data1), static_cast<unsigned long long>(ev.data2),
                     static_cast<unsigned long long>(ev.data3), static_cast<uint32_t>(left));
}

// Waits with the queue's lock until an event is there, the queue goes or it is cancelled, or the
// counter reaches `deadline`. False when it timed out.
bool wait_for_event(Lv2EventQueue* q, Lock& held, uint32_t generation, int64_t deadline) {
    // True does not promise an event: a destroy or a cancel ends the wait too, so callers look at
    // count, generation and cancelled again.
    auto ready = [&] { return q->count > 0 || q->generation != generation || q->cancelled; };
    int64_t start = sched_wait_begin();
    q->waiters++;
    bool woke = lv2_wait_until(q->cv, held, deadline, ready);
    // The generation goes along because the slot may belong to a new queue by now, whose waiters
    // create_queue has set back to 0.
    lv2_sleeper_leaves(q, generation, q->waiters);
    sched_wait_end(1, start);
    return woke;
}

// A receive's time-out counts in whole milliseconds; 0 waits without a limit.
int64_t receive_deadline(uint64_t timeout_us) {
    // 1500 microseconds wait 1000, and 2999 wait 2000. A value of 1 to 999 would round down to no
    // wait at all; sys_receive answers that case before it gets here.
    return timeout_us ? lv2_deadline_from_us(timeout_us / 1000 * 1000) : LV2_DEADLINE_NEVER;
}

// r3 the queue id, r4 where the event goes or 0, r5 the time-out in microseconds. The event comes
// back in r4 to r7 and also in guest memory when an address was given.
int64_t sys_receive(PpuContext* ctx, Lv2SyscallTable*) {
    ppu_threadgate_release();
    uint32_t id = lv2_arg32(ctx, 3), out = lv2_arg32(ctx, 4);
    uint64_t timeout = ctx->gpr[5];
    uint16_t tag = static_cast<uint16_t>(ctx->tid);
    lv2_evt_diag_receive(ctx, id);
    Lv2EventQueue* q = queue_slot(id);
    if (!q || !q->active.load(std::memory_order_acquire)) {
        // Lets other threads run when a guest thread retries in a loop on a queue that is gone.
        std::this_thread::yield();
        return lv2_error(CELL_ESRCH);
    }
    // When this answers the call itself, nothing is taken from the ring here.
    if (lv2_evt_answer_receive(ctx, id, timeout, q->count.load(std::memory_order_acquire) == 0)) return 0;
    int64_t token = 0;
    // Only a receive without a limit on an empty queue asks the SPU side for help. The queue's
    // lock is not held here, since a push to this queue needs it. The count is read again because
    // the rerun may already have brought the event.
    if (!timeout && !q->count.load(std::memory_order_acquire)) {
        kernel_spu_interp_frame_rerun(static_cast<int32_t>(id), 0);
        if (!q->count.load(std::memory_order_acquire))
            token = kernel_spu_queue_wait_help(static_cast<int32_t>(id));
    }
    Lock held(q->lock);
    // The earlier checks ran without the lock, so the queue may have been destroyed since.
    if (!q->active) return lv2_error(CELL_ESRCH);
    uint32_t generation = q->generation;
    if (!q->count) {
        if (timeout && timeout < 1000) return lv2_error(CELL_ETIMEDOUT);
        if (!timeout) sched_trace_tid(15, id, tag);
        bool woke = wait_for_event(q, held, generation, receive_deadline(timeout));
        // The count decides before the time-out does: an event that arrived just as the deadline
        // passed is still taken.
        if (!q->count) {
            if (!woke) return lv2_error(CELL_ETIMEDOUT);
            // A changed generation answers ESRCH whatever `cancelled` says, since that flag may
            // now belong to another queue.
            return lv2_error(q->generation == generation && q->cancelled ? CELL_ECANCELED : CELL_ESRCH);
        }
    }
    // A count above zero is not enough: the events may be those of a new queue in the same slot.
    if (q->generation != generation) return lv2_error(CELL_ESRCH);
    if (!timeout) sched_trace_tid(16, id, tag);
    Lv2Event ev = dequeue(q);
    int32_t left = q->count;
    kernel_spu_queue_wait_done(token);
    held.unlock();
    // r4 held the output address, which was saved in `out` at the top because it is overwritten
    // here.
    ctx->gpr[4] = ev.source;
    ctx->gpr[5] = ev.data1;
    ctx->gpr[6] = ev.data2;
    ctx->gpr[7] = ev.data3;
    lv2_out_event(out, ev);
    log_take(id, ev, left, ctx->tid);
    return 0;
}

// r3 the queue id, r4 the buffer, r5 the most events to take, r6 where the number taken goes. An
// empty queue is a success with 0 taken.
int64_t sys_try_receive(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2EventQueue* q = queue_slot(lv2_arg32(ctx, 3));
    if (!q) return lv2_error(CELL_ESRCH);
    uint32_t out = lv2_arg32(ctx, 4);
    // The limit is read as signed, so 0, 1 and negative values all mean one event.
    int64_t max = static_cast<int64_t>(ctx->gpr[5]) < 2 ? 1 : static_cast<int64_t>(ctx->gpr[5]);
    uint32_t taken = 0;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        if (!q->active) return lv2_error(CELL_ESRCH);
        // Events lie 32 bytes apart, so the third goes to out + 64. With a null buffer they are
        // still removed from the ring and counted, but written nowhere.
        for (; taken < max && q->count; taken++) {
            Lv2Event ev = dequeue(q);
            if (out) lv2_out_event(out + 32 * taken, ev);
        }
    }
    lv2_out_be32(lv2_arg32(ctx, 6), taken);
    return 0;
}

int64_t sys_drain(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2EventQueue* q = queue_slot(lv2_arg32(ctx, 3));
    if (!q) return lv2_error(CELL_ESRCH);
    std::lock_guard<std::mutex> hold(q->lock);
    if (!q->active) return lv2_error(CELL_ESRCH);
    // Old entries stay in the array but count no longer covers them. Sleepers need no wake, since
    // an empty ring is what they are already waiting on.
    q->head = q->tail = 0;
    q->count.store(0, std::memory_order_release);
    return 0;
}

Lv2EventPort* port_slot(uint32_t id) {
    return lv2_slot_of(g_ports, id);
}

int64_t sys_port_create(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2EventPort* p;
    {
        // The search and the filling share one hold of the lock; otherwise two creates could pick
        // the same free slot.
        std::lock_guard<std::mutex> events(g_event_lock);
        p = lv2_first_free(g_ports);
        if (!p) return lv2_error(CELL_EAGAIN);
        *p = Lv2EventPort{1, static_cast<int32_t>(ctx->gpr[4]), ctx->gpr[5], 0};
    }
    uint32_t id = lv2_id_of(g_ports, p);
    std::fprintf(stderr, "[evt] port_create -> id=%u type=%d name=0x%llX\n", id, p->type,
                 static_cast<unsigned long long>(p->name));
    lv2_out_be32(lv2_arg32(ctx, 3), id);
    return 0;
}

// Clearing the whole entry also drops the connection. The queue and the events already in it are
// left as they are.
int64_t sys_port_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> events(g_event_lock);
    Lv2EventPort* p = port_slot(lv2_arg32(ctx, 3));
    if (!p || !p->active) return refuse(CELL_ESRCH);
    *p = Lv2EventPort{};
    return 0;
}

int64_t sys_port_connect(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t port = lv2_arg32(ctx, 3), queue = lv2_arg32(ctx, 4);
    Lv2EventPort* p = port_slot(port);
    Lv2EventQueue* q = queue_slot(queue);
    if (!p || !q) return lv2_error(CELL_ESRCH);
    std::fprintf(stderr, "[evt] port_connect(port=%u -> queue=%u)\n", port, queue);
    // Destroys take this lock as well, so port and queue are both alive at the moment they are
    // linked.
    std::lock_guard<std::mutex> events(g_event_lock);
    if (!p->active || !q->active.load(std::memory_order_acquire)) return lv2_error(CELL_ESRCH);
    // A port has one queue at a time, and connecting it again to the same one is refused too.
    // Several ports may share a queue.
    if (p->queue) return lv2_error(CELL_EISCONN);
    p->queue = queue;
    std::fprintf(stderr, "[evt] port_connect_local(port=%u -> q=%u)\n", port, queue);
    return 0;
}

int64_t sys_port_disconnect(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> events(g_event_lock);
    Lv2EventPort* p = port_slot(lv2_arg32(ctx, 3));
    if (!p || !p->active) return refuse(CELL_ESRCH);
    if (!p->queue) return refuse(CELL_ENOTCONN);
    p->queue = 0;
    return 0;
}

// Queues an event on a queue by id: 0, ESRCH for a bad or free queue, EBUSY when it is full.
int64_t send_to(uint32_t queue, const Lv2Event& ev) {
    Lv2EventQueue* q = queue_slot(queue);
    if (!q) return lv2_error(CELL_ESRCH);
    bool queued;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        if (!q->active) return lv2_error(CELL_ESRCH);
        queued = enqueue(q, ev);
    }
    if (queued) q->cv.notify_one();
    // An event refused by a full ring is counted as well; the ESRCH returns above are not.
    lv2_evt_count_push(queue);
    return queued ? 0 : lv2_error(CELL_EBUSY);
}

// A send through a port that was never made reaches the queue of the same id, when there is one.
int64_t route_inactive_port(uint32_t port, const Lv2Event& ev) {
    // The event keeps source 0 on this path, as there is no port name to give it.
    // WYLO_NO_PORTROUTE turns the fallback off.
    if (g_no_port_route.on() || !lv2_event_queue_exists(port)) {
        std::fprintf(stderr, "[evt] port_send(port=%u): port NOT ACTIVE\n", port);
        return lv2_error(CELL_ESRCH);
    }
    int64_t r = send_to(port, ev);
    std::fprintf(stderr,
                 "[evt] port_send(port=%u): port inactive -> ROUTED real event to queue id=%u "
                 "(data=0x%llX/0x%llX/0x%llX) rc=%d\n",
                 port, port, static_cast<unsigned long long>(ev.data1),
                 static_cast<unsigned long long>(ev.data2), static_cast<unsigned long long>(ev.data3),
                 r ? -1 : 0);
    // The queue can be destroyed between the check above and the send; that ESRCH becomes 0, while
    // EBUSY is passed on.
    return r == lv2_error(CELL_ESRCH) ? 0 : r;
}

int64_t sys_port_send(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t port = lv2_arg32(ctx, 3);
    Lv2Event ev{0, ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]};
    lv2_evt_diag_send(ctx, port, ev.data1, ev.data2, ev.data3);
    Lv2EventPort* p = port_slot(port);
    if (!p) return lv2_error(CELL_ESRCH);
    uint32_t queue = 0;
    bool active;
    {
        // Activity, queue and name are copied in one hold, so a disconnect or destroy cannot leave
        // a mixed set. The lock is dropped before send_to takes the queue's lock, as the two must
        // not nest.
        std::lock_guard<std::mutex> events(g_event_lock);
        active = p->active != 0;
        if (active) {
            queue = p->queue;
            ev.source = p->name;
        }
    }
    if (!active) return route_inactive_port(port, ev);
    if (!queue) {
        std::fprintf(stderr, "[evt] port_send(port=%u): NOT CONNECTED to any queue\n", port);
        return lv2_error(CELL_ENOTCONN);
    }
    if (lv2_verbose())
        std::fprintf(stderr, "[evt] port_send(port=%u) -> queue id=%d (source=0x%llX)\n", port, int(queue),
                     static_cast<unsigned long long>(ev.source));
    if (!lv2_event_queue_exists(queue)) return lv2_error(CELL_ESRCH);
    // Filled before the rerun, with the in-send mark at 1, so that SPU code run on this thread can
    // read them. Each word keeps the low 32 bits of its data.
    t_port_send = {static_cast<uint32_t>(ev.data1), static_cast<uint32_t>(ev.data2),
                   static_cast<uint32_t>(ev.data3), 1};
    // A true answer ends the send with success, and send_to is not called.
    if (kernel_spu_interp_frame_rerun(static_cast<int32_t>(queue), static_cast<uint32_t>(ev.data1))) return 0;
    t_port_send.in_port_send = 0;
    int64_t r = send_to(queue, ev);
    if (r == lv2_error(CELL_EBUSY))
        std::fprintf(stderr, "[evt] port_send(port=%u): queue %d FULL -> EBUSY%c", port, int(queue), '\n');
    return r;
}

} // namespace

std::mutex& lv2_event_lock() {
    return g_event_lock;
}
Lv2PortSendWords& lv2_port_send_words() {
    return t_port_send;
}

// The size follows the same rule as a guest create, so 0 gives a queue of 127.
uint32_t lv2_event_queue_create_direct(uint64_t key, uint32_t size) {
    Lv2EventQueue* q = create_queue(key, size, 0);
    if (!q) return 0;
    std::fprintf(stderr, "[evt] queue_create_direct -> id=%d key=0x%llX size=%d\n", int(id_of(q)),
                 static_cast<unsigned long long>(key), q->size);
    return id_of(q);
}

// A bad id, a free slot and a full ring all give the same false; send_to is the one that tells
// them apart.
bool lv2_event_queue_deliver(uint32_t id, const Lv2Event& ev) {
    Lv2EventQueue* q = queue_slot(id);
    if (!q) return false;
    bool queued;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        queued = enqueue(q, ev);
    }
    if (queued) q->cv.notify_one();
    return queued;
}

void lv2_out_event(uint32_t at, const Lv2Event& ev) {
    if (!at) return;
    lv2_out_be64(at, ev.source);
    lv2_out_be64(at + 8, ev.data1);
    lv2_out_be64(at + 16, ev.data2);
    lv2_out_be64(at + 24, ev.data3);
}

int32_t lv2_event_queue_push(uint32_t id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3) {
    int32_t r = lv2_event_queue_deliver(id, Lv2Event{source, data1, data2, data3}) ? 0 : -1;
    // The attempt is counted even when it was refused, as long as the id names a slot.
    if (queue_slot(id)) lv2_evt_count_push(id);
    return r;
}

namespace {
// The host's counterpart of sys_receive. Errors are the bare CELL codes, not passed through
// lv2_error, and EINVAL stands for a bad, free or destroyed queue.
int32_t pop_until(uint32_t id, bool wait, int64_t deadline, Lv2Event* out) {
    Lv2EventQueue* q = queue_slot(id);
    if (!q) return static_cast<int32_t>(CELL_EINVAL);
    Lock held(q->lock);
    if (!q->active) return static_cast<int32_t>(CELL_EINVAL);
    uint32_t generation = q->generation;
    // The wait's answer is dropped because the checks below tell the outcome: a time-out leaves
    // the ring empty and comes out as EBUSY.
    if (!q->count && wait) wait_for_event(q, held, generation, deadline);
    if (q->generation != generation) return static_cast<int32_t>(CELL_EINVAL);
    // Events queued before a cancel are still handed out; ECANCELED shows only once the ring is
    // empty.
    if (!q->count) return static_cast<int32_t>(q->cancelled ? CELL_ECANCELED : CELL_EBUSY);
    *out = dequeue(q);
    return 0;
}
} // namespace

int32_t lv2_event_queue_pop(uint32_t id, int32_t wait, Lv2Event* out) {
    return pop_until(id, wait != 0, LV2_DEADLINE_NEVER, out);
}

int32_t lv2_event_queue_pop_within(uint32_t id, uint32_t ms, Lv2Event* out) {
    // Widened before the multiplication: 5,000,000 ms is 5,000,000,000 microseconds, which does
    // not fit in 32 bits.
    return pop_until(id, true, lv2_deadline_from_us(uint64_t{ms} * 1000), out);
}

void lv2_event_queue_cancel(uint32_t id) {
    Lv2EventQueue* q = queue_slot(id);
    if (!q) return;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        if (!q->active) return;
        // Set under the lock the sleepers test it with, so none can find it clear and then miss
        // the wake. It stays set until an uncancel or a new create, so later waits on the empty
        // ring end at once too.
        q->cancelled = 1;
        q->cv.notify_all();
    }
    std::fprintf(stderr, "[evt] queue %u cancelled (producer gone) -- waiters released\n", id);
}

void lv2_event_queue_uncancel(uint32_t id) {
    Lv2EventQueue* q = queue_slot(id);
    if (!q) return;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        if (!q->active || !q->cancelled) return;
        // No wake is needed, since clearing the flag gives no sleeper a reason to leave.
        q->cancelled = 0;
    }
    std::fprintf(stderr, "[evt] queue %u un-cancelled (producer attached again)\n", id);
}

// Only a snapshot: the queue may go right after the answer, which is why send_to tests `active`
// again under the lock.
bool lv2_event_queue_exists(uint32_t id) {
    Lv2EventQueue* q = queue_slot(id);
    return q && q->active.load(std::memory_order_acquire);
}

int32_t lv2_event_queue_waiters(uint32_t id) {
    return lv2_waiters_of(lv2_event_queue_table, id);
}

uint32_t lv2_event_queue_find_by_key(uint64_t key) {
    // A queue made with key 0 cannot be found this way. Creation does not refuse a key already in
    // use, so with duplicates the lowest slot is the one found.
    if (!key) return 0;
    for (Lv2EventQueue& q : lv2_event_queue_table) {
        std::lock_guard<std::mutex> hold(q.lock);
        if (q.active && q.key == key) return id_of(&q);
    }
    return 0;
}

void lv2_register_event(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_EVENT_QUEUE_CREATE, sys_queue_create},
        {SYS_EVENT_QUEUE_DESTROY, sys_queue_destroy},
        {SYS_EVENT_QUEUE_RECEIVE, sys_receive},
        {SYS_EVENT_QUEUE_TRY_RECEIVE, sys_try_receive},
        {SYS_EVENT_QUEUE_DRAIN, sys_drain},
        {SYS_EVENT_PORT_CREATE, sys_port_create},
        {SYS_EVENT_PORT_DESTROY, sys_port_destroy},
        {SYS_EVENT_PORT_CONNECT, sys_port_connect},
        {SYS_EVENT_PORT_DISCONNECT, sys_port_disconnect},
        {SYS_EVENT_PORT_SEND, sys_port_send},
    };
    lv2_register_entries(t, kEntries);
}
