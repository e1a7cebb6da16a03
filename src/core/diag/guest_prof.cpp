// The guest profiler: every 5 ms the current guest instruction address of each joinable guest
// thread; every 5 seconds the most frequent (thread, address) sites.
#include <chrono>
#include <cstdio>
#include <thread>

#include "src/core/diag/guest_prof.h"
#include "src/kernel/lv2_ppu_thread.h"

namespace {

constexpr int kSites = 256;
constexpr int kShown = 10;
constexpr auto kLook = std::chrono::milliseconds(5);
constexpr auto kReport = std::chrono::milliseconds(4999);

struct Site {
    uint32_t tid, cia, count;
};
Site g_sites[kSites];
int g_site_count = 0;
uint32_t g_samples = 0;

const char* thread_name(uint32_t tid) {
    for (const Lv2PpuThread& t : lv2_thread_table)
        if (t.context.tid == tid && t.state.load() != LV2_THREAD_FREE) return t.name;
    return "";
}

} // namespace

void guest_prof_look() {
    for (Lv2PpuThread& t : lv2_thread_table) {
        int32_t state = t.state.load(std::memory_order_relaxed);
        auto cia = static_cast<uint32_t>(t.context.cia);
        if ((state != LV2_THREAD_JOINABLE && state != LV2_THREAD_FINISHED) || !cia) continue;
        auto tid = static_cast<uint32_t>(t.context.tid);
        Site* site = nullptr;
        for (int i = 0; i < g_site_count && !site; i++)
            if (g_sites[i].tid == tid && g_sites[i].cia == cia) site = &g_sites[i];
        if (!site && g_site_count < kSites) site = &(g_sites[g_site_count++] = {tid, cia, 0});
        g_samples++;
        if (site) site->count++;
    }
}

void guest_prof_report() {
    std::fprintf(stderr, "[gprof] %u samples/5s; top sites:\n", g_samples);
    double base = g_samples ? g_samples : 1;
    for (int shown = 0; shown < kShown; shown++) {
        Site* best = nullptr;
        for (int i = 0; i < g_site_count; i++)
            if (g_sites[i].count && (!best || g_sites[i].count > best->count)) best = &g_sites[i];
        if (!best) break;
        std::fprintf(stderr, "[gprof]   tid=%-3u cia=0x%08X  %5.1f%%  (%s)\n", best->tid, best->cia,
                     best->count * 100 / base, thread_name(best->tid));
        best->count = 0;
    }
    std::fflush(stderr);
    g_samples = 0;
}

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
