#pragma once
// What the display reads of the live-draw renderer once it is up: its table in `ld_view`, and
// the game window's client size.
#include <cstdint>

void ld_view_install();
bool ld_window_client_size(uint32_t* width, uint32_t* height);
