#pragma once
// The game window: made on the ticker thread for the live-draw renderer, with the keyboard rules
// for fullscreen and for closing the game, a once-a-second title line and a status paint. Making
// it installs the null backend.
#include <atomic>
#include <cstdint>

#include "display/window_host.h"

constexpr uint32_t DISPLAY_TITLE_MAX = 128;
constexpr char DISPLAY_DEFAULT_TITLE[] = "tidemill";
constexpr uint32_t DISPLAY_INITIAL_CLEAR = 0x400000;  // dark blue, 0x00BBGGRR
constexpr uint64_t DISPLAY_ESC_CONFIRM_MS = 3000;

struct DisplayEscState {
    uint64_t first_press_ms;  // 0 when none
};
enum DisplayEscAction : uint32_t {
    DISPLAY_ESC_IGNORE,
    DISPLAY_ESC_LEAVE_FULLSCREEN,
    DISPLAY_ESC_WARN,   // the hook asks for a second press within 3 s
    DISPLAY_ESC_CLOSE,
};
// One Esc press. A repeat or a system panel on screen does nothing, fullscreen only leaves
// fullscreen (when `fullscreen_rule`), and an installed hook that answers non-zero needs a second
// press within 3000 ms of the first.
DisplayEscAction display_esc_decide(DisplayEscState* state, bool repeat, bool panel, bool fullscreen,
                                    int32_t (*hook)(), uint64_t now_ms);
// What both windows do on a warning: remember, print the line.
void display_esc_warn();

struct GameWindow {
    DisplayWindow* window;
    uint32_t width, height;        // requested
    uint32_t client_w, client_h, dpi;
    uint32_t closed;
    char base_title[DISPLAY_TITLE_MAX];
    uint64_t title_frames, title_time_ms;
    bool force_title;
    DisplayEscState esc;
    std::atomic<uint32_t> gdi_suppressed;
    std::atomic<uint32_t> fullscreen;
};
extern GameWindow game_window;

// 0, or -1 when the host refuses the window.
int32_t display_create_window(uint32_t width, uint32_t height, const char* title);
// The window's event handler: close, paint, keys.
void display_window_proc(void* owner, const DisplayEvent& event);
void display_set_fullscreen(uintptr_t window, int32_t on);
// 0 while open, -1 once the window was closed or the host asked the thread to quit.
int32_t display_pump_messages();
uintptr_t display_window_handle();
// The hook decides whether Esc needs a second press (non-zero: confirm first); both windows ask it.
void display_set_esc_hook(int32_t (*hook)());
int32_t (*display_esc_hook())();
void display_set_gdi_suppressed(int32_t on);
void display_clear_fullscreen_flag();
// The null backend's present (its hook once the window is made): repaint the status unless the
// painting is suppressed.
void display_invalidate_status();
// The title line as the pump sets it.
void display_title_line(char* out, uint32_t size, const char* base, bool esc_pending, double fps);
