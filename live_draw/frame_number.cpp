/*
 * Defines the one frame counter that the renderer's parts share.
 */
#include "live_draw/frame_number.h"

std::atomic<uint32_t> ld_frame_counter{0};
