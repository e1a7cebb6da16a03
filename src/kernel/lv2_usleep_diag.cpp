/*
 * Looks at each guest sleep in several ways: a capped log line, call counts per `lr`, a register
 * and memory view for one chosen `lr`, and a call-chain dump for sleeps of exactly 1000 us. The
 * counts live in a fixed table that the sleeping threads share without a lock, and a time window
 * decides when one of them prints and clears it. The two numeric settings are read on first use
 * and then kept.
 */
#include "src/kernel/lv2_usleep_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_time_units.h"

namespace {

constexpr int kSites = 128;

struct PollSite {
    uint32_t lr;
    uint32_t tid;
    std::atomic<uint32_t> calls;
    std::atomic<uint64_t> us;
};

// Shared by every polling thread and only approximate: sites are appended with one atomic count.
PollSite g_sites[kSites];
std::atomic<int> g_site_count{0};
std::atomic<uint64_t> g_window_start{0};
std::atomic<int> g_wait_logs{0}, g_wait_obj_logs{0}, g_pollsite_logs{0};
EnvSwitch g_pollsite{"POLLSITE", ENV_SET};

long long read_number(const char* name, int base) {
    const char* v = env_get(name);
    return v ? std::strtoll(v, nullptr, base) : 0;
}

// Matches on `lr` alone, so one entry can sum several threads, and `tid` names the one that added
// it. Gives null once the table is full; the caller then skips the count.
PollSite* site_of(uint32_t lr, uint32_t tid) {
    int n = g_site_count.load();
    for (int i = 0; i < n && i < kSites; i++)
        if (g_sites[i].lr == lr) return &g_sites[i];
    if (n >= kSites) return nullptr;
    int i = g_site_count.fetch_add(1);
    // The earlier test can go stale while other threads append: at 127 sites two threads may claim
    // 127 and 128, and the second gets null.
    if (i >= kSites) return nullptr;
    g_sites[i].lr = lr;
    g_sites[i].tid = tid;
    return &g_sites[i];
}

void print_sites(long seconds) {
    std::fprintf(stderr, "--- usleep poll sites (last %lds) ---\n", seconds);
    // Such refused claims still raise the count, so it can pass kSites.
    int n = g_site_count.load() < kSites ? g_site_count.load() : kSites;
    for (int shown = 0; shown < 8; shown++) {
        PollSite* best = nullptr;
        for (int i = 0; i < n; i++)
            if (g_sites[i].calls && (!best || g_sites[i].calls > best->calls)) best = &g_sites[i];
        if (!best) break;
        std::fprintf(stderr, "  %8u calls  %6llums slept  tid=%-3u lr=0x%08X\n", best->calls.load(),
                     static_cast<unsigned long long>(best->us / 1000), best->tid, best->lr);
        // A zero count drops the site from the next pass, which then finds the next busiest.
        best->calls = 0;
    }
    std::fflush(stderr);
    for (int i = 0; i < n; i++) {
        g_sites[i].calls = 0;
        g_sites[i].us = 0;
    }
}

void count_poll_site(const PpuContext* ctx, uint64_t us) {
    static const long long setting = read_number("PS3_POLLTOP", 10);
    static const long seconds = setting > 0 ? static_cast<long>(setting) : 0;
    if (!seconds) return;
    if (PollSite* s = site_of(static_cast<uint32_t>(ctx->lr), static_cast<uint32_t>(ctx->tid))) {
        s->calls++;
        s->us += us;
    }
    uint64_t now = gcm_time_us(), start = g_window_start.load();
    // The exchange lets one thread through per window. With a setting of 5, that is at the first
    // sleep 5,000,000 us or more after the window began; without a sleep nothing is printed.
    if (!start)
        g_window_start.compare_exchange_strong(start, now);
    else if (now - start >= static_cast<uint64_t>(seconds) * 1000000 &&
             g_window_start.compare_exchange_strong(start, now))
        print_sites(seconds);
}

void show_wait_obj(const PpuContext* ctx, uint64_t us) {
    static const auto watched = static_cast<uint32_t>(read_number("PS3_WAIT_OBJ", 16));
    // The cap is asked last, so sleeps from other callers do not draw on it.
    if (!watched || watched != static_cast<uint32_t>(ctx->lr) || !report_turn(g_wait_obj_logs, 8)) return;
    char line[600];
    int at = std::snprintf(line, sizeof line, "[wait-obj] lr=0x%08X sleep=%lluus", watched,
                           static_cast<unsigned long long>(us));
    for (int r : {28, 29, 30, 31, 3}) {
        auto v = static_cast<uint32_t>(ctx->gpr[r]);
        at += std::snprintf(line + at, sizeof line - at, "  r%d=0x%08X", r, v);
        // Values under 0x10000 are printed bare, without reading guest memory there.
        if (!vm_base || v < 0x10000) continue;
        at += std::snprintf(line + at, sizeof line - at, "[%08X %08X %08X %08X]", lv2_in_be32(v),
                            lv2_in_be32(v + 4), lv2_in_be32(v + 8), lv2_in_be32(v + 12));
    }
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

} // namespace

void lv2_usleep_diag(const PpuContext* ctx, uint64_t us) {
    if (report_turn(g_wait_logs, 60))
        std::fprintf(stderr, "[WAIT] t=%lluus timer_usleep(%llu us) lr=0x%08llX cia=0x%08llX\n",
                     static_cast<unsigned long long>(gcm_time_us()), static_cast<unsigned long long>(us),
                     static_cast<unsigned long long>(ctx->lr & 0xFFFFFFFF),
                     static_cast<unsigned long long>(ctx->cia & 0xFFFFFFFF));
    count_poll_site(ctx, us);
    show_wait_obj(ctx, us);
    if (us == 1000 && g_pollsite.on() && report_turn(g_pollsite_logs, 12))
        diag_guest_chain_dump("usleep1ms");
}
