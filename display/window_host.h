#pragma once
// The window back end: one table of operations over the host's own windows (Win32 on Windows,
// SDL2 on Linux). Everything runs on the thread that made the windows; the logic above it lives
// in game_window.cpp and renderer/window.cpp.
#include <cstdint>

struct DisplayRect {
    int32_t x, y;
    int32_t w, h;
};

struct DisplayMonitor {
    DisplayRect bounds;
    DisplayRect work;  // the usable area: without task bars and docks
    uint32_t dpi;      // effective DPI, 0 when the host cannot tell
};

enum DisplayKey : uint32_t {
    DISPLAY_KEY_OTHER,
    DISPLAY_KEY_ESCAPE,
    DISPLAY_KEY_F11,
    DISPLAY_KEY_ENTER,
};

enum DisplayEventKind : uint32_t {
    DISPLAY_EVENT_CLOSE,  // the close button or the system's close request
    DISPLAY_EVENT_KEY,    // a key went down
    DISPLAY_EVENT_PAINT,  // the client area needs its picture again
    DISPLAY_EVENT_RESIZE, // the client area is now width x height (never 0 x 0: minimised is no size)
    DISPLAY_EVENT_GONE,   // the window was destroyed from outside, or the display went away
};

struct DisplayEvent {
    DisplayEventKind kind;
    DisplayKey key;
    bool repeat;  // the key is held and repeating
    bool alt;     // with Alt held
    uint32_t width = 0, height = 0; // of the client area, for a resize
};

// How a window first shows.
enum DisplayShow : uint32_t {
    DISPLAY_SHOW_NORMAL,        // visible and active
    DISPLAY_SHOW_MINIMISED,     // minimised, not activated
    DISPLAY_SHOW_BACKGROUND,    // shown without ever taking focus, at the bottom
    DISPLAY_SHOW_HIDDEN,        // never shown
};

struct DisplayWindowParams {
    const char* class_name;
    const char* title;
    uint32_t client_w, client_h;
    bool positioned;  // else the host picks the place
    int32_t x, y;     // top-left of the client area
    uint32_t dpi;     // for the frame size
    DisplayShow show;
    bool resizable;
    bool gpu_surface;  // a renderer presents into it (SDL: a Vulkan window)
};

struct DisplayWindow;
using DisplayEventFn = void (*)(void* owner, const DisplayEvent& event);

struct DisplayWindowOps {
    // Brings the host's window system up on this thread; false when there is no display.
    bool (*start)();
    // The monitor that contains the point (the primary one when none does); false when unknown.
    bool (*monitor_at)(int32_t x, int32_t y, DisplayMonitor* out);
    // Null when the host refuses the window; `events` gets its events from `pump`.
    DisplayWindow* (*create)(const DisplayWindowParams& params, DisplayEventFn events, void* owner);
    void (*destroy)(DisplayWindow* window);
    // Hands every queued event of this thread to its window; -1 once the host asked the thread to quit.
    int32_t (*pump)();
    void (*set_title)(DisplayWindow* window, const char* title);
    // Fills the client area with 0xRRGGBB and writes the lines in white from the top left.
    void (*paint)(DisplayWindow* window, uint32_t rgb, const char* const* lines, int count);
    // Asks for a paint event.
    void (*invalidate)(DisplayWindow* window);
    // Borderless over the window's monitor, or back to the frame and place it had; false when
    // the monitor cannot be read.
    bool (*set_borderless)(DisplayWindow* window, bool on);
    // The client area's size in pixels now; false when the host cannot tell (minimised, gone).
    bool (*client_size)(DisplayWindow* window, uint32_t* width, uint32_t* height);
    // The host's handle of the window (what a renderer draws into).
    uintptr_t (*native)(DisplayWindow* window);
    // Queues a key press as if typed (automation and tests).
    void (*post_key)(DisplayWindow* window, DisplayKey key, bool alt);
    // Keeps the display and the system awake.
    void (*keep_awake)();
    // The host's code for the last failure, 0 when it has none.
    uint32_t (*last_error)();
    // The keyboard, from any thread: a window of this process has the focus, and the Windows
    // virtual key `vk` (1..255) is held now. Without a window there is no focus.
    bool (*focused)();
    bool (*key_held)(uint32_t vk);
    // The monitor nearest the window (an id of the host's) and its current refresh rate in whole
    // Hz (0 when the mode does not say); false when neither can be read.
    bool (*window_refresh)(DisplayWindow* window, uintptr_t* monitor, uint32_t* hz);
};
// Not const: tests put a refusing host in its place.
extern DisplayWindowOps display_window_ops;
// Called when the host's window system went away for good (the display server stopped, or it
// dropped us), from inside the host call that found it out, which cannot be returned to: it ends
// the game and does not return. Null: the host's own default ends the process.
extern void (*display_host_lost)();
