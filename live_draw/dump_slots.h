#pragma once
// Asynchronous picture dumps: the copy is recorded into the frame's own list, into the first of
// eight readback slots that is free, and collected frames later once the GPU is past it. Nothing
// waits for the GPU; a dump finding every slot busy is skipped and counted.
#include <cstdint>

#include "gpu/gpu.h"
#include "live_draw/flash_check.h"

constexpr uint32_t LD_DUMP_SLOTS = 8;
constexpr uint32_t LD_THIN_MIN_ROWS = 361; // shorter pictures are never thinned
constexpr uint32_t LD_THIN_MEAN = 60;      // a mean at least this bright keeps every s-th row
constexpr uint32_t LD_THIN_ROWS = 180;     // about this many rows of a bright picture are kept

struct FrameDumpSlot {
    GpuBuffer* buffer; // mapped for its life
    const uint8_t* mapped;
    uint64_t capacity;
    uint64_t busy_fence; // 0 free; else the fence value of the frame whose list copies into it
    uint32_t width, height, pitch, bytes_per_pixel;
    bool fp16;
    int64_t time;
    char name[LD_DUMP_NAME_BYTES];
};

struct LdDumpSlots {
    FrameDumpSlot slots[LD_DUMP_SLOTS];
    bool announced;
};
extern LdDumpSlots ld_dump_slots;

struct LiveDrawContext;
// Records the copy of `texture` (w x h of `format`, in `state`, left so) for `name`; false when it
// was ignored (no resource, no device, an empty size) or skipped (every slot busy).
bool frame_dump_async_enqueue(LiveDrawContext* c, const char* name, GpuTexture* texture, uint32_t w,
                              uint32_t h, GpuFormat format, GpuState state);
// Hands every slot the GPU has passed (`completed`, the frame fence's value) to the writer, in
// slot order; the number handed.
uint32_t ld_dump_slots_collect(uint64_t completed, bool measure);

// The row step of a read-back picture: 1 keeps every row; with `measure` (the flash check on) a
// picture of at least LD_THIN_MIN_ROWS rows whose 105 sampled pixels average LD_THIN_MEAN or more
// keeps every floor(h / LD_THIN_ROWS)-th row.
uint32_t ld_dump_row_step(const FrameDumpSlot& slot, bool measure);
// A job of every step-th row of the slot's picture; null when it cannot be allocated.
FrameDumpJob* ld_dump_job_from_slot(const FrameDumpSlot& slot, uint32_t step);
