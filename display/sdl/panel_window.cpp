/*
 * Shows the system panel in a borderless SDL window placed relative to the game's window. The
 * panel's side never touches SDL: its operations only write a request under a lock.
 * sdl_panel_service takes that request over and creates, sizes, moves, shows, paints or destroys
 * the real window, so it has to be called regularly for anything to appear.
 */
#include "display/sdl/panel_window.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "display/panel_host.h"

// Empty on purpose: the caller gets only a token, as the SDL window belongs to the display thread.
struct DisplayPanelWindow {};

namespace {

constexpr float kOpacity = 246.0f / 255.0f;

// What the panel's thread asks for; read and cleared by the display thread's pump.
struct Request {
    bool open = false;
    DisplayPanelFrame frame{};
    std::vector<uint32_t> pixels;
    bool repaint = false;
};
std::mutex g_lock;
Request g_request;
DisplayPanelWindow g_handle;

// The display thread's own.
SDL_Window* g_window = nullptr;
int32_t g_width = 0, g_height = 0;

DisplayPanelWindow* open() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_request = Request{};
    g_request.open = true;
    return &g_handle;
}

// The pixels are copied and the frame's pointer cleared, so the caller's buffer is not needed
// after the call. A frame without pixels changes position, size or visibility and asks for no
// repaint.
void show(DisplayPanelWindow*, const DisplayPanelFrame& f) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_request.frame = f;
    g_request.frame.pixels = nullptr;
    if (f.pixels) {
        g_request.pixels.assign(f.pixels, f.pixels + static_cast<size_t>(f.width) * f.height);
        g_request.repaint = true;
    }
}

void pump(DisplayPanelWindow*) {}

// Only withdraws the request; the window goes at the next sdl_panel_service.
void close(DisplayPanelWindow*) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_request = Request{};
}

// The surface is fetched for each paint because SDL invalidates it when the window is resized.
// Pixels that do not match w * h are skipped, as the conversion would read past their end.
void paint(const std::vector<uint32_t>& pixels, int32_t w, int32_t h) {
    SDL_Surface* s = SDL_GetWindowSurface(g_window);
    if (!s || pixels.size() != static_cast<size_t>(w) * h) return;
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4, s->format->format, s->pixels,
                      s->pitch);
    SDL_UpdateWindowSurface(g_window);
}

constexpr DisplayPanelOps kSdl = {open, show, pump, close};

} // namespace

const DisplayPanelOps& display_panel_ops() {
    return kSdl;
}

void sdl_panel_service(SDL_Window* game) {
    Request r;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        r.open = g_request.open;
        r.frame = g_request.frame;
        // Swapping hands the pixels over without copying them under the lock, and clearing
        // `repaint` means each image is painted once.
        if (g_request.repaint) r.pixels.swap(g_request.pixels);
        r.repaint = g_request.repaint;
        g_request.repaint = false;
    }
    if (!r.open || !game) {
        if (g_window) SDL_DestroyWindow(g_window);
        g_window = nullptr;
        return;
    }
    const DisplayPanelFrame& f = r.frame;
    if (f.width <= 0 || f.height <= 0) return;
    int gx = 0, gy = 0;
    SDL_GetWindowPosition(game, &gx, &gy);
    if (!g_window) {
        g_window = SDL_CreateWindow("System", gx + f.x, gy + f.y, f.width, f.height,
                                    SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                        SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_HIDDEN);
        if (!g_window) return;
        SDL_SetWindowOpacity(g_window, kOpacity);
        // Sizes of 0 never match a valid frame, so a new window always goes through the resize
        // below.
        g_width = g_height = 0;
    }
    if (f.width != g_width || f.height != g_height) {
        SDL_SetWindowSize(g_window, f.width, f.height);
        g_width = f.width, g_height = f.height;
    }
    SDL_SetWindowPosition(g_window, gx + f.x, gy + f.y);
    bool shown = (SDL_GetWindowFlags(g_window) & SDL_WINDOW_SHOWN) != 0;
    if (f.visible && !shown) SDL_ShowWindow(g_window);
    if (!f.visible && shown) SDL_HideWindow(g_window);
    if (r.repaint) paint(r.pixels, f.width, f.height);
}
