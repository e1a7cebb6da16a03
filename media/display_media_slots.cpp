// The clip recorder as the renderers below reach it.
#include "display/media_slots.h"
#include "media/clips.h"

constinit const DisplayMediaSlots display_media_slots = {
    clip_enabled,
    clip_clock_100ns,
    clip_submit_frame_ordered,
    clip_request_save,
};
