// The guest profiler: every 5 ms the current guest instruction address of each joinable guest
// thread; every 5 seconds the most frequent (thread, address) sites.
#include <chrono>
#include <cstdio>
#include <thread>

#include "src/core/diag/guest_prof.h"
#include "src/core/kernel_slots.h"

namespace {

constexpr int kSites = 256;
constexpr int kGuestShown = 10;
constexpr uint32_t kThreadViews = 64;
constexpr auto kLook = std::chrono::milliseconds(5);
constexpr auto kReport = std::chrono::milliseconds(4999);

// One row for each pair of thread and instruction address, found by a linear search in g_sites.
struct Site {
    uint32_t tid, cia, count;
};
Site g_sites[kSites];
int g_site_count = 0;
uint32_t g_samples = 0;

KernelThreadView g_threads[kThreadViews];
uint32_t g_thread_count = 0;

// Names come from the latest look, so a thread that has ended since its samples were taken prints
// an empty name.
const char* thread_name(uint32_t tid) {
    for (uint32_t i = 0; i < g_thread_count; i++)
        if (g_threads[i].tid == tid) return g_threads[i].name;
    return "";
}

} // namespace

void guest_prof_look() {
    g_thread_count = kernel_slots.joinable_threads(g_threads, kThreadViews);
    for (uint32_t i = 0; i < g_thread_count; i++) {
        const KernelThreadView& t = g_threads[i];
        // A thread with no known address is skipped before the sample count, so it does not dilute
        // the percentages.
        if (!t.cia) continue;
        Site* site = nullptr;
        for (int k = 0; k < g_site_count && !site; k++)
            if (g_sites[k].tid == t.tid && g_sites[k].cia == t.cia) site = &g_sites[k];
        // A new site starts at 0 because the increment below also counts its first sample. With
        // all 256 slots in use, a new pair gets no site.
        if (!site && g_site_count < kSites) site = &(g_sites[g_site_count++] = {t.tid, t.cia, 0});
        // Samples without a site still count. The total is per thread, not per look: 100 looks at
        // 4 threads make 400, so a thread stuck at one address reaches 25% of them.
        g_samples++;
        if (site) site->count++;
    }
}

void guest_prof_report() {
    std::fprintf(stderr, "[gprof] %u samples/5s; top sites:\n", g_samples);
    double base = g_samples ? g_samples : 1;
    for (int shown = 0; shown < kGuestShown; shown++) {
        Site* best = nullptr;
        for (int i = 0; i < g_site_count; i++)
            if (g_sites[i].count && (!best || g_sites[i].count > best->count)) best = &g_sites[i];
        if (!best) break;
        std::fprintf(stderr, "[gprof]   tid=%-3u cia=0x%08X  %5.1f%%  (%s)\n", best->tid, best->cia,
                     best->count * 100 / base, thread_name(best->tid));
        // Clearing the count takes this site out of the search for the next row.
        best->count = 0;
    }
    std::fflush(stderr);
    g_samples = 0;
}

// Looks and reports run in turn on this one thread, so a report does not meet a half-made look.
// The loop has no exit.
void diag_guest_prof_thread(void*) {
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(kLook);
        guest_prof_look();
        if (std::chrono::steady_clock::now() - last > kReport) {
            last = std::chrono::steady_clock::now();
            guest_prof_report();
        }
    }
}
