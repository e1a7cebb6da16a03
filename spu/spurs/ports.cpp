/*
 * Binds lv2 event queues to SPURS ports and keeps the list of queues attached so far. An attach
 * checks its arguments, settles the port, marks it in the guest's mask, then publishes the queue
 * in the port table and lists it. The table is one for the process, whereas each instance has its
 * own mask. A detach frees the port but leaves the queue listed until its instance is released,
 * which also cancels it.
 */
#include "spu/spurs/ports.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "spu/spurs/instance.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_layout.h"
#include "src/core/memory/hle_store.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

using namespace spurs;

// A port's queue (low word) and the instance whose attach put it there (high word), changed as
// one: a Finalize clears only what its own instance bound, since another instance may have bound
// the same number later.
std::atomic<uint64_t> g_ports[SPURS_PORTS];

// Instance 0x10000000 with queue 5 gives 0x1000000000000005; cutting an entry to 32 bits yields
// the queue, and 0 means unbound.
uint64_t port_entry(uint32_t in, uint32_t queue) {
    return uint64_t{in} << 32 | queue;
}

struct Attached {
    uint32_t queue, instance;
};
std::mutex g_attached_lock;
std::vector<Attached> g_attached;
// The first queues again, for the job threads' reads at every completion: rewritten under the
// lock, read without it. A reader racing a change may miss a new queue or push once to one being
// dropped, which only answers an error code.
constexpr uint32_t kMirrored = 8;
std::atomic<uint32_t> g_mirror[kMirrored];
std::atomic<uint32_t> g_mirror_total{0};

// The caller holds the list's lock. The total goes last, with release order, so a reader that
// acquires it also sees the entries it covers. It is the full list size and may exceed the mirror,
// which sends readers to the lock.
void mirror_locked() {
    for (uint32_t i = 0; i < kMirrored && i < g_attached.size(); i++)
        g_mirror[i].store(g_attached[i].queue, std::memory_order_relaxed);
    g_mirror_total.store(static_cast<uint32_t>(g_attached.size()), std::memory_order_release);
}

uint32_t check_instance(uint32_t in) {
    if (!in) return CORE_ENULL;
    if (!aligned(in, INSTANCE_ALIGN)) return CORE_EALIGN;
    if (!in_guest(in, INSTANCE_SIZE)) return CORE_ENULL;
    return 0;
}

// The lowest port from 17 with a clear bit; SPURS_PORTS when none.
uint32_t free_dynamic_port(uint64_t taken) {
    for (uint32_t p = SPURS_PORT_DYNAMIC_FIRST; p < SPURS_PORTS; p++)
        if (!(taken >> p & 1)) return p;
    return SPURS_PORTS;
}

// A queue is listed once, under the first instance that attached it; a later attach by another
// instance does not change that owner.
void list_queue(uint32_t queue, uint32_t in) {
    std::lock_guard<std::mutex> hold(g_attached_lock);
    for (const Attached& a : g_attached)
        if (a.queue == queue) return;
    g_attached.push_back({queue, in});
    mirror_locked();
}

} // namespace

// The byte at port_address is the requested port when dynamic is false and is ignored otherwise;
// on success it holds the port in use.
uint32_t cellSpursAttachLv2EventQueue(uint32_t in, uint32_t queue, uint32_t port_address, bool dynamic) {
    if (!in || !port_address) return CORE_ENULL;
    if (uint32_t e = check_instance(in)) return e;
    if (!in_guest(port_address, 1)) return CORE_ENULL;
    uint32_t port = vm_base[port_address];
    if (!dynamic) {
        if (port >= SPURS_PORTS) return CORE_EINVAL;
        if (port >= SPURS_PORT_OWN) return CORE_EPERM;
    }
    if (!lv2_event_queue_exists(queue)) return CELL_ESRCH;
    const uint64_t mask = load64(in + PORT_MASK);
    // The own port counts as taken here even if the guest's mask lacks its bit, and the mask
    // stored below does not gain that bit.
    const uint64_t taken = mask | uint64_t{1} << SPURS_PORT_OWN;
    if (dynamic) {
        port = free_dynamic_port(taken);
        if (port == SPURS_PORTS) return CORE_EBUSY;
    } else if (taken >> port & 1) {
        return CORE_EBUSY;
    }
    // Every check is done by now, so a refused attach leaves the guest's mask, its port byte and
    // the table unchanged.
    hle_store_be64(in + PORT_MASK, mask | uint64_t{1} << port);
    store<uint8_t>(port_address, static_cast<uint8_t>(port));
    g_ports[port].store(port_entry(in, queue), std::memory_order_release);
    // An earlier release of an instance may have cancelled this same queue.
    lv2_event_queue_uncancel(queue);
    list_queue(queue, in);
    std::printf("[cellSpurs] AttachLv2EventQueue(queue=%u) port=%u%s\n", queue, port,
                dynamic ? " (dynamic)" : "");
    return 0;
}

uint32_t cellSpursDetachLv2EventQueue(uint32_t in, uint32_t port_argument) {
    if (!in) return CORE_ENULL;
    if (uint32_t e = check_instance(in)) return e;
    // Only the low byte names the port: 0x112 detaches port 18.
    const uint32_t port = port_argument & 0xFF;
    if (port >= SPURS_PORTS) return CORE_EINVAL;
    const uint64_t mask = load64(in + PORT_MASK);
    if (!(mask >> port & 1)) return CORE_ESRCH;
    hle_store_be64(in + PORT_MASK, mask & ~(uint64_t{1} << port));
    g_ports[port].store(0, std::memory_order_release);
    std::printf("[cellSpurs] DetachLv2EventQueue(port=%u)\n", port);
    return 0;
}

// Answers 0 both for a port out of range and for one with no queue.
uint32_t spurs_port_queue(uint32_t port) {
    return port < SPURS_PORTS ? static_cast<uint32_t>(g_ports[port].load(std::memory_order_acquire)) : 0;
}

uint32_t spurs_attached_queue_count() {
    std::lock_guard<std::mutex> hold(g_attached_lock);
    return static_cast<uint32_t>(g_attached.size());
}

// The list can shrink after a caller has read the count, so an index past the end answers 0.
uint32_t spurs_attached_queue(uint32_t index) {
    std::lock_guard<std::mutex> hold(g_attached_lock);
    return index < g_attached.size() ? g_attached[index].queue : 0;
}

std::vector<uint32_t> spurs_attached_queues() {
    std::vector<uint32_t> out;
    std::lock_guard<std::mutex> hold(g_attached_lock);
    out.reserve(g_attached.size());
    for (const Attached& a : g_attached)
        out.push_back(a.queue);
    return out;
}

// Returns how many queues are attached, which may be more than were written: with 10 attached and
// a cap of 4 it fills 4 and returns 10. Short lists come from the mirror without the lock.
uint32_t spurs_attached_queues_into(uint32_t* out, uint32_t cap) {
    const uint32_t total = g_mirror_total.load(std::memory_order_acquire);
    if (total <= kMirrored && total <= cap) {
        for (uint32_t i = 0; i < total; i++)
            out[i] = g_mirror[i].load(std::memory_order_relaxed);
        return total;
    }
    std::lock_guard<std::mutex> hold(g_attached_lock);
    for (uint32_t i = 0; i < cap && i < g_attached.size(); i++)
        out[i] = g_attached[i].queue;
    return static_cast<uint32_t>(g_attached.size());
}

bool spurs_queue_attached(uint32_t queue) {
    std::lock_guard<std::mutex> hold(g_attached_lock);
    for (const Attached& a : g_attached)
        if (a.queue == queue) return true;
    return false;
}

void spurs_ports_release_instance(uint32_t in) {
    std::vector<uint32_t> cancelled;
    {
        std::lock_guard<std::mutex> hold(g_attached_lock);
        // Entries that stay are moved down in place and keep their order; the write position never
        // passes the one being read.
        size_t kept = 0;
        for (const Attached& a : g_attached) {
            if (a.instance == in)
                cancelled.push_back(a.queue);
            else
                g_attached[kept++] = a;
        }
        g_attached.resize(kept);
        mirror_locked();
    }
    // Outside the list's lock: a cancel wakes receivers, which may ask the list again.
    for (uint32_t q : cancelled)
        lv2_event_queue_cancel(q);
}

void spurs_ports_clear_mask(uint32_t in, uint64_t port_mask) {
    for (uint32_t p = 0; p < SPURS_PORTS; p++) {
        if (!(port_mask >> p & 1)) continue;
        uint64_t e = g_ports[p].load(std::memory_order_acquire);
        // A failed exchange reloads the entry, so the owner is tested again before each try and a
        // port another instance has just bound is left alone.
        while (e >> 32 == in && !g_ports[p].compare_exchange_weak(e, 0, std::memory_order_acq_rel)) {
        }
    }
}
