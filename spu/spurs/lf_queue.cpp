// The lock-free SPURS queue's push. Its index words are shared with the SPU side's pops, so every
// read-modify-write of them runs under the coherency lock and breaks the line's reservations.
#include <algorithm>
#include <atomic>
#include <bit>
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
    const int64_t r = v % m;
    return static_cast<uint32_t>(r < 0 ? r + m : r);
}
// (a - b) mod m for ring positions: one conditional add while both lie in the ring, as they do
// unless the guest wrote stray values; those take the division.
uint32_t ring_diff(uint32_t a, uint32_t b, uint32_t m) {
    const int64_t d = int64_t{a} - b, r = d < 0 ? d + m : d;
    return static_cast<uint64_t>(r) < m ? static_cast<uint32_t>(r) : mod(d, m);
}
// v mod m, without a division while v lies in the ring or one lap past it.
uint32_t reduce(uint32_t v, uint32_t m) {
    if (v < m) return v;
    return v - m < m ? v - m : v % m;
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

// The index words are read under the coherency lock, whose acquire orders them, and the fixed
// fields need no order: relaxed loads let the compiler keep guest memory's base in a register.
template <typename T> T get(uint32_t a) {
    return to_be(guest_ref<T>(a).load(std::memory_order_relaxed));
}
uint16_t get16(uint32_t a) {
    return get<uint16_t>(a);
}
void put16(uint32_t a, uint16_t v) {
    guest_ref<uint16_t>(a).store(to_be(v), std::memory_order_release);
}

// The queue's fixed fields, read once: every step of a push uses the values its checks passed, so
// a guest that changes them meanwhile cannot steer the copy past guest memory.
struct LfQueue {
    uint32_t q, direction, depth, d2, size, buffer, push_word, pop_word;
};
LfQueue read_queue(uint32_t q) {
    const uint32_t direction = get<uint32_t>(q + LFQ_DIRECTION), depth = get<uint32_t>(q + LFQ_DEPTH);
    const bool three = direction == 3;
    return {q,
            direction,
            depth,
            2 * depth,
            get<uint32_t>(q + LFQ_SIZE),
            static_cast<uint32_t>(get<uint64_t>(q + LFQ_BUFFER)),
            q + (three ? LFQ_PUSH_WORD3 : LFQ_PUSH_WORD2),
            q + (three ? LFQ_POP_WORD3 : LFQ_POP_WORD2)};
}

// Under the coherency lock: a store there fails the SPU side's conditional store on the line.
void break_reservations(uint32_t q) {
    if (spu_coh_line_reserved(q)) spu_coh_note_store_all(q);
}

void wake(uint32_t q, const uint16_t* ids, uint32_t n) {
    if (!n) return;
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

// The push's checks on the queue as read once into *out.
uint32_t check_push(uint32_t q, uint32_t entry, LfQueue* out) {
    if (!q || !entry) return LFQ_ENULL;
    if (!aligned(q, SPURS_QUEUE_SIZE)) return LFQ_EALIGN;
    if (!in_guest(q, SPURS_QUEUE_SIZE)) return LFQ_ENULL;
    *out = read_queue(q);
    if (out->direction != 2 && out->direction != 3) return LFQ_EPERM;
    if (out->depth < 1 || out->depth > SPURS_LFQ_DEPTH_MAX) return LFQ_EINVAL;
    if (!in_guest(out->buffer, uint64_t{out->depth} * out->size) || !in_guest(entry, out->size))
        return LFQ_EINVAL;
    return 0;
}

uint32_t reserve(const LfQueue& l, uint32_t* position) {
    const uint32_t q = l.q;
    spu_coh_lock();
    const uint32_t pop = get16(q + LFQ_POP_INDEX), done = get16(q + LFQ_PUSH_DONE),
                   i = get16(q + LFQ_PUSH_INDEX);
    const Packed p = unpack(get16(l.push_word));
    const int64_t space = int64_t{l.depth} - ring_diff(i, pop, l.d2);
    const uint32_t inflight = ring_diff(i, done, l.d2);
    const uint32_t busy = ring_diff(p.r, p.m, LFQ_WORD_RING);
    const bool room = p.w == p.r && space > busy && busy + inflight <= kInflightMax;
    if (room) put16(q + LFQ_PUSH_INDEX, static_cast<uint16_t>(i + 1 == l.d2 ? 0 : i + 1));
    break_reservations(q);
    spu_coh_unlock();
    *position = i;
    return room ? 0 : LFQ_EBUSY;
}

void copy_entry(const LfQueue& l, uint32_t entry, uint32_t i) {
    static const bool logged = env_get("SPURS_LFQ_LOG") != nullptr;
    if (logged) {
        std::string s;
        char item[48];
        std::snprintf(item, sizeof item, "[lfq-push] q=0x%08X idx=%d:", l.q, static_cast<int>(i));
        s = item;
        for (uint32_t at = 0; at + 4 <= std::min(l.size, kLogBytes); at += 4) {
            std::snprintf(item, sizeof item, " %08X", load32(entry + at));
            s += item;
        }
        std::fprintf(stderr, "%s\n", s.c_str());
    }
    store_bytes(l.buffer + l.size * reduce(i, l.depth), vm_base + entry, l.size);
}

// Completes position i and wakes the pops it makes possible; *pushes is the process's push count
// with this one, kept under the same lock so that it costs no atomic operation of its own.
uint32_t complete(const LfQueue& l, uint32_t i, uint64_t* pushes) {
    const uint32_t q = l.q;
    uint16_t ids[16];
    uint32_t taken = 0;
    spu_coh_lock();
    const uint32_t done = get16(q + LFQ_PUSH_DONE);
    // A position the guest moved out of the 16-bit window sets no bit.
    const uint32_t ahead = ring_diff(i, done, l.d2);
    const uint16_t bits =
        static_cast<uint16_t>(get16(q + LFQ_PUSH_DONE_BITS) | (ahead <= 15 ? 1u << (15 - ahead) : 0u));
    const uint32_t t = static_cast<uint32_t>(std::countl_one(bits));
    put16(q + LFQ_PUSH_DONE, static_cast<uint16_t>(reduce(done + t, l.d2)));
    put16(q + LFQ_PUSH_DONE_BITS, static_cast<uint16_t>(bits << t));
    if (t >= 1) {
        Packed p = unpack(get16(l.pop_word));
        const uint32_t a = ring_diff(get16(q + LFQ_POP_PENDING), get16(q + LFQ_POP_INDEX), l.d2) +
                           ring_diff(p.r, p.m, LFQ_WORD_RING);
        const uint32_t waiting = ring_diff(p.w, p.r, LFQ_WORD_RING);
        if (a <= kInflightMax && waiting >= 1) {
            const uint32_t want = std::min({t, waiting, 16 - a});
            while (taken < want) {
                ids[taken++] = get16(q + LFQ_WAITER_IDS + 2 * (p.r % LFQ_WAITER_RING));
                p.r = p.r == LFQ_WORD_RING - 1 ? 0 : p.r + 1;
            }
            put16(l.pop_word, pack(p));
        }
    }
    break_reservations(q);
    *pushes = g_pushes.load(std::memory_order_relaxed) + 1;
    g_pushes.store(*pushes, std::memory_order_relaxed);
    spu_coh_unlock();
    wake(q, ids, taken);
    return taken;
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
    return reserve(read_queue(q), position);
}

void spurs_lfq_copy(uint32_t q, uint32_t entry, uint32_t i) {
    copy_entry(read_queue(q), entry, i);
}

uint32_t spurs_lfq_complete(uint32_t q, uint32_t i) {
    uint64_t pushes = 0;
    return complete(read_queue(q), i, &pushes);
}

uint32_t _cellSpursLFQueuePushBody(uint32_t q, uint32_t entry, uint32_t flags) {
    LfQueue l{};
    if (uint32_t e = check_push(q, entry, &l)) return e;
    uint32_t i = 0;
    bool told = false;
    for (uint32_t tries = 1; reserve(l, &i) != 0; tries++) {
        if (!(flags & 1)) return LFQ_EBUSY;
        if (tries == kFullTries && !told && report_turn(g_full_lines, kFullLines)) {
            told = true;
            const Packed p = unpack(get16(l.push_word));
            std::fprintf(stderr,
                         "[cellSpurs] LFQueuePush q=0x%08X full for ~2s (space=%d woken=%d busy=%d)\n", q,
                         static_cast<int>(l.depth - ring_diff(i, get16(q + LFQ_POP_INDEX), l.d2)),
                         static_cast<int>(ring_diff(p.r, p.m, LFQ_WORD_RING)),
                         static_cast<int>(ring_diff(i, get16(q + LFQ_PUSH_DONE), l.d2)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    copy_entry(l, entry, i);
    uint64_t n = 0;
    const uint32_t woke = complete(l, i, &n);
    if (report_turn(g_push_lines, kLfPushLines))
        std::printf("[cellSpurs] LFQueuePush q=0x%08X slot=%d flags=%u woke=%u\n", q, static_cast<int>(i),
                    flags, woke);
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
