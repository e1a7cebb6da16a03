#pragma once
// The system panels' window on SDL: the panel's thread leaves requests, the display thread, which
// owns every SDL window, makes, places, paints and removes the window in its pump.
#include <SDL.h>

// Serves the requests; `game` is the game window's SDL window (null: none shown yet).
void sdl_panel_service(SDL_Window* game);
