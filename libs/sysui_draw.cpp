// A panel's picture, in the proportions of its drawing unit u.
#include "libs/sysui_draw.h"

#include <algorithm>
#include <cstring>

#include "host/font.h"
#include "libs/sysui_model.h"

namespace {

// Packs an opaque 0xAARRGGBB value: rgb(14, 16, 24) gives 0xFF0E1018.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return 0xFF000000u | r << 16 | g << 8 | b;
}
constexpr uint32_t kBackground = rgb(14, 16, 24), kBorder = rgb(96, 104, 128), kTitle = rgb(240, 240, 245);
constexpr uint32_t kSeparator = rgb(70, 76, 96), kItemTitle = rgb(245, 245, 250),
                   kSubtitle = rgb(205, 210, 220);
constexpr uint32_t kInfo = rgb(150, 156, 170), kSelection = rgb(36, 78, 150), kButton = rgb(34, 38, 52);
constexpr uint32_t kFooter = rgb(220, 222, 230), kBackGlyph = rgb(235, 80, 80),
                   kConfirmGlyph = rgb(110, 160, 255);
constexpr int32_t kSemibold = 600, kNormal = 400;
constexpr uint32_t kBmpFileHeader = 14, kBmpInfoHeader = 40;

enum Align { LEFT, CENTRE, RIGHT };

// Draws on one surface, borrowed for the length of a draw. Single pixels go through blend, which
// drops those outside the surface, so glyphs, icons and rings may hang over an edge.
struct Painter {
    SysuiSurface* s;
    int32_t u;

    void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) {
        int32_t x0 = std::max(0, x), y0 = std::max(0, y), x1 = std::min(s->width, x + w),
                y1 = std::min(s->height, y + h);
        for (int32_t yy = y0; yy < y1; yy++)
            std::fill(&s->pixels[yy * s->width + x0], &s->pixels[yy * s->width + x1], c);
    }
    // Mixes c over the pixel by coverage a (0 to 255) and leaves the result opaque. A channel of
    // 240 over 14 at a = 128 becomes (240 * 128 + 14 * 127) / 255 = 127.
    void blend(int32_t x, int32_t y, uint32_t c, uint32_t a) {
        if (x < 0 || y < 0 || x >= s->width || y >= s->height || !a) return;
        uint32_t& d = s->pixels[y * s->width + x];
        uint32_t out = 0xFF000000u;
        for (int sh = 0; sh <= 16; sh += 8) {
            uint32_t fg = c >> sh & 0xFF, bg = d >> sh & 0xFF;
            out |= ((fg * a + bg * (255 - a)) / 255) << sh;
        }
        d = out;
    }
    // One line of text in [x, x + w): cut with an ellipsis when it does not fit. Its width.
    int32_t text(const char* t, int32_t x, int32_t y, int32_t w, int32_t px, int32_t weight, uint32_t c,
                 Align align) {
        // Glyphs are collected before any is drawn, because centred and right-aligned text needs
        // the total width to find its start.
        std::vector<HostCoverage> glyphs;
        int32_t total = 0;
        HostCoverage dot;
        host_font_coverage('.', px, weight, &dot);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; p++) {
            HostCoverage g;
            // Each byte outside ASCII becomes a '?', so a two-byte UTF-8 character shows as two. A
            // character without coverage is skipped and takes no width.
            if (!host_font_coverage(*p < 0x80 ? *p : '?', px, weight, &g)) continue;
            if (total + g.advance > w) {
                // Glyphs are taken back until three dots fit. With w = 100, advances of 10 and a
                // dot of 4, the eleventh glyph overflows, two are dropped (total 80) and the dots
                // bring it to 92.
                while (!glyphs.empty() && total + 3 * dot.advance > w)
                    total -= glyphs.back().advance, glyphs.pop_back();
                for (int i = 0; i < 3 && dot.advance; i++)
                    glyphs.push_back(dot), total += dot.advance;
                break;
            }
            total += g.advance;
            glyphs.push_back(std::move(g));
        }
        int32_t left = align == LEFT ? x : align == CENTRE ? x + (w - total) / 2 : x + w - total;
        for (const HostCoverage& g : glyphs) {
            // The coverage rows are g.advance wide, so the advance serves both as the stride and
            // as the step to the next glyph.
            for (int32_t gy = 0; gy < g.height; gy++)
                for (int32_t gx = 0; gx < g.advance; gx++)
                    blend(left + gx, y + gy, c, g.alpha[gy * g.advance + gx]);
            left += g.advance;
        }
        return total;
    }
    // Scales to the given height by nearest pixel and keeps the proportions: a 200 x 100 icon at
    // height 62 is 124 wide. A width of 0 tells the caller that nothing was drawn, so it can close
    // the gap. With `centred`, x is the middle rather than the left edge.
    void icon(const SysuiIcon* i, int32_t x, int32_t y, int32_t height, bool centred, int32_t* width) {
        *width = 0;
        if (!i || height < 1) return;
        int32_t w = std::max(1, i->width * height / i->height);
        if (centred) x -= w / 2;
        for (int32_t yy = 0; yy < height; yy++)
            for (int32_t xx = 0; xx < w; xx++) {
                int32_t sx = xx * i->width / w, sy = yy * i->height / height;
                // Full coverage is right here: the icon's pixels were already composited over the
                // background colour it was requested with.
                blend(x + xx, y + yy, i->pixels[sy * i->width + sx], 255);
            }
        *width = w;
    }
    // Compares squared distances, so no root is needed; the pen grows inwards from r. With r = 8
    // and pen = 3, pixels with d2 from 25 to 64 are painted.
    void ring(int32_t cx, int32_t cy, int32_t r, int32_t pen, uint32_t c) {
        for (int32_t y = -r; y <= r; y++)
            for (int32_t x = -r; x <= r; x++) {
                int32_t d2 = x * x + y * y;
                if (d2 <= r * r && d2 >= (r - pen) * (r - pen)) blend(cx + x, cy + y, c, 255);
            }
    }
    void cross(int32_t cx, int32_t cy, int32_t r, int32_t pen, uint32_t c) {
        for (int32_t t = -r; t <= r; t++)
            for (int32_t p = 0; p < pen; p++) {
                blend(cx + t, cy + t + p, c, 255);
                blend(cx + t, cy - t + p, c, 255);
            }
    }
};

// The words of `text` in lines no wider than `w`.
std::vector<std::string> wrap(Painter& p, const char* text, int32_t w, int32_t px) {
    std::vector<std::string> lines;
    std::string line, word;
    // Measures with the same '?' substitution and normal weight that the lines are later drawn
    // with; otherwise a line that fits here could be cut by text().
    auto width = [&](const std::string& s) {
        int32_t total = 0;
        for (unsigned char c : s) {
            HostCoverage g;
            if (host_font_coverage(c < 0x80 ? c : '?', px, kNormal, &g)) total += g.advance;
        }
        return total;
    };
    std::string all = text ? text : "";
    size_t at = 0;
    // The bound includes all.size(), so an empty text still makes one pass, with an empty word,
    // and yields no lines.
    while (at <= all.size()) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        word = all.substr(at, end - at);
        std::string tried = line.empty() ? word : line + " " + word;
        // A word wider than w still gets a line of its own, since an empty line accepts anything;
        // text() then cuts it with an ellipsis.
        if (!line.empty() && width(tried) > w) {
            lines.push_back(line);
            line = word;
        } else {
            line = tried;
        }
        at = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    (void)p;
    return lines;
}

// A row is 4u high. The icon leaves 3u/8 above and about as much below: at u = 19 it is 62 high,
// starting 7 down in a row of 76.
void draw_row(Painter& p, const SysuiItem& item, int32_t x, int32_t y, int32_t w, bool selected) {
    int32_t u = p.u, iw = 0;
    // The background must match the colour already painted under the row, as the icon's
    // transparent parts were filled with it. A selected and an unselected icon are therefore
    // separate cache entries.
    p.icon(sysui_icon_cached(item.icon_path, selected ? kSelection : kBackground), x, y + 3 * u / 8,
           4 * u - 3 * u / 4, false, &iw);
    int32_t tx = iw ? x + iw + 2 * u / 3 : x;
    int32_t tw = x + w - tx;
    p.text(item.title, tx, y + u / 8, tw, u, kNormal, kItemTitle, LEFT);
    p.text(item.subtitle, tx, y + u / 8 + u, tw, u, kNormal, kSubtitle, LEFT);
    p.text(item.info, tx, y + u / 8 + 2 * u, tw, 4 * u / 5, kNormal, kInfo, LEFT);
}

} // namespace

// Repaints the whole surface from the panel's state; the caller sets width and height beforehand.
// Everything is placed in units of u, and later steps paint over earlier ones.
void sysui_draw(const SysuiPanel& panel, SysuiSurface* s) {
    s->pixels.assign(static_cast<size_t>(s->width) * s->height, kBackground);
    int32_t W = s->width, H = s->height, u = sysui_unit(H);
    Painter p{s, u};
    p.fill(0, 0, W, 1, kBorder);
    p.fill(0, H - 1, W, 1, kBorder);
    p.fill(0, 0, 1, H, kBorder);
    p.fill(W - 1, 0, 1, H, kBorder);
    int32_t title_px = 3 * u / 2;
    p.text(panel.title ? panel.title : "", u, u / 2 + (2 * u - title_px) / 2, W - 2 * u, title_px, kSemibold,
           kTitle, LEFT);
    int32_t top_line = 2 * u + u / 2, bottom_line = H - 2 * u - u / 3;
    p.fill(u, top_line, W - 2 * u, 1, kSeparator);
    p.fill(u, bottom_line, W - 2 * u, 1, kSeparator);
    int32_t content = 3 * u;
    if (panel.kind == SYSUI_LIST) {
        // Takes the same height as this drawing, so the row count agrees with the 4u row step and
        // the 3u content start used below.
        SysuiListView v = sysui_list_view(H, panel.count, panel.selection);
        for (int32_t r = 0; r < v.visible && v.first + r < panel.count; r++) {
            int32_t i = v.first + r, y = content + r * 4 * u;
            bool selected = i == panel.selection;
            // The highlight comes before the row's text and icon, which it would otherwise cover.
            // It stops u/4 short of the next row.
            if (selected) p.fill(u / 2, y, W - u, 4 * u - u / 4, kSelection);
            draw_row(p, panel.items[i], u, y, W - 2 * u, selected);
        }
        if (v.counter) {
            std::string counter = std::to_string(panel.selection + 1) + " / " + std::to_string(panel.count);
            p.text(counter.c_str(), u, bottom_line - u, W - 2 * u, 4 * u / 5, kNormal, kInfo, RIGHT);
        }
    } else {
        int32_t y = content;
        if (panel.items) {
            int32_t iw = 0;
            p.icon(sysui_icon_cached(panel.items[0].icon_path, kBackground), W / 2, y, 4 * u, true, &iw);
            // Only an icon that was really drawn pushes the item's text down.
            if (iw) y += 4 * u + u / 4;
            p.text(panel.items[0].title, u, y, W - 2 * u, u, kNormal, kItemTitle, CENTRE);
            p.text(panel.items[0].subtitle, u, y + u, W - 2 * u, u, kNormal, kSubtitle, CENTRE);
            p.text(panel.items[0].info, u, y + 2 * u, W - 2 * u, 4 * u / 5, kNormal, kInfo, CENTRE);
            y += 3 * u + u / 2;
        }
        std::vector<std::string> lines = wrap(p, panel.text, W - 2 * u, u);
        // The text may use the space down to H - 5u, where a question's buttons begin; a notice
        // keeps the same limit. With H = 475, u = 19, y = 57 and three lines, room is 323, used is
        // 57 and the first line starts at 190.
        int32_t room = H - 5 * u - y, used = static_cast<int32_t>(lines.size()) * u;
        int32_t ly = y + std::max(0, (room - used) / 2);
        for (const std::string& l : lines) {
            // Lines that would reach into the button row are dropped.
            if (ly + u > H - 5 * u) break;
            p.text(l.c_str(), u, ly, W - 2 * u, u, kNormal, kTitle, CENTRE);
            ly += u;
        }
        if (panel.kind == SYSUI_QUESTION) {
            // The buttons lie evenly about the middle, from W/2 - 7u to W/2 - u and from W/2 + u
            // to W/2 + 7u. Their order matches the selection: 0 is Yes, 1 is No.
            int32_t by = H - 5 * u, bw = 6 * u, bh = 3 * u / 2;
            const int32_t xs[2] = {W / 2 - 7 * u, W / 2 + u};
            const char* caps[2] = {"Yes", "No"};
            for (int b = 0; b < 2; b++) {
                p.fill(xs[b], by, bw, bh, panel.selection == b ? kSelection : kButton);
                p.text(caps[b], xs[b], by + (bh - u) / 2, bw, u, kNormal, kItemTitle, CENTRE);
            }
        }
    }
    // Footer, right-aligned: [confirm glyph] caption, then [back glyph] "Back".
    int32_t fy = bottom_line + (H - bottom_line - u) / 2, pen = (u - 2) / 7 + 1, r = u / 2 - 1;
    // x is the right edge of the space still free. Each caption ends there, and its returned width
    // moves x left to make place for the glyph.
    int32_t x = W - u;
    if (panel.kind != SYSUI_NOTICE) {
        x -= p.text("Back", 0, fy, x, u, kNormal, kFooter, RIGHT);
        p.ring(x - u / 2 - u / 4, fy + u / 2, r, pen, kBackGlyph);
        x -= 2 * u;
    }
    const char* confirm =
        panel.kind == SYSUI_LIST ? (panel.select_label ? panel.select_label : "Select") : "OK";
    x -= p.text(confirm, 0, fy, x, u, kNormal, kFooter, RIGHT);
    p.cross(x - u / 2 - u / 4, fy + u / 2, r, pen, kConfirmGlyph);
}

std::vector<uint8_t> sysui_bmp(const SysuiSurface& s) {
    // At four bytes a pixel, each row is already a multiple of four, so the BMP needs no row
    // padding.
    uint32_t pixel_bytes = static_cast<uint32_t>(s.pixels.size() * 4);
    std::vector<uint8_t> out(kBmpFileHeader + kBmpInfoHeader + pixel_bytes, 0);
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = 'B', out[1] = 'M';
    put(2, static_cast<uint32_t>(out.size()), 4);
    put(10, kBmpFileHeader + kBmpInfoHeader, 4);
    put(14, kBmpInfoHeader, 4);
    put(18, static_cast<uint32_t>(s.width), 4);
    // A negative height marks the rows as top-down, the order in which the surface holds them.
    put(22, static_cast<uint32_t>(-s.height), 4);
    put(26, 1, 2);
    put(28, 32, 2);
    // On a little-endian host 0xAARRGGBB lies in memory as B, G, R, A, the order a 32-bit BMP
    // expects, so the pixels are copied whole.
    if (pixel_bytes) std::memcpy(out.data() + kBmpFileHeader + kBmpInfoHeader, s.pixels.data(), pixel_bytes);
    return out;
}
