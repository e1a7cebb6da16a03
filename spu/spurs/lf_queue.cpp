// The lock-free SPURS queue's push. Its index words are shared with the SPU side's pops, so every
// read-modify-write of them runs under the coherency lock and breaks the line's reservations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "spu/spurs/queue.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/taskset.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

using namespace spurs;

constexpr int kLfInitLines = 8, kLfPushLines = 8, kFullLines = 8, kWakeLines = 8;
constexpr uint32_t kFullTries = 2001;
constexpr uint32_t kTotalEvery = 256;
constexpr uint32_t kNoWaiter = 0xFFFF;
constexpr uint32_t kInflightMax = 15;
constexpr uint32_t kLogBytes = 64;

std::atomic<int> g_lf_init_lines{0}, g_push_lines{0}, g_full_lines{0}, g_wake_lines{0}, g_lf_attach_lines{0};
std::atomic<uint64_t> g_pushes{0};
std::atomic<int64_t> g_first_push_ns{0};

uint32_t mod(int64_t v, uint32_t m) {
    int64_t r = v % m;
    return static_cast<uint32_t>(r < 0 ? r + m : r);
}

struct Packed {
    uint32_t r, m, w;
};
Packed unpack(uint16_t v) {
    return {v >> 10 & 0x1Fu, v >> 5 & 0x1Fu, v & 0x1Fu};
}
uint16_t pack(Packed p) {
    return static_cast<uint16_t>(p.r << 10 | p.m << 5 | p.w);
}

uint16_t get16(uint32_t a) {
    return load16(a);
}
void put16(uint32_t a, uint16_t v) {
    guest_ref<uint16_t>(a).store(to_be(v), std::memory_order_release);
}

uint32_t push_word(uint32_t q) {
    return load32(q + LFQ_DIRECTION) == 3 ? q + LFQ_PUSH_WORD3 : q + LFQ_PUSH_WORD2;
}
uint32_t pop_word(uint32_t q) {
    return load32(q + LFQ_DIRECTION) == 3 ? q + LFQ_POP_WORD3 : q + LFQ_POP_WORD2;
}

// Under the coherency lock: a store there fails the SPU side's conditional store on the line.
void break_reservations(uint32_t q) {
    if (spu_coh_line_reserved(q)) spu_coh_note_store_all(q);
}

void wake(uint32_t q, const uint16_t* ids, uint32_t n) {
    const uint32_t owner = static_cast<uint32_t>(load64(q + LFQ_OWNER));
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t id = ids[k];
        if (id == kNoWaiter) continue;
        uint32_t taskset = 0;
        if (!(owner & 1) && owner)
            taskset = owner;
        else if (id < 256)
            taskset = spurs_last_taskset();
        if (taskset)
            spurs_task_signal(taskset, id & 0xFF);
        else if (report_turn(g_wake_lines, kWakeLines))
            std::fprintf(stderr, "[cellSpurs] LFQueuePush q=0x%08X: cannot wake waiter id 0x%04X\n", q, id);
    }
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t check_push(uint32_t q, uint32_t entry) {
    if (!q || !entry) return LFQ_ENULL;
    if (!aligned(q, SPURS_QUEUE_SIZE)) return LFQ_EALIGN;
    if (!in_guest(q, SPURS_QUEUE_SIZE)) return LFQ_ENULL;
    const uint32_t direction = load32(q + LFQ_DIRECTION);
    if (direction != 2 && direction != 3) return LFQ_EPERM;
    const uint32_t depth = load32(q + LFQ_DEPTH), size = load32(q + LFQ_SIZE);
    if (depth < 1 || depth > SPURS_LFQ_DEPTH_MAX) return LFQ_EINVAL;
    const uint32_t buffer = static_cast<uint32_t>(load64(q + LFQ_BUFFER));
    if (!in_guest(buffer, uint64_t{depth} * size) || !in_guest(entry, size)) return LFQ_EINVAL;
    return 0;
}

} // namespace

uint32_t _cellSpursLFQueueInitialize(uint32_t owner, uint32_t q, uint32_t buffer, uint32_t size,
                                     uint32_t depth, uint32_t direction) {
    if (!q || !buffer || !in_guest(q, SPURS_QUEUE_SIZE)) return QUEUE_ENULL;
    if (!size || !depth || !in_guest(buffer, uint64_t{depth} * size)) return QUEUE_EINVAL;
    zero_bytes(q, SPURS_QUEUE_SIZE);
    hle_store_be32(q + LFQ_SIZE, size);
    hle_store_be32(q + LFQ_DEPTH, depth);
    hle_store_be64(q + LFQ_BUFFER, buffer);
    hle_store_be32(q + LFQ_DIRECTION, direction);
    hle_store_be64(q + LFQ_OWNER, owner);
    zero_bytes(buffer, depth * size);
    if (report_turn(g_lf_init_lines, kLfInitLines))
        std::printf(
            "[cellSpurs] _LFQueueInitialize(owner=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u)\n",
            owner, q, buffer, size, depth, direction);
    return 0;
}

uint32_t spurs_lfq_reserve(uint32_t q, uint32_t* position) {
    const uint32_t depth = load32(q + LFQ_DEPTH), d2 = 2 * depth;
    const uint32_t word = push_word(q);
    spu_coh_lock();
    const uint32_t pop = get16(q + LFQ_POP_INDEX), done = get16(q + LFQ_PUSH_DONE),
                   i = get16(q + LFQ_PUSH_INDEX);
    const Packed p = unpack(get16(word));
    const int64_t space = int64_t{depth} - mod(int64_t{i} - pop, d2);
    const uint32_t inflight = mod(int64_t{i} - done, d2);
    const uint32_t busy = mod(int64_t{p.r} - p.m, LFQ_WORD_RING);
    const bool room = p.w == p.r && space > busy && busy + inflight <= kInflightMax;
    if (room) put16(q + LFQ_PUSH_INDEX, static_cast<uint16_t>(i + 1 == d2 ? 0 : i + 1));
    break_reservations(q);
    spu_coh_unlock();
    *position = i;
    return room ? 0 : LFQ_EBUSY;
}

void spurs_lfq_copy(uint32_t q, uint32_t entry, uint32_t i) {
    static const bool logged = env_get("SPURS_LFQ_LOG") != nullptr;
    const uint32_t size = load32(q + LFQ_SIZE), depth = load32(q + LFQ_DEPTH);
    if (logged) {
        std::string s;
        char item[48];
        std::snprintf(item, sizeof item, "[lfq-push] q=0x%08X idx=%d:", q, static_cast<int>(i));
        s = item;
        for (uint32_t at = 0; at + 4 <= std::min(size, kLogBytes); at += 4) {
            std::snprintf(item, sizeof item, " %08X", load32(entry + at));
            s += item;
        }
        std::fprintf(stderr, "%s\n", s.c_str());
    }
    store_bytes(static_cast<uint32_t>(load64(q + LFQ_BUFFER)) + size * (i % depth), vm_base + entry, size);
}

uint32_t spurs_lfq_complete(uint32_t q, uint32_t i) {
    const uint32_t d2 = 2 * load32(q + LFQ_DEPTH);
    uint16_t ids[16];
    uint32_t taken = 0;
    spu_coh_lock();
    const uint32_t done = get16(q + LFQ_PUSH_DONE);
    uint32_t bits = get16(q + LFQ_PUSH_DONE_BITS) | 1u << (15 - mod(int64_t{i} - done, d2));
    uint32_t t = 0;
    while (t < 16 && (bits >> (15 - t) & 1))
        t++;
    put16(q + LFQ_PUSH_DONE, static_cast<uint16_t>((done + t) % d2));
    put16(q + LFQ_PUSH_DONE_BITS, static_cast<uint16_t>(bits << t));
    if (t >= 1) {
        const uint32_t word = pop_word(q);
        Packed p = unpack(get16(word));
        const uint32_t a = mod(int64_t{get16(q + LFQ_POP_PENDING)} - get16(q + LFQ_POP_INDEX), d2) +
                           mod(int64_t{p.r} - p.m, LFQ_WORD_RING);
        const uint32_t waiting = mod(int64_t{p.w} - p.r, LFQ_WORD_RING);
        if (a <= kInflightMax && waiting >= 1) {
            const uint32_t want = std::min({t, waiting, 16 - a});
            while (taken < want) {
                ids[taken++] = get16(q + LFQ_WAITER_IDS + 2 * (p.r % LFQ_WAITER_RING));
                p.r = p.r == LFQ_WORD_RING - 1 ? 0 : p.r + 1;
            }
            put16(word, pack(p));
        }
    }
    break_reservations(q);
    spu_coh_unlock();
    wake(q, ids, taken);
    return taken;
}

uint32_t _cellSpursLFQueuePushBody(uint32_t q, uint32_t entry, uint32_t flags) {
    if (uint32_t e = check_push(q, entry)) return e;
    uint32_t i = 0;
    bool told = false;
    for (uint32_t tries = 1; spurs_lfq_reserve(q, &i) != 0; tries++) {
        if (!(flags & 1)) return LFQ_EBUSY;
        if (tries == kFullTries && !told && report_turn(g_full_lines, kFullLines)) {
            told = true;
            const uint32_t depth = load32(q + LFQ_DEPTH), d2 = 2 * depth;
            const Packed p = unpack(get16(push_word(q)));
            std::fprintf(stderr,
                         "[cellSpurs] LFQueuePush q=0x%08X full for ~2s (space=%d woken=%d busy=%d)\n", q,
                         static_cast<int>(depth - mod(int64_t{i} - get16(q + LFQ_POP_INDEX), d2)),
                         static_cast<int>(mod(int64_t{p.r} - p.m, LFQ_WORD_RING)),
                         static_cast<int>(mod(int64_t{i} - get16(q + LFQ_PUSH_DONE), d2)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    spurs_lfq_copy(q, entry, i);
    const uint32_t woke = spurs_lfq_complete(q, i);
    if (report_turn(g_push_lines, kLfPushLines))
        std::printf("[cellSpurs] LFQueuePush q=0x%08X slot=%d flags=%u woke=%u\n", q, static_cast<int>(i),
                    flags, woke);
    const uint64_t n = g_pushes.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t first = 0;
    if (n == 1) g_first_push_ns.compare_exchange_strong(first, now_ns());
    if (n % kTotalEvery == 0)
        std::fprintf(stderr, "[cellSpurs] LFQueuePush total=%lu after %.1fs\n", static_cast<unsigned long>(n),
                     static_cast<double>(now_ns() - g_first_push_ns.load()) / 1e9);
    return 0;
}

uint32_t cellSpursLFQueueAttachLv2EventQueue(uint32_t q) {
    if (report_turn(g_lf_attach_lines, kLfInitLines))
        std::printf("[cellSpurs] LFQueueAttachLv2EventQueue(q=0x%08X)\n", q);
    return 0;
}
