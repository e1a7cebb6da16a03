#pragma once
// "flash=N": the sky cleared black for one frame every N frames, so that a check of the shown
// pictures has one dark dip to find for each.
#include <cstdint>

namespace title {

void flash_options(const char* arg);
// The clear colour of frame `frame` (A8R8G8B8).
uint32_t flash_clear_colour(uint32_t frame);

} // namespace title
