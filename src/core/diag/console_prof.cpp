/*
 * Samples one host thread for a number of seconds and prints three ranked tables of functions.
 * Each pass stops the thread just long enough for walk_stopped to copy its frames into a Walk;
 * count_sample then turns them into function starts and adds them to the tables. The tables and
 * the module map are file-wide and reused by each run, so two runs must not overlap.
 */
#include "src/core/diag/console_prof.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "host/thread_sample.h"
#include "src/core/diag/console.h"
#include "src/core/diag/report.h"

namespace {

constexpr int kFrames = 24;
constexpr int kShown = 40;
constexpr uint64_t kImageReach = 0x40000000;

// Three views of the same samples: the function that was running, each function on the stack, and,
// when the leaf lies outside the program's image, the nearest caller inside it.
ProfTable g_exclusive, g_inclusive, g_exe_caller;
HostProcessMap g_map;

struct Walk {
    int count;
    uintptr_t frames[kFrames];
};

// A zero pc gives an empty walk, which still counts as a sample but adds to no table.
void walk_stopped(const HostThreadRegs* regs, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    w->count = regs->pc ? host_frame_walk(regs, &g_map, w->frames, kFrames) : 0;
}

bool in_own_image(uint64_t key) {
    if (g_map.own < 0) return false;
    const HostModuleSpan& own = g_map.modules[g_map.own];
    return key >= own.base && key - own.base < kImageReach && host_process_map_module(&g_map, key) == &own;
}

void count_sample(const Walk& w) {
    uint64_t keys[kFrames];
    int n = 0;
    for (int i = 0; i < w.count; i++) {
        uintptr_t start = host_function_start(w.frames[i]);
        // Keys are function starts, so samples at different instructions of one function add up in
        // one slot.
        keys[n++] = start ? start : w.frames[i];
        if (!start) break;  // without unwind data the walk cannot be trusted further
    }
    if (n == 0) return;
    prof_table_add(&g_exclusive, keys[0]);
    for (int i = 0; i < n; i++) {
        // A recursive stack such as A, B, A counts A once, so a function's inclusive share means
        // samples it appears in.
        bool seen = false;
        for (int j = 0; j < i; j++) seen |= keys[j] == keys[i];
        if (!seen) prof_table_add(&g_inclusive, keys[i]);
    }
    if (in_own_image(keys[0])) return;
    for (int i = 1; i < n; i++)
        if (in_own_image(keys[i])) {
            prof_table_add(&g_exe_caller, keys[i]);
            break;
        }
}

void print_table(ProfTable& t, const char* title, uint32_t samples) {
    diag_report_printf("  --- %s ---%c", title, '\n');
    // Percentages are of all samples, so 30 hits in 120 print as 25.0%; with no samples the base
    // of 1 avoids a division by zero.
    double base = samples ? samples : 1;
    for (int shown = 0; shown < kShown; shown++) {
        uint32_t best = PROF_SLOTS;
        for (uint32_t i = 0; i < PROF_SLOTS; i++)
            if (t.count[i] && (best == PROF_SLOTS || t.count[i] > t.count[best])) best = i;
        if (best == PROF_SLOTS) return;
        double pct = t.count[best] * 100.0 / base;
        uint64_t key = t.key[best];
        const HostModuleSpan* m = host_process_map_module(&g_map, key);
        if (m && g_map.own >= 0 && m == &g_map.modules[g_map.own])
            diag_report_printf("  %5.1f%%  rva=0x%llX%c", pct, static_cast<unsigned long long>(key - m->base), '\n');
        else
            diag_report_printf("  %5.1f%%  %s+0x%llX%c", pct, m ? m->name : "?",
                               static_cast<unsigned long long>(m ? key - m->base : key), '\n');
        // Zeroing the printed row lets the next pass find the runner-up; it also means a table can
        // be printed only once.
        t.count[best] = 0;
    }
}

bool thread_exists(uint64_t tid) {
    uint64_t ids[1024];
    int n = host_thread_list(ids, 1024);
    for (int i = 0; i < n; i++)
        if (ids[i] == tid) return true;
    return false;
}

} // namespace

void prof_table_add(ProfTable* t, uint64_t key) {
    // Starts 16 bytes apart get different products: key 0x140001230 becomes 0x4000123, and times
    // 2481, masked to 4096 slots, gives slot 1075.
    uint32_t home = static_cast<uint32_t>(((key >> 4) & 0x0FFFFFFF) * 2481);
    for (uint32_t i = 0; i < PROF_SLOTS; i++) {
        uint32_t s = (home + i) & (PROF_SLOTS - 1);
        if (t->key[s] == key) {
            t->count[s]++;
            return;
        }
        // Key 0 marks a free slot. Keys are not removed during a run, so a free slot proves the
        // key lies no further on.
        if (t->key[s] == 0) {
            t->key[s] = key;
            t->count[s] = 1;
            return;
        }
    }
}

void debug_console_prof(uint64_t tid, unsigned seconds) {
    auto id = static_cast<unsigned long>(tid);
    if (tid == debug_console_tid) {
        diag_report_printf("  tid %lu is the console%c", id, '\n');
        return;
    }
    if (!thread_exists(tid)) {
        diag_report_printf("  cannot open tid %lu%c", id, '\n');
        return;
    }
    host_process_map_read(&g_map);
    // Keys must go as well as counts, because print_table clears counts only and old keys would
    // keep their slots.
    for (ProfTable* t : {&g_exclusive, &g_inclusive, &g_exe_caller}) std::memset(t, 0, sizeof *t);
    uint32_t samples = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        Walk w{};
        // A failed sample, as when the thread has ended, stops the loop early; what was gathered
        // is still reported.
        if (!host_thread_sample(tid, walk_stopped, &w)) break;
        samples++;
        count_sample(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    diag_report_printf("  prof tid %lu: %u samples over %us%c", id, samples, seconds, '\n');
    print_table(g_exclusive, "exclusive", samples);
    print_table(g_inclusive, "inclusive", samples);
    print_table(g_exe_caller, "exe caller of DLL leaf", samples);
}
