/*
 * Scales a captured frame into an NV12 picture: a luma plane followed by a half-height plane of
 * interleaved chroma pairs. clip_fit picks the rectangle, and clip_convert_nv12 blackens the whole
 * picture before filling it, which leaves the bars done. The filling goes by 2 x 2 blocks, each
 * giving four luma values and one chroma pair averaged from the same four pixels.
 */
#include "media/clips_convert.h"

#include <cstring>

namespace {

constexpr uint8_t kBlackY = 16, kBlackC = 128;

uint8_t luma(int r, int g, int b) {
    // The weights sum to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235; black
    // gives 16.
    return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

} // namespace

ClipFit clip_fit(uint32_t width, uint32_t height) {
    ClipFit f{};
    uint64_t d = uint64_t{height} * CLIP_PICTURE_W / width;
    // Compared after rounding down to even, so a height of 721 still counts as fitting. 1920 x 800
    // gives 533, hence 532 rows.
    if ((d & ~uint64_t{1}) <= CLIP_PICTURE_H) {
        f.width = CLIP_PICTURE_W;
        f.height = d < 2 ? 2 : static_cast<uint32_t>(d & ~uint64_t{1});
    } else {
        uint64_t m = uint64_t{width} * CLIP_PICTURE_H / height;
        f.height = CLIP_PICTURE_H;
        f.width = m < 3 ? 2 : static_cast<uint32_t>(m & ~uint64_t{1});
    }
    f.left = ((CLIP_PICTURE_W - f.width) / 2) & ~1u;
    // Dividing by 4 and doubling keeps the top even: 532 rows leave 188, and 2 * 47 = 94.
    f.top = 2 * ((CLIP_PICTURE_H - f.height) / 4);
    return f;
}

bool clip_convert_nv12(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, bool bgra,
                       uint8_t* nv12) {
    if (!pixels || !width || !height || width > CLIP_FRAME_MAX_W || height > CLIP_FRAME_MAX_H ||
        pitch < 4 * width)
        return false;
    std::memset(nv12, kBlackY, CLIP_LUMA_BYTES);
    std::memset(nv12 + CLIP_LUMA_BYTES, kBlackC, CLIP_LUMA_BYTES / 2);
    ClipFit f = clip_fit(width, height);
    const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
    // Source columns of the picture's columns, found once.
    uint32_t cols[CLIP_PICTURE_W];
    for (uint32_t x = 0; x < f.width; x++)
        cols[x] = static_cast<uint32_t>(uint64_t{x} * width / f.width) * 4;
    for (uint32_t y = 0; y < f.height; y += 2) {
        const uint8_t* rows[2];
        for (uint32_t k = 0; k < 2; k++)
            rows[k] = pixels + uint64_t{pitch} * (uint64_t{y + k} * height / f.height);
        uint8_t* y0 = nv12 + uint64_t{f.top + y} * CLIP_PICTURE_W + f.left;
        uint8_t* y1 = y0 + CLIP_PICTURE_W;
        // A chroma row serves two luma rows, so top 94 starts at chroma row 47; the even `left`
        // lands on the first byte of a pair.
        uint8_t* c = nv12 + CLIP_LUMA_BYTES + uint64_t{(f.top + y) / 2} * CLIP_PICTURE_W + f.left;
        for (uint32_t x = 0; x < f.width; x += 2) {
            const uint8_t* p[4] = {rows[0] + cols[x], rows[0] + cols[x + 1], rows[1] + cols[x],
                                   rows[1] + cols[x + 1]};
            int r = 0, g = 0, b = 0;
            uint8_t l[4];
            for (int k = 0; k < 4; k++) {
                l[k] = luma(p[k][ri], p[k][1], p[k][bi]);
                r += p[k][ri], g += p[k][1], b += p[k][bi];
            }
            y0[x] = l[0], y0[x + 1] = l[1], y1[x] = l[2], y1[x + 1] = l[3];
            r >>= 2, g >>= 2, b >>= 2;
            c[x] = static_cast<uint8_t>(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128);
            c[x + 1] = static_cast<uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
        }
    }
    return true;
}
