// System-font glyphs for overlay text outside the built-in font: rasterised once each and kept
// in a 512-entry ring, failures too.
#include <cstring>
#include <shared_mutex>

#include "display/overlay.h"
#include "host/font.h"

namespace {

constexpr uint32_t kMaxBmp = 0xFFFF;
constexpr size_t kMaxText = OVERLAY_TEXT_POOL;

// `used` grows to 512 and stays there. `next` is the slot to write, so a full cache loses its
// oldest stored entry, however recently it was read.
struct GlyphCache {
    std::shared_mutex lock;
    OverlayGlyph entries[OVERLAY_GLYPH_CACHE];
    uint32_t used, next;
};

// Never freed, so it stays usable while static objects are destroyed at exit.
GlyphCache& cache() {
    static GlyphCache* c = new GlyphCache{};
    return *c;
}

// The caller must hold `c.lock`, shared or exclusive.
bool find(GlyphCache& c, uint32_t code_point, OverlayGlyph* out) {
    for (uint32_t i = 0; i < c.used; i++)
        if (c.entries[i].code_point == code_point) {
            *out = c.entries[i];
            return true;
        }
    return false;
}

bool refused(uint32_t cp) {
    return cp > kMaxBmp || (cp >= 0xD800 && cp <= 0xDFFF);
}

// Every character of a valid text has a usable glyph (rasterised now when `rasterise`).
bool all_glyphs(const char* utf8, bool rasterise) {
    if (!utf8 || std::strlen(utf8) >= kMaxText) return false;
    // The whole text is checked first, so a text broken near its end rasterises nothing and the
    // loop below can ignore the decode result.
    for (const char* p = utf8; *p;)
        if (uint32_t cp = 0; !overlay_next_code_point(&p, &cp)) return false;
    if (!overlay_text_needs_glyphs(utf8)) return true;
    OverlayGlyph g;
    for (const char* p = utf8; *p;) {
        uint32_t cp = 0;
        overlay_next_code_point(&p, &cp);
        if (!overlay_glyph_get(cp, &g, rasterise)) return false;
    }
    return true;
}

} // namespace

// `out` is written only when an entry is found or stored; a refused code point, or an uncached one
// without `rasterise`, leaves it untouched.
uint32_t overlay_glyph_get(uint32_t code_point, OverlayGlyph* out, bool rasterise) {
    if (refused(code_point)) return 0;
    GlyphCache& c = cache();
    {
        std::shared_lock<std::shared_mutex> hold(c.lock);
        if (find(c, code_point, out)) return out->ok;
    }
    if (!rasterise) return 0;
    // Rasterised without the lock, so other threads can go on reading the cache meanwhile.
    HostGlyph h{};
    OverlayGlyph g{code_point, 0, 0, {}};
    if (host_font_glyph(code_point, &h)) {
        g.ok = 1;
        g.advance = h.advance;
        std::memcpy(g.rows, h.rows, sizeof g.rows);
    }
    std::unique_lock<std::shared_mutex> hold(c.lock);
    if (!find(c, code_point, out)) { // another thread may have stored it meanwhile
        c.entries[c.next] = g;
        c.next = (c.next + 1) % OVERLAY_GLYPH_CACHE;
        if (c.used < OVERLAY_GLYPH_CACHE) c.used++;
        *out = g;
    }
    return out->ok;
}

bool overlay_text_ready(const char* utf8) {
    return all_glyphs(utf8, false);
}
bool overlay_text_prepare(const char* utf8) {
    return all_glyphs(utf8, true);
}

float overlay_text_width(const char* utf8, float scale) {
    if (!utf8) return 0;
    if (!overlay_text_needs_glyphs(utf8)) {
        uint32_t n = 0;
        for (const char* p = utf8; overlay_next_char(&p);)
            n++;
        // Each character takes 6 units, the last one 5: three characters at scale 2 give 2 * 17 =
        // 34. The test for 0 keeps the unsigned 6 * n - 1 from wrapping.
        return n ? scale * static_cast<float>(6 * n - 1) : 0;
    }
    uint32_t sum = 0;
    OverlayGlyph g;
    for (const char* p = utf8; *p;) {
        uint32_t cp = 0;
        // Nothing is rasterised here, so an uncached glyph makes the width 0; overlay_text_prepare
        // has to come first.
        if (!overlay_next_code_point(&p, &cp) || !overlay_glyph_get(cp, &g, false)) return 0;
        sum += g.advance;
    }
    // An advance counts half units: a sum of 32 at scale 1 is 16 wide.
    return static_cast<float>(sum) * scale / 2;
}
