// Windows on SDL2's video, used from the ticker thread only.
#include <SDL.h>

#include <cstdio>

#include "display/panel_host.h"
#include "display/sdl/keys.h"
#include "display/sdl/panel_window.h"
#include "display/sdl/x11_watch.h"
#include "display/status_font.h"
#include "display/window_host.h"
#include "host/process.h"
#include "host/sdl_start.h"
#include "src/core/process/env.h"

struct DisplayWindow {
    SDL_Window* sdl;
    uint32_t id;
    unsigned long x11; // its X window, 0 on other video drivers
    DisplayEventFn events;
    void* owner;
    bool paint_pending;
};

namespace {

constexpr int kMaxWindows = 4;
constexpr int kTextX = 10, kTextY = 10, kLineStep = 20, kTextScale = 2;
DisplayWindow g_windows[kMaxWindows];

// With no session bus named, SDL's video asks libdbus to launch one, which forks from this
// many-threaded process; a child forked while another thread holds an allocator lock can hang
// before it execs (it does under AddressSanitizer), and the window with it. A bus that cannot
// exist makes the request fail at once. Set before main, while one thread runs.
const bool g_no_bus_autolaunch = [] {
    if (!host_getenv("DBUS_SESSION_BUS_ADDRESS")) host_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-bus");
    return true;
}();

bool by_any() {
    for (DisplayWindow& w : g_windows)
        if (w.sdl) return true;
    return false;
}

DisplayWindow* by_id(uint32_t id) {
    for (DisplayWindow& w : g_windows)
        if (w.sdl && w.id == id) return &w;
    return nullptr;
}

bool sdl_start() {
    if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
    // Only drivers that show something, and only those whose display the session names: SDL would
    // otherwise fall back to an off-screen one, and probing a missing compositor prints its own
    // complaint. A machine without a display must come out headless. SDL_VIDEODRIVER still picks
    // another.
    const char* x11 = env_get("DISPLAY");
    const char* wayland = env_get("WAYLAND_DISPLAY");
    bool has_x11 = x11 && x11[0], has_wayland = wayland && wayland[0];
    SDL_SetHint(SDL_HINT_VIDEODRIVER, has_x11 && has_wayland ? "x11,wayland" : has_wayland ? "wayland" : "x11");
    if (!host_sdl_start(SDL_INIT_VIDEO)) {
        std::printf("[display] no video: %s\n", SDL_GetError());
        return false;
    }
    x11_watch_start();
    return true;
}

bool sdl_monitor_at(int32_t x, int32_t y, DisplayMonitor* out) {
    int count = SDL_GetNumVideoDisplays();
    if (count < 1) return false;
    int index = 0;
    SDL_Point p{x, y};
    for (int i = 0; i < count; i++) {
        SDL_Rect r;
        if (SDL_GetDisplayBounds(i, &r) == 0 && SDL_PointInRect(&p, &r)) {
            index = i;
            break;
        }
    }
    SDL_Rect bounds, work;
    if (SDL_GetDisplayBounds(index, &bounds) != 0 || SDL_GetDisplayUsableBounds(index, &work) != 0) return false;
    float ddpi = 0;
    out->bounds = {bounds.x, bounds.y, bounds.w, bounds.h};
    out->work = {work.x, work.y, work.w, work.h};
    out->dpi = SDL_GetDisplayDPI(index, &ddpi, nullptr, nullptr) == 0 && ddpi > 0 ? static_cast<uint32_t>(ddpi) : 0;
    return true;
}

DisplayWindow* sdl_create(const DisplayWindowParams& params, DisplayEventFn events, void* owner) {
    DisplayWindow* slot = nullptr;
    for (DisplayWindow& w : g_windows)
        if (!w.sdl) slot = &w;
    if (!slot) return nullptr;
    uint32_t flags = (params.resizable ? SDL_WINDOW_RESIZABLE : 0) | (params.gpu_surface ? SDL_WINDOW_VULKAN : 0);
    switch (params.show) {
    case DISPLAY_SHOW_NORMAL: flags |= SDL_WINDOW_SHOWN; break;
    case DISPLAY_SHOW_MINIMISED: flags |= SDL_WINDOW_SHOWN | SDL_WINDOW_MINIMIZED; break;
    case DISPLAY_SHOW_BACKGROUND: flags |= SDL_WINDOW_SHOWN; break;
    case DISPLAY_SHOW_HIDDEN: flags |= SDL_WINDOW_HIDDEN; break;
    }
    SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, params.show == DISPLAY_SHOW_BACKGROUND ? "1" : "0");
    int x = params.positioned ? params.x : SDL_WINDOWPOS_UNDEFINED, y = params.positioned ? params.y : SDL_WINDOWPOS_UNDEFINED;
    SDL_Window* w = SDL_CreateWindow(params.title, x, y, static_cast<int>(params.client_w), static_cast<int>(params.client_h),
                                     flags);
    if (!w) {
        std::printf("[display] window refused: %s\n", SDL_GetError());
        return nullptr;
    }
    x11_watch_window(w);
    *slot = {w, SDL_GetWindowID(w), x11_window_of(w), events, owner, true};
    return slot;
}

void sdl_destroy(DisplayWindow* window) {
    SDL_DestroyWindow(window->sdl);
    *window = {};
    if (!by_any()) sdl_keys_no_window();
}

DisplayKey key_of(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_ESCAPE: return DISPLAY_KEY_ESCAPE;
    case SDLK_F11: return DISPLAY_KEY_F11;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return DISPLAY_KEY_ENTER;
    default: return DISPLAY_KEY_OTHER;
    }
}

// A key typed while none of our windows has the keyboard focus (sent to the window by another
// program) comes without a window: it belongs to the window when there is only one.
DisplayWindow* sole_window() {
    DisplayWindow* found = nullptr;
    for (DisplayWindow& w : g_windows) {
        if (!w.sdl) continue;
        if (found) return nullptr;
        found = &w;
    }
    return found;
}

void deliver(uint32_t id, const DisplayEvent& event) {
    DisplayWindow* w = id ? by_id(id) : sole_window();
    if (w) w->events(w->owner, event);
}

void deliver_resize(uint32_t id) {
    DisplayWindow* w = by_id(id);
    int width = 0, height = 0;
    if (w) SDL_GetWindowSizeInPixels(w->sdl, &width, &height);
    if (width > 0 && height > 0)
        w->events(w->owner, {DISPLAY_EVENT_RESIZE, DISPLAY_KEY_OTHER, false, false,
                             static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
}

// Windows destroyed from outside: gone for their owners.
void deliver_gone() {
    for (DisplayWindow& w : g_windows)
        if (w.sdl && w.x11 && x11_window_destroyed(w.sdl))
            w.events(w.owner, {DISPLAY_EVENT_GONE, DISPLAY_KEY_OTHER, false, false});
}

int32_t sdl_pump() {
    int32_t result = 0;
    deliver_gone();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        sdl_keys_event(e);
        switch (e.type) {
        case SDL_QUIT: result = -1; break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE)
                deliver(e.window.windowID, {DISPLAY_EVENT_CLOSE, DISPLAY_KEY_OTHER, false, false});
            else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                deliver(e.window.windowID, {DISPLAY_EVENT_PAINT, DISPLAY_KEY_OTHER, false, false});
            if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) deliver_resize(e.window.windowID);
            break;
        case SDL_KEYDOWN:
            deliver(e.key.windowID, {DISPLAY_EVENT_KEY, key_of(e.key.keysym.sym), e.key.repeat != 0,
                                     (e.key.keysym.mod & KMOD_ALT) != 0});
            break;
        default: break;
        }
    }
    // The connection is gone: no SDL call can be made on the windows again, not even to destroy them.
    if (x11_display_lost() && display_host_lost) display_host_lost();
    for (DisplayWindow& w : g_windows) {
        if (!w.sdl || !w.paint_pending) continue;
        w.paint_pending = false;
        w.events(w.owner, {DISPLAY_EVENT_PAINT, DISPLAY_KEY_OTHER, false, false});
    }
    // A system panel's window lives on this thread too.
    DisplayWindow* anchor = display_panel_anchor();
    sdl_panel_service(anchor ? anchor->sdl : nullptr);
    return result;
}

void sdl_set_title(DisplayWindow* window, const char* title) { SDL_SetWindowTitle(window->sdl, title); }

void sdl_paint(DisplayWindow* window, uint32_t rgb, const char* const* lines, int count) {
    SDL_Surface* s = SDL_GetWindowSurface(window->sdl);
    if (!s) return;
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    if (count > 0 && s->format->BytesPerPixel == 4 && SDL_LockSurface(s) == 0) {
        uint32_t white = SDL_MapRGB(s->format, 0xFF, 0xFF, 0xFF);
        for (int i = 0; i < count; i++)
            status_draw_text(static_cast<uint32_t*>(s->pixels), s->w, s->h, s->pitch / 4, kTextX, kTextY + i * kLineStep,
                             kTextScale, white, lines[i]);
        SDL_UnlockSurface(s);
    }
    SDL_UpdateWindowSurface(window->sdl);
}

void sdl_invalidate(DisplayWindow* window) { window->paint_pending = true; }

bool sdl_set_borderless(DisplayWindow* window, bool on) {
    if (SDL_SetWindowFullscreen(window->sdl, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return false;
    SDL_ShowCursor(on ? SDL_DISABLE : SDL_ENABLE);
    return true;
}

bool sdl_client_size(DisplayWindow* window, uint32_t* width, uint32_t* height) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window->sdl, &w, &h);
    *width = static_cast<uint32_t>(w), *height = static_cast<uint32_t>(h);
    return w > 0 && h > 0 && !(SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_MINIMIZED);
}

uintptr_t sdl_native(DisplayWindow* window) { return reinterpret_cast<uintptr_t>(window->sdl); }

void sdl_post_key(DisplayWindow* window, DisplayKey key, bool alt) {
    static const SDL_Keycode kSyms[] = {SDLK_a, SDLK_ESCAPE, SDLK_F11, SDLK_RETURN};
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = window->id;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = kSyms[key];
    e.key.keysym.scancode = SDL_GetScancodeFromKey(kSyms[key]);
    e.key.keysym.mod = alt ? KMOD_LALT : KMOD_NONE;
    SDL_PushEvent(&e);
}

void sdl_keep_awake() { SDL_DisableScreenSaver(); }
uint32_t sdl_last_error() { return 0; }

bool sdl_window_refresh(DisplayWindow* w, uintptr_t* monitor, uint32_t* hz) {
    int index = w && w->sdl ? SDL_GetWindowDisplayIndex(w->sdl) : -1;
    if (index < 0) return false;
    SDL_DisplayMode mode{};
    // Monitor ids start at 1: 0 means none.
    *monitor = static_cast<uintptr_t>(index) + 1;
    bool known = SDL_GetCurrentDisplayMode(index, &mode) == 0 && mode.refresh_rate > 0;
    *hz = known ? static_cast<uint32_t>(mode.refresh_rate) : 0;
    return true;
}

} // namespace

DisplayWindowOps display_window_ops = {
    sdl_start,     sdl_monitor_at, sdl_create,     sdl_destroy,        sdl_pump,
    sdl_set_title, sdl_paint,      sdl_invalidate, sdl_set_borderless, sdl_client_size,
    sdl_native,    sdl_post_key,   sdl_keep_awake, sdl_last_error,     sdl_keys_focused,
    sdl_keys_held, sdl_window_refresh,
};
