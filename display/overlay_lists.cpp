// The overlay's layers, its build list and the text layout.
#include <cstring>

#include "display/overlay.h"

namespace {

constexpr uint32_t kBaseLayer = 0, kShownInstead = 1, kOnTop = 2;
// A shadow keeps only the text's alpha, at three quarters: 0xFF becomes 191, and the colour bytes
// stay zero, which is black.
constexpr uint32_t kShadowAlphaNum = 3, kShadowAlphaDen = 4;

// Belongs to the one thread that builds: no lock.
struct Builder {
    OverlayLayer list;
    bool building;
    uint32_t layer;
};

Builder& builder() {
    static Builder* b = new Builder{};
    return *b;
}

bool append_item(OverlayLayer& l, const OverlayItem& item) {
    if (l.count >= OVERLAY_MAX_ITEMS) return false;
    l.items[l.count++] = item;
    return true;
}

// The caller holds o.lock. The combined layer is rebuilt from scratch: the base is copied, then
// the top layer goes in whole or not at all, so no top item appears without its string.
void recompose(OverlayLists& o) {
    const OverlayLayer& base = o.layers[kShownInstead].count ? o.layers[kShownInstead] : o.layers[kBaseLayer];
    const OverlayLayer& top = o.layers[kOnTop];
    OverlayLayer& c = o.combined;
    c.count = base.count;
    c.text_used = base.text_used;
    std::memcpy(c.items, base.items, base.count * sizeof(OverlayItem));
    std::memcpy(c.text, base.text, base.text_used);
    if (top.count == 0 || base.count + top.count > OVERLAY_MAX_ITEMS ||
        base.text_used + top.text_used > OVERLAY_TEXT_POOL)
        return;
    for (uint32_t i = 0; i < top.count; i++) {
        OverlayItem item = top.items[i];
        // Text offsets count from the start of their own layer's pool. With 12 bytes of base text
        // in front, a top offset of 5 becomes 17.
        if (item.is_text) item.text += base.text_used;
        c.items[c.count++] = item;
    }
    std::memcpy(c.text + c.text_used, top.text, top.text_used);
    c.text_used += top.text_used;
}

// One pass of a text drawn from glyphs: a rectangle for every run of set pixels in every row.
bool glyph_pass(OverlayLayer& l, const char* utf8, float x0, float y, float t, uint32_t colour) {
    float pen = 0;
    OverlayGlyph g;
    for (const char* p = utf8; *p;) {
        uint32_t cp = 0;
        // A failure here or a full list can leave rectangles of earlier glyphs in the layer; the
        // caller restores the count.
        if (!overlay_next_code_point(&p, &cp) || !overlay_glyph_get(cp, &g, false)) return false;
        for (int r = 0; r < 16; r++) {
            // Bit i is column i from the left. A row with just bits 1 and 2 set gives a single
            // rectangle at i = 1, two font pixels wide, where one per pixel would use up two
            // items.
            for (int i = 0; i < 16;) {
                if (!(g.rows[r] >> i & 1)) {
                    i++;
                    continue;
                }
                int j = i;
                while (j < 16 && (g.rows[r] >> j & 1))
                    j++;
                OverlayItem rect{x0 + pen + static_cast<float>(i) * t,
                                 y + static_cast<float>(r) * t,
                                 static_cast<float>(j - i) * t,
                                 t,
                                 0,
                                 colour,
                                 0,
                                 0,
                                 0};
                if (!append_item(l, rect)) return false;
                i = j;
            }
        }
        pen += static_cast<float>(g.advance) * t;
    }
    return true;
}

} // namespace

OverlayLists& overlay_lists() {
    static OverlayLists* o = new OverlayLists{};
    return *o;
}

const OverlayLayer& overlay_build_list() {
    return builder().list;
}

void overlay_begin() {
    overlay_begin_layer(kBaseLayer);
}

void overlay_begin_layer(uint32_t layer) {
    Builder& b = builder();
    // An unknown layer leaves building false, so the adds and the overlay_end that follow do
    // nothing. A begin without an end drops what was collected; the published layer is untouched
    // until overlay_end.
    b.building = layer < OVERLAY_LAYERS;
    if (!b.building) return;
    b.layer = layer;
    b.list.count = b.list.text_used = 0;
}

void overlay_add_rect(float x, float y, float w, float h, uint32_t colour) {
    Builder& b = builder();
    // Written as negations so that NaN is refused along with zero and negative sizes.
    if (!b.building || !(w > 0) || !(h > 0)) return;
    append_item(b.list, {x, y, w, h, 0, colour, 0, 0, 0});
}

void overlay_add_text(float x, float y, float scale, uint32_t colour, int32_t flags, const char* utf8) {
    Builder& b = builder();
    OverlayLayer& l = b.list;
    if (!b.building || !utf8 || !*utf8 || l.count >= OVERLAY_MAX_ITEMS) return;
    if (!(scale > 0)) scale = 1;
    uint8_t f = static_cast<uint8_t>(flags);
    if (!overlay_text_needs_glyphs(utf8)) {
        size_t size = std::strlen(utf8) + 1;
        // The size counts the terminator. The subtraction cannot wrap, as text_used never passes
        // the pool size.
        if (size > OVERLAY_TEXT_POOL - l.text_used) return;
        std::memcpy(l.text + l.text_used, utf8, size);
        append_item(l, {x, y, 0, 0, scale, colour, l.text_used, 1, f});
        l.text_used += static_cast<uint32_t>(size);
        return;
    }
    if (!overlay_text_prepare(utf8)) return;
    float width = overlay_text_width(utf8, scale);
    // Right wins when both flags are set. For x = 100 and a width of 40, the text begins at 60
    // right-aligned and at 80 centred.
    float x0 = f & OVERLAY_RIGHT ? x - width : f & OVERLAY_CENTRE ? x - width / 2 : x;
    float t = scale / 2;
    uint32_t before = l.count;
    uint32_t shadow = (colour & 0xFF) * kShadowAlphaNum / kShadowAlphaDen;
    bool ok = (!(f & OVERLAY_SHADOW) || glyph_pass(l, utf8, x0 + t, y + t, t, shadow)) &&
              glyph_pass(l, utf8, x0, y, t, colour);
    if (!ok) l.count = before; // nothing of a text that did not fit
}

void overlay_end() {
    Builder& b = builder();
    if (!b.building) return;
    b.building = false;
    OverlayLists& o = overlay_lists();
    // Held over the copy and the recompose, so that a reader under the same lock sees the old
    // combined list or the new one, not a mix.
    std::lock_guard<std::mutex> hold(o.lock);
    OverlayLayer& dst = o.layers[b.layer];
    dst.count = b.list.count;
    dst.text_used = b.list.text_used;
    std::memcpy(dst.items, b.list.items, b.list.count * sizeof(OverlayItem));
    std::memcpy(dst.text, b.list.text, b.list.text_used);
    recompose(o);
}

void overlay_clear_layer(uint32_t layer) {
    if (layer >= OVERLAY_LAYERS) return;
    Builder& b = builder();
    // Clearing the layer under construction also abandons its build, so a later overlay_end cannot
    // bring the old items back.
    if (b.building && b.layer == layer) b.building = false;
    OverlayLists& o = overlay_lists();
    std::lock_guard<std::mutex> hold(o.lock);
    o.layers[layer].count = o.layers[layer].text_used = 0;
    recompose(o);
}

void overlay_clear() {
    overlay_clear_layer(kBaseLayer);
}
