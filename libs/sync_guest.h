#pragma once
// What the synchronisation libraries share: their waits, element copies into guest memory that
// honour SPU reservations, and the host tables that hold the objects behind guest records.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "src/core/memory/coherency.h"
#include "src/core/memory/vm_coherent_store.h"

// Poll-and-yield: `holds` is polled until true; every `yield_every` failed polls give the
// processor away once.
constexpr uint32_t SYNC_POLLS_PER_YIELD = 1001;
void sync_yield();
template <typename Holds> void sync_poll(Holds holds, uint32_t yield_every = SYNC_POLLS_PER_YIELD) {
    uint32_t fails = 0;
    while (!holds()) {
        if (++fails == yield_every) {
            sync_yield();
            fails = 0;
        }
    }
}

// An aligned big-endian guest word, read in one access.
template <typename T> inline T sync_be_load(uint32_t a) {
    return vm_to_be(std::atomic_ref<T>(*reinterpret_cast<T*>(vm_base + a)).load(std::memory_order_acquire));
}
// A host-order guest word that threads change with locked instructions.
inline std::atomic_ref<uint32_t> sync_host_word(uint32_t a) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + a));
}

// The one change of a big-endian word that guest code may hold a reservation on: `next(old)`
// replaces the word by compare-and-exchange (a `next` that answers false leaves it), and every
// reservation of the line is broken, the caller's own too. It follows the host-store contract
// (vm_coherent_store.h): under the coherency lock when the line's bit is set; otherwise without
// it, telling the holders under the lock if the bit was set meanwhile. Answers whether the word
// changed; `old` is the value read.
template <typename T, typename Next> bool sync_be_exchange(uint32_t a, T* old, Next next) {
    std::atomic_ref<T> ref(*reinterpret_cast<T*>(vm_base + a));
    T seen = ref.load(std::memory_order_acquire);
    T want;
    for (;;) {
        *old = vm_to_be(seen);
        if (!next(*old, &want)) return false;
        if (ref.compare_exchange_weak(seen, vm_to_be(want), std::memory_order_acq_rel)) return true;
    }
}
template <typename T, typename Next> bool sync_be_update(uint32_t a, T* old, Next next) {
    if (vm_coh_bit(a)) {
        spu_coh_lock();
        bool changed = sync_be_exchange<T>(a, old, next);
        if (changed) spu_coh_note_store_all(a);
        spu_coh_unlock();
        return changed;
    }
    bool changed = sync_be_exchange<T>(a, old, next);
    if (changed && vm_coh_bit(a)) {
        spu_coh_lock();
        spu_coh_note_store_all(a);
        spu_coh_unlock();
    }
    return changed;
}

// The part of a big-endian word that only its holder changes (a mutex's release count, a queue's
// busy byte): one atomic release store of its width, no exchange. Others change the rest of the
// word by compare-and-exchange, which then fails and retries. Follows the same host-store contract.
template <typename T> void sync_be_store_owned(uint32_t a, T value) {
    std::atomic_ref<T> ref(*reinterpret_cast<T*>(vm_base + a));
    if (vm_coh_bit(a)) {
        spu_coh_lock();
        ref.store(vm_to_be(value), std::memory_order_release);
        spu_coh_note_store_all(a);
        spu_coh_unlock();
        return;
    }
    ref.store(vm_to_be(value), std::memory_order_release);
    if (vm_coh_bit(a)) {
        spu_coh_lock();
        spu_coh_note_store_all(a);
        spu_coh_unlock();
    }
}

// Copies `bytes` into guest memory at `to` from the host bytes at `from`. Without a reserved line
// in the range it is a plain copy; otherwise it copies under the coherency lock and tells the
// reservation holders of each reserved line (the caller's own reservation kept).
void sync_copy_to_guest(uint32_t to, const void* from, uint64_t bytes);

// A span of guest memory whose end is computed in 64 bits: set and inside the 4 GB space.
bool sync_span_ok(uint32_t address, uint64_t bytes);

// Host objects behind guest records. A record holds a tag naming its entry: the slot in the low
// bits, a process-wide generation above them, never 0. A record that the guest overwrote, or that
// was initialised again (which gives its entry a new tag), names no entry.
constexpr uint32_t SYNC_TAG_SLOT_BITS = 8;
constexpr uint32_t SYNC_TABLE_MAX = 1u << SYNC_TAG_SLOT_BITS;

struct SyncSlot {
    std::atomic<uint32_t> address{0};
    std::atomic<uint32_t> tag{0}; // 0 while the slot is free
};

uint32_t sync_tag_for(uint32_t slot);
inline uint32_t sync_tag_slot(uint32_t tag) {
    return tag & (SYNC_TABLE_MAX - 1);
}

// `Entry` derives from SyncSlot. Entries are never destroyed: a thread still inside an object
// whose record was initialised again meets live host objects, only not the guest's new ones.
template <typename Entry, uint32_t N> struct SyncTable {
    static_assert(N <= SYNC_TABLE_MAX);
    std::mutex bind_lock;
    Entry entries[N];

    // The entry of `address` (the one it had, or the lowest free) with a fresh tag, or null when
    // the table is full. The caller resets the entry's state.
    Entry* bind(uint32_t address, uint32_t* tag) {
        std::lock_guard<std::mutex> hold(bind_lock);
        Entry* chosen = nullptr;
        for (uint32_t i = 0; i < N; i++) {
            Entry& e = entries[i];
            uint32_t t = e.tag.load(std::memory_order_relaxed);
            if (t && e.address.load(std::memory_order_relaxed) == address) {
                chosen = &e;
                break;
            }
            if (!t && !chosen) chosen = &e;
        }
        if (!chosen) return nullptr;
        *tag = sync_tag_for(static_cast<uint32_t>(chosen - entries));
        chosen->address.store(address, std::memory_order_relaxed);
        chosen->tag.store(*tag, std::memory_order_release);
        return chosen;
    }

    // The entry that `tag`, read from the record at `address`, names; null when none does.
    Entry* find(uint32_t address, uint32_t tag) {
        uint32_t slot = sync_tag_slot(tag);
        if (!tag || slot >= N) return nullptr;
        Entry& e = entries[slot];
        if (e.tag.load(std::memory_order_acquire) != tag ||
            e.address.load(std::memory_order_relaxed) != address)
            return nullptr;
        return &e;
    }
};

// One line when a table is full (capped): `what` names the library and object.
void sync_table_full(const char* what, uint32_t address, uint32_t limit);
