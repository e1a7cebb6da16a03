#pragma once
// The window a system panel is shown in, over the game window: one back end per host. Windows
// makes a layered pop-up window on the panel's own thread; Linux asks the display thread, which
// owns its SDL windows, to make and present one. Without a display there is no window and the
// panel runs on its input alone.
#include <cstdint>

struct DisplayPanelWindow;

struct DisplayPanelFrame {
    int32_t x, y, width, height; // relative to the game window's client area
    bool visible;                // the game window is shown and not minimised
    const uint32_t* pixels;      // 0xAARRGGBB, top row first; null: keep the last picture
};

struct DisplayPanelOps {
    // Null when the host has no window for it.
    DisplayPanelWindow* (*open)();
    void (*show)(DisplayPanelWindow* window, const DisplayPanelFrame& frame);
    // Hands the panel window's pending messages to it (the thread that opened it).
    void (*pump)(DisplayPanelWindow* window);
    void (*close)(DisplayPanelWindow* window);
};
const DisplayPanelOps& display_panel_ops();

struct DisplayWindow;
// The window the game shows: the status window, or the renderer's; null before either.
DisplayWindow* display_panel_anchor();
// The game window's client area: false when there is no game window.
bool display_game_client(int32_t* width, int32_t* height, bool* visible);
