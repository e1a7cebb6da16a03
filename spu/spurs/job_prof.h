#pragma once
// The SPU_PROF job profile: per-binary job times, list times, kick-to-start delays and what PPU
// threads waiting on an attached queue ran and how long they blocked, printed as one line every
// 600 walks, after which the figures start again.
#include <atomic>
#include <cstdint>
#include <string>

constexpr uint32_t SPURS_PROF_BINARIES = 4;
constexpr uint64_t SPURS_PROF_WALKS = 600;
constexpr size_t SPURS_PROF_LINE = 640;

struct SpursProfBinary {
    std::atomic<uint64_t> key{0}; // 1 << 32 | binary address once taken; 0 while free
    std::atomic<uint64_t> jobs{0}, ns{0};
};

struct SpursProf {
    SpursProfBinary binaries[SPURS_PROF_BINARIES];
    std::atomic<uint64_t> walks{0};
    std::atomic<uint64_t> list_ns{0};
    std::atomic<uint64_t> kick_ns{0};
    std::atomic<uint64_t> ppu_jobs{0}, ppu_ns{0};
    std::atomic<uint64_t> blocked_ns{0}, waits{0};

    // Adds a job's time to its binary's slot; the first 4 distinct binaries take the slots.
    void job(uint32_t binary, uint64_t ns);
    // Counts a walk: true for the walk that completes a report (every 600th).
    bool walk();
    // "[spu-prof] N walks, per walk: ..." for the figures as they stand, without a line break.
    std::string line() const;
    void restart();
};

// On when SPU_PROF is set and does not begin with "0" (read once).
bool spurs_prof_on();
// The process's profile.
SpursProf& spurs_prof();
// Steady time in nanoseconds; never 0.
uint64_t spurs_prof_now();
// A walk ended: counted, and every 600th prints the line and restarts the figures.
void spurs_prof_walk_end();
