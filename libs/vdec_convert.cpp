/*
 * Turns one NV12 picture into the format asked for. I420 and UYVY only rearrange bytes; the two
 * RGB formats work out the colour terms once for each pair of rows, then add each pixel's luma and
 * pack four bytes. Sizes are not checked: width and height must be even, and the output must hold
 * vdec_picture_bytes.
 */
#include "libs/vdec_convert.h"

#include <cstring>

namespace {

struct Matrix {
    int32_t rv, gu, gv, bu;
};
constexpr Matrix kBt601 = {1634, -401, -832, 2066}, kBt709 = {1836, -218, -546, 2163};
// Factors are in 1/1024ths. The bias takes off black level 16 (16 * 1192 = 19072) and adds 512 to
// round: luma 16 gives 512 >> 10 = 0, and 235 gives 261560 >> 10 = 255.
constexpr int32_t kLumaScale = 1192, kLumaBias = -19072 + 512;
constexpr uint32_t kMaxRow = 4096; // the widest picture the library takes

// The limit to 0..255 also keeps a channel from spilling into its neighbours when rgb_row shifts
// it into place.
inline uint32_t clamp(int32_t v) {
    v >>= 10;
    return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The chroma terms of one row, per pixel: each pair of pixels shares its U,V.
struct ChromaRow {
    int32_t r[kMaxRow], g[kMaxRow], b[kMaxRow];
};

void chroma_terms(const uint8_t* uv, uint32_t width, const Matrix& m, ChromaRow& c) {
    for (uint32_t x = 0; x < width; x += 2) {
        const int32_t u = uv[x] - 128, v = uv[x + 1] - 128;
        const int32_t r = m.rv * v, g = m.gu * u + m.gv * v, b = m.bu * u;
        c.r[x] = c.r[x + 1] = r;
        c.g[x] = c.g[x + 1] = g;
        c.b[x] = c.b[x + 1] = b;
    }
}

// One row of four-byte pixels as words (little-endian order of the bytes), a loop the compiler
// vectorises: no branch, no dependency between pixels.
template <uint32_t s_a, uint32_t s_r, uint32_t s_g, uint32_t s_b>
void rgb_row(const uint8_t* __restrict y, const ChromaRow& c, uint32_t n, uint32_t alpha,
             uint8_t* __restrict o) {
    for (uint32_t x = 0; x < n; x++) {
        const int32_t l = kLumaScale * y[x] + kLumaBias;
        const uint32_t word =
            alpha << s_a | clamp(l + c.r[x]) << s_r | clamp(l + c.g[x]) << s_g | clamp(l + c.b[x]) << s_b;
        std::memcpy(o + 4 * x, &word, 4);
    }
}

} // namespace

// A format outside the named ones is sized like I420, at 12 bits a pixel: 1920 x 1080 gives
// 3110400.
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
    // The table takes 48 KiB, so it is kept off the stack, and each thread has its own.
    static thread_local ChromaRow c;
    // Wider rows than the table holds are converted in slices of it.
    for (uint32_t x0 = 0; x0 < w; x0 += kMaxRow) {
        const uint32_t n = w - x0 < kMaxRow ? w - x0 : kMaxRow;
        for (uint32_t r = 0; r < h; r++) {
            // An odd row reuses the terms of the row above. This holds because the slices are the
            // outer loop, so the table still belongs to the same columns.
            if (r % 2 == 0) chroma_terms(chroma + size_t{r / 2} * w + x0, n, m, c);
            const uint8_t* y = nv12 + size_t{r} * w + x0;
            uint8_t* o = out + (size_t{r} * w + x0) * 4;
            // The shifts put the first byte in memory lowest: A, R, G, B here, and R, G, B, A for
            // the rest.
            if (format == VDEC_FORMAT_ARGB)
                rgb_row<0, 8, 16, 24>(y, c, n, alpha, o);
            else
                rgb_row<24, 0, 8, 16>(y, c, n, alpha, o);
        }
    }
}
