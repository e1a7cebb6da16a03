#include "host/sdl_start.h"

#include <SDL.h>

#include <mutex>

namespace {
std::mutex g_start_lock;
}

bool host_sdl_start(uint32_t flags) {
    std::lock_guard hold(g_start_lock);
    if (SDL_WasInit(flags) == flags) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(flags) == 0;
}
