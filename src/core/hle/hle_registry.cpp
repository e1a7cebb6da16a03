#include "src/core/hle/hle_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Open-addressing index from NID to the first entry that registered it. A registry that grows gets
// a new index at its next lookup; superseded indexes stay allocated (lock-free readers may still be
// probing them) and stay reachable through `previous`.
struct HleNidIndex {
    uint32_t count; // entries covered
    uint32_t mask;  // slots - 1
    HleNidIndex* previous;
    int32_t* slots() { return reinterpret_cast<int32_t*>(this + 1); } // entry position, -1 when empty
};

// A lock that needs no construction: static initialisers of any unit may register before this
// unit's own initialisers run. Held only while registering or rebuilding an index.
struct RegistryLock {
    std::atomic<bool> held{false};
    void lock() {
        while (held.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { held.store(false, std::memory_order_release); }
};

template <typename Entry, uint32_t Capacity, uint32_t MinSlots, uint32_t SlotsPerEntry> struct NidRegistry {
    using EntryType = Entry;
    static constexpr uint32_t kMinSlots = MinSlots;
    static constexpr uint32_t kSlotsPerEntry = SlotsPerEntry;
    Entry entries[Capacity] = {};
    std::atomic<uint32_t> count{0};
    std::atomic<HleNidIndex*> index{nullptr};
    RegistryLock lock; // index rebuilds; context registrations too
};

// Register handlers: the index stays at most half full; context handlers: at most a quarter.
constinit NidRegistry<HleEntry, HLE_REGISTRY_CAPACITY, 16, 2> g_registry;
constinit NidRegistry<HleCtxEntry, HLE_CTX_REGISTRY_CAPACITY, 64, 4> g_ctx_registry;

// The product's high bits: its low bits depend only on the NID's low bits, and NIDs that share
// those would all start on one cluster.
inline uint32_t home_slot(uint32_t nid, uint32_t mask) {
    uint64_t spread = static_cast<uint64_t>(nid * 0x9E3779B1u) * (static_cast<uint64_t>(mask) + 1);
    return static_cast<uint32_t>(spread >> 32);
}

template <typename R> uint32_t slot_count(uint32_t entries) {
    uint32_t slots = R::kMinSlots;
    while (slots < entries * R::kSlotsPerEntry)
        slots *= 2;
    return slots;
}

template <typename R> const typename R::EntryType* probe(R& r, HleNidIndex* ix, uint32_t nid) {
    const int32_t* slots = ix->slots();
    for (uint32_t s = home_slot(nid, ix->mask);; s = (s + 1) & ix->mask) {
        int32_t at = slots[s];
        if (at < 0) return nullptr;
        if (r.entries[at].nid == nid) return &r.entries[at];
    }
}

template <typename R> const typename R::EntryType* scan(R& r, uint32_t count, uint32_t nid) {
    for (uint32_t at = 0; at < count; at++)
        if (r.entries[at].nid == nid) return &r.entries[at];
    return nullptr;
}

// Caller holds the lock. Null when the block cannot be allocated.
template <typename R> HleNidIndex* build_index(R& r, uint32_t count) {
    uint32_t slots = slot_count<R>(count);
    auto* ix = static_cast<HleNidIndex*>(std::malloc(sizeof(HleNidIndex) + slots * sizeof(int32_t)));
    if (!ix) return nullptr;
    ix->count = count;
    ix->mask = slots - 1;
    ix->previous = r.index.load(std::memory_order_relaxed);
    std::fill_n(ix->slots(), slots, -1);
    for (uint32_t at = 0; at < count; at++) {
        uint32_t nid = r.entries[at].nid;
        for (uint32_t s = home_slot(nid, ix->mask);; s = (s + 1) & ix->mask) {
            int32_t& slot = ix->slots()[s];
            if (slot < 0) slot = static_cast<int32_t>(at);
            if (r.entries[slot].nid == nid) break; // stored now, or an earlier registration keeps it
        }
    }
    r.index.store(ix, std::memory_order_release);
    return ix;
}

template <typename R> const typename R::EntryType* lookup(R& r, uint32_t nid) {
    uint32_t count = r.count.load(std::memory_order_acquire);
    if (count == 0) return nullptr;
    HleNidIndex* ix = r.index.load(std::memory_order_acquire);
    if (__builtin_expect(!ix || ix->count != count, 0)) {
        std::lock_guard<RegistryLock> hold(r.lock);
        count = r.count.load(std::memory_order_acquire);
        ix = r.index.load(std::memory_order_acquire);
        if (!ix || ix->count != count) ix = build_index(r, count);
        if (!ix) return scan(r, count, nid);
    }
    return probe(r, ix, nid);
}

} // namespace


void hle_register(uint32_t nid, const char* name, HleHandler handler) {
    uint32_t n = g_registry.count.load(std::memory_order_relaxed);
    if (n >= HLE_REGISTRY_CAPACITY) return;
    g_registry.entries[n] = {nid, name, handler};
    g_registry.count.store(n + 1, std::memory_order_release);
    hle_resolution_changed();
}

void hle_register_ctx(uint32_t nid, const char* name, HleCtxHandler handler) {
    std::lock_guard<RegistryLock> hold(g_ctx_registry.lock);
    uint32_t n = g_ctx_registry.count.load(std::memory_order_relaxed);
    if (n >= HLE_CTX_REGISTRY_CAPACITY) return;
    g_ctx_registry.entries[n] = {nid, handler, name ? name : "?"};
    g_ctx_registry.count.fetch_add(1, std::memory_order_release);
    hle_resolution_changed();
}

uint32_t hle_registered_count() {
    return g_registry.count.load(std::memory_order_acquire);
}
uint32_t hle_ctx_registered_count() {
    return g_ctx_registry.count.load(std::memory_order_acquire);
}

const HleEntry* hle_lookup(uint32_t nid) {
    return lookup(g_registry, nid);
}
const HleCtxEntry* hle_lookup_ctx(uint32_t nid) {
    return lookup(g_ctx_registry, nid);
}
