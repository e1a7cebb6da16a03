#pragma once
// Per-thread records of recent indirect-call targets, written without locks by the indirect-call
// diagnostics and read by the dumps: a dump taken while the thread runs may mix old and new entries.
#include <atomic>
#include <cstdint>

constexpr uint32_t DIAG_RINGS = 16;
constexpr uint32_t DIAG_RING_ENTRIES = 512;
constexpr uint32_t DIAG_BREADCRUMBS = 64;

struct DiagBranchRing {
    std::atomic<uint32_t> counter;
    uint32_t target[DIAG_RING_ENTRIES];
};
struct DiagBreadcrumb {
    uint32_t last_target;
    uint32_t count;
};
extern DiagBranchRing diag_branch_rings[DIAG_RINGS];
extern DiagBreadcrumb diag_breadcrumbs[DIAG_BREADCRUMBS];

inline void diag_ring_record(uint64_t tid, uint32_t target) {
    DiagBranchRing& r = diag_branch_rings[tid & (DIAG_RINGS - 1)];
    uint32_t n = r.counter.load(std::memory_order_relaxed);
    r.target[n & (DIAG_RING_ENTRIES - 1)] = target;
    r.counter.store(n + 1, std::memory_order_relaxed);
}
inline void diag_breadcrumb_record(uint64_t tid, uint32_t target) {
    DiagBreadcrumb& b = diag_breadcrumbs[tid & (DIAG_BREADCRUMBS - 1)];
    b.last_target = target;
    b.count++;
}
