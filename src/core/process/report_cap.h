#pragma once
// Caps of reports that can repeat: each report takes a turn from its own counter.
#include <atomic>

// True while fewer than `cap` turns were taken. Past the cap the counter stops growing.
inline bool report_turn(std::atomic<int>& taken, int cap) {
    return taken.load(std::memory_order_relaxed) < cap && taken.fetch_add(1, std::memory_order_relaxed) < cap;
}
