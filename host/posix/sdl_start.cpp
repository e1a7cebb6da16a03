/*
 * Initialises just the requested SDL subsystems that are not yet running, after setting its hints,
 * with one lock serialising callers.
 */
#include "host/sdl_start.h"

#include <SDL.h>

#include <mutex>

namespace {

std::mutex g_lock;

} // namespace

bool host_sdl_start(uint32_t flags) {
    std::lock_guard lock(g_lock);
    if (SDL_WasInit(flags) == flags) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    return SDL_InitSubSystem(flags & ~SDL_WasInit(flags)) == 0;
}
