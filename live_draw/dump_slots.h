#pragma once
// Asynchronous picture dumps: the copy is recorded into the frame's own list, into the first of
// eight readback slots that is free, and collected frames later once the GPU is past it. Nothing
// waits for the GPU; a dump finding every slot busy is skipped and counted.
#include <atomic>
#include <cstdint>

#include "gpu/gpu.h"
#include "live_draw/flash_check.h"

constexpr uint32_t LD_DUMP_SLOTS = 8;
constexpr uint32_t LD_THIN_MIN_ROWS = 361; // shorter pictures are never thinned
constexpr uint32_t LD_THIN_MEAN = 60;      // a mean at least this bright keeps every s-th row
constexpr uint32_t LD_THIN_ROWS = 180;     // about this many rows of a bright picture are kept
// Slots the writer may hold at once; past it frame end copies the rows itself, so a writer that
// falls behind a little never leaves the frame without slots ...
constexpr uint32_t LD_DUMP_HELD_MAX = LD_DUMP_SLOTS / 2;
// ... while fewer jobs than this wait for it. Past that every slot is held, and once all are the
// dumps are skipped and counted: a writer that cannot keep up does not make memory grow without end.
constexpr uint64_t LD_DUMP_BACKLOG_MAX = LD_DUMP_SLOTS;

struct FrameDumpSlot {
    GpuBuffer* buffer; // mapped for its life
    const uint8_t* mapped;
    uint64_t capacity;
    uint64_t busy_fence; // 0 free; else the fence value of the frame whose list copies into it
    // Set while the writer copies the kept rows out: the slot is taken again only once it is clear.
    std::atomic<bool> held;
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
// slot order, held until the writer has its rows as ld_dump_hold_slot says; the number handed.
uint32_t ld_dump_slots_collect(uint64_t completed, bool measure);
// Whether a finished slot is held for the writer (else frame end copies its rows), with `held`
// slots held already and `waiting` jobs handed to the writer and not yet done.
bool ld_dump_hold_slot(uint32_t held, uint64_t waiting);

// The job of a slot the GPU has passed: with `hold` the slot is held for the writer to copy the
// rows out, else they are copied now; null when it cannot be allocated.
// With `measure` (the flash check on) a bright tall picture keeps fewer rows.
FrameDumpJob* ld_dump_job_from_slot(FrameDumpSlot& slot, bool measure, bool hold);
// The row step of a held job's picture: 1 keeps every row; with its `thin` set a picture of at
// least LD_THIN_MIN_ROWS rows whose 105 sampled pixels average LD_THIN_MEAN or more keeps every
// floor(h / LD_THIN_ROWS)-th row.
uint32_t ld_dump_row_step(const FrameDumpJob& job);

// Gives a held job its kept rows, sets its step and row count: copied out of the slot into a
// spare row buffer and the slot handed back, or, with `in_place`, a thinned picture (only ever
// measured, never written) read where it lies, every step-th row of the slot (the slot stays held
// until the job is freed). False when no buffer can be had (the slot is handed back all the
// same). A job whose rows are copied is left as it is.
bool ld_dump_job_take_rows(FrameDumpJob* job, bool in_place);
