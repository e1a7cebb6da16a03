/*
 * Splits a guest's stream into access units and hands them over through guest callbacks. Each
 * demuxer slot has one host thread: SetStream leaves it a buffer, the thread runs the parser, and
 * the sink functions pick the cutter for each stream and place finished units in that ES's ring.
 * The guest takes units with dmux_get_au and frees their space with dmux_release_au, which wakes a
 * thread waiting for room. One mutex and one condition variable guard all slots. The thread drops
 * the mutex while it parses or calls the guest, so afterwards it must look up again whatever it
 * relied on.
 */
#include "libs/cellDmux.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/thread.h"
#include "libs/dmux_cut.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kThreadStack = 1u << 20;
constexpr uint32_t kAttrMemory = 256, kVersion1 = 0x260000, kVersion2 = 0x280000;
constexpr uint32_t kEsAttrExtra = 4368;
constexpr int kCloseWaits = 100, kCloseWaitMs = 20, kRingWaitMs = 50;
constexpr uint32_t kSetStreamLogged = 2, kAuLogFirst = 3, kAuLogEvery = 600;
constexpr uint32_t kNoneWord = 0xFFFFFFFFu;

// Must stay plain data: clear_es and dmux_enable_es wipe it with memset. All zero means a free
// slot.
struct EsSlot {
    bool in_use, enabled, flush;
    uint32_t owner;
    uint32_t handle, mem, size, ring, data, end;
    uint32_t cb_fn, cb_arg;
    DmuxCutter* cut;
    // put is the next record to fill, get the next to hand out and rel the next to release, each
    // modulo DMUX_AU_SLOTS. queued counts units not yet taken, outstanding those not yet released,
    // so queued never exceeds outstanding.
    uint32_t get, queued, rel, outstanding, put;
    // Guest addresses in the data area: the oldest unit still held, and the end of the newest one.
    uint32_t rd, wr;
    uint32_t au_addr[DMUX_AU_SLOTS], au_size[DMUX_AU_SLOTS];
    uint32_t total;
};

struct DmuxSlot {
    // pending: a buffer is set and the thread has not taken it. busy: from SetStream until its
    // parsing has ended. thread_busy: the thread is at work, possibly without the lock. thread:
    // the host thread exists; it outlives Close and serves the next Open.
    bool in_use, pending, busy, abort, thread_busy, thread;
    uint32_t handle, mem, msg, cb_fn, cb_arg;
    uint32_t addr, size;
    uint64_t user;
    // Lets wait_thread notice a call made from the slot's own thread.
    std::thread::id tid;
    uint32_t set_calls;
    uint32_t generation;              // raised by Open and Close: a thread working for an older one keeps out
    std::vector<DmuxCutter*> orphans; // cutters of cleared ESs that the busy thread may still hold
};

struct DmuxTable {
    std::mutex lock;
    std::condition_variable wake;
    DmuxSlot slot[DMUX_SLOTS];
    EsSlot es[DMUX_ES_SLOTS];
};

// Never destroyed: the threads wait on its condition variable for the life of the process.
DmuxTable& table() {
    static DmuxTable* t = new DmuxTable();
    return *t;
}

bool in_guest(uint64_t a, uint64_t n) {
    return a != 0 && vm_in_guest_space(a, n);
}

// Call with the table lock held; the pointer is good only as long as the lock is kept.
DmuxSlot* slot_of(uint32_t handle, uint32_t* index = nullptr) {
    if (!handle) return nullptr;
    DmuxTable& t = table();
    for (uint32_t i = 0; i < DMUX_SLOTS; i++)
        if (t.slot[i].in_use && t.slot[i].handle == handle) {
            if (index) *index = i;
            return &t.slot[i];
        }
    return nullptr;
}

EsSlot* es_by_handle(uint32_t handle) {
    if (!handle) return nullptr;
    for (EsSlot& e : table().es)
        if (e.in_use && e.handle == handle) return &e;
    return nullptr;
}

// A message takes 16 bytes. An ES's message sits at its handle, a demuxer's 16 bytes past its
// handle.
void write_message(uint32_t at, uint32_t type, uint64_t user) {
    hle_store_be32(at, type);
    hle_store_be32(at + 4, 0);
    hle_store_be64(at + 8, user);
}

// Waits for at most about 100 x 20 ms = 2 s, so the thread may still be working on return. Callers
// cope through the orphan list and the generation.
void wait_thread(std::unique_lock<std::mutex>& lk, DmuxSlot& s) {
    // A guest callback runs on this thread and may close its own demuxer; waiting would then be
    // waiting for itself.
    if (std::this_thread::get_id() == s.tid) return;
    for (int k = 0; k < kCloseWaits && (s.thread_busy || s.pending); k++)
        table().wake.wait_for(lk, std::chrono::milliseconds(kCloseWaitMs));
}

// The ES's cutter is freed now when the thread is idle, else handed to the thread, which frees it
// when its work ends.
void clear_es(DmuxSlot& owner, EsSlot& e) {
    if (owner.thread_busy)
        owner.orphans.push_back(e.cut);
    else
        delete e.cut;
    std::memset(static_cast<void*>(&e), 0, sizeof e);
}

// ---- The thread ----

struct Work {
    uint32_t slot;
    uint32_t generation;
    uint64_t user;
};

bool current(const Work& w) {
    const DmuxSlot& s = table().slot[w.slot];
    return s.in_use && s.generation == w.generation;
}

// Finds the ES by comparing the cutter's address, without reading through the pointer. An ES
// cleared during a job leaves its cutter on the orphan list, so no new cutter can have the same
// address before the job ends.
EsSlot* es_of_cutter(const Work& w, DmuxCutter* c) {
    for (EsSlot& e : table().es)
        if (e.in_use && e.cut == c && e.owner == w.slot) return &e;
    return nullptr;
}

DmuxCutter* sink_find(void* ctx, uint8_t id, uint8_t sub) {
    const Work& w = *static_cast<Work*>(ctx);
    std::lock_guard<std::mutex> hold(table().lock);
    if (!current(w)) return nullptr;
    // The sub id is compared only for stream id 0xBD; other streams match on the id alone. The
    // cutter stays allocated after the lock is dropped, since clear_es defers its deletion while
    // the thread is busy.
    for (EsSlot& e : table().es)
        if (e.in_use && e.enabled && e.owner == w.slot && e.cut->stream_id == id &&
            (id != 0xBD || e.cut->sub_id == sub))
            return e.cut;
    return nullptr;
}

// False after an abort or a Close, which is how a running parse learns that it should end.
bool sink_go_on(void* ctx) {
    const Work& w = *static_cast<Work*>(ctx);
    std::lock_guard<std::mutex> hold(table().lock);
    return current(w) && !table().slot[w.slot].abort;
}

uint32_t sink_es_handle(void* ctx, DmuxCutter* c) {
    std::lock_guard<std::mutex> hold(table().lock);
    EsSlot* e = es_of_cutter(*static_cast<Work*>(ctx), c);
    return e ? e->handle : 0;
}

void fill_record(const EsSlot& e, uint32_t index, const DmuxAu& au, uint64_t user) {
    const uint32_t r = e.ring + DMUX_AU_RECORD * index;
    // Splits a 64-bit time into two words: 0x123456789 becomes 0x1 and 0x23456789. A missing time
    // gets all ones in both.
    auto hi = [](uint64_t t) { return t == DMUX_NO_TIME ? kNoneWord : static_cast<uint32_t>(t >> 32); };
    auto lo = [](uint64_t t) { return t == DMUX_NO_TIME ? kNoneWord : static_cast<uint32_t>(t); };
    const uint32_t words[10] = {e.au_addr[index],
                                au.size,
                                au.size,
                                au.rap ? 0x01000000u : 0u,
                                static_cast<uint32_t>(user >> 32),
                                static_cast<uint32_t>(user),
                                hi(au.pts),
                                lo(au.pts),
                                hi(au.dts),
                                lo(au.dts)};
    hle_store_be32_run(r, words, 10);
    hle_store_be32(r + DMUX_AU_SPECIFIC, 0);
}

// Waits for room in the ES's ring, stores the unit and calls the guest. Returns 1 when the unit
// was delivered or dropped, and 0 when the ES or demuxer is gone, disabled or aborted.
int sink_deliver(void* ctx, DmuxCutter* c, const DmuxAu& au) {
    Work& w = *static_cast<Work*>(ctx);
    DmuxTable& t = table();
    if (!au.size) return 1;
    std::unique_lock<std::mutex> lk(t.lock);
    EsSlot* e = es_of_cutter(w, c);
    if (!e || !current(w)) return 0;
    // Such a unit could not fit even in an empty ring, and the loop below would wait for room for
    // ever.
    if (au.size > e->end - e->data) {
        std::fprintf(stderr, "[cellDmux] ES 0x%08X: AU of %u bytes exceeds its buffer, dropped\n", e->handle,
                     au.size);
        return 1;
    }
    uint32_t at = 0;
    for (;;) {
        // Looked up afresh on each turn, because the wait releases the lock and the ES may have
        // been cleared meanwhile.
        e = es_of_cutter(w, c);
        if (!e || !e->enabled || !current(w) || t.slot[w.slot].abort) return 0;
        // A flushing ES may hold one unit more, so its last unit can go out while the guest still
        // holds the usual number.
        const uint32_t limit = DMUX_AU_OUTSTANDING + (e->flush ? 1 : 0);
        bool placed = false;
        if (e->outstanding < limit) {
            // With nothing held the ring restarts at its beginning, giving the unit the longest
            // unbroken stretch.
            if (e->outstanding == 0) {
                e->rd = e->wr = e->data;
                at = e->data, placed = true;
            } else if (e->rd >= e->wr) {
                // The used part wraps, so the free gap runs from wr up to rd. The strict
                // comparison keeps wr from catching up with rd.
                if (e->rd - e->wr > au.size) at = e->wr, placed = true;
            } else if (uint64_t{e->wr} + au.size <= e->end) {
                at = e->wr, placed = true;
            } else if (e->rd - e->data > au.size) {
                // A unit is never split: if it does not fit before the end, it goes to the start.
                // In a 100-byte ring with rd 40 and wr 90, a 30-byte unit lands at 0 and wr
                // becomes 30; a further 10 bytes must wait, since 40 - 30 is not more than 10.
                at = e->data, placed = true;
            }
        }
        if (placed) break;
        // dmux_release_au, Close and DisableEs notify this; the timeout makes the conditions be
        // tested again in any case.
        t.wake.wait_for(lk, std::chrono::milliseconds(kRingWaitMs));
    }
    // Data, record and counters are all written under the lock, so dmux_get_au cannot hand out a
    // half-written record.
    std::memcpy(vm_base + at, au.bytes, au.size);
    e->wr = at + au.size;
    e->au_addr[e->put] = at;
    e->au_size[e->put] = au.size;
    fill_record(*e, e->put, au, w.user);
    e->put = (e->put + 1) % DMUX_AU_SLOTS;
    e->queued++;
    e->outstanding++;
    const uint32_t n = ++e->total;
    write_message(e->handle, DMUX_MSG_ES_AU, w.user);
    // Copied now, because once the lock is dropped the ES may be cleared.
    const uint32_t fn = e->cb_fn, arg = e->cb_arg, handle = e->handle, dmux = t.slot[w.slot].handle;
    t.wake.notify_all();
    lk.unlock();
    if (n <= kAuLogFirst || n % kAuLogEvery == 0)
        std::fprintf(stderr, "[cellDmux] ES 0x%08X AU #%u: %u bytes at 0x%08X pts=0x%llX\n", handle, n,
                     au.size, at, static_cast<unsigned long long>(au.pts));
    // Called without the lock: the callback may enter functions such as dmux_get_au, which take
    // the same non-recursive mutex.
    guest_call(fn, dmux, handle, handle, arg, 0, 0, 0, 0);
    return 1;
}

// The sink keeps a pointer to w, so w must outlive the parse or flush that uses it.
DmuxSink sink_for(Work& w) {
    return DmuxSink{&w, sink_find, sink_deliver, sink_go_on, sink_es_handle};
}

// Runs on the slot's thread with the lock released. It lets the cutter deliver what it still
// holds, then sends the guest the flush message.
void flush_es(Work& w, uint32_t index) {
    DmuxTable& t = table();
    DmuxCutter* c;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        c = t.es[index].cut;
    }
    DmuxSink sink = sink_for(w);
    dmux_flush_cut(*c, sink);
    std::unique_lock<std::mutex> lk(t.lock);
    // Delivery ran the guest's callback and may have waited, so the ES has to be found again.
    EsSlot* e = es_of_cutter(w, c);
    if (!e) return;
    // Cleared after the cut, so that sink_deliver still grants the extra unit and dmux_wait_idle
    // does not report idle too early.
    e->flush = false;
    const uint32_t handle = e->handle, total = e->total, fn = e->cb_fn, arg = e->cb_arg;
    const bool call = e->enabled && current(w);
    if (call) write_message(handle, DMUX_MSG_ES_FLUSH, w.user);
    const uint32_t dmux = t.slot[w.slot].handle;
    lk.unlock();
    std::fprintf(stderr, "[cellDmux] ES 0x%08X flushed after %u AUs\n", handle, total);
    if (call) guest_call(fn, dmux, handle, handle, arg, 0, 0, 0, 0);
}

// Loops for the life of the process over one slot: a pending buffer goes first, then one flush
// request, else it sleeps. The lock is held except during a parse, a flush or a guest call.
void dmux_thread(void* arg) {
    const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    sched_apply_thread_policy(SCHED_ROLE_DECODER, 0, "dmux");
    DmuxTable& t = table();
    DmuxSlot& s = t.slot[index];
    std::unique_lock<std::mutex> lk(t.lock);
    s.tid = std::this_thread::get_id();
    for (;;) {
        // Closed: the thread sleeps until the slot is opened again.
        if (!s.in_use) {
            t.wake.wait(lk);
            continue;
        }
        // DMUX_ES_SLOTS stands for no flush wanted; the loop stops at the first ES that asks for
        // one.
        uint32_t flush = DMUX_ES_SLOTS;
        for (uint32_t i = 0; i < DMUX_ES_SLOTS && flush == DMUX_ES_SLOTS; i++)
            if (t.es[i].in_use && t.es[i].owner == index && t.es[i].flush) flush = i;
        Work w{index, s.generation, s.user};
        if (s.pending) {
            const uint32_t addr = s.addr, size = s.size;
            // busy stays set. From here on dmux_reset_stream can no longer withdraw the buffer and
            // has to raise abort.
            s.pending = false;
            s.thread_busy = true;
            lk.unlock();
            DmuxSink sink = sink_for(w);
            dmux_parse_stream(vm_base + addr, size, sink);
            lk.lock();
            // After a Close, or a Close and a new Open, these flags belong to someone else and
            // must be left alone.
            if (s.generation == w.generation) {
                const bool aborted = s.abort;
                s.busy = s.abort = false;
                // An aborted buffer ends without a done message.
                if (s.in_use && !aborted) {
                    write_message(s.msg, DMUX_MSG_DEMUX_DONE, w.user);
                    const uint32_t fn = s.cb_fn, cb_arg = s.cb_arg, handle = s.handle, msg = s.msg;
                    lk.unlock();
                    // busy is already false, so the callback may set the next buffer; the loop
                    // finds it pending on its next turn.
                    guest_call(fn, handle, msg, cb_arg, 0, 0, 0, 0, 0);
                    lk.lock();
                }
            }
        } else if (flush != DMUX_ES_SLOTS) {
            s.thread_busy = true;
            lk.unlock();
            flush_es(w, flush);
            lk.lock();
        } else {
            t.wake.wait(lk);
            continue;
        }
        s.thread_busy = false;
        // The job is over and no sink call can still use these cutters, so they can be freed.
        for (DmuxCutter* c : s.orphans)
            delete c;
        s.orphans.clear();
        // Wakes callers in wait_thread and dmux_wait_idle, which watch thread_busy.
        t.wake.notify_all();
    }
}

// Rounds up to a multiple of 16: 0x1001 becomes 0x1010, and 0x1010 stays.
uint32_t round16(uint32_t a) {
    return (a + 15) & ~15u;
}

// The second word is rounded up to an even number: words 48000, 5 and 16 with divisor 200 give
// 96000 * 6 / 200 = 2880. The products are taken in 64 bits. The 12 bytes at specific must have
// been checked by the caller.
uint32_t lpcm_bytes(uint32_t specific, uint32_t divisor) {
    const uint64_t w0 = vm_read32(specific), w1 = vm_read32(specific + 4), w2 = vm_read32(specific + 8);
    return static_cast<uint32_t>((w0 * w2 / 8) * ((w1 + 1) & ~uint64_t{1}) / divisor);
}

} // namespace

uint32_t dmux_query_attr(uint32_t type, uint32_t attr) {
    if (!in_guest(type, 4) || !in_guest(attr, 12) || vm_read32(type) != DMUX_STREAM_TYPE_PAMF)
        return DMUX_E_ARG;
    hle_store_be32(attr, kAttrMemory);
    hle_store_be32(attr + 4, kVersion1);
    hle_store_be32(attr + 8, kVersion2);
    return 0;
}

uint32_t dmux_open(uint32_t type, uint32_t resource, uint32_t cb, uint32_t handle_out, bool second_form) {
    if (!in_guest(type, 4) || vm_read32(type) != DMUX_STREAM_TYPE_PAMF || !in_guest(resource, 12))
        return DMUX_E_ARG;
    // The second form has address and size one word later, at offsets 4 and 8, which is why 12
    // bytes of the resource are checked.
    const uint32_t field = second_form ? 4 : 0;
    const uint32_t addr = vm_read32(resource + field), size = vm_read32(resource + field + 4);
    if (!in_guest(handle_out, 4) || !in_guest(cb, 8) || !addr || size < DMUX_MEM_MIN || !in_guest(addr, size))
        return DMUX_E_ARG;
    const uint32_t fn = vm_read32(cb), arg = vm_read32(cb + 4);
    if (!fn) return DMUX_E_ARG;
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    uint32_t n = DMUX_SLOTS;
    // A closed slot whose thread is still finishing an old job is passed over.
    for (uint32_t i = 0; i < DMUX_SLOTS && n == DMUX_SLOTS; i++)
        if (!t.slot[i].in_use && !t.slot[i].thread_busy) n = i;
    if (n == DMUX_SLOTS) return DMUX_E_FATAL;
    DmuxSlot& s = t.slot[n];
    s.in_use = true;
    // The handle is the guest memory rounded up to 16: memory at 0x30000004 gives handle
    // 0x30000010 and message address 0x30000020.
    s.handle = round16(addr);
    s.mem = addr;
    s.msg = s.handle + 16;
    s.cb_fn = fn;
    s.cb_arg = arg;
    s.pending = s.busy = s.abort = false;
    s.user = 0;
    s.set_calls = 0;
    s.generation++;
    // Started once per slot. The new thread blocks on the table lock until this call lets go; if
    // it cannot be started, the slot is given back.
    if (!s.thread) {
        if (!host_thread_start_detached(dmux_thread, reinterpret_cast<void*>(uintptr_t{n}), kThreadStack,
                                        "dmux")) {
            s.in_use = false;
            return DMUX_E_FATAL;
        }
        s.thread = true;
    }
    const uint32_t handle = s.handle;
    lk.unlock();
    hle_store_be32(handle_out, handle);
    std::fprintf(stderr, "[cellDmux] Open -> handle 0x%08X (slot %d, cb 0x%08X)\n", handle,
                 static_cast<int>(n), fn);
    return 0;
}

uint32_t dmux_close(uint32_t handle) {
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    uint32_t index = 0;
    DmuxSlot* s = slot_of(handle, &index);
    if (!s) return DMUX_E_ARG;
    // Abort and disable come before the wait: a thread waiting for ring room sees them and gives
    // up, where otherwise the wait could run to its limit.
    s->abort = true;
    for (EsSlot& e : t.es)
        if (e.in_use && e.owner == index) e.enabled = false;
    t.wake.notify_all();
    wait_thread(lk, *s);
    for (EsSlot& e : t.es)
        if (e.in_use && e.owner == index) clear_es(*s, e);
    s->in_use = s->pending = s->busy = s->abort = false;
    // If the thread is still at work, the raised generation makes current() false for its job, so
    // that job leaves the slot's next user alone.
    s->generation++;
    const uint32_t calls = s->set_calls;
    t.wake.notify_all();
    lk.unlock();
    std::fprintf(stderr, "[cellDmux] Close(0x%08X) after %u SetStream calls\n", handle, calls);
    return 0;
}

uint32_t dmux_set_stream(uint32_t handle, uint32_t addr, uint32_t size, uint32_t discontinuity,
                         uint64_t user) {
    if (size == 0 || size == 0xFFFFFFFFu) return DMUX_E_ARG;
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    DmuxSlot* s = slot_of(handle);
    if (!s) return DMUX_E_ARG;
    if (!in_guest(addr, size)) return DMUX_E_ARG;
    // One buffer at a time: the next is accepted once the last has been parsed or withdrawn.
    if (s->busy || s->pending) return DMUX_E_BUSY;
    // Only the address is kept, not the data, so the guest must leave the buffer untouched until
    // the done message.
    s->addr = addr;
    s->size = size;
    s->user = user;
    s->pending = s->busy = true;
    const uint32_t calls = ++s->set_calls;
    t.wake.notify_all();
    lk.unlock();
    if (calls <= kSetStreamLogged)
        std::fprintf(stderr, "[cellDmux] SetStream(0x%08X, addr=0x%08X, size=0x%X, discont=%u)\n", handle,
                     addr, size, discontinuity);
    return 0;
}

uint32_t dmux_reset_stream(uint32_t handle, bool wait) {
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    DmuxSlot* s = slot_of(handle);
    if (!s) return DMUX_E_ARG;
    // With nothing running, the waiting form has nothing to do and succeeds, while the other
    // reports a sequence error.
    if (!s->busy) return wait ? 0 : DMUX_E_SEQ;
    if (s->pending) {
        // Not taken yet: nobody would end it, so it ends here.
        s->pending = s->busy = false;
    } else {
        // The thread has the buffer; it clears busy and abort itself once the parser stops.
        s->abort = true;
    }
    t.wake.notify_all();
    if (wait) wait_thread(lk, *s);
    return 0;
}

// Stores the memory an ES needs: a base chosen by stream kind plus 4368 bytes. H.264 at level 30
// gives 0x19F2E0 + 0x1110 = 0x1A03F0.
uint32_t dmux_es_mem_size(uint32_t type, uint32_t filter, uint32_t specific, uint32_t attr) {
    if (!in_guest(type, 4) || vm_read32(type) != DMUX_STREAM_TYPE_PAMF || !in_guest(filter, 16) ||
        !in_guest(attr, 4))
        return DMUX_E_ARG;
    if (specific && !in_guest(specific, 12)) return DMUX_E_ARG;
    const uint32_t f1 = vm_read32(filter), f2 = vm_read32(filter + 4), s1 = vm_read32(filter + 8);
    uint32_t base;
    switch (dmux_kind_of(f1, f2, s1)) {
    case DMUX_KIND_H264: {
        base = 0x46A870;
        const uint32_t level = specific ? vm_read32(specific) : 0;
        // Only the levels listed lower the base; others, such as 40, and a missing specific record
        // keep 0x46A870.
        if (level >= 21 && level <= 41) {
            switch (level) {
            case 21:
                base = 0xB00C0;
                break;
            case 30:
                base = 0x19F2E0;
                break;
            case 31:
                base = 0x260120;
                break;
            case 32:
                base = 0x35F6C0;
                break;
            case 41:
                base = 0x45E870;
                break;
            default:
                break;
            }
        }
        break;
    }
    case DMUX_KIND_M2V:
        base = specific && vm_read32(specific) >= 2 ? 0x255000 : 0x70000;
        break;
    case DMUX_KIND_ATRAC3PLUS:
        base = 0x6400;
        break;
    case DMUX_KIND_USER_DATA:
        base = 0x10000;
        break;
    case DMUX_KIND_AC3:
        base = 0xA000;
        break;
    case DMUX_KIND_LPCM:
        // Words 48000, 2 and 16 give 1920 bytes, made even, on top of 0x20000.
        base = specific ? (lpcm_bytes(specific, 100) & ~1u) + 0x20000 : 0x20F00;
        break;
    default:
        return DMUX_E_ARG;
    }
    hle_store_be32(attr, base + kEsAttrExtra);
    return 0;
}

uint32_t dmux_enable_es(uint32_t handle, uint32_t filter, uint32_t resource, uint32_t cb, uint32_t specific,
                        uint32_t es_out) {
    if (!in_guest(cb, 8) || !in_guest(resource, 8) || !in_guest(filter, 16) || !in_guest(es_out, 4))
        return DMUX_E_ARG;
    if (specific && !in_guest(specific, 12)) return DMUX_E_ARG;
    const int kind = dmux_kind_of(vm_read32(filter), vm_read32(filter + 4), vm_read32(filter + 8));
    const uint32_t mem = vm_read32(resource), size = vm_read32(resource + 4);
    const uint32_t fn = vm_read32(cb), arg = vm_read32(cb + 4);
    // One byte past the area must be in guest space too. The sum is 64-bit, so a size of
    // 0xFFFFFFFF does not wrap to 0.
    if (kind == DMUX_KIND_NONE || !mem || size < DMUX_ES_MEM_MIN || !in_guest(mem, uint64_t{size} + 1) || !fn)
        return DMUX_E_ARG;
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    uint32_t owner = 0;
    if (!slot_of(handle, &owner)) return DMUX_E_ARG;
    EsSlot* e = nullptr;
    for (EsSlot& c : t.es)
        if (!c.in_use) {
            e = &c;
            break;
        }
    if (!e) return DMUX_E_ARG;
    const uint32_t a = round16(mem);
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->cut = new DmuxCutter();
    e->in_use = e->enabled = true;
    e->owner = owner;
    e->handle = a;
    e->mem = mem;
    e->size = size;
    // The area holds the message at the handle, then the unit records, then the data up to the
    // end. The end is counted from the unrounded address, so rounding up costs data space and
    // never runs past the guest's memory.
    e->ring = a + DMUX_ES_RING;
    e->data = a + DMUX_ES_DATA;
    e->end = mem + size;
    e->rd = e->wr = e->data;
    e->cb_fn = fn;
    e->cb_arg = arg;
    DmuxCutter& c = *e->cut;
    c.kind = kind;
    c.stream_id = static_cast<uint8_t>(vm_read32(filter));
    c.sub_id = static_cast<uint8_t>(vm_read32(filter + 4));
    c.lpcm_au = kind == DMUX_KIND_LPCM ? (specific ? lpcm_bytes(specific, 200) : 1920) : 0;
    // The same capacity at which sink_deliver drops a unit.
    c.cap = e->end - e->data;
    // Cleared before the lock is released; later, this could wipe a message or record the thread
    // had just written.
    for (uint32_t i = 0; i < DMUX_ES_DATA; i += 4)
        hle_store_be32(a + i, 0);
    const uint32_t area = e->end - e->data;
    lk.unlock();
    hle_store_be32(es_out, a);
    std::fprintf(stderr,
                 "[cellDmux] EnableEs(dmux 0x%08X, id 0x%02X/0x%02X, kind %d) -> 0x%08X, buffer %u bytes\n",
                 handle, c.stream_id, c.sub_id, kind, a, area);
    return 0;
}

uint32_t dmux_disable_es(uint32_t es) {
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    EsSlot* e = es_by_handle(es);
    if (!e) return DMUX_E_ARG;
    // Stops the sinks from choosing this ES or placing more units in it while the call waits.
    e->enabled = false;
    t.wake.notify_all();
    // Taken before the wait, since e may be cleared during it.
    DmuxSlot& owner = t.slot[e->owner];
    wait_thread(lk, owner);
    e = es_by_handle(es); // a Close meanwhile cleared it
    if (!e) return 0;
    const uint32_t total = e->total;
    clear_es(owner, *e);
    lk.unlock();
    std::fprintf(stderr, "[cellDmux] DisableEs(0x%08X) after %u AUs\n", es, total);
    return 0;
}

uint32_t dmux_reset_es(uint32_t es) {
    DmuxTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    EsSlot* e = es_by_handle(es);
    if (!e) return DMUX_E_ARG;
    // Also refused while the thread flushes: it is using the assembly buffer.
    if (t.slot[e->owner].busy || t.slot[e->owner].thread_busy) return DMUX_E_SEQ;
    // Forgets all units, including those the guest has taken but not released.
    e->get = e->queued = e->rel = e->outstanding = e->put = 0;
    e->rd = e->wr = e->data;
    dmux_cut_reset(*e->cut);
    t.wake.notify_all();
    return 0;
}

// Gives the guest the address of the oldest untaken record, not a copy. Without advance the same
// record comes back next time. Taking a unit frees no ring space; that needs dmux_release_au.
uint32_t dmux_get_au(uint32_t es, uint32_t au_out, uint32_t specific_out, bool advance) {
    if ((au_out && !in_guest(au_out, 4)) || (specific_out && !in_guest(specific_out, 4))) return DMUX_E_ARG;
    DmuxTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    EsSlot* e = es_by_handle(es);
    if (!e) return DMUX_E_ARG;
    if (!e->queued) return DMUX_E_EMPTY;
    const uint32_t rec = e->ring + DMUX_AU_RECORD * e->get;
    if (au_out) hle_store_be32(au_out, rec);
    if (specific_out) hle_store_be32(specific_out, rec + DMUX_AU_SPECIFIC);
    if (advance) {
        e->get = (e->get + 1) % DMUX_AU_SLOTS;
        e->queued--;
    }
    return 0;
}

uint32_t dmux_release_au(uint32_t es) {
    DmuxTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    EsSlot* e = es_by_handle(es);
    if (!e) return DMUX_E_ARG;
    if (!e->outstanding) return DMUX_E_SEQ;
    // Must be read before the counters change. With 3 outstanding and 2 queued, the guest took
    // one, and releasing it leaves 2 and 2. With 3 and 3 it took none, so the oldest is discarded
    // untaken and get has to move as well.
    const bool none_taken = e->queued == e->outstanding;
    e->rel = (e->rel + 1) % DMUX_AU_SLOTS;
    e->outstanding--;
    // rd moves to the oldest unit left, which opens the released space to sink_deliver; an empty
    // ring starts over.
    if (!e->outstanding)
        e->rd = e->wr = e->data;
    else
        e->rd = e->au_addr[e->rel];
    if (none_taken) {
        e->get = (e->get + 1) % DMUX_AU_SLOTS;
        e->queued--;
    }
    t.wake.notify_all();
    return 0;
}

uint32_t dmux_flush_es(uint32_t es) {
    DmuxTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    EsSlot* e = es_by_handle(es);
    if (!e) return DMUX_E_ARG;
    const DmuxSlot& s = t.slot[e->owner];
    if (s.pending || s.busy) return DMUX_E_SEQ;
    // Just a request: the slot's thread does the flush, and the guest learns of its end from the
    // flush message.
    e->flush = true;
    t.wake.notify_all();
    return 0;
}

// False for an unknown handle or when the time runs out. Idle also means that no ES of this
// demuxer still has a flush waiting.
bool dmux_wait_idle(uint32_t handle, int timeout_ms) {
    DmuxTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    uint32_t index = 0;
    if (!slot_of(handle, &index)) return false;
    DmuxSlot& s = t.slot[index];
    return t.wake.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        if (s.pending || s.busy || s.thread_busy) return false;
        for (const EsSlot& e : t.es)
            if (e.in_use && e.owner == index && e.flush) return false;
        return true;
    });
}
