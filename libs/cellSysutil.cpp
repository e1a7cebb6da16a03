// cellSysutil's slots, event ring, guest-call queue and their delivery.
#include "libs/cellSysutil.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "libs/cellMsgDialog.h"
#include "libs/hle_args.h"
#include "np/nphb.h"
#include "src/core/calls/guest_call.h"

namespace {

struct Slot {
    std::atomic<uint32_t> func{0}, userdata{0};
    std::atomic<bool> active{false};
};
struct Event {
    uint32_t slot, status, param;
};
// A queued guest call, allocated by the queueing thread and deleted by drain_calls once it has
// run.
struct CallNode {
    CallNode* next;
    uint32_t opd;
    uint64_t args[SYSUTIL_CALL_ARGS];
};

Slot g_slots[SYSUTIL_SLOTS];
// Many host threads queue events: the writers take the lock; the game's thread reads the indices
// without it to see at once that nothing waits.
Event g_ring[SYSUTIL_RING];
// Equal indices mean an empty ring, so one entry stays unused to tell full from empty. With read
// at 0 and write at 31, the next write index would be 0 and the event is refused.
std::atomic<uint32_t> g_ring_read{0}, g_ring_write{0};
std::mutex g_ring_lock;

std::mutex g_calls_lock;
CallNode* g_head = nullptr;
CallNode* g_tail = nullptr;
// Changes only under g_calls_lock, together with the list; the pump reads it without the lock to
// skip an empty queue.
std::atomic<bool> g_calls_waiting{false};

std::atomic<bool> g_pumped{false};
// Set while this thread runs queued calls, because a guest function may itself call
// cellSysutilCheckCallback.
thread_local bool t_draining = false;

uint32_t append(CallNode* node) {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    node->next = nullptr;
    if (g_tail)
        g_tail->next = node;
    else
        g_head = node;
    g_tail = node;
    g_calls_waiting.store(true, std::memory_order_release);
    return 0;
}

// The slow paths stay out of line: the game checks every frame, mostly with nothing waiting.
[[gnu::noinline]] void drain_calls() {
    // A nested check leaves the rest of the list to the outer loop, which keeps the calls in the
    // order they were queued.
    if (t_draining) return;
    t_draining = true;
    CallNode* node;
    {
        // The whole list is detached under the lock and run without it, so a guest function can
        // queue another call without deadlock. Such a call lands in a fresh list and waits for a
        // later check.
        std::lock_guard<std::mutex> hold(g_calls_lock);
        node = g_head;
        g_head = g_tail = nullptr;
        g_calls_waiting.store(false, std::memory_order_release);
    }
    while (node) {
        // The link must be read before the node is deleted.
        CallNode* next = node->next;
        const uint64_t* a = node->args;
        guest_call(node->opd, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        delete node;
        node = next;
    }
    t_draining = false;
}

bool take_event(Event* e) {
    std::lock_guard<std::mutex> hold(g_ring_lock);
    uint32_t read = g_ring_read.load(std::memory_order_relaxed);
    // events_waiting() looked without the lock, so another thread may have taken the last event
    // since; the indices are compared again here.
    if (read == g_ring_write.load(std::memory_order_relaxed)) return false;
    *e = g_ring[read];
    g_ring_read.store((read + 1) % SYSUTIL_RING, std::memory_order_release);
    return true;
}

bool events_waiting() {
    return g_ring_read.load(std::memory_order_acquire) != g_ring_write.load(std::memory_order_acquire);
}

[[gnu::noinline]] void deliver_events() {
    Event e;
    while (events_waiting() && take_event(&e)) {
        // Queueing accepts any slot number, so the bound is checked here before it indexes
        // g_slots.
        if (e.slot >= SYSUTIL_SLOTS) continue;
        Slot& s = g_slots[e.slot];
        uint32_t func = s.func.load();
        // The event has already left the ring: one for a slot without a callback is lost, not kept
        // for a later registration.
        if (!s.active.load() || !func) continue;
        // No lock is held here, so the callback may queue events or pump again; a nested pump
        // takes the following events itself.
        guest_call(func, e.status, e.param, s.userdata.load(), 0, 0, 0, 0, 0);
    }
}

[[gnu::noinline]] void note_pumped() {
    if (!g_pumped.exchange(true)) std::printf("[cellSysutil] CheckCallback: the title pumps sysutil\n");
}

} // namespace

uint32_t cellSysutilQueueGuestCallback(uint32_t opd, uint64_t a3, uint64_t a4) {
    const uint64_t args[SYSUTIL_CALL_ARGS] = {a3, a4};
    return cellSysutilQueueGuestCallbackArgs(opd, args);
}

uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t opd, const uint64_t* args) {
    if (!opd) return 0;
    // The nothrow form turns a failed allocation into an error code the caller can return.
    auto* node = new (std::nothrow) CallNode;
    if (!node) return SYSUTIL_E_NOMEM;
    node->opd = opd;
    for (uint32_t i = 0; i < SYSUTIL_CALL_ARGS; i++)
        node->args[i] = args[i];
    return append(node);
}

void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param) {
    std::lock_guard<std::mutex> hold(g_ring_lock);
    uint32_t write = g_ring_write.load(std::memory_order_relaxed);
    uint32_t next = (write + 1) % SYSUTIL_RING;
    if (next == g_ring_read.load(std::memory_order_relaxed)) {
        std::printf("[cellSysutil] event queue full \xE2\x80\x94 dropping status=0x%X\n", status);
        return;
    }
    g_ring[write] = {slot, status, param};
    g_ring_write.store(next, std::memory_order_release);
}

int32_t cellSysutil_pump_seen() {
    return g_pumped.load() ? 1 : 0;
}

// The dialog tick and the NP poll run first, so whatever they queue can go out in this same pass.
// Calls go before events.
void sysutil_check_callback() {
    cellMsgDialog_tick();
    nphb_poll();
    if (g_calls_waiting.load(std::memory_order_acquire)) drain_calls();
    if (__builtin_expect(!g_pumped.load(std::memory_order_relaxed), 0)) note_pumped();
    if (events_waiting()) deliver_events();
}

uint64_t cellSysutilQueueEvent(HLE_ARGS) {
    cellSysutilQueueEvent(hle_u32(r3), hle_u32(r4), hle_u32(r5));
    return 0;
}
uint64_t cellSysutilQueueGuestCallback(HLE_ARGS) {
    return cellSysutilQueueGuestCallback(hle_u32(r3), r4, r5);
}
// From the guest, the eight values lie at a guest address.
uint64_t cellSysutilQueueGuestCallbackArgs(HLE_ARGS) {
    uint64_t args[SYSUTIL_CALL_ARGS] = {};
    uint32_t at = hle_u32(r4);
    // With an unusable address the arguments stay zero and the call is queued all the same.
    if (hle_record_ok(at, 8 * SYSUTIL_CALL_ARGS))
        for (uint32_t i = 0; i < SYSUTIL_CALL_ARGS; i++)
            args[i] = uint64_t{vm_read32(at + 8 * i)} << 32 | vm_read32(at + 8 * i + 4);
    return cellSysutilQueueGuestCallbackArgs(hle_u32(r3), args);
}
uint64_t cellSysutil_pump_seen(HLE_ARGS) {
    return static_cast<uint64_t>(cellSysutil_pump_seen());
}

uint64_t cellSysutilRegisterCallback(HLE_ARGS) {
    int32_t slot = static_cast<int32_t>(r3);
    uint32_t func = hle_u32(r4);
    std::printf("[cellSysutil] RegisterCallback(slot=%d, func=0x%08X)\n", slot, func);
    // The unsigned cast lets one comparison refuse negative slots too: -1 becomes 0xFFFFFFFF.
    if (static_cast<uint32_t>(slot) >= SYSUTIL_SLOTS) return SYSUTIL_E_SLOT;
    Slot& s = g_slots[slot];
    // The slot is switched off first and on last, so it counts as inactive while its function and
    // user data are exchanged. Function 0 leaves it off, as unregistering does.
    s.active = false;
    s.func = func;
    s.userdata = func ? hle_u32(r5) : 0;
    s.active = func != 0;
    return 0;
}

uint64_t cellSysutilUnregisterCallback(HLE_ARGS) {
    int32_t slot = static_cast<int32_t>(r3);
    std::printf("[cellSysutil] UnregisterCallback(slot=%d)\n", slot);
    if (static_cast<uint32_t>(slot) >= SYSUTIL_SLOTS) return SYSUTIL_E_SLOT;
    Slot& s = g_slots[slot];
    s.active = false;
    s.func = 0;
    s.userdata = 0;
    return 0;
}

uint64_t cellSysutilCheckCallback(HLE_ARGS) {
    sysutil_check_callback();
    return 0;
}
