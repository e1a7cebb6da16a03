#pragma once
// The frame timing log (QV_PERF_LOG): one line per frame of the game's main thread with its wall
// time, frame time, busy time, cycles and kernel waits by kind, and every 300 frames a summary with
// percentiles and the processor time of the busy guest threads on standard error. Timing wrappers
// sit in front of the game's flip calls (context overrides) and six system calls.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "src/core/calls/ppu_context.h"
#include "src/core/syscall/syscall_table.h"

enum PerfWait : int {
    PERF_WAIT_FRAME_SEM,
    PERF_WAIT_SEM,
    PERF_WAIT_FLIP,
    PERF_WAIT_COND,
    PERF_WAIT_LWCOND,
    PERF_WAIT_MUTEX,
    PERF_WAIT_EQ,
    PERF_WAIT_SLEEP,
    PERF_WAIT_KINDS,
};

constexpr int PERF_WRAPPED_CALLS = 6;
constexpr int PERF_THREAD_SLOTS = 64;
constexpr uint64_t PERF_SUMMARY_FRAMES = 300;

// Game addresses of the reference edition.
constexpr uint32_t PERF_FRAME_SEMAPHORE_ADDR = 0x106D4A30; // the frame semaphore's id
constexpr uint32_t PERF_SCENE_POINTER_ADDR = 0x10532DF0;   // a pointer to the scene word
constexpr uint32_t PERF_SIMULATION_ADDR = 0x1008EB9C;      // the simulation word

struct PerfThreadSeen {
    uint64_t tid, clock;
    int64_t cpu_us;
};

struct PerfLog {
    std::mutex file_lock; // the file against its close from another thread at the end
    FILE* file;
    double qpc_frequency;
    std::atomic<uint64_t> main_tid; // 0 until the first flip
    int64_t last_t, start_t;
    uint64_t last_c;
    double tsc_per_ms;
    uint64_t frame, frame_at_summary;
    std::atomic<uint64_t> waits[PERF_WAIT_KINDS]; // time-stamp counter ticks
    std::atomic<uint64_t> excluded_cycles;
    Lv2SyscallHandler saved[PERF_WRAPPED_CALLS];
    std::vector<double> dt_ms, busy_ms;
    PerfThreadSeen threads[PERF_THREAD_SLOTS];
    uint32_t semaphore_addr, scene_pointer_addr, simulation_addr;
};
extern PerfLog perf_log;

// The start's steps for `path` (null or empty: nothing): opens the file, registers the overrides.
// False when nothing was started.
bool perf_log_start(const char* path);
// Puts the wrappers in front of the six system calls of `table` once; they pass every call
// through until the first flip names the main thread.
void perf_log_wrap_syscalls(Lv2SyscallTable* table);
void perf_log_syscalls_filled();
// The overrides' bodies.
void perf_log_flip(PpuContext* ctx);
void perf_log_wait_flip(PpuContext* ctx);
// Writes out what the log holds (the flushing exit's call).
void perf_log_flush();
// Flushes and closes the log (the process's normal ends); later frames write nothing.
void perf_log_close();
// The guest word at `addr`, 0 when it lies outside guest memory.
uint32_t perf_guest_word(uint32_t addr);
// Test seam: back to a log that was never started (the system calls are unwrapped first).
void perf_log_reset();
