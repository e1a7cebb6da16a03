/*
 * Hands out small numbers for interrupt tags and interrupt threads from two fixed tables, and
 * takes them back. Each call logs itself, then checks and changes the tables under one shared
 * lock. A thread can be established only on a tag that is in use, so a tag has to be created
 * first.
 */
#include "src/kernel/lv2_interrupt_tag.h"

#include <cstdio>
#include <mutex>

#include "src/core/memory/hle_store.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint64_t kNullAddress = 0x80010803, kNoneFree = 0x80010804, kBadNumber = 0x80010805;
constexpr int kTags = 32, kThreads = 16;

// `active` is a plain integer because it is read and written under g_lock only; lv2_first_free
// looks for a member of that name.
struct Tag {
    int32_t active;
    uint32_t klass;
};
struct InterruptThread {
    int32_t active;
    uint32_t tag;
    uint64_t value1, value2; // kept as given, read by nothing
};

std::mutex g_lock;
Tag g_tags[kTags];
InterruptThread g_threads[kThreads];

// Tags and handles count from 0: the slot index, one below the slot's table id.
template <typename T, int N> int lowest_free(T (&table)[N]) {
    T* s = lv2_first_free(table);
    return s ? static_cast<int>(lv2_id_of(table, s)) - 1 : -1;
}

// Compares the whole 64-bit register before indexing, so a value with high bits set is refused
// rather than cut to a valid slot. The caller holds g_lock.
bool tag_in_use(uint64_t tag) {
    return tag < kTags && g_tags[tag].active;
}

} // namespace

uint64_t sys_interrupt_tag_create(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    std::printf("[sys_interrupt] tag_create(class=%u)\n", static_cast<uint32_t>(r5));
    if (!static_cast<uint32_t>(r3)) return kNullAddress;
    std::lock_guard<std::mutex> hold(g_lock);
    // The lowest free slot is reused first: with tags 0 and 2 in use, the next one is 1.
    int tag = lowest_free(g_tags);
    if (tag < 0) return kNoneFree;
    g_tags[tag] = Tag{1, static_cast<uint32_t>(r5)};
    hle_store_be32(static_cast<uint32_t>(r3), static_cast<uint32_t>(tag));
    return 0;
}

uint64_t sys_interrupt_tag_destroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::printf("[sys_interrupt] tag_destroy(%u)\n", static_cast<uint32_t>(r3));
    std::lock_guard<std::mutex> hold(g_lock);
    if (!tag_in_use(r3)) return kBadNumber;
    g_tags[r3] = Tag{};
    return 0;
}

uint64_t sys_interrupt_thread_establish(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t,
                                        uint64_t, uint64_t, uint64_t) {
    std::printf("[sys_interrupt] thread_establish(tag=%u)\n", static_cast<uint32_t>(r4));
    if (!static_cast<uint32_t>(r3)) return kNullAddress;
    std::lock_guard<std::mutex> hold(g_lock);
    // The tag is judged before a slot is sought, so a bad tag answers kBadNumber even when the
    // thread table is full.
    if (!tag_in_use(r4)) return kBadNumber;
    int handle = lowest_free(g_threads);
    if (handle < 0) return kNoneFree;
    g_threads[handle] = InterruptThread{1, static_cast<uint32_t>(r4), r5, r6};
    hle_store_be32(static_cast<uint32_t>(r3), static_cast<uint32_t>(handle));
    return 0;
}

uint64_t sys_interrupt_thread_disestablish(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    std::printf("[sys_interrupt] thread_disestablish(%u)\n", static_cast<uint32_t>(r3));
    std::lock_guard<std::mutex> hold(g_lock);
    if (r3 >= kThreads || !g_threads[r3].active) return kBadNumber;
    g_threads[r3] = InterruptThread{};
    return 0;
}
