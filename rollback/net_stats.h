#pragma once
// The rollback loop's statistics: the window report every 300 live frames, the frame-time
// histograms, the cost window handed to the session's cost record, the connection line's
// counters, and the per-frame hash trace of the test aids.
#include <cstdint>
#include <vector>

constexpr uint32_t RB_NET_COST_BINS = 2000;
constexpr double RB_NET_COST_BIN_MS = 0.05;

// A 0.05-ms histogram with its count and sum.
struct RbNetCostHistogram {
    uint32_t bins[RB_NET_COST_BINS];
    uint64_t count;
    double sum;
};
void rb_net_cost_add(RbNetCostHistogram& h, double ms, uint32_t weight);
double rb_net_trimmed_mean(const RbNetCostHistogram& h);
// Percentile p of a half-millisecond frame-time histogram of `bins` bins.
double rb_net_percentile(const uint32_t* bins, uint32_t count, double p);

void rb_net_stats_start();
void rb_net_stats();
void rb_net_cost_window(bool final);
void rb_net_cost_window_reset();
bool rb_net_take_rollback_stats(uint32_t* rollbacks, uint32_t* deepest);

// Samples of the boundary.
void rb_net_cost_live(double ms);
void rb_net_cost_present(double ms);
void rb_net_cost_rollback(double restore_ms, double total_ms, uint32_t depth);
void rb_net_frame_time(double ms, bool fighting);
// Cycles of the time-stamp counter per millisecond, measured once.
double rb_net_cycles_per_ms();

// The page hashes of the last commit: every page the state hash takes.
struct RbNetPageHash {
    uint32_t address;
    uint64_t hash;
};
std::vector<RbNetPageHash> rb_net_page_hashes();
// Forced rollbacks replay confirmed inputs, so the frame one ends at must come back with the page
// hashes it was committed with before the restore (page hashes on). `rb_net_forced_keep` before the
// restore; `rb_net_forced_check` at the end of a re-simulation logs the pages that differ and
// answers how many (0 when no forced rollback of that frame is pending).
void rb_net_forced_keep(uint32_t from, uint32_t to);
uint32_t rb_net_forced_check(uint32_t frame, uint32_t target);

// After a boundary's commit of `frame`, and at its hash hand-over.
void rb_net_committed(uint32_t frame);
void rb_net_hash_handed(uint32_t frame, uint64_t sync_hash);
