#pragma once
// Whether the game can be seen: the window it is shown in (the game window, else the default
// renderer's own) exists and is not minimised. Read from other threads without the display's
// locks: a window that comes or goes meanwhile is seen a block late.
bool display_window_shown();
