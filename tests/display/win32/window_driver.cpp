// Acts on another program's USER32 window, as the user or the system would: found by the start
// of its title, then resized (its client area made W x H) or asked to close.
//   window_driver TITLE size W H     window_driver TITLE close
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Search {
    const char* prefix;
    HWND found;
};

BOOL CALLBACK match(HWND hwnd, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    char title[256];
    if (GetWindowTextA(hwnd, title, sizeof title) > 0 &&
        std::strncmp(title, s->prefix, std::strlen(s->prefix)) == 0) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

bool resize(HWND hwnd, LONG w, LONG h) {
    RECT r{0, 0, w, h};
    auto style = static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE));
    auto ex = static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_EXSTYLE));
    if (!AdjustWindowRectEx(&r, style, FALSE, ex)) return false;
    return SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_driver TITLE size W H | close\n");
        return 2;
    }
    Search s{argv[1], nullptr};
    EnumWindows(match, reinterpret_cast<LPARAM>(&s));
    if (!s.found) {
        std::fprintf(stderr, "window_driver: no window titled '%s...'\n", argv[1]);
        return 1;
    }
    if (std::strcmp(argv[2], "size") == 0 && argc == 5)
        return resize(s.found, std::atol(argv[3]), std::atol(argv[4])) ? 0 : 1;
    if (std::strcmp(argv[2], "close") == 0) return PostMessageA(s.found, WM_CLOSE, 0, 0) ? 0 : 1;
    std::fprintf(stderr, "window_driver: unknown command '%s'\n", argv[2]);
    return 2;
}
