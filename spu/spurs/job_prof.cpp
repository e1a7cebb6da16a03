/*
 * Gathers timing figures for SPURS walks in atomics and turns them into one line of text. Runners
 * add each job's time to a slot keyed by its binary; list, kick and PPU wait times go into plain
 * counters. The walk that completes a report prints the line and zeroes the figures from its own
 * thread.
 */
#include "spu/spurs/job_prof.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "src/core/process/env.h"

namespace {

constexpr double kNsPerUs = 1e3, kNsPerMs = 1e6;
// Bit 32 marks a taken slot, so binary address 0 gives key 0x100000000 and still differs from a
// free slot's 0.
constexpr uint64_t kTaken = uint64_t{1} << 32;

bool read_on() {
    const char* v = env_get("SPU_PROF");
    return v && v[0] != '0';
}

double per(uint64_t total, uint64_t count, double unit = 1.0) {
    return count ? static_cast<double>(total) / unit / static_cast<double>(count) : 0.0;
}

} // namespace

void SpursProf::job(uint32_t binary, uint64_t ns) {
    const uint64_t key = kTaken | binary;
    for (SpursProfBinary& b : binaries) {
        uint64_t seen = b.key.load(std::memory_order_acquire);
        // A lost exchange loads the winner's key into `seen`, so two threads bringing the same
        // binary share the slot. Once the slots are taken, a further binary matches none and its
        // time is dropped.
        if (seen == 0 && b.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) seen = key;
        if (seen != key) continue;
        b.jobs.fetch_add(1, std::memory_order_relaxed);
        b.ns.fetch_add(ns, std::memory_order_relaxed);
        return;
    }
}

bool SpursProf::walk() {
    return (walks.fetch_add(1, std::memory_order_relaxed) + 1) % SPURS_PROF_WALKS == 0;
}

std::string SpursProf::line() const {
    const uint64_t n = walks.load(std::memory_order_relaxed);
    char text[SPURS_PROF_LINE];
    size_t at = 0;
    auto add = [&](int wrote) {
        // snprintf returns the length it wanted, so `at` is held at the terminator and cannot run
        // past the buffer.
        if (wrote > 0) at = std::min(sizeof text - 1, at + static_cast<size_t>(wrote));
    };
    add(std::snprintf(text, sizeof text, "[spu-prof] %lld walks, per walk:", static_cast<long long>(n)));
    for (const SpursProfBinary& b : binaries) {
        const uint64_t key = b.key.load(std::memory_order_acquire), jobs = b.jobs.load();
        if (key == 0 || jobs == 0) continue;
        const uint64_t ns = b.ns.load();
        // 600 walks, 1200 jobs and 2.4e9 ns print as 2.0 jobs x 2000.0 us = 4.00 ms.
        add(std::snprintf(text + at, sizeof text - at, " binary 0x%08X %.1f jobs x %.1f us = %.2f ms;",
                          static_cast<uint32_t>(key), per(jobs, n), per(ns, jobs, kNsPerUs),
                          per(ns, n, kNsPerMs)));
    }
    add(std::snprintf(
        text + at, sizeof text - at,
        " list %.2f ms from its start (kick -> start %.3f ms); PPU waiting: ran %.1f jobs (%.2f "
        "ms), blocked %.2f ms in %.2f waits",
        per(list_ns, n, kNsPerMs), per(kick_ns, n, kNsPerMs), per(ppu_jobs, n), per(ppu_ns, n, kNsPerMs),
        per(blocked_ns, n, kNsPerMs), per(waits, n)));
    return std::string(text, at);
}

void SpursProf::restart() {
    for (SpursProfBinary& b : binaries) {
        b.jobs.store(0);
        b.ns.store(0);
        // Cleared last: a new binary can claim the slot only after the old figures were zeroed.
        b.key.store(0);
    }
    for (std::atomic<uint64_t>* f : {&walks, &list_ns, &kick_ns, &ppu_jobs, &ppu_ns, &blocked_ns, &waits})
        f->store(0);
}

bool spurs_prof_on() {
    return env_cached<bool, read_on>();
}

SpursProf& spurs_prof() {
    static SpursProf p;
    return p;
}

uint64_t spurs_prof_now() {
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    const uint64_t ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
    // Callers use 0 to mean that profiling is off.
    return ns ? ns : 1;
}

void spurs_prof_walk_end() {
    SpursProf& p = spurs_prof();
    if (!p.walk()) return;
    std::printf("%s\n", p.line().c_str());
    std::fflush(stdout);
    p.restart();
}
