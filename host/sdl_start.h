#pragma once
// One guarded start of SDL for every front end that uses it (window, pads, audio), on whichever
// thread comes first: the display starts video on the ticker thread, the pads start their
// subsystems on a guest thread. Linux only: the Windows front ends do not use SDL.
#include <cstdint>

// Brings up the SDL subsystems in `flags` (SDL_INIT_* bits) that are not up yet. The first call
// sets the hints every subsystem shares: no signal handlers of SDL's own (the runtime's fault
// handlers own the signals) and no HIDAPI joystick drivers (hidraw keeps one reader per pad).
// False when SDL refuses one of them; SDL_GetError() says why.
bool host_sdl_start(uint32_t flags);
