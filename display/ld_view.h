#pragma once
// What the display lock, the slow-frame report and the GPU timing statistics read of the live-draw
// renderer, in one table. Until that renderer is built the table answers "not initialised": no
// lock, no GPU timing (ld_view.cpp); tests put a fake in its place.
#include <atomic>
#include <cstdint>

constexpr uint32_t LD_TIMESTAMP_SLOTS = 64;

// One submitted command list whose two GPU timestamps land in the readback buffer.
struct LdTimestampSlot {
    uint64_t fence;     // the frame-fence value that completes it
    int64_t submit_qpc; // 0 when unknown
    uint8_t kind;       // 1 and 2: kinds of work timed from submission to completion
};

// The renderer's timestamp ring: it writes slots and advances `write`; the poll reads them up to
// `write` and adds the busy totals.
struct LdTimestampRing {
    LdTimestampSlot slots[LD_TIMESTAMP_SLOTS];
    const uint64_t* readback; // LD_TIMESTAMP_SLOTS pairs of (begin, end)
    std::atomic<uint32_t> read, write;
    std::atomic<uint64_t> busy_ticks, busy_lists;
};

struct LiveDrawView {
    int32_t (*initialised)();
    int32_t (*exclusive_fullscreen)();
    // The present sync interval (0 to 4), whether the user chose it, and its switch to no vsync.
    int32_t (*sync_interval)();
    int32_t (*interval_chosen)();
    void (*set_sync_interval)(int32_t interval);
    double (*test_display_hz)(); // 0 when none is set
    int32_t (*allow_tearing)();
    uint32_t (*refresh_hz)(); // whole Hz, 0 when unknown
    void (*adapter_info)(uint32_t* binding_tier, uint32_t* frames_in_flight);
    double (*internal_res_scale)();
    const char* (*internal_res_label)();
    // Presents: the flip, the flips handed to the render thread (0 when presents happen on the
    // caller), the last present, presents done and the present-wait total.
    void (*flip)(uint32_t buffer);
    uint32_t (*flip_sequence)();
    void (*present_stats)(int64_t* last_present_qpc, int32_t* presents_done, int64_t* present_wait_total);
    // GPU-wait total (counter ticks) and the second total that the report keeps.
    void (*gpu_wait_totals)(int64_t* gpu_wait, int64_t* second);
    // GPU timing; `timestamps` is null when it is off.
    LdTimestampRing* timestamps;
    uint64_t (*fence_completed)();
    // GPU timestamp and counter time of one instant; false when the queue cannot say.
    bool (*clock_calibration)(uint64_t* gpu, uint64_t* qpc);
    uint64_t (*timestamp_frequency)();
};
extern LiveDrawView ld_view;
// The table of a renderer that is not up.
extern const LiveDrawView ld_view_not_initialised;
