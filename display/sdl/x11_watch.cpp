#include "display/sdl/x11_watch.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>

#include "display/window_host.h"

namespace {

std::atomic<bool> g_lost{false};
std::atomic<bool> g_started{false};

// Runs on the thread whose Xlib call found the connection closed; it must not call Xlib again.
int on_io_error(Display*) {
    g_lost.store(true);
    return 0;
}

// Xlib would exit here. Returning would leave the display marked broken, but SDL's input
// extensions go on using it and crash: the game ends from here, as a closed window ends it.
void on_io_exit(Display*, void*) {
    g_lost.store(true);
    if (display_host_lost) display_host_lost();
}

// A request that failed: Xlib's own handler would end the process. A window of ours that no
// longer exists means it was destroyed under us.
int on_error(Display*, XErrorEvent* e) {
    static std::atomic<bool> told{false};
    bool gone = e->error_code == BadWindow || e->error_code == BadDrawable;
    if (!told.exchange(true))
        std::printf("[display] X request %u failed (error %u)%s\n", static_cast<unsigned>(e->request_code),
                    static_cast<unsigned>(e->error_code), gone ? ": the window is gone" : "");
    if (gone) g_lost.store(true);
    return 0;
}

bool x11_info(SDL_Window* window, SDL_SysWMinfo* info) {
    SDL_VERSION(&info->version);
    return SDL_GetWindowWMInfo(window, info) && info->subsystem == SDL_SYSWM_X11;
}

} // namespace

void x11_watch_start() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || SDL_strcmp(driver, "x11") != 0 || g_started.exchange(true)) return;
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
}

void x11_watch_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    if (g_started.load() && x11_info(window, &info))
        XSetIOErrorExitHandler(info.info.x11.display, on_io_exit, nullptr);
}

bool x11_window_destroyed(SDL_Window* window) {
    SDL_SysWMinfo info;
    XEvent e;
    // SDL takes no notice of the event; only this one kind, for this one window, is taken from
    // the queue, before SDL reads it.
    return !g_lost.load() && x11_info(window, &info) &&
           XCheckTypedWindowEvent(info.info.x11.display, info.info.x11.window, DestroyNotify, &e);
}

unsigned long x11_window_of(SDL_Window* window) {
    SDL_SysWMinfo info;
    return x11_info(window, &info) ? info.info.x11.window : 0;
}

bool x11_display_lost() {
    return g_lost.load();
}
