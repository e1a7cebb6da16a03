/*
 * Records picture copies into the frame's own command list and, some frames later, turns each
 * finished copy into a job for the dump writer. A slot is free when its busy_fence is 0 and its
 * held flag is clear: enqueueing sets busy_fence, and collecting clears it but may leave held set
 * until the job has its rows. Collecting has to be given the fence value the GPU has completed,
 * since that alone tells that a slot's mapped bytes are filled. Bright pictures may be thinned,
 * judged from a fixed grid of sample pixels.
 */
#include "live_draw/dump_slots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/pacing_clock.h"
#include "live_draw/context.h"
#include "live_draw/dumps.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"

LdDumpSlots ld_dump_slots;

namespace {

constexpr uint64_t kSkipLineEvery = 60; // the 1st, 61st, 121st ... skip has its line
// The brightness grid: 7 rows at (245 + 45k) / 720 of the height, 15 pixels at j / 16 of the width.
constexpr uint32_t kGridRows = 7, kGridCols = 15, kGridTop = 245, kGridRowGap = 45, kGridRefH = 720;
constexpr uint32_t kGridColParts = 16;

// Rounds a row up to the alignment a texture copy needs: were that 256, 100 pixels of 4 bytes
// would make 400 bytes and a pitch of 512.
uint32_t row_pitch(uint32_t w, uint32_t bytes) {
    uint32_t row = w * bytes;
    return (row + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
}

} // namespace

bool frame_dump_async_enqueue(LiveDrawContext* c, const char* name, GpuTexture* texture, uint32_t w,
                              uint32_t h, GpuFormat format, GpuState state) {
    LdDumpSlots& d = ld_dump_slots;
    if (!d.announced) {
        d.announced = true;
        ld_dump_jobs_start();
        std::fprintf(
            stderr,
            "[frame-dump] async (LD_FRAME_DUMP_ASYNC): copies in the frame's own list, %u readback slots, "
            "written once the GPU is past them; nothing waits\n",
            LD_DUMP_SLOTS);
    }
    if (!texture || !c->device) return false;
    ld_begin_recording(c);
    if (w == 0 || h == 0) return false;
    FrameDumpSlot* slot = nullptr;
    // The acquire load pairs with the release store in ld_dump_job_take_rows: once held reads
    // clear, the copying out of the mapped bytes is over and the buffer may be overwritten or
    // replaced.
    for (FrameDumpSlot& s : d.slots)
        if (!s.busy_fence && !s.held.load(std::memory_order_acquire)) {
            slot = &s;
            break;
        }
    if (!slot) {
        ld_dump_jobs_note_skip();
        uint64_t skipped = ld_dump_jobs_skipped();
        if ((skipped - 1) % kSkipLineEvery == 0)
            std::fprintf(stderr, "[frame-dump] async: %llu written, %llu skipped (every slot busy)\n",
                         static_cast<unsigned long long>(ld_dump_jobs_handed()),
                         static_cast<unsigned long long>(skipped));
        return false;
    }
    uint32_t bytes = gpu_format_bytes(format);
    uint32_t pitch = row_pitch(w, bytes);
    uint64_t size = static_cast<uint64_t>(pitch) * h;
    // A slot's buffer only grows, and is replaced here while neither a pending copy nor a held job
    // uses it. A failed creation leaves capacity and busy_fence at 0, so the slot stays free and a
    // later dump tries again.
    if (!slot->buffer || slot->capacity < size) {
        if (slot->buffer) gpu_buffer_destroy(slot->buffer);
        void* mapped = nullptr;
        slot->buffer = gpu_buffer_create(c->device, GPU_HEAP_READBACK, size, &mapped);
        slot->mapped = static_cast<const uint8_t*>(mapped);
        slot->capacity = slot->buffer ? size : 0;
        if (!slot->buffer) return false;
    }
    const LdListCalls& calls = ld_list_calls();
    if (state != GPU_STATE_COPY_SRC) calls.transition(c->list, texture, state, GPU_STATE_COPY_SRC);
    calls.copy_texture_to_buffer(c->list, texture, slot->buffer, 0, pitch);
    if (state != GPU_STATE_COPY_SRC) calls.transition(c->list, texture, GPU_STATE_COPY_SRC, state);
    slot->width = w;
    slot->height = h;
    slot->pitch = pitch;
    slot->bytes_per_pixel = bytes;
    slot->fp16 = format == GPU_FORMAT_RGBA16F;
    slot->time = pacing_counter.now();
    std::snprintf(slot->name, sizeof slot->name, "%s", name);
    // The frame being recorded is signalled with the next fence value.
    slot->busy_fence = c->fence_value + 1;
    return true;
}

// The sum covers 7 * 15 * 3 = 315 channel bytes, so 315 * 60 = 18,900 is the least total that
// thins. A bright picture of 1080 rows gets step 6 and keeps 180; one of 400 rows gets step 2 and
// keeps 200. The minimum of 361 rows makes a thinning step at least 2.
uint32_t ld_dump_row_step(const FrameDumpJob& j) {
    if (!j.thin || j.height < LD_THIN_MIN_ROWS) return 1;
    GpuFormat format = j.fp16 ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < kGridRows; k++) {
        uint32_t y = (kGridTop + kGridRowGap * k) * j.height / kGridRefH;
        for (uint32_t i = 1; i <= kGridCols; i++) {
            uint32_t x = i * j.width / kGridColParts;
            uint8_t rgb[3];
            ld_dump_pixel_rgb8(j.source + static_cast<size_t>(y) * j.pitch +
                                   static_cast<size_t>(x) * j.bytes_per_pixel,
                               format, rgb);
            sum += rgb[0] + rgb[1] + rgb[2];
        }
    }
    if (sum / (kGridRows * kGridCols * 3) < LD_THIN_MEAN) return 1;
    return j.height / LD_THIN_ROWS;
}

FrameDumpJob* ld_dump_job_from_slot(FrameDumpSlot& s, bool measure, bool hold) {
    auto* job = static_cast<FrameDumpJob*>(std::calloc(1, sizeof(FrameDumpJob)));
    if (!job) return nullptr;
    job->source = s.mapped;
    job->held = &s.held;
    job->thin = measure;
    job->width = s.width;
    job->rows = s.height;
    job->pitch = s.pitch;
    job->bytes_per_pixel = s.bytes_per_pixel;
    job->fp16 = s.fp16;
    job->height = s.height;
    job->step = 1;
    job->time = s.time;
    std::snprintf(job->name, sizeof job->name, "%s", s.name);
    // Set before the rows are copied, now or later: collecting clears busy_fence next, and from
    // then on held alone keeps the slot from being taken again.
    s.held.store(true, std::memory_order_relaxed);
    // Without hold the rows are copied at once. If that fails the slot has already been handed
    // back, and only the job is left to free.
    if (hold || ld_dump_job_take_rows(job, false)) return job;
    ld_dump_job_free(job);
    return nullptr;
}

bool ld_dump_job_take_rows(FrameDumpJob* job, bool in_place) {
    if (!job->source) return true;
    uint32_t step = ld_dump_row_step(*job);
    // Rounded up, since row 0 is always kept: 725 rows at step 4 give 182.
    uint32_t rows = (job->height + step - 1) / step;
    // Skipping rows is done by a larger pitch: 5120 at step 4 becomes 20480. An unthinned picture
    // is copied even with in_place.
    if (in_place && step > 1) {
        job->pixels = job->source;
        job->pitch *= step;
        job->rows = rows;
        job->step = step;
        return true;
    }
    job->buffer = ld_dump_rows_take();
    LdRowBuffer* buffer = &job->buffer;
    size_t size = static_cast<size_t>(job->pitch) * rows;
    if (size > buffer->capacity) {
        // The old rows are not wanted: no copy of them as a reallocation would make.
        std::free(buffer->data);
        buffer->data = static_cast<uint8_t*>(std::malloc(size));
        buffer->capacity = buffer->data ? size : 0;
    }
    bool ok = buffer->data != nullptr;
    if (ok) {
        // The copy keeps the source's pitch, so job->pitch stays right, but leaves out the padding
        // at the end of each row.
        size_t row_bytes = static_cast<size_t>(job->width) * job->bytes_per_pixel;
        for (uint32_t r = 0; r < rows; r++)
            std::memcpy(buffer->data + static_cast<size_t>(r) * job->pitch,
                        job->source + static_cast<size_t>(r) * step * job->pitch, row_bytes);
        job->pixels = buffer->data;
        job->rows = rows;
        job->step = step;
    }
    job->source = nullptr;
    job->held->store(false, std::memory_order_release);
    job->held = nullptr;
    return ok;
}

// With 4 slots held and 5 jobs waiting the answer is no; at 8 waiting it is yes again, so that
// slots run out instead of copied rows piling up.
bool ld_dump_hold_slot(uint32_t held, uint64_t waiting) {
    return held < LD_DUMP_HELD_MAX || waiting >= LD_DUMP_BACKLOG_MAX;
}

uint32_t ld_dump_slots_collect(uint64_t completed, bool measure) {
    uint32_t handed = 0, held = 0;
    for (const FrameDumpSlot& s : ld_dump_slots.slots)
        held += s.held.load(std::memory_order_acquire);
    uint64_t waiting = ld_dump_jobs_waiting();
    for (FrameDumpSlot& s : ld_dump_slots.slots) {
        if (!s.busy_fence || s.busy_fence > completed) continue;
        // Both counts advance inside the loop, so a slot handed over in this pass weighs on the
        // choice for the next one.
        bool hold = ld_dump_hold_slot(held, waiting);
        held += hold;
        waiting++;
        // Readback buffers stay mapped: there is no mapping to fail.
        if (FrameDumpJob* job = ld_dump_job_from_slot(s, measure, hold)) {
            ld_dump_jobs_append(job);
            handed++;
        }
        // Cleared even when no job came of the slot: that picture is dropped and the slot can be
        // used again.
        s.busy_fence = 0;
    }
    return handed;
}
