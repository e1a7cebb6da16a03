/*
 * Traces the guest's event-queue traffic on stderr and, when environment switches ask for it,
 * answers some receives with made-up events. A receive passes first through the logging and stack
 * dumps, then through the answering step, where true means an event has already been stored in
 * guest memory. Sends and pushes have their own entry points. The state is atomic flags and
 * counters shared by all guest threads, which thin out the dumps and add up the pushes.
 */
#include "src/kernel/lv2_event_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/process.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint32_t kPairs = 64; // (guest thread id mod 8, queue or port mod 8)

EnvSwitch g_waitbt{"PS3_WAITBT", ENV_SET};
EnvSwitch g_send_stack{"PS3_EVT_SEND_STACK", ENV_SET};
EnvSwitch g_spurs_ready{"WYLO_SPURS_READY", ENV_SET};
EnvSwitch g_fake_complete{"WYLO_FAKECOMPLETE", ENV_SET};
EnvSwitch g_hle_draw{"WYLO_HLE_DRAW", ENV_SET};
EnvSwitch g_evqstat{"PS3_EVQSTAT", ENV_SET};
EnvSwitch g_q23_stack{"WYLO_Q23STACK", ENV_SET};
std::atomic<uint8_t> g_waitbt_done[kPairs], g_send_stack_done[8];
std::atomic<uint32_t> g_bad_receives[kPairs];
// The ready answers are indexed by queue id directly; only 1 and 4 are used, hence five entries.
std::atomic<int> g_ready_answers[5], g_draw_answers{0}, g_q23_logs{0};
// Queue ids count from 1, hence the extra entry.
std::atomic<uint64_t> g_pushed[LV2_EVENT_QUEUE_SLOTS + 1], g_pushes{0};

// Thread 10 on queue 11 gives 2 * 8 + 3 = 19. Ids that are equal modulo 8 share an entry, so
// thread 2 on queue 3 uses up the same single dump.
uint32_t pair_of(uint64_t tid, uint32_t q) {
    return static_cast<uint32_t>(tid % 8) * 8 + q % 8;
}

uint32_t waitbt_every() {
    static const uint32_t every = [] {
        const char* v = env_get("WAITBT_EVERY");
        return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0u;
    }();
    return every;
}

void store_event(uint32_t out, uint64_t data2) {
    lv2_out_event(out, Lv2Event{0, 0, data2, 0});
}

// Base 0 accepts both "16" and "0x10". Unset gives 1.
uint64_t ready_data2() {
    static const uint64_t data2 = [] {
        const char* v = env_get("WYLO_RDY_D2");
        return v ? static_cast<uint64_t>(std::strtoull(v, nullptr, 0)) : uint64_t{1};
    }();
    return data2;
}

// WYLO_Q23STACK: the host return addresses of a receive on queue 2 or 3, relative to the program.
void q23_stack(uint32_t q) {
    if (!g_q23_stack.on() || !report_turn(g_q23_logs, 4)) return;
    void* frames[47];
    int n = host_backtrace(frames, 47);
    char line[920];
    int at = std::snprintf(line, sizeof line, "[Q23STACK q=%u] host RVAs:", q);
    uintptr_t base = host_program_base();
    // Each entry needs at most a space, 16 hex digits and the terminator, 18 bytes. The margin of
    // 24 therefore keeps snprintf from truncating, and `at` stays the true length.
    for (int i = 0; i < n && at < static_cast<int>(sizeof line) - 24; i++)
        at += std::snprintf(line + at, sizeof line - at, " %llX",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
    std::fprintf(stderr, "%s\n", line);
}

uint64_t evqstat_period() {
    static const uint64_t period = [] {
        // Called only once the switch is on, since strtol needs a string. Zero, negative or
        // unreadable values become 2000, which also keeps the modulo in lv2_evt_count_push from
        // dividing by zero.
        long v = std::strtol(env_get("PS3_EVQSTAT"), nullptr, 10);
        return v > 0 ? static_cast<uint64_t>(v) : 2000u;
    }();
    return period;
}

void print_evqstat(uint64_t pushes) {
    char line[8192];
    int at =
        std::snprintf(line, sizeof line, "[evqstat] %llu pushes;", static_cast<unsigned long long>(pushes));
    // The longest entry takes 61 bytes with its terminator, so the margin of 64 keeps it whole.
    // Queues that no longer fit are left out.
    for (uint32_t q = 1; q <= LV2_EVENT_QUEUE_SLOTS && at < static_cast<int>(sizeof line) - 64; q++) {
        uint64_t pushed = g_pushed[q].load(std::memory_order_relaxed);
        // Read without stopping the queues, so the figures are a rough snapshot and need not agree
        // with each other.
        auto pending =
            static_cast<uint32_t>(lv2_event_queue_table[q - 1].count.load(std::memory_order_relaxed));
        if (pushed || pending)
            at += std::snprintf(line + at, sizeof line - at, " q%u[pushed=%llu pending=%u]", q,
                                static_cast<unsigned long long>(pushed), pending);
    }
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

} // namespace

void lv2_evt_diag_receive(const PpuContext* ctx, uint32_t q) {
    if (lv2_verbose())
        std::fprintf(stderr, "[WAIT] event_queue_receive(q=%u timeout=%llu) tid=%llu cia=0x%08X lr=0x%08X\n",
                     q, static_cast<unsigned long long>(ctx->gpr[5]),
                     static_cast<unsigned long long>(ctx->tid), static_cast<uint32_t>(ctx->cia),
                     static_cast<uint32_t>(ctx->lr));
    char tag[64];
    uint32_t pair = pair_of(ctx->tid, q), tid = static_cast<uint32_t>(ctx->tid);
    // The exchange lets exactly one thread through per entry, even when several arrive together.
    if (g_waitbt.on() && !g_waitbt_done[pair].exchange(1)) {
        std::snprintf(tag, sizeof tag, "waitbt tid=%u q=%u", tid % 8, q);
        diag_guest_stack_dump(ctx, tag);
    }
    uint32_t every = waitbt_every();
    // Counts only receives on ids outside the table. With WAITBT_EVERY=100 an entry dumps on its
    // 1st, 101st and 201st such receive, because `n` is the count before this one.
    if (every && (q < 1 || q > LV2_EVENT_QUEUE_SLOTS)) {
        uint32_t n = g_bad_receives[pair].fetch_add(1);
        if (n % every == 0) {
            std::snprintf(tag, sizeof tag, "wait#%u tid=%u q=%u", n, tid % 8, q);
            diag_guest_stack_dump(ctx, tag);
        }
    }
}

// Every branch requires an empty queue, so a made-up event never gets ahead of a real one. The
// order matters for queue 1: the draw answer is tried only when the ready answer did not apply.
bool lv2_evt_answer_receive(const PpuContext* ctx, uint32_t q, uint64_t timeout, bool empty) {
    uint32_t out = lv2_arg32(ctx, 4);
    if (g_spurs_ready.on() && !timeout && (q == 1 || q == 4) && empty &&
        report_turn(g_ready_answers[q], 64)) {
        store_event(out, ready_data2());
        std::fprintf(stderr, "[wylo] SPURS_READY: synthesized ready event on q=%u (#%d)\n", q,
                     g_ready_answers[q].load());
        return true;
    }
    // The timeout is not looked at here, so with the switch on even a receive that asked for a
    // limited wait is answered at once.
    if ((q == 2 || q == 3) && empty) {
        if (g_fake_complete.on()) {
            store_event(out, 0);
            return true;
        }
        q23_stack(q);
    }
    if (g_hle_draw.on() && !timeout && q == 1 && empty && report_turn(g_draw_answers, 256)) {
        store_event(out, 0);
        return true;
    }
    return false;
}

void lv2_evt_diag_send(const PpuContext* ctx, uint32_t port, uint64_t data1, uint64_t data2, uint64_t data3) {
    if (g_send_stack.on() && !g_send_stack_done[port % 8].exchange(1)) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "port_send producer port=%u", port);
        diag_guest_stack_dump(ctx, tag);
    }
    if (lv2_verbose())
        std::fprintf(stderr, "[evt] port_send(port=%u data=0x%llX/0x%llX/0x%llX)\n", port,
                     static_cast<unsigned long long>(data1), static_cast<unsigned long long>(data2),
                     static_cast<unsigned long long>(data3));
}

void lv2_evt_count_push(uint32_t q) {
    if (!g_evqstat.on()) return;
    // Indexes by id without a check: the caller passes 1 to LV2_EVENT_QUEUE_SLOTS.
    g_pushed[q].fetch_add(1, std::memory_order_relaxed);
    // Every push gets its own total, so only one thread sees each multiple of the period and
    // prints.
    uint64_t pushes = g_pushes.fetch_add(1, std::memory_order_relaxed) + 1;
    if (pushes % evqstat_period() == 0) print_evqstat(pushes);
}
