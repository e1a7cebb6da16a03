// The live-draw renderer's answer to what the core's watchdog asks. A constant table: whole before
// the first static initialiser runs.
#include "live_draw/frame_number.h"
#include "src/core/live_draw_slots.h"

constinit const CoreLiveDrawSlots core_live_draw_slots = {.frame_counter = &ld_frame_counter};
