#pragma once
// GPU timing statistics from the live-draw renderer's timestamp queries: GPU busy time, how long
// command lists were held before the GPU started them and, per kind of work, how long from
// submission to completion. Polled from the live-draw threads and the ticker; a poll that finds
// the lock taken skips.
#include <cstdint>
#include <mutex>

constexpr int GPU_TIMING_RING = 256;

struct GpuKindStats {
    uint64_t count, missed_refreshes;
    double total_ms;
    float ring[GPU_TIMING_RING];
    uint32_t counter;
};

struct GpuTimingStats {
    std::mutex lock;
    // Calibration: a GPU timestamp and the counter time of the same instant.
    double cal_gpu, cal_qpc, qpc_per_gpu_tick; // 0 until calibrated
    uint64_t last_cal_ms;
    bool cal_tried;
    int64_t dwm_vblank, dwm_period; // period 0 = unknown
    uint64_t last_dwm_ms;
    bool dwm_tried;
    double last_end; // counter time the last finished list ended
    uint64_t lists, held_1ms, held_after_refresh;
    double held_ticks;
    float held_ring[GPU_TIMING_RING];
    uint32_t held_counter;
    GpuKindStats kinds[2]; // work kinds 1 and 2
};
extern GpuTimingStats gpu_timing;

void pacing_gpu_timing_poll();
// GPU busy time of all finished lists, ms; -1 when GPU timing is off.
double pacing_gpu_busy_ms();
// Held time of the lists: all 0 and median -1 when GPU timing is off.
void pacing_gpu_queue_stats(double* held_ms_total, uint64_t* lists, uint64_t* held_1ms,
                            uint64_t* held_after_refresh, double* median_held_ms);
// Back to nothing measured (tests, and a renderer brought up again).
void gpu_timing_reset();
