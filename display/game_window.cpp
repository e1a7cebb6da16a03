/*
 * Opens the one game window and runs it from the pump. display_create_window() clears the shared
 * state in game_window, asks the host for a window and installs the null backend last. After that
 * the host reports events to display_window_proc(), which paints, toggles fullscreen or closes,
 * and display_pump_messages() refreshes the title and returns the closed state to its caller.
 * Fullscreen is offered to the live-draw renderer first, and the host window turns borderless only
 * when the renderer declines.
 */
#include "display/game_window.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "display/live_draw_slots.h"
#include "display/libs_slots.h"
#include "display/null_backend.h"
#include "display/pacing_clock.h"
#include "display/window_fit.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

GameWindow game_window;

namespace {

constexpr uint64_t kTitleIntervalMs = 1000;
constexpr uint32_t kTitleLineMax = 256;
constexpr int32_t kStatusLines = 2;
constexpr uint32_t kStatusLineMax = 96;
// Atomic, so the hook can be set on one thread while an Esc press reads it on another. Null means
// Esc closes without asking.
std::atomic<int32_t (*)()> g_esc_hook{nullptr};

// PS3_WINDOW_HIDDEN counts only when PS3_WINDOW_BACKGROUND is set too. It then wins over the
// value: otherwise "2" gives a background window and any other value a minimised one.
DisplayShow show_mode() {
    const char* background = env_get("PS3_WINDOW_BACKGROUND");
    if (!background) return DISPLAY_SHOW_NORMAL;
    if (env_get("PS3_WINDOW_HIDDEN")) return DISPLAY_SHOW_HIDDEN;
    return std::strcmp(background, "2") == 0 ? DISPLAY_SHOW_BACKGROUND : DISPLAY_SHOW_MINIMISED;
}

// The closed flag is what ends the pump's caller loop. The pointer is cleared after the destroy,
// so a later call, paint or title update finds no window.
void close_window() {
    game_window.closed = 1;
    if (game_window.window) display_window_ops.destroy(game_window.window);
    game_window.window = nullptr;
}

void paint_status() {
    if (game_window.gdi_suppressed.load() || !game_window.window) return;
    char first[kStatusLineMax], second[kStatusLineMax];
    std::snprintf(first, sizeof first, "tidemill null backend | %u FPS | frame %" PRIu64, null_backend.fps_shown,
                  null_backend.frames);
    std::snprintf(second, sizeof second, "Clear: #%06X", null_backend.clear_colorref & 0xFFFFFF);
    const char* lines[kStatusLines] = {first, second};
    display_window_ops.paint(game_window.window, null_backend_colorref(null_backend.clear_colorref), lines,
                             kStatusLines);
}

void toggle_fullscreen() {
    display_set_fullscreen(display_window_handle(), game_window.fullscreen.load() ? 0 : 1);
}

// Carries out the decision for one press. A warning also forces the title, so the next pump shows
// it without waiting for the rest of the second.
void on_escape(bool repeat) {
    switch (display_esc_decide(&game_window.esc, repeat, display_panel_active(),
                               game_window.fullscreen.load() != 0, display_esc_hook(), display_clock_ms())) {
    case DISPLAY_ESC_LEAVE_FULLSCREEN: display_set_fullscreen(display_window_handle(), 0); break;
    case DISPLAY_ESC_WARN:
        game_window.force_title = true;
        display_esc_warn();
        break;
    case DISPLAY_ESC_CLOSE: close_window(); break;
    case DISPLAY_ESC_IGNORE: break;
    }
}

// Prefers the renderer's measured rate. When that is 0 or less, the null backend's frames since
// the last title are used: 30 more frames after 500 ms give 60 FPS, and no elapsed time gives 0.
void update_title(uint64_t now) {
    GameWindow& g = game_window;
    double fps = display_ld_measured_fps();
    if (fps <= 0) {
        uint64_t elapsed = now - g.title_time_ms;
        fps = elapsed ? static_cast<double>(null_backend.frames - g.title_frames) * 1000.0 / elapsed : 0;
    }
    // Drops an unanswered Esc press before the line is built, so the warning gives way to the FPS
    // line at the first title update after the 3 s.
    if (g.esc.first_press_ms && now - g.esc.first_press_ms > DISPLAY_ESC_CONFIRM_MS) g.esc.first_press_ms = 0;
    char line[kTitleLineMax];
    display_title_line(line, sizeof line, g.base_title, g.esc.first_press_ms != 0, fps);
    display_window_ops.set_title(g.window, line);
    g.title_frames = null_backend.frames;
    g.title_time_ms = now;
    g.force_title = false;
}

} // namespace

// The order of the tests matters: the hook is asked only for a fresh press outside fullscreen with
// no panel up. With a hook answering 1, a press at 10000 ms warns and a second at 13000 closes,
// while one at 13001 warns again and starts a new 3 s. Without a hook, or with the answer 0, the
// first press closes.
DisplayEscAction display_esc_decide(DisplayEscState* state, bool repeat, bool panel, bool fullscreen,
                                    int32_t (*hook)(), uint64_t now_ms) {
    if (repeat || panel) return DISPLAY_ESC_IGNORE;
    if (fullscreen) return DISPLAY_ESC_LEAVE_FULLSCREEN;
    if (hook && hook() != 0) {
        if (state->first_press_ms == 0 || now_ms - state->first_press_ms > DISPLAY_ESC_CONFIRM_MS) {
            // 0 stands for no press, so a press at clock time 0 is stored as 1.
            state->first_press_ms = now_ms ? now_ms : 1;
            return DISPLAY_ESC_WARN;
        }
    }
    return DISPLAY_ESC_CLOSE;
}

// The time of the press is already stored by display_esc_decide(). The flush brings the line out
// at once even when stdout is buffered.
void display_esc_warn() {
    std::printf("[rsx] Esc: press it again within 3 s to close the game (online: counts as a loss)\n");
    std::fflush(stdout);
}

// A pending Esc replaces the whole statistics part. A line longer than `size` is cut, still
// terminated.
void display_title_line(char* out, uint32_t size, const char* base, bool esc_pending, double fps) {
    if (esc_pending) {
        std::snprintf(out, size, "%s | Press Esc again to close the game -- an online match counts as a loss", base);
        return;
    }
    std::snprintf(out, size, "%s | FPS: %.2f | draws: %u | %s%s", base, fps, display_ld_draws_last_frame(),
                  display_ld_internal_res_label(), sched_power_saving() ? " | power saving" : "");
}

// Both failure paths return -1 with a null window and the backend operations not yet installed,
// though the null backend has by then been reset and given its present hook.
int32_t display_create_window(uint32_t width, uint32_t height, const char* title) {
    GameWindow& g = game_window;
    g.window = nullptr;
    g.width = width;
    g.height = height;
    g.closed = 0;
    g.esc = {};
    g.fullscreen = 0;
    g.gdi_suppressed = 0;
    null_backend_reset(DISPLAY_INITIAL_CLEAR);
    null_backend_present_hook = display_invalidate_status;
    const char* name = title && *title ? title : DISPLAY_DEFAULT_TITLE;
    std::snprintf(g.base_title, sizeof g.base_title, "%s", name);
    if (!display_window_ops.start()) {
        std::printf("[RSX null] ERROR: CreateWindow failed (%lu)\n", static_cast<unsigned long>(display_window_ops.last_error()));
        return -1;
    }
    int32_t px, py;
    display_parse_point(env_get("PS3_WINDOW_MONITOR"), &px, &py);
    DisplayMonitor monitor{};
    // When no monitor is found, the DPI choice gets 0 and the fit gets null in place of the
    // monitor's data.
    bool known = display_window_ops.monitor_at(px, py, &monitor);
    g.dpi = display_choose_dpi(env_get("PS3_TEST_DPI"), known ? monitor.dpi : 0);
    DisplayFit fit = display_fit_window(width, height, g.dpi, known ? &monitor : nullptr);
    g.client_w = fit.client_w;
    g.client_h = fit.client_h;
    DisplayShow show = show_mode();
    // The live-draw renderer presents into it.
    DisplayWindowParams params{"tidemill_null", name, fit.client_w, fit.client_h, fit.positioned, fit.x, fit.y, g.dpi,
                           show, true, true};
    // The handler ignores the owner pointer and works on game_window. g.window stays null until
    // create returns, so a paint arriving before then draws nothing.
    g.window = display_window_ops.create(params, display_window_proc, &g);
    if (!g.window) {
        std::printf("[RSX null] ERROR: CreateWindow failed (%lu)\n", static_cast<unsigned long>(display_window_ops.last_error()));
        return -1;
    }
    g.title_time_ms = display_clock_ms();
    g.title_frames = 0;
    display_window_ops.keep_awake();
    const char* full = env_get("PS3_FULLSCREEN");
    // Must follow the creation, since the borderless path needs g.window. Only the first character
    // is tested, so "0" and "01" both mean off, and a background window never starts in
    // fullscreen.
    if (full && full[0] && full[0] != '0' && !env_get("PS3_WINDOW_BACKGROUND"))
        display_set_fullscreen(display_window_handle(), 1);
    rsx_set_backend_ops(&null_backend_ops);
    std::printf("[RSX null] Window created: %ux%u (client %ux%u at %u dpi)\n", width, height, g.client_w, g.client_h,
                g.dpi);
    return 0;
}

// F11 and Alt+Enter act on the first key-down only, or a held key would flip fullscreen back and
// forth. Esc passes its repeat flag on, and display_esc_decide() drops the repeats.
void display_window_proc(void*, const DisplayEvent& event) {
    switch (event.kind) {
    case DISPLAY_EVENT_CLOSE: close_window(); break;
    case DISPLAY_EVENT_PAINT: paint_status(); break;
    case DISPLAY_EVENT_RESIZE:
        break; // a paint follows
    case DISPLAY_EVENT_GONE:
        close_window();
        break;
    case DISPLAY_EVENT_KEY:
        if (event.key == DISPLAY_KEY_F11 && !event.repeat) toggle_fullscreen();
        if (event.key == DISPLAY_KEY_ENTER && event.alt && !event.repeat) toggle_fullscreen();
        if (event.key == DISPLAY_KEY_ESCAPE) on_escape(event.repeat);
        break;
    }
}

// The handle is unused. The flag changes before the renderer is asked, and a request for the
// current state does nothing.
void display_set_fullscreen(uintptr_t, int32_t on) {
    GameWindow& g = game_window;
    uint32_t want = on ? 1 : 0;
    if (g.fullscreen.load() == want) return;
    g.fullscreen = want;
    if (display_ld_request_fullscreen(on)) return;
    if (g.window) display_window_ops.set_borderless(g.window, want != 0);
}

// Events come first, so a window closed during pump() gets no title update and the same call
// returns -1.
int32_t display_pump_messages() {
    GameWindow& g = game_window;
    if (display_window_ops.pump() < 0) return -1;
    uint64_t now = display_clock_ms();
    if (g.window && (g.force_title || now - g.title_time_ms >= kTitleIntervalMs)) update_title(now);
    return g.closed ? -1 : 0;
}

uintptr_t display_window_handle() {
    return game_window.window ? display_window_ops.native(game_window.window) : 0;
}

void display_set_esc_hook(int32_t (*hook)()) { g_esc_hook.store(hook); }
int32_t (*display_esc_hook())() { return g_esc_hook.load(); }
void display_set_gdi_suppressed(int32_t on) { game_window.gdi_suppressed = on ? 1 : 0; }
// Changes the flag alone, with no request to the renderer or the host. The next toggle therefore
// asks for fullscreen.
void display_clear_fullscreen_flag() { game_window.fullscreen = 0; }

// Only requests a paint. paint_status() tests the same two conditions again, as either may change
// before the paint comes.
void display_invalidate_status() {
    if (!game_window.gdi_suppressed.load() && game_window.window) display_window_ops.invalidate(game_window.window);
}
