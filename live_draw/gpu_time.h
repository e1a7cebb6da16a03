#pragma once
// Frame GPU time (RSX_GPU_TIME, on unless "0..."): a timestamp at the start and at the end of each
// submitted list, in 64 slots of a query heap, read back once their submission is done.
#include <cstdint>

constexpr uint32_t LD_GPU_TIME_SLOTS = 64;

struct LiveDrawContext;
// Once, at bring-up: the query heap and its readback buffer; off when either cannot be made or
// the queue has no timestamp frequency.
void ld_gpu_time_init(LiveDrawContext* c);
bool ld_gpu_time_on();
// With the list just opened: the start timestamp, unless 64 slots are outstanding.
void ld_gpu_time_frame_start(LiveDrawContext* c);
// Before the list closes: the end timestamp and the resolve of the pair.
void ld_gpu_time_frame_end(LiveDrawContext* c);
// After the submission signalled `fence_value`: the slot belongs to it.
void ld_gpu_time_submitted(uint64_t fence_value, bool frame_end, int64_t qpc);

struct LdGpuFrameTime {
    uint64_t fence;    // the submission's fence value
    double gpu_us;     // end - start
    uint32_t phase;    // 2 for a frame-end submission, 0 for one mid-frame
    int64_t submitted; // QPC of the submission
};
// The finished slots not read yet, oldest first, into `out` (at most `room`); their count.
uint32_t ld_gpu_time_poll(LiveDrawContext* c, LdGpuFrameTime* out, uint32_t room);
