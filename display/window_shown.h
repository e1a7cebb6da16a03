#pragma once
// Whether the game can be seen: the window it is shown in (the game window, else the default
// renderer's own) exists, is visible and is not minimised.
bool display_window_shown();
