#pragma once
// Flips and the eight display buffers. A flip is made at once, or, on the title's own context,
// placed as a flip word in its command ring so that the walker meets it in order and the vblank
// ticker shows exactly that picture. The flip status, the count of queued flips and the held flag
// tie the title, the walker and the ticker together; the pump delivers the completion.
#include <atomic>
#include <cstdint>

constexpr uint32_t GCM_FLIP_DONE = 0, GCM_FLIP_WAITING = 1;
constexpr uint32_t GCM_PUMP_VBLANK = 1, GCM_PUMP_FLIP = 2; // bits of pump_flags

// Host functions.
uint32_t gcm_make_flip(uint32_t id, uint32_t queued);           // 0, or 0x80210703 for a bad or unset buffer
uint32_t gcm_queue_flip_in_ring(uint32_t context, uint32_t id); // 1 when the flip word was placed
// Wraps the title's ring: a JUMP to io_begin at `at`.
void gcm_store_jump(uint32_t at, uint32_t io_begin);
// Bytes that must stay free before the ring's end for a flip word or user command to go in place.
uint32_t gcm_ring_slack();
// PS3_GCM_RING_END: flips and user commands near the ring's end wrap it; PS3_GCM_TEST_RING_WRAP:
// always.
bool gcm_ring_end_wraps();
bool gcm_ring_wrap_forced();
// Whether a wrap is allowed: the walker is far enough past the ring's start.
bool gcm_walker_past_start(uint32_t io_begin);
// Writes display buffer `id` into the guest copy that the display-info entries hand out.
void gcm_display_copy_store(uint32_t id);
// The flip-done event's set, for the pump; and when the pump last delivered a flip completion.
void gcm_flip_done_signal();
extern std::atomic<int64_t> gcm_last_flip_done_qpc;
// Stores the flip status and wakes its waiters.
void gcm_set_flip_status(uint32_t value);

// Entries.
uint32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width,
                                 uint32_t height);
uint32_t cellGcmOffsetIsDisplay(uint32_t offset);
uint32_t cellGcm_display_buffer_count();
uint32_t cellGcmGetCurrentDisplayBufferId();
uint32_t cellGcmGetDisplayBufferByFlipIndex(uint32_t index);
uint32_t cellGcmGetDisplayInfo(uint32_t index);
uint64_t cellGcmGetLastFlipTime();
uint32_t cellGcmSetFlip(uint32_t context, uint32_t id);
uint32_t _cellGcmSetFlipCommand(uint32_t context, uint32_t id);
uint32_t cellGcmSetFlipCommand(uint32_t id);
uint32_t cellGcmSetFlipImmediate(uint32_t id);
uint32_t cellGcmSetFlipCommandWithWaitLabel(uint32_t id, uint32_t label, uint32_t value);
uint32_t cellGcmSetPrepareFlip(uint32_t context, uint32_t id);
void cellGcmSetFlipMode(uint32_t mode);
void cellGcmSetFlipStatus(uint32_t value);
void cellGcmResetFlipStatus();
uint32_t cellGcmGetFlipStatus();
void cellGcm_flip_poll_plain();
void cellGcmSetWaitFlip();

// For the vblank ticker.
uint32_t cellGcm_flip_request_count();
uint32_t cellGcm_lat_walk_seq();
void cellGcm_note_presented();
uint32_t cellGcm_take_flip_pending();
uint32_t cellGcm_take_flip_pending_synced();
uint32_t cellGcm_flip_held();
uint32_t cellGcm_xlat_presented();
int32_t cellGcm_flip_presented();
void cellGcmTickFlip();
