/*
 * Turns settings text, a DPI and a monitor's work area into window and picture sizes by arithmetic
 * alone, with no call to the window system. A parsed point can pick the monitor and the chosen DPI
 * feeds the window fit, which scales, shrinks and then centres. The picture fit and the size clamp
 * stand apart from that path. The one state kept between calls is the flag that limits the clamp
 * message to a single print.
 */
#include "display/window_fit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kWorkWidthShare = 0.95;
constexpr double kWorkHeightShare = 0.90;
constexpr long kCoordinateLimit = 1 << 20;  // beyond any desktop

// Fails when there are no digits, on overflow, or at 1048576 and beyond either way. out is written
// even on failure.
bool parse_long(const char* text, char** end, long* out) {
    errno = 0;
    *out = std::strtol(text, end, 10);
    return *end != text && errno == 0 && *out > -kCoordinateLimit && *out < kCoordinateLimit;
}

int32_t centred(int32_t start, int32_t extent, uint32_t size) {
    int32_t s = static_cast<int32_t>(size);
    // A size that fills the extent or more starts at its origin, so the top left stays in view;
    // 1280 in 1920 starts at 320.
    return s >= extent ? start : start + (extent - s) / 2;
}

} // namespace

bool display_parse_point(const char* text, int32_t* x, int32_t* y) {
    *x = *y = 0;
    if (!text) return false;
    char* end = nullptr;
    long a, b;
    if (!parse_long(text, &end, &a) || *end != ',') return false;
    const char* second = end + 1;
    if (!parse_long(second, &end, &b)) return false;
    *x = static_cast<int32_t>(a);
    *y = static_cast<int32_t>(b);
    return true;
}

uint32_t display_choose_dpi(const char* test_dpi, uint32_t monitor_dpi) {
    if (test_dpi && *test_dpi) {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(test_dpi, &end, 10);
        // The whole text must be a number: "96x" or 4801 is ignored, not trimmed or clamped.
        if (end != test_dpi && *end == '\0' && errno == 0 && v >= static_cast<long>(DISPLAY_MIN_DPI) && v <= 4800)
            return static_cast<uint32_t>(v);
    }
    return monitor_dpi >= DISPLAY_MIN_DPI ? monitor_dpi : DISPLAY_BASE_DPI;
}

DisplayFit display_fit_window(uint32_t width, uint32_t height, uint32_t dpi, const DisplayMonitor* monitor) {
    DisplayFit fit{width, height, false, 0, 0};
    if (dpi > DISPLAY_BASE_DPI) {
        // Multiplied in 64 bits so that a large width cannot wrap; 1280 at 144 DPI gives 1920.
        fit.client_w = static_cast<uint32_t>(uint64_t{width} * dpi / DISPLAY_BASE_DPI);
        fit.client_h = static_cast<uint32_t>(uint64_t{height} * dpi / DISPLAY_BASE_DPI);
    }
    if (!monitor || monitor->work.w <= 0 || monitor->work.h <= 0) return fit;
    double room_w = kWorkWidthShare * monitor->work.w, room_h = kWorkHeightShare * monitor->work.h;
    if (fit.client_w > room_w || fit.client_h > room_h) {
        // One factor for both sides keeps the aspect. For 2560 x 1440 in a 1920 x 1040 work area
        // the room is 1824 x 936, so the height decides with 0.65 and the width becomes about
        // 1664.
        double f = std::min(room_w / fit.client_w, room_h / fit.client_h);
        fit.client_w = static_cast<uint32_t>(fit.client_w * f);
        fit.client_h = static_cast<uint32_t>(fit.client_h * f);
        if (fit.client_w < width) {
            fit.client_w = width;
            fit.client_h = height;
        }
    }
    fit.positioned = true;
    fit.x = centred(monitor->work.x, monitor->work.w, fit.client_w);
    fit.y = centred(monitor->work.y, monitor->work.h, fit.client_h);
    return fit;
}

DisplayRect display_fit_picture(uint32_t client_w, uint32_t client_h, uint32_t w, uint32_t h) {
    if (!w || !h) return {0, 0, static_cast<int32_t>(client_w), static_cast<int32_t>(client_h)};
    double W = client_w, H = client_h, sx = W / w, sy = H / h, s = sx < sy ? sx : sy;
    double pw = s * w, ph = s * h;
    // 1280 x 720 in 1000 x 1000 scales to 1000 x 562.5: y 218.75 becomes 218, the bottom edge 781,
    // the height 563.
    auto x = static_cast<int32_t>((W - pw) / 2), y = static_cast<int32_t>((H - ph) / 2);
    auto right = static_cast<int32_t>(x + pw + 0.5), bottom = static_cast<int32_t>(y + ph + 0.5);
    if (right > static_cast<int32_t>(client_w)) right = static_cast<int32_t>(client_w);
    if (bottom > static_cast<int32_t>(client_h)) bottom = static_cast<int32_t>(client_h);
    return {x, y, right - x, bottom - y};
}

bool display_clamp_size(uint32_t* width, uint32_t* height, uint32_t largest) {
    static std::atomic<bool> told{false};
    if (*width <= largest && *height <= largest) return false;
    // Each side is cut by itself, so the aspect can change: 16384 x 4096 with a limit of 8192
    // becomes 8192 x 4096.
    uint32_t w = std::min(*width, largest), h = std::min(*height, largest);
    if (!told.exchange(true))
        std::printf("[rsx] RSX_W x RSX_H %ux%u is larger than the renderer takes: the picture is %ux%u\n",
                    *width, *height, w, h);
    *width = w, *height = h;
    return true;
}
