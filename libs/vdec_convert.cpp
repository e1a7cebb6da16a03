#include "libs/vdec_convert.h"

#include <cstring>

namespace {

struct Matrix {
    int32_t rv, gu, gv, bu;
};
constexpr Matrix kBt601 = {1634, -401, -832, 2066}, kBt709 = {1836, -218, -546, 2163};
constexpr int32_t kLumaScale = 1192, kLumaBias = -19072 + 512;

inline uint8_t clamp(int32_t v) {
    v >>= 10;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One row of four-byte pixels; the loop carries no dependency, so the compiler vectorises it.
template <bool kArgb>
void rgb_row(const uint8_t* y, const uint8_t* uv, uint32_t width, const Matrix& m, uint8_t alpha,
             uint8_t* o) {
    for (uint32_t x = 0; x < width; x++) {
        const int32_t l = kLumaScale * y[x] + kLumaBias;
        const int32_t u = uv[x & ~1u] - 128, v = uv[x | 1u] - 128;
        const uint8_t r = clamp(l + m.rv * v), g = clamp(l + m.gu * u + m.gv * v), b = clamp(l + m.bu * u);
        uint8_t* p = o + 4 * x;
        if (kArgb) {
            p[0] = alpha, p[1] = r, p[2] = g, p[3] = b;
        } else {
            p[0] = r, p[1] = g, p[2] = b, p[3] = alpha;
        }
    }
}

} // namespace

uint64_t vdec_picture_bytes(uint32_t format, uint32_t width, uint32_t height) {
    const uint64_t px = uint64_t{width} * height;
    if (format == VDEC_FORMAT_ARGB || format == VDEC_FORMAT_RGBA) return px * 4;
    if (format == VDEC_FORMAT_UYVY) return px * 2;
    return px * 3 / 2;
}

void vdec_convert_picture(const uint8_t* nv12, uint32_t w, uint32_t h, uint32_t format, uint32_t matrix,
                          uint8_t alpha, uint8_t* out) {
    const uint8_t* chroma = nv12 + size_t{w} * h;
    if (format == VDEC_FORMAT_I420) {
        std::memcpy(out, nv12, size_t{w} * h);
        uint8_t* u = out + size_t{w} * h;
        uint8_t* v = u + size_t{w / 2} * (h / 2);
        for (uint32_t r = 0; r < h / 2; r++)
            for (uint32_t x = 0; x < w / 2; x++) {
                u[size_t{r} * (w / 2) + x] = chroma[size_t{r} * w + 2 * x];
                v[size_t{r} * (w / 2) + x] = chroma[size_t{r} * w + 2 * x + 1];
            }
        return;
    }
    if (format == VDEC_FORMAT_UYVY) {
        for (uint32_t r = 0; r < h; r++) {
            const uint8_t* y = nv12 + size_t{r} * w;
            const uint8_t* uv = chroma + size_t{r / 2} * w;
            uint8_t* o = out + size_t{r} * w * 2;
            for (uint32_t x = 0; x + 1 < w; x += 2) {
                o[2 * x] = uv[x], o[2 * x + 1] = y[x], o[2 * x + 2] = uv[x + 1], o[2 * x + 3] = y[x + 1];
            }
        }
        return;
    }
    const Matrix& m = matrix == VDEC_MATRIX_BT709 ? kBt709 : kBt601;
    for (uint32_t r = 0; r < h; r++) {
        const uint8_t* y = nv12 + size_t{r} * w;
        const uint8_t* uv = chroma + size_t{r / 2} * w;
        uint8_t* o = out + size_t{r} * w * 4;
        if (format == VDEC_FORMAT_ARGB)
            rgb_row<true>(y, uv, w, m, alpha, o);
        else
            rgb_row<false>(y, uv, w, m, alpha, o);
    }
}
