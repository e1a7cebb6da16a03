/*
 * Rasterises one character at a time through GDI, in two forms: a one-bit glyph cell and an 8-bit
 * coverage map. Both draw white text on black into a 32-bit DIB and then read the pixels straight
 * from its memory. The glyph form tries a list of faces until one has the character, while the
 * coverage form uses a single face at a caller-chosen height and weight. Nothing is cached: each
 * call creates its own DC, bitmap and font and frees them before returning.
 */
#include "host/font.h"

#include <windows.h>

#include <mutex>

namespace {

// A negative height asks GDI for an em height of 12 pixels, not a cell height.
constexpr int kHeight = -12;
// Order matters: the first face that can draw the character wins.
const wchar_t* const kFaces[] = {L"Segoe UI",           L"Yu Gothic UI",     L"Malgun Gothic",
                                 L"Microsoft YaHei UI", L"Noto Sans CJK JP", L"Noto Sans CJK KR",
                                 L"Arial Unicode MS"};
constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = RGB(0, 0, 0);

// One character with one face: it must have a glyph and an extent of 1 to 16 pixels.
bool draw(HDC dc, const uint32_t* pixels, const wchar_t* face, wchar_t c, HostGlyph* out) {
    HFONT font =
        CreateFontW(kHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, face);
    if (!font) return false;
    HGDIOBJ old = SelectObject(dc, font);
    // 0xFFFF is also the mark GDI writes for a character the font lacks.
    WORD index = 0xFFFF;
    SIZE extent{};
    // All tests run before any drawing, so a rejected face leaves the bitmap untouched for the
    // next one.
    bool ok = GetGlyphIndicesW(dc, &c, 1, &index, GGI_MARK_NONEXISTING_GLYPHS) == 1 && index != 0xFFFF &&
              GetTextExtentPoint32W(dc, &c, 1, &extent) && extent.cx >= 1 && extent.cx <= HOST_GLYPH_CELL;
    if (ok) {
        SetTextColor(dc, kWhite);
        SetBkColor(dc, kBlack);
        SetBkMode(dc, OPAQUE);
        TextOutW(dc, 0, 0, &c, 1);
        // GDI may batch the text call; without the flush the loop could read pixels not yet drawn.
        GdiFlush();
        *out = {static_cast<uint32_t>(extent.cx), {}};
        // Bit x of a row is column x, so the leftmost pixel is the lowest bit: ink in columns 0
        // and 3 gives 9. The mask ignores the top byte, which carries no colour.
        for (int y = 0; y < HOST_GLYPH_CELL; y++)
            for (int x = 0; x < HOST_GLYPH_CELL; x++)
                if (pixels[y * HOST_GLYPH_CELL + x] & 0x00FFFFFF)
                    out->rows[y] |= static_cast<uint16_t>(1u << x);
    }
    // A font still selected into a DC cannot be deleted, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(font);
    return ok;
}

} // namespace

bool host_font_glyph(uint32_t code_point, HostGlyph* out) {
    // The character is drawn as one UTF-16 unit, so code points beyond 0xFFFF are refused.
    if (code_point > 0xFFFF) return false;
    static std::mutex lock; // one memory DC at a time
    std::lock_guard<std::mutex> hold(lock);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return false;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = HOST_GLYPH_CELL;
    bi.bmiHeader.biHeight = -HOST_GLYPH_CELL; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
        HGDIOBJ old = SelectObject(dc, bitmap);
        for (const wchar_t* face : kFaces)
            if ((ok = draw(dc, static_cast<const uint32_t*>(bits), face, static_cast<wchar_t>(code_point),
                           out)))
                break;
        SelectObject(dc, old);
        DeleteObject(bitmap);
    }
    DeleteDC(dc);
    return ok;
}

// "Segoe UI" in grey (antialiased) quality, white on black in a DIB; the red channel is the coverage.
bool host_font_coverage(uint32_t code_point, int32_t pixel_height, int32_t weight, HostCoverage* out) {
    if (code_point > 0xFFFF || pixel_height < 1) return false;
    // Separate from the lock in host_font_glyph, so the two functions do not block each other.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    wchar_t c = static_cast<wchar_t>(code_point);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return false;
    HFONT font =
        CreateFontW(-pixel_height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    HGDIOBJ old_font = font ? SelectObject(dc, font) : nullptr;
    SIZE extent{};
    // Measured before the bitmap exists, because the advance becomes the bitmap's width.
    bool ok = font && GetTextExtentPoint32W(dc, &c, 1, &extent) && extent.cx >= 1;
    if (ok) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = extent.cx;
        bi.bmiHeader.biHeight = -pixel_height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        ok = bitmap != nullptr;
        if (ok) {
            HGDIOBJ old = SelectObject(dc, bitmap);
            SetTextColor(dc, kWhite);
            SetBkColor(dc, kBlack);
            SetBkMode(dc, OPAQUE);
            TextOutW(dc, 0, 0, &c, 1);
            GdiFlush();
            out->advance = extent.cx;
            out->height = pixel_height;
            // Rows follow each other without padding: with an advance of 7, the pixel at x 2, y 1
            // is element 9.
            out->alpha.resize(static_cast<size_t>(extent.cx) * pixel_height);
            const uint32_t* px = static_cast<const uint32_t*>(bits);
            // A half-covered pixel 0x00808080 shifts to 0x8080, and the cast keeps 0x80, or 128.
            for (size_t i = 0; i < out->alpha.size(); i++)
                out->alpha[i] = static_cast<uint8_t>(px[i] >> 16);
            SelectObject(dc, old);
            DeleteObject(bitmap);
        }
    }
    if (font) {
        SelectObject(dc, old_font);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return ok;
}
