#pragma once
// Where the game window goes and how big it is: pure functions of the settings and the monitor.
#include <cstdint>

#include "display/window_host.h"

constexpr uint32_t DISPLAY_BASE_DPI = 96;
constexpr uint32_t DISPLAY_MIN_DPI = 48;

// PS3_WINDOW_MONITOR as "x,y"; false (and 0,0) for anything else.
bool display_parse_point(const char* text, int32_t* x, int32_t* y);
// PS3_TEST_DPI when it is a number above 47, else the monitor's when at least 48, else 96.
uint32_t display_choose_dpi(const char* test_dpi, uint32_t monitor_dpi);

struct DisplayFit {
    uint32_t client_w, client_h;
    bool positioned;
    int32_t x, y;  // top-left of the client area, centred in the work area
};
// The requested size scaled to the DPI, shrunk to fit 95 % × 90 % of the work area but never
// below the requested width; `monitor` may be null (no fit, the host places the window).
DisplayFit display_fit_window(uint32_t width, uint32_t height, uint32_t dpi, const DisplayMonitor* monitor);

// The largest output size the renderers take on a side, whatever the device makes.
constexpr uint32_t DISPLAY_MAX_SIDE = 8192;
// Keeps each side at most `largest`; says so once (the first clamp of the run). True when it clamped.
bool display_clamp_size(uint32_t* width, uint32_t* height, uint32_t largest);

// Where a w x h picture goes in a W x H client area: as large as fits with its aspect kept,
// centred, black bands on the two sides it does not reach. Whole pixels: the offsets are
// truncated, the far edges rounded.
DisplayRect display_fit_picture(uint32_t client_w, uint32_t client_h, uint32_t w, uint32_t h);
