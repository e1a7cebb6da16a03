#pragma once
// The keyboard as the pads read it on SDL: the pump keeps a map of the virtual keys held from its
// key events, and whether one of our windows has the focus; losing the focus clears the map.
#include <SDL.h>

#include <cstdint>

// The Windows virtual-key code of a scancode, 0 for one without.
uint8_t sdl_scancode_vk(SDL_Scancode scancode);
// Key and focus events of the pump (others are ignored).
void sdl_keys_event(const SDL_Event& event);
// No window of ours is left: no focus.
void sdl_keys_no_window();
bool sdl_keys_focused();
bool sdl_keys_held(uint32_t vk);
