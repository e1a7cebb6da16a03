// Windows on USER32 and GDI; the per-monitor DPI calls are looked up at run time, so older
// systems fall back to 96 DPI and the plain frame size.
#include <windows.h>

#include "display/window_host.h"

// A slot is free when both hwnd and events are null. Its address is kept in the window's
// GWLP_USERDATA, so a slot must stay in place while its window lives.
struct DisplayWindow {
    HWND hwnd;
    DisplayEventFn events;
    void* owner;
    // Set between BeginPaint and EndPaint, so that win_paint draws with that DC and leaves its
    // release to EndPaint.
    HDC paint_dc;  // during WM_PAINT
    bool borderless;
    // Filled when borderless goes on and read back when it goes off.
    WINDOWPLACEMENT saved;
};

namespace {

constexpr int kMaxWindows = 4;
constexpr int kTextX = 10, kTextY = 10, kLineStep = 20;
constexpr UINT kMonitorEffectiveDpi = 0;
DisplayWindow g_windows[kMaxWindows];

using SetAwarenessFn = BOOL(WINAPI*)(HANDLE);
using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using DpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, UINT, UINT*, UINT*);

// With load false this finds a module only if the process already has it. A module loaded here is
// not released, so the pointer stays valid. Null when the module or the function is absent.
template <typename Fn> Fn lookup(const char* module, const char* name, bool load) {
    HMODULE m = load ? LoadLibraryA(module) : GetModuleHandleA(module);
    return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The static keeps the first result, null included, so the library is tried once per process.
DpiForMonitorFn dpi_for_monitor() {
    static DpiForMonitorFn fn = lookup<DpiForMonitorFn>("shcore.dll", "GetDpiForMonitor", true);
    return fn;
}

// Null until WM_NCCREATE has stored the slot; Windows sends some messages, such as
// WM_GETMINMAXINFO, before that.
DisplayWindow* of(HWND hwnd) { return reinterpret_cast<DisplayWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)); }

void send(DisplayWindow* w, DisplayEventKind kind, DisplayKey key = DISPLAY_KEY_OTHER, bool repeat = false,
          bool alt = false) {
    w->events(w->owner, {kind, key, repeat, alt});
}

DisplayKey key_of(WPARAM vk) {
    switch (vk) {
    case VK_ESCAPE: return DISPLAY_KEY_ESCAPE;
    case VK_F11: return DISPLAY_KEY_F11;
    case VK_RETURN: return DISPLAY_KEY_ENTER;
    default: return DISPLAY_KEY_OTHER;
    }
}

// Uses the full monitor rectangle, not the work area, so the task bar is covered too.
// SWP_FRAMECHANGED makes a style changed just before take effect.
bool cover_monitor(DisplayWindow* w) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoA(MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTONEAREST), &mi)) return false;
    const RECT& r = mi.rcMonitor;
    SetWindowPos(w->hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    return true;
}

// Also runs inside CreateWindowExA, before win_create has stored hwnd, so an event handler can be
// called while the slot's hwnd is still null.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
    DisplayWindow* w = of(hwnd);
    if (!w || !w->events) return DefWindowProcA(hwnd, msg, wp, lp);
    // Bit 30 of a key message is the previous key state: set when the key was already down.
    const bool repeat = (lp & (1 << 30)) != 0;
    switch (msg) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CLOSE: send(w, DISPLAY_EVENT_CLOSE); return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint also marks the area as painted; without it Windows would keep sending
        // WM_PAINT.
        w->paint_dc = BeginPaint(hwnd, &ps);
        send(w, DISPLAY_EVENT_PAINT);
        EndPaint(hwnd, &ps);
        w->paint_dc = nullptr;
        return 0;
    }
    case WM_ERASEBKGND: return 1;  // the paint covers the whole client area
    case WM_SIZE:
        // The low word is the width and the high word the height: 0x02D00500 is 1280 x 720. A
        // minimised window sends no event.
        if (wp != SIZE_MINIMIZED && LOWORD(lp) && HIWORD(lp)) {
            DisplayEvent e{DISPLAY_EVENT_RESIZE, DISPLAY_KEY_OTHER, false, false, LOWORD(lp), HIWORD(lp)};
            w->events(w->owner, e);
        }
        break;
    case WM_SETCURSOR:
        // Returning 1 keeps DefWindowProcA from putting the class arrow back. Outside borderless
        // mode the arrow stays.
        if (w->borderless && LOWORD(lp) == HTCLIENT) {
            SetCursor(nullptr);
            return 1;
        }
        break;
    case WM_DISPLAYCHANGE:
        if (w->borderless) cover_monitor(w);
        break;
    case WM_DPICHANGED:
        // Windows suggests a rescaled rectangle in lp. A borderless window ignores it, since it
        // has to match the monitor exactly; a framed one takes it.
        if (w->borderless) {
            cover_monitor(w);
        } else {
            const RECT* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return 0;
    case WM_KEYDOWN: send(w, DISPLAY_EVENT_KEY, key_of(wp), repeat); return 0;
    case WM_SYSKEYDOWN:
        // Bit 29 says Alt is down. Other system keys go on to DefWindowProcA, so Alt+F4 still
        // closes the window.
        if (wp == VK_RETURN && (lp & (1 << 29))) {
            send(w, DISPLAY_EVENT_KEY, DISPLAY_KEY_ENTER, repeat, true);
            return 0;
        }
        break;
    case WM_SYSCHAR:
        if (wp == '\r') return 0;  // no beep for Alt+Enter
        break;
    default: break;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

bool win_start() {
    // The static initialiser runs once, and has to run before the first window is made, as DPI
    // awareness must be set by then. A system without the call still starts.
    static bool done = [] {
        if (auto set = lookup<SetAwarenessFn>("user32.dll", "SetProcessDpiAwarenessContext", false))
            set(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));  // per-monitor aware, version 2
        return true;
    }();
    return done;
}

bool win_monitor_at(int32_t x, int32_t y, DisplayMonitor* out) {
    HMONITOR m = MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!m || !GetMonitorInfoA(m, &mi)) return false;
    // Turns edges into origin and size: left -1920, right 0 becomes x -1920, w 1920.
    auto rect = [](const RECT& r) { return DisplayRect{r.left, r.top, r.right - r.left, r.bottom - r.top}; };
    out->bounds = rect(mi.rcMonitor);
    out->work = rect(mi.rcWork);
    UINT dx = 0, dy = 0;
    DpiForMonitorFn fn = dpi_for_monitor();
    // A dpi of 0 means unknown; display_choose_dpi turns it into 96.
    out->dpi = fn && SUCCEEDED(fn(m, kMonitorEffectiveDpi, &dx, &dy)) ? dx : 0;
    return true;
}

DisplayWindow* win_create(const DisplayWindowParams& params, DisplayEventFn events, void* owner) {
    DisplayWindow* slot = nullptr;
    // The loop does not stop at a match, so the last free slot is taken: index 3 when all are
    // free.
    for (DisplayWindow& w : g_windows)
        if (!w.hwnd && !w.events) slot = &w;
    if (!slot) return nullptr;
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = params.class_name;
    // A second window with the same class name finds the class registered already, which counts as
    // success.
    if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    DWORD style = WS_OVERLAPPEDWINDOW | (params.show == DISPLAY_SHOW_NORMAL ? WS_VISIBLE : 0);
    DWORD ex = params.show == DISPLAY_SHOW_BACKGROUND ? WS_EX_NOACTIVATE : 0;
    // The adjustment grows this client rectangle outwards, so left and top turn negative. With an
    // 8 pixel border and a 31 pixel top, 1280 x 720 becomes {-8, -31, 1288, 728}, an outer size of
    // 1296 x 759.
    RECT r{0, 0, static_cast<LONG>(params.client_w), static_cast<LONG>(params.client_h)};
    auto adjust = lookup<AdjustForDpiFn>("user32.dll", "AdjustWindowRectExForDpi", false);
    if (!adjust || !adjust(&r, WS_OVERLAPPEDWINDOW, FALSE, ex, params.dpi)) AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    // Adding the negative left and top puts the client area, not the frame, at the requested
    // point: x 100 with an 8 pixel border gives 92.
    int x = params.positioned ? params.x + r.left : CW_USEDEFAULT, y = params.positioned ? params.y + r.top : CW_USEDEFAULT;
    *slot = {};
    // Must be set before CreateWindowExA, which already calls window_proc; with events null,
    // messages would go to the default handler.
    slot->events = events;
    slot->owner = owner;
    slot->hwnd = CreateWindowExA(ex, params.class_name, params.title, style, x, y, r.right - r.left, r.bottom - r.top,
                                 nullptr, nullptr, inst, slot);
    if (!slot->hwnd) {
        // Kept across the slot reset so that win_last_error reports why the creation failed.
        DWORD err = GetLastError();
        *slot = {};
        SetLastError(err);
        return nullptr;
    }
    if (params.show == DISPLAY_SHOW_MINIMISED) ShowWindow(slot->hwnd, SW_SHOWMINNOACTIVE);
    if (params.show == DISPLAY_SHOW_BACKGROUND) {
        ShowWindow(slot->hwnd, SW_SHOWNOACTIVATE);
        // The zeros are ignored because of SWP_NOMOVE and SWP_NOSIZE; just the stacking order
        // changes.
        SetWindowPos(slot->hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    return slot;
}

// DestroyWindow calls window_proc before it returns. The slot is cleared after it, because
// WM_DESTROY posts the quit message only while events is still set; a later win_pump then returns
// -1.
void win_destroy(DisplayWindow* window) {
    HWND hwnd = window->hwnd;
    window->hwnd = nullptr;
    DestroyWindow(hwnd);
    *window = {};
}

int32_t win_pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        // The quit message has been removed by now, so a later call returns 0 again unless another
        // is posted. The caller has to act on the first -1.
        if (m.message == WM_QUIT) return -1;
        // Turns Alt+Enter into the WM_SYSCHAR that window_proc swallows.
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return 0;
}

void win_set_title(DisplayWindow* window, const char* title) { SetWindowTextA(window->hwnd, title); }

void win_paint(DisplayWindow* window, uint32_t rgb, const char* const* lines, int count) {
    HDC dc = window->paint_dc ? window->paint_dc : GetDC(window->hwnd);
    if (!dc) return;
    RECT client;
    GetClientRect(window->hwnd, &client);
    // RGB stores red in the low byte, so 0x102030 becomes the COLORREF 0x00302010.
    HBRUSH brush = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    SetBkMode(dc, TRANSPARENT);
    for (int i = 0; i < count; i++) TextOutA(dc, kTextX, kTextY + i * kLineStep, lines[i], lstrlenA(lines[i]));
    // A DC from GetDC has to be given back here; the one from WM_PAINT belongs to EndPaint.
    if (!window->paint_dc) ReleaseDC(window->hwnd, dc);
}

void win_invalidate(DisplayWindow* window) { InvalidateRect(window->hwnd, nullptr, FALSE); }

bool win_set_borderless(DisplayWindow* w, bool on) {
    LONG_PTR style = GetWindowLongPtrA(w->hwnd, GWL_STYLE);
    if (on) {
        w->saved.length = sizeof w->saved;
        // Taken before the style and size change, or the way back would lead to the borderless
        // rectangle.
        GetWindowPlacement(w->hwnd, &w->saved);
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        // Checked before the style is touched, so a failure here leaves the window framed.
        if (!GetMonitorInfoA(MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTOPRIMARY), &mi)) return false;
        SetWindowLongPtrA(w->hwnd, GWL_STYLE, (style & ~(WS_OVERLAPPEDWINDOW | WS_POPUP | WS_VISIBLE)) | WS_POPUP | WS_VISIBLE);
        w->borderless = true;
        return cover_monitor(w);
    }
    // Going back relies on an earlier switch to borderless having filled saved. The frame style
    // returns first, then the placement, and the last call makes Windows recompute the frame.
    SetWindowLongPtrA(w->hwnd, GWL_STYLE, (style & ~WS_POPUP) | WS_OVERLAPPEDWINDOW);
    SetWindowPlacement(w->hwnd, &w->saved);
    SetWindowPos(w->hwnd, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    w->borderless = false;
    return true;
}

bool win_client_size(DisplayWindow* window, uint32_t* width, uint32_t* height) {
    RECT r;
    if (IsIconic(window->hwnd) || !GetClientRect(window->hwnd, &r)) return false;
    *width = static_cast<uint32_t>(r.right - r.left), *height = static_cast<uint32_t>(r.bottom - r.top);
    // The sizes are stored even when a zero side makes the answer false.
    return *width && *height;
}

uintptr_t win_native(DisplayWindow* window) { return reinterpret_cast<uintptr_t>(window->hwnd); }

void win_post_key(DisplayWindow* window, DisplayKey key, bool alt) {
    // Indexed by DisplayKey, so the order must follow that enum; DISPLAY_KEY_OTHER is sent as 'A'.
    static const WPARAM kVks[] = {'A', VK_ESCAPE, VK_F11, VK_RETURN};
    // Bit 29 marks Alt as held, which window_proc checks for Enter; bit 30 stays clear, so the
    // press is no repeat.
    PostMessageA(window->hwnd, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, kVks[key], alt ? (1 << 29) : 0);
}

// ES_CONTINUOUS makes the request last until this thread changes it or ends.
void win_keep_awake() { SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED); }
uint32_t win_last_error() { return GetLastError(); }

bool win_focused() {
    HWND fg = GetForegroundWindow();
    DWORD pid = 0;
    if (fg) GetWindowThreadProcessId(fg, &pid);
    // Compares processes, so any foreground window of this process counts.
    return fg && pid == GetCurrentProcessId();
}

// The high bit means down now; the mask drops the low bit, which tells of earlier presses.
constexpr SHORT kKeyDown = static_cast<SHORT>(0x8000);
bool win_key_held(uint32_t vk) { return vk > 0 && vk < 256 && (GetAsyncKeyState(static_cast<int>(vk)) & kKeyDown); }

bool win_window_refresh(DisplayWindow* w, uintptr_t* monitor, uint32_t* hz) {
    HMONITOR m = w && w->hwnd ? MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTONEAREST) : nullptr;
    if (!m) return false;
    *monitor = reinterpret_cast<uintptr_t>(m);
    MONITORINFOEXA mi{};
    // The size of the extended structure makes GetMonitorInfoA fill in szDevice, which the mode
    // query needs.
    mi.cbSize = sizeof mi;
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    bool known = GetMonitorInfoA(m, &mi) && EnumDisplaySettingsA(mi.szDevice, ENUM_CURRENT_SETTINGS, &mode);
    // Frequencies of 0 and 1 stand for the hardware's default.
    *hz = known && mode.dmDisplayFrequency > 1 ? mode.dmDisplayFrequency : 0;
    return true;
}

} // namespace

// Filled by position, so the order must match DisplayWindowOps. Entries of the same type, such as
// win_start and win_focused, could be swapped without a compile error.
DisplayWindowOps display_window_ops = {
    win_start,     win_monitor_at, win_create,     win_destroy,        win_pump,
    win_set_title, win_paint,      win_invalidate, win_set_borderless, win_client_size,
    win_native,    win_post_key,   win_keep_awake, win_last_error,     win_focused,
    win_key_held,  win_window_refresh,
};
