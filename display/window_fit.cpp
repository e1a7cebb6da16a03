#include "display/window_fit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr double kWorkWidthShare = 0.95;
constexpr double kWorkHeightShare = 0.90;
constexpr long kCoordinateLimit = 1 << 20;  // beyond any desktop

bool parse_long(const char* text, char** end, long* out) {
    errno = 0;
    *out = std::strtol(text, end, 10);
    return *end != text && errno == 0 && *out > -kCoordinateLimit && *out < kCoordinateLimit;
}

int32_t centred(int32_t start, int32_t extent, uint32_t size) {
    int32_t s = static_cast<int32_t>(size);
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
        if (end != test_dpi && *end == '\0' && errno == 0 && v >= static_cast<long>(DISPLAY_MIN_DPI) && v <= 4800)
            return static_cast<uint32_t>(v);
    }
    return monitor_dpi >= DISPLAY_MIN_DPI ? monitor_dpi : DISPLAY_BASE_DPI;
}

DisplayFit display_fit_window(uint32_t width, uint32_t height, uint32_t dpi, const DisplayMonitor* monitor) {
    DisplayFit fit{width, height, false, 0, 0};
    if (dpi > DISPLAY_BASE_DPI) {
        fit.client_w = static_cast<uint32_t>(uint64_t{width} * dpi / DISPLAY_BASE_DPI);
        fit.client_h = static_cast<uint32_t>(uint64_t{height} * dpi / DISPLAY_BASE_DPI);
    }
    if (!monitor || monitor->work.w <= 0 || monitor->work.h <= 0) return fit;
    double room_w = kWorkWidthShare * monitor->work.w, room_h = kWorkHeightShare * monitor->work.h;
    if (fit.client_w > room_w || fit.client_h > room_h) {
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
