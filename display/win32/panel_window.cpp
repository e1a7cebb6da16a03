// The system panels' window on Windows: a layered, topmost tool window that never takes the focus,
// made and pumped on the panel's own thread, painted from a 32-bit DIB section.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "display/panel_host.h"
#include "display/window_host.h"

// One panel's window and the memory surface it is painted from. memory, bitmap and bits are made
// and freed together; placed and shown keep the last position and visibility set, so that show can
// skip a repeat.
struct DisplayPanelWindow {
    HWND hwnd = nullptr;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    // The bitmap the memory DC came with, put back before the DC is deleted.
    HGDIOBJ old = nullptr;
    void* bits = nullptr;
    int32_t width = 0, height = 0;
    RECT placed{};
    bool shown = false;
};

namespace {

constexpr BYTE kOpacity = 246;
constexpr int kFirstSide = 16;
const wchar_t kClass[] = L"PS3SysUiPanel";

LRESULT CALLBACK panel_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    // A click on the panel must not take the activation from the game.
    if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        auto* p = reinterpret_cast<DisplayPanelWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // p is null until open stores it, and memory until the first frame. BeginPaint and
        // EndPaint run regardless, because without them the area stays invalid and WM_PAINT keeps
        // coming.
        if (p && p->memory) BitBlt(dc, 0, 0, p->width, p->height, p->memory, 0, 0, SRCCOPY);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, message, w, l);
}

void free_surface(DisplayPanelWindow* p) {
    if (p->memory) {
        // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back in
        // first.
        SelectObject(p->memory, p->old);
        DeleteDC(p->memory);
    }
    if (p->bitmap) DeleteObject(p->bitmap);
    p->memory = nullptr;
    p->bitmap = nullptr;
    p->bits = nullptr;
}

bool make_surface(DisplayPanelWindow* p, int32_t w, int32_t h) {
    free_surface(p);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    p->memory = CreateCompatibleDC(nullptr);
    p->bitmap = p->memory ? CreateDIBSection(p->memory, &bi, DIB_RGB_COLORS, &p->bits, nullptr, 0) : nullptr;
    if (!p->bitmap) {
        free_surface(p);
        return false;
    }
    p->old = SelectObject(p->memory, p->bitmap);
    p->width = w;
    p->height = h;
    return true;
}

void pump(DisplayPanelWindow*) {
    MSG m;
    // The null window takes messages for the whole calling thread, so this must run on the thread
    // that opened the panel.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

DisplayPanelWindow* open() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = panel_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.lpszClassName = kClass;
        RegisterClassW(&wc);
    });
    // Created without WS_VISIBLE and at a token size; show gives it its real place and makes it
    // visible.
    HWND hwnd = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClass,
                                L"System", WS_POPUP, 0, 0, kFirstSide, kFirstSide, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return nullptr;
    auto* p = new DisplayPanelWindow;
    p->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p));
    SetLayeredWindowAttributes(hwnd, 0, kOpacity, LWA_ALPHA);
    return p;
}

void show(DisplayPanelWindow* p, const DisplayPanelFrame& f) {
    // The surface is remade only when the size changes, and a frame without pixels keeps the last
    // picture.
    if (f.pixels && ((f.width == p->width && f.height == p->height) || make_surface(p, f.width, f.height))) {
        // Rows of 32-bit pixels need no padding in a DIB, so one copy does: 300 by 100 is 120,000
        // bytes.
        std::memcpy(p->bits, f.pixels, static_cast<size_t>(f.width) * f.height * 4);
        InvalidateRect(p->hwnd, nullptr, FALSE);
    }
    POINT origin{0, 0};
    DisplayWindow* anchor = display_panel_anchor();
    HWND game = anchor ? reinterpret_cast<HWND>(display_window_ops.native(anchor)) : nullptr;
    // The panel hides along with a hidden or minimised game window, and when there is none.
    bool visible = f.visible && game && IsWindowVisible(game) && !IsIconic(game);
    if (game) ClientToScreen(game, &origin);
    // The frame's place is relative to the game's client area: with the origin at (100, 50), a 300
    // by 100 frame at (20, 30) spans (120, 80) to (420, 180).
    RECT r{origin.x + f.x, origin.y + f.y, origin.x + f.x + f.width, origin.y + f.y + f.height};
    if (visible == p->shown && EqualRect(&r, &p->placed)) return;
    SetWindowPos(p->hwnd, HWND_TOPMOST, r.left, r.top, f.width, f.height,
                 SWP_NOACTIVATE | (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
    p->placed = r;
    p->shown = visible;
}

void close(DisplayPanelWindow* p) {
    // The window goes before its surface and p, since panel_proc reaches both while painting.
    DestroyWindow(p->hwnd);
    pump(p);
    free_surface(p);
    delete p;
}

constexpr DisplayPanelOps kWindows = {open, show, pump, close};

} // namespace

const DisplayPanelOps& display_panel_ops() {
    return kWindows;
}
