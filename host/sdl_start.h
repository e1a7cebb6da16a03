#pragma once
// One start of SDL's subsystems for every front end that uses it (window, pads, audio), which may
// ask from different threads at once: SDL's own start is not safe to call concurrently.
#include <cstdint>

// Starts the SDL subsystems in `flags` (SDL_INIT_*) once, with SDL's signal handlers left out (the
// runtime owns its signals). True when they are up, now or already.
bool host_sdl_start(uint32_t flags);
