#pragma once
// The vblank ticker: the display's main loop. It keeps the vblank clock, ticks the guest's vblank,
// completes flips, walks the command FIFO, presents and pumps the window. Its hand-offs to the
// command front and to the renderer go through one table, so tests run its passes on fakes.
#include <atomic>
#include <cstdint>

#include "display/game_window.h"

struct TickerOps {
    void (*tick_vblank)();
    uint32_t (*flip_held)();
    uint32_t (*take_flip_pending)();
    uint32_t (*flip_request_count)();
    int32_t (*flip_presented)();
    void (*tick_flip)();
    void (*pump_handlers)();
    void (*process_fifo)();
    void (*kick_wait_us)(uint32_t us);
    uint32_t (*current_display_buffer)();
    // The renderer: a frame shown, and its window's messages (non-zero once it was closed).
    void (*present)();
    int32_t (*pump_messages)();
    // The walker's flip sequence recorded as presented (null: nothing to record).
    void (*note_presented)();
};
extern TickerOps ticker_ops;
// The command front's side of the table (ticker_gcm_ops.cpp).
extern const TickerOps ticker_gcm_ops;

constexpr double TICKER_DEFAULT_RATE = 60000.0 / 1001.0;
constexpr uint32_t TICKER_DEFAULT_WIDTH = 1280, TICKER_DEFAULT_HEIGHT = 720;
constexpr int32_t TICKER_SPIN_AUTO = -1;
constexpr uint32_t TICKER_AUTO_SPIN_US = 250;
constexpr int TICKER_MAX_TICKS_PER_PASS = 240;

struct TickerSettings {
    double rate;
    uint32_t width, height;
    bool present_at_xlat, late_flip, present_late, gcm_pump;
    int32_t spin_us;  // TICKER_SPIN_AUTO: 250, or 0 while power saving
    char title[DISPLAY_TITLE_MAX];
};

// PS3_VBLANK_HZ: 10..240, else the default.
double ticker_parse_rate(const char* text);
// RSX_W / RSX_H: decimal, "0x" hexadecimal or leading-0 octal, at least 1, else the fallback;
// large values are kept for the clamp to report (display_clamp_size).
uint32_t ticker_parse_size(const char* text, uint32_t fallback);
// PS3_TICKER_SPIN_US: unset or not a number is automatic; ≤ 0 gives 0; at most one second.
int32_t ticker_parse_spin(const char* text);
// The window title: PS3_TITLE, else the game's unless it is "Unknown Title", else "tidemill".
void ticker_choose_title(char* out, uint32_t size, const char* setting, const char* game_title);
void ticker_read_settings(TickerSettings* s);

struct TickerPendingFlip {
    bool* window_ok;
    bool* present_at_xlat;
    int32_t* mode;
    uint32_t* last_request_count;
};

struct Ticker {
    TickerSettings s;
    int64_t frequency;
    double tick, period, nominal_period;
    double hold_until, last_held_tick, vrr_earliest;
    bool held_once;
    int32_t mode, prev_mode;
    bool window_ok;  // a window and a renderer are up
    uint32_t last_request_count;
    TickerPendingFlip pending;
};

// The clock from now, on the counter of pacing_counter, at the settings' rate.
void ticker_init_clock(Ticker* t);
// Start-up: the renderer and its window (or none: headless), then the clock.
void ticker_start(Ticker* t);
void ticker_pass(Ticker* t);

// The next vblank deadline (counter ticks), published each pass for the live-draw frame end.
extern std::atomic<int64_t> display_next_vblank_qpc;

// The guest-memory resolver handed to the live-draw renderer: a host pointer for an RSX offset
// (io non-zero: an IO offset, else local memory) and size, or null.
void* display_guest_pointer(void* context, int32_t io, uint32_t offset, uint32_t size);
