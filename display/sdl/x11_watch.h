#pragma once
// The X connection under the SDL windows. Xlib ends the process itself when the connection is
// lost (the server stopped, or our client was killed) or when a request fails (a window destroyed
// from outside): here both are noted instead, and the window pump reports the window as gone so
// that the game ends the way a closed window ends it.
#include <SDL.h>

// Takes over Xlib's error handling; after SDL's video came up on X11, once.
void x11_watch_start();
// Follows the window's connection and its destruction; after each window is made.
void x11_watch_window(SDL_Window* window);
// The window's X window was destroyed (by another client); true once.
bool x11_window_destroyed(SDL_Window* window);
// The X window under an SDL window; 0 when it is not on X11.
unsigned long x11_window_of(SDL_Window* window);
// The connection was lost or a request on a window failed since the start.
bool x11_display_lost();
