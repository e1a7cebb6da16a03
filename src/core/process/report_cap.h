#pragma once
// Caps of reports that can repeat: each report takes a turn from its own counter.
#include <atomic>
#include <cstdint>
#include <cstdio>

// Every counter that has taken a turn, so that a test program can give each case the first lines
// of its own (report_caps_reset); the game's run never resets them.
constexpr uint32_t REPORT_CAPS_MAX = 2048;
struct ReportCapTable {
    std::atomic<std::atomic<int>*> counter[REPORT_CAPS_MAX];
    std::atomic<uint32_t> used;
    std::atomic<int> full_lines;
};
inline constinit ReportCapTable report_caps{};

// Noted once per counter: at its first turn, and again (found, not added) after a reset.
[[gnu::cold, gnu::noinline]] inline void report_cap_noted(std::atomic<int>& taken) {
    uint32_t n = report_caps.used.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n && i < REPORT_CAPS_MAX; i++)
        if (report_caps.counter[i].load(std::memory_order_acquire) == &taken) return;
    uint32_t at = report_caps.used.fetch_add(1, std::memory_order_acq_rel);
    if (at < REPORT_CAPS_MAX) return report_caps.counter[at].store(&taken, std::memory_order_release);
    if (report_caps.full_lines.fetch_add(1, std::memory_order_relaxed) == 0)
        std::fprintf(stderr, "[caps] more than %u report caps: the later ones are not reset\n",
                     REPORT_CAPS_MAX);
}

// True while fewer than `cap` turns were taken. Past the cap the counter stops growing.
inline bool report_turn(std::atomic<int>& taken, int cap) {
    if (taken.load(std::memory_order_relaxed) >= cap) return false;
    int turn = taken.fetch_add(1, std::memory_order_relaxed);
    if (__builtin_expect(turn == 0, 0)) report_cap_noted(taken);
    return turn < cap;
}

// Every noted counter back to no turns taken.
inline void report_caps_reset() {
    uint32_t n = report_caps.used.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n && i < REPORT_CAPS_MAX; i++)
        if (std::atomic<int>* c = report_caps.counter[i].load(std::memory_order_acquire))
            c->store(0, std::memory_order_relaxed);
}
