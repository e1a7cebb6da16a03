/*
 * Carries events, mailbox words, signals and local-store data between SPU threads and the PPU
 * side. From the SPU side, a written event word or a stop code is decoded, its operand is popped
 * from the outbound mailbox, and the result goes back through the inbound mailbox or the pending
 * words. From the PPU side, syscall handlers maintain the port and queue bindings those paths look
 * up, and reach into a thread's store, signal registers or mailbox. Port tables of groups have
 * their own reader-writer lock, and context pointers are used under another.
 */
#include "spu/lv2_events.h"

#include <atomic>
#include <cstdio>

#include "spu/channels.h"
#include "spu/job_output.h"
#include "spu/lv2_hooks.h"
#include "spu/lv2_runner.h"
#include "spu/lv2_thread.h"
#include "spu/spurs/job_loader.h"
#include "spu/spurs/ports.h"
#include "spu/tick_stats.h"
#include "spu/word_fifo.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_flag.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint64_t kSpuEventSource = 0xFFFFFFFF53505501ull;
// Event words below this ask for an answer. Words from here up to 0x7FFFFFFF are sent without one.
constexpr uint32_t kReplyLimit = 0x40000000;
constexpr uint32_t kStopReceive = 0x110;
constexpr uint32_t kStopTryReceive = 0x111;
constexpr uint32_t kStopNop = 0x100;
constexpr uint32_t kCfgMax = 3;
constexpr uint32_t kReceiveSliceMs = 10;

EnvSwitch g_lsread_trace{"SPU_LSREAD_TRACE", ENV_SET};
EnvSwitch g_mbox_trace{"SPU_MBOXTRACE", ENV_SET};

// One counter per kind of log line; each printing site compares it with its own cap, so a busy
// title does not flood stderr.
std::atomic<uint32_t> g_lsread_lines{0}, g_chain_lines{0}, g_snr_lines{0}, g_mb_missing_lines{0},
    g_mb_live_lines{0}, g_deliver_trace_lines{0}, g_deliver_lines{0}, g_unbound_lines{0}, g_receive_lines{0};

// The context a PPU-side write reaches: the published live one, else the thread's own. Caller
// holds spu_thread_ctx_lock shared.
SpuContext* reachable(const SpuThread* t) { return t->live_ctx ? t->live_ctx : t->ctx; }

// Calls the event-flag syscall handler directly with a made-up register set: r3 holds the flag id
// and r4 the bit mask, as a guest call would pass them. Bit 5 becomes mask 0x20.
int32_t set_flag_bit(uint32_t flag, uint32_t bit) {
    PpuContext scratch{};
    scratch.gpr[3] = flag;
    scratch.gpr[4] = uint64_t{1} << bit;
    return static_cast<int32_t>(lv2_event_flag_set(&scratch, &lv2_syscall_table));
}

// Group 0 means a SPURS context, whose ports live in a table of their own. For other contexts a
// port connected for the whole group wins over the thread's own binding, and 0 means the port is
// not connected.
uint32_t queue_of_port(const SpuContext* ctx, uint32_t port) {
    if (ctx->group_id == 0) return spurs_port_queue(port);
    {
        // Shared, because the connect and disconnect handlers change the table under the exclusive
        // lock. The scope ends before the thread lookup.
        std::shared_lock<std::shared_mutex> hold(spu_group_port_lock);
        if (SpuThreadGroup* g = spu_group_find(ctx->group_id); g && g->port_queue[port]) return g->port_queue[port];
    }
    if (SpuThread* t = spu_thread_find(ctx->spu_id))
        for (uint32_t i = 0; i < t->port_count; i++)
            if (t->ports[i].port == port) return t->ports[i].queue;
    return 0;
}

// The SPU finds the answer to a sent event in its inbound mailbox.
void reply(SpuContext* ctx, uint32_t result) { spu_fifo_push(&ctx->in_mbox, result); }

} // namespace

// Adds a word from the PPU side without ever waiting. With four words queued the newest is
// overwritten, as the hardware mailbox does: A B C D followed by E leaves A B C E.
void spu_fifo_put_inbound(SpuWordFifo* q, uint32_t w) {
    spu_fifo_lock(q);
    uint32_t n = q->count;
    if (n <= 3) {
        q->ring[(q->head + n) % SPU_FIFO_DEPTH] = w;
        // The word is in the ring before the count is released, so a reader that acquires the new
        // count also sees the word.
        spu_shared(q->count).store(n + 1, std::memory_order_release);
    } else {
        q->ring[(q->head + n - 1) % SPU_FIFO_DEPTH] = w;
    }
    // `front` mirrors the oldest word and must be refreshed after each change, as an empty queue
    // has just gained one.
    q->front = q->ring[q->head % SPU_FIFO_DEPTH];
    spu_fifo_unlock(q);
}

// Returns 1 when the word was handled here and 0 when it was not. The top byte selects the form:
// 0x00 to 0x3F sends to that port with an answer, 0x40 to 0x7F sends without one, and 0x80 and
// 0xC0 set an event-flag bit with and without an answer.
int spu_event_send(SpuContext* ctx, uint32_t word) {
    uint32_t port = (word >> 24) & 0x3F, top = word >> 24;
    if (ctx->group_id == 0) {
        if (word & 0x80000000u) return 0;
        // Tested before the outbound mailbox is popped, so a dropped SPURS event leaves its data
        // word queued.
        if (!spurs_port_queue(port)) {
            if (g_unbound_lines.fetch_add(1) < 16)
                std::fprintf(stderr, "[spu-evt] SPURS user event on unbound port %u dropped (img=%d value=0x%08X)\n",
                             port, ctx->image_id, word);
            return 0;
        }
    }
    // The flag id comes from the outbound mailbox and the bit number from the low 24 bits. The id
    // is popped even if the bit number is above 63; the result then stays CELL_EINVAL.
    if (top == 0x80 || top == 0xC0) {
        int32_t result = static_cast<int32_t>(CELL_EINVAL);
        if (spu_fifo_count(&ctx->out_mbox) != 0) {
            uint32_t flag = spu_fifo_pop(&ctx->out_mbox);
            if ((word & 0xFFFFFF) <= 63) result = set_flag_bit(flag, word & 63);
        }
        if (top == 0x80) reply(ctx, static_cast<uint32_t>(result));
        return 1;
    }
    if (word & 0x80000000u) return 0;
    uint32_t result;
    if (spu_fifo_count(&ctx->out_mbox) == 0) {
        result = CELL_EINVAL;
    } else {
        uint32_t data3 = spu_fifo_pop(&ctx->out_mbox);
        // Looked up after the pop: an event to an unconnected port has used up its data word by
        // the time CELL_ENOTCONN is chosen.
        uint32_t queue = queue_of_port(ctx, port);
        if (!queue) {
            result = CELL_ENOTCONN;
        } else {
            // Port and payload share one 64-bit value: word 0x41000005 sends 0x0000000100000005,
            // port 1 with data 5. The popped word follows as the last value.
            int32_t pushed = lv2_event_queue_push(queue, kSpuEventSource, ctx->spu_id,
                                                  uint64_t{port} << 32 | (word & 0xFFFFFF), data3);
            // Whatever made the push fail, the SPU is told the queue is busy.
            result = pushed == 0 ? 0 : static_cast<uint32_t>(CELL_EBUSY);
            if (ctx->group_id == 0) spurs_note_job_event();
        }
    }
    if (word < kReplyLimit) {
        reply(ctx, result);
        spu_tick_note_answer(ctx->spu_id, ctx->group_id != 0);
    }
    return 1;
}

// Tries the most specific route first: the thread's binding for the word's top byte, then the
// first queue connected to the thread, then the group's queue. A word with no route is dropped.
void spu_mbox_deliver(uint32_t group_id, uint32_t spu_id, uint32_t is_interrupt, uint32_t word) {
    SpuThread* t = spu_thread_find(spu_id);
    uint32_t queue = 0;
    if (t) {
        for (uint32_t i = 0; i < t->port_count && !queue; i++)
            if (t->ports[i].port == word >> 24) queue = t->ports[i].queue;
        if (!queue) queue = t->bound_queue;
    }
    if (!queue) {
        SpuThreadGroup* g = spu_group_find(group_id);
        queue = g ? g->event_queue : 0;
    }
    if (g_mbox_trace.on() && g_deliver_trace_lines.fetch_add(1) < 64)
        std::fprintf(stderr, "[SPU->PPU] deliver? spu=0x%X intr=%d val=0x%08X q=%u (thread %s)\n", spu_id,
                     static_cast<int>(is_interrupt), word, queue, t ? "found" : "MISSING");
    if (!queue) return;
    // The source value holds the SPU id in its upper half and the mailbox kind in its lower: 2 for
    // the interrupt mailbox, 1 for the plain one. SPU 5 interrupting gives 0x0000000500000002.
    lv2_event_queue_push(queue, uint64_t{spu_id} << 32 | (is_interrupt ? 2 : 1), word, 0, 0);
    if (g_deliver_lines.fetch_add(1) < 32)
        std::fprintf(stderr, "[SPU->PPU] mbox deliver spu=0x%X intr=%d val=0x%08X -> q=%u\n", spu_id,
                     static_cast<int>(is_interrupt), word, queue);
}

// Returns 1 when the stop was dealt with, also when the receive itself failed, and 0 when it is
// not a receive stop of a known group thread. The outcome is left in in_pending for the SPU to
// read.
uint64_t spu_stop_receive_event(SpuContext* ctx) {
    if (ctx->group_id == 0) return 0;
    if (ctx->stop_code == kStopNop) return 1;
    if (ctx->stop_code != kStopReceive && ctx->stop_code != kStopTryReceive) return 0;
    SpuThread* t = spu_thread_find(ctx->spu_id);
    if (!t) return 0;
    // The SPU writes its queue number to the outbound mailbox before stopping. If nothing is
    // there, all ones is searched for instead.
    uint32_t spuq = spu_fifo_count(&ctx->out_mbox) ? spu_fifo_pop(&ctx->out_mbox) : 0xFFFFFFFFu;
    uint32_t queue = 0;
    for (uint32_t i = 0; i < t->queue_count && !queue; i++)
        if (t->queues[i].spuq == spuq) queue = t->queues[i].queue;
    // Reading restarts at the first word. A failure leaves one word, the error code; a success
    // leaves four.
    ctx->in_pending_index = 0;
    if (!queue) {
        ctx->in_pending[0] = CELL_EINVAL;
        ctx->in_pending_count = 1;
        return 1;
    }
    Lv2Event ev{};
    int32_t r;
    if (ctx->stop_code == kStopTryReceive) {
        r = lv2_event_queue_pop(queue, 0, &ev);
    } else {
        // In slices, so that a terminate reaches an SPU that waits for an event.
        do r = lv2_event_queue_pop_within(queue, kReceiveSliceMs, &ev);
        while (r == static_cast<int32_t>(CELL_EBUSY) && !spu_shared(ctx->stop_request).load());
    }
    // When a stop request ended the loop above, r is still CELL_EBUSY and is delivered like any
    // other error.
    if (r != 0) {
        ctx->in_pending[0] = static_cast<uint32_t>(r);
        ctx->in_pending_count = 1;
        return 1;
    }
    // Zero for success, then the low 32 bits of the event's three data values. The event's source
    // is not passed on.
    ctx->in_pending[0] = 0;
    ctx->in_pending[1] = static_cast<uint32_t>(ev.data1);
    ctx->in_pending[2] = static_cast<uint32_t>(ev.data2);
    ctx->in_pending[3] = static_cast<uint32_t>(ev.data3);
    ctx->in_pending_count = 4;
    spu_tick_note_receive(ctx->spu_id);
    if (g_receive_lines.fetch_add(1) < 16)
        std::fprintf(stderr, "[SPU] tid=0x%X receive_event spuq=0x%X q=%u -> d1=0x%llX d2=0x%llX d3=0x%llX\n",
                     t->tid, spuq, queue, static_cast<unsigned long long>(ev.data1),
                     static_cast<unsigned long long>(ev.data2), static_cast<unsigned long long>(ev.data3));
    return 1;
}

namespace {

int64_t thread_connect_event(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tid = lv2_arg32(ctx, 3), queue = lv2_arg32(ctx, 4), type = lv2_arg32(ctx, 5), port = lv2_arg32(ctx, 6);
    SpuThread* t = spu_thread_find(tid);
    if (t) {
        // Only the first connection becomes the fallback queue that spu_mbox_deliver() uses when
        // no port matches; later ones leave it alone.
        if (!t->bound_queue) {
            t->bound_queue = queue;
            t->bound_port = port;
        }
        uint32_t i = 0;
        while (i < t->port_count && t->ports[i].port != port) i++;
        // Connecting a port again replaces its queue in place, so each port appears once in the
        // table. When the table is full, a new port is not added, and the call still returns 0.
        if (i < t->port_count) t->ports[i].queue = queue;
        else if (t->port_count < SPU_PORT_BINDINGS) t->ports[t->port_count++] = {port, queue};
    }
    std::fprintf(stderr, "[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", tid, queue, type,
                 port, t ? "" : " (thread not found)");
    return 0;
}

int64_t group_connect_event(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3), queue = lv2_arg32(ctx, 4), type = lv2_arg32(ctx, 5);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g) return lv2_error(CELL_ESRCH);
    // event_queue takes the queue of the latest connect, whatever its type; type 1 is also
    // remembered separately.
    g->event_queue = queue;
    if (type == 1) g->run_event_queue = queue;
    std::fprintf(stderr, "[SPU] group_connect_event group=0x%X queue=0x%X et=%u\n", gid, queue, type);
    return 0;
}

int64_t group_disconnect_event(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3), type = lv2_arg32(ctx, 4);
    if (SpuThreadGroup* g = spu_group_find(gid)) {
        g->event_queue = 0;
        if (type == 1) g->run_event_queue = 0;
    }
    std::fprintf(stderr, "[SPU] group_disconnect_event group=0x%X\n", gid);
    return 0;
}

// Connects the queue to one port: the lowest-numbered one that is both set in the mask and free.
// With mask 0x6 and port 1 taken, port 2 is used and its number is written to the guest as one
// byte.
int64_t spu_lv2_group_connect_all(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3), queue = lv2_arg32(ctx, 4), out = lv2_arg32(ctx, 6);
    uint64_t mask = ctx->gpr[5];
    if (mask == 0) return lv2_error(CELL_EINVAL);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g || !lv2_event_queue_exists(queue)) return lv2_error(CELL_ESRCH);
    {
        // Held just for the status test and released before the port lock is taken, so the two
        // locks are not nested here.
        std::lock_guard<std::mutex> hold(spu_group_lock);
        if (g->status == SPU_GROUP_BUILDING) return lv2_error(CELL_ESTAT);
    }
    // Checked before the table is touched, so a bad output pointer leaves no port connected.
    if (!spu_guest_range(out, 1)) return lv2_error(CELL_EFAULT);
    std::unique_lock<std::shared_mutex> hold(spu_group_port_lock);
    for (uint32_t port = 0; port < SPU_PORTS; port++) {
        if (!(mask >> port & 1) || g->port_queue[port]) continue;
        g->port_queue[port] = queue;
        vm_write8(out, static_cast<uint8_t>(port));
        return 0;
    }
    // No port in the mask was free.
    return lv2_error(CELL_EISCONN);
}

int64_t spu_lv2_group_disconnect_all(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t gid = lv2_arg32(ctx, 3), port = lv2_arg32(ctx, 4);
    if (port >= SPU_PORTS) return lv2_error(CELL_EINVAL);
    SpuThreadGroup* g = spu_group_find(gid);
    if (!g) return lv2_error(CELL_ESRCH);
    std::unique_lock<std::shared_mutex> hold(spu_group_port_lock);
    // Clearing a port that is already free also succeeds.
    g->port_queue[port] = 0;
    return 0;
}

int64_t thread_bind_queue(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tid = lv2_arg32(ctx, 3), queue = lv2_arg32(ctx, 4), spuq = lv2_arg32(ctx, 5);
    uint32_t rc = 0;
    SpuThread* t = spu_thread_find(tid);
    if (!t) {
        rc = CELL_ESRCH;
    } else {
        // An SPU queue number may be bound once per thread. The receive stop and the unbind call
        // rely on this, as both act on the first match.
        for (uint32_t i = 0; i < t->queue_count; i++)
            if (t->queues[i].spuq == spuq) rc = CELL_EEXIST;
        if (!rc && t->queue_count >= SPU_QUEUE_BINDINGS) rc = CELL_ENOMEM;
        if (!rc) t->queues[t->queue_count++] = {spuq, queue};
    }
    std::fprintf(stderr, "[SPU] thread_bind_queue tid=0x%X queue=0x%X spuq_num=0x%X -> 0x%X\n", tid, queue, spuq, rc);
    return rc ? lv2_error(rc) : 0;
}

int64_t spu_lv2_thread_unbind_queue(PpuContext* ctx, Lv2SyscallTable*) {
    SpuThread* t = spu_thread_find(lv2_arg32(ctx, 3));
    uint32_t spuq = lv2_arg32(ctx, 4);
    if (!t) return lv2_error(CELL_ESRCH);
    for (uint32_t i = 0; i < t->queue_count; i++)
        if (t->queues[i].spuq == spuq) {
            // The last entry fills the hole, which keeps the table dense but changes its order.
            // That is harmless, since lookups go by queue number.
            t->queues[i] = t->queues[--t->queue_count];
            return 0;
        }
    return lv2_error(CELL_ESRCH);
}

// The store a local-store call works on and whether [at, at + size) lies inside it.
uint32_t ls_target(SpuThread* t, uint32_t at, uint32_t size, uint8_t** ls) {
    if (!t) return CELL_ESRCH;
    // The sum is 64-bit, so a huge offset cannot wrap back into range. An 8-byte access at 0x3FFFC
    // ends at 0x40004 and is refused, while a 4-byte one ends exactly at 0x40000 and passes.
    if (uint64_t{at} + size > SPU_LS_SIZE) return CELL_EINVAL;
    *ls = spu_thread_store(t);
    if (!*ls) return CELL_ENOMEM;
    return size == 1 || size == 2 || size == 4 || size == 8 ? 0 : static_cast<uint32_t>(CELL_EINVAL);
}

int64_t spu_lv2_thread_write_ls(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t at = lv2_arg32(ctx, 4), size = lv2_arg32(ctx, 6);
    uint64_t value = ctx->gpr[5];
    uint8_t* ls = nullptr;
    if (uint32_t rc = ls_target(spu_thread_find(lv2_arg32(ctx, 3)), at, size, &ls)) return lv2_error(rc);
    // Stores the low `size` bytes of the register, most significant first: size 2 with value
    // 0x1234 writes 0x12, then 0x34.
    for (uint32_t i = 0; i < size; i++) ls[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    return 0;
}

uint64_t read_be(const uint8_t* p, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

int64_t spu_lv2_thread_read_ls(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tid = lv2_arg32(ctx, 3), at = lv2_arg32(ctx, 4), out = lv2_arg32(ctx, 5), size = lv2_arg32(ctx, 6);
    // The switch is tested first, so the line count is not used up while tracing is off.
    if (g_lsread_trace.on() && g_lsread_lines.fetch_add(1) < 12) {
        char who[128];
        std::fprintf(stderr, "[spu-readls] tid=0x%08X off=0x%05X size=%u from %s\n", tid, at, size,
                     diag_describe_caller(who, sizeof who));
    }
    // Eight bytes whatever the size read, because the result is written back as a 64-bit value.
    bool out_ok = spu_guest_range(out, 8);
    uint8_t snap[8];
    // Clamped so that the copy fits `snap`; this path runs before ls_target() has checked the
    // size.
    uint32_t snap_size = size < 8 ? size : 8;
    // A job snapshot is tried before the thread lookup, so an id with a snapshot is answered from
    // it even if no thread has that id.
    if (out_ok && uint64_t{at} + size <= SPU_LS_SIZE && spu_job_ls_snapshot_for(tid, at, snap, snap_size)) {
        uint64_t v = read_be(snap, snap_size);
        lv2_out_be64(out, v);
        if (g_lsread_trace.on() && g_chain_lines.fetch_add(1) < 8)
            std::fprintf(stderr, "[spu-readls] chain 0x%08X off=0x%05X -> 0x%llX\n", tid, at,
                         static_cast<unsigned long long>(v));
        return 0;
    }
    SpuThread* t = spu_thread_find(tid);
    // A null output address is reported as CELL_ESRCH, before the range test could give
    // CELL_EFAULT.
    if (!t || !out) return lv2_error(CELL_ESRCH);
    if (!out_ok) return lv2_error(CELL_EFAULT);
    uint8_t* ls = nullptr;
    if (uint32_t rc = ls_target(t, at, size, &ls)) return lv2_error(rc);
    lv2_out_be64(out, read_be(ls + at, size));
    return 0;
}

// Writes one of the two signal registers. Bit `number` of the thread's configuration picks the
// mode: in OR mode a pending value of 1 and a write of 4 leave 5, otherwise the new value replaces
// the old.
int64_t write_snr(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tid = lv2_arg32(ctx, 3), number = lv2_arg32(ctx, 4), value = lv2_arg32(ctx, 5);
    if (number > 1) return lv2_error(CELL_EINVAL);
    SpuThread* t = spu_thread_find(tid);
    if (!t) return lv2_error(CELL_ESRCH);
    bool or_mode = (t->spu_cfg >> number) & 1;
    // Held until the handler returns, since the context pointer is still used for the wake-up
    // below.
    std::shared_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
    SpuContext* c = reachable(t);
    // With no context to receive it, the signal is dropped and the call succeeds.
    if (!c) return 0;
    SpuWordFifo* q = number == 0 ? &c->snr1 : &c->snr2;
    spu_fifo_lock(q);
    if (or_mode && q->count) {
        q->ring[q->head % SPU_FIFO_DEPTH] |= value;
        q->front = q->ring[q->head % SPU_FIFO_DEPTH];
    } else {
        // A signal register holds at most one value, so the queue is reset to a single entry. OR
        // mode comes here too when nothing is pending.
        q->head = 0;
        q->ring[0] = value;
        q->front = value;
        spu_shared(q->count).store(1, std::memory_order_release);
    }
    spu_fifo_unlock(q);
    // Woken after the value is published and the queue unlocked, so that the SPU finds the signal
    // when it looks.
    spu_ctx_wake(c);
    if (g_snr_lines.fetch_add(1) < 12)
        std::fprintf(stderr, "[SPU] write_snr tid=0x%X snr%u <- 0x%08X (%s)\n", tid, number + 1, value,
                     or_mode ? "OR" : "overwrite");
    return 0;
}

int64_t spu_lv2_thread_set_spu_cfg(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t value = ctx->gpr[4];
    // Two bits are valid, one per signal register, as write_snr() reads them. The full 64-bit
    // register is compared, so stray high bits are refused too.
    if (value > kCfgMax) return lv2_error(CELL_EINVAL);
    SpuThread* t = spu_thread_find(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    t->spu_cfg = value;
    return 0;
}

int64_t spu_lv2_thread_get_spu_cfg(PpuContext* ctx, Lv2SyscallTable*) {
    SpuThread* t = spu_thread_find(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    uint32_t out = lv2_arg32(ctx, 4);
    if (!spu_guest_range(out, 8)) return lv2_error(CELL_EFAULT);
    lv2_out_be64(out, t->spu_cfg);
    return 0;
}

// Delivers a word to a thread's inbound mailbox by one of two routes. A thread with a context gets
// it in its queue and is woken; otherwise the word is parked in pending_mbox, and the thread's
// worker function, if it has one, is run again.
int64_t write_spu_mb(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tid = lv2_arg32(ctx, 3), value = lv2_arg32(ctx, 4);
    SpuThread* t = spu_thread_find(tid);
    if (!t) {
        if (g_mb_missing_lines.fetch_add(1) < 8)
            std::fprintf(stderr,
                         "[SPU] write_spu_mb: thread 0x%X not found -- dropping the word and reporting CELL_OK, as the "
                         "unimplemented stub did\n",
                         tid);
        return 0;
    }
    {
        std::shared_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
        if (SpuContext* c = reachable(t)) {
            if (g_mb_live_lines.fetch_add(1) < 32)
                std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> live worker\n", tid, value);
            // Does not wait when the mailbox is full: the newest queued word is replaced instead.
            spu_fifo_put_inbound(&c->in_mbox, value);
            spu_ctx_wake(c);
            return 0;
        }
    }
    {
        // Exclusive here, because the thread record is changed rather than read. There is room for
        // one parked word, so a second write replaces the first.
        std::unique_lock<std::shared_mutex> hold(spu_thread_ctx_lock);
        t->pending_mbox = value;
    }
    std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X%s\n", tid, value,
                 t->worker ? " -> re-running worker" : " (no fallback: queued only)");
    // Runs on the calling PPU thread after both lock scopes have ended, so the syscall returns
    // only when the worker has finished and its exit status is stored.
    if (t->worker)
        spu_shared(t->exit_status)
            .store(t->worker(tid, t->args_addr, t->zero_word, t->worker_param), std::memory_order_relaxed);
    return 0;
}

} // namespace

// Ties syscall numbers to the handlers above. They are local to this file, so a new handler cannot
// be reached by the guest until it has a row here.
void spu_lv2_register_events(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_SPU_THREAD_CONNECT_EVENT, thread_connect_event},
        {SYS_SPU_GROUP_CONNECT_EVENT, group_connect_event},
        {SYS_SPU_GROUP_DISCONNECT_EVENT, group_disconnect_event},
        {SYS_SPU_GROUP_CONNECT_ALL, spu_lv2_group_connect_all},
        {SYS_SPU_GROUP_DISCONNECT_ALL, spu_lv2_group_disconnect_all},
        {SYS_SPU_THREAD_BIND_QUEUE, thread_bind_queue},
        {SYS_SPU_THREAD_UNBIND_QUEUE, spu_lv2_thread_unbind_queue},
        {SYS_SPU_THREAD_WRITE_LS, spu_lv2_thread_write_ls},
        {SYS_SPU_THREAD_READ_LS, spu_lv2_thread_read_ls},
        {SYS_SPU_THREAD_WRITE_SNR, write_snr},
        {SYS_SPU_THREAD_SET_SPU_CFG, spu_lv2_thread_set_spu_cfg},
        {SYS_SPU_THREAD_GET_SPU_CFG, spu_lv2_thread_get_spu_cfg},
        {SYS_SPU_THREAD_WRITE_SPU_MB, write_spu_mb},
    };
    lv2_register_entries(t, kEntries);
}
