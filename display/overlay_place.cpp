#include "display/overlay_place.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "src/core/process/env.h"

namespace {

constexpr size_t kPictureTextMax = 15;
constexpr uint32_t kPlaceShadowAlphaNum = 3, kPlaceShadowAlphaDen = 4;
constexpr int kAdvance = OVERLAY_GLYPH_W + 1;
constexpr float kCellW = OVERLAY_GLYPH_W, kCellH = OVERLAY_GLYPH_H;

struct Rect {
    double x, y, w, h;
};

constexpr float kRoundMagic = 12582912.0f;   // 1.5 * 2^23: adding it rounds a float to a whole number
constexpr float kExactIntegers = 4194304.0f; // 2^22: where that rounding holds

// floor(v + 0.5) without a library call (the baseline target has no rounding instruction), in
// floats as the quads keep them; beyond 2^22 pixels nothing is on screen and the value is kept.
float whole(float v) {
    float x = v + 0.5f;
    if (!(x > -kExactIntegers && x < kExactIntegers)) return x;
    float r = (x + kRoundMagic) - kRoundMagic;
    return r - static_cast<float>(r > x);
}

// Four lanes of floats (the compiler's vector extension: SSE on x86-64, no intrinsics).
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
// The same lanes at any 4-byte boundary, for the GPU records' fields.
typedef float F4u __attribute__((vector_size(16), aligned(4)));
typedef int32_t I4u __attribute__((vector_size(16), aligned(4)));

// whole() on four lanes, without branches.
F4 whole4(F4 v) {
    const F4 half = {0.5f, 0.5f, 0.5f, 0.5f}, magic = {kRoundMagic, kRoundMagic, kRoundMagic, kRoundMagic};
    const F4 one = {1, 1, 1, 1}, limit = {kExactIntegers, kExactIntegers, kExactIntegers, kExactIntegers};
    const I4 abs_mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    F4 x = v + half;
    F4 r = (x + magic) - magic;
    r -= reinterpret_cast<F4>(reinterpret_cast<I4>(one) & (r > x));
    I4 in_range = reinterpret_cast<F4>(reinterpret_cast<I4>(x) & abs_mask) < limit; // false for NaN too
    I4 xi = reinterpret_cast<I4>(x);
    return reinterpret_cast<F4>(xi ^ ((xi ^ reinterpret_cast<I4>(r)) & in_range));
}

// `w` × `h` fitted into `area` with its aspect kept, centred on whole pixels.
Rect fit(Rect area, double w, double h) {
    double s = std::min(area.w / w, area.h / h);
    double fw = w * s, fh = h * s;
    return {area.x + std::floor((area.w - fw) / 2), area.y + std::floor((area.h - fh) / 2), fw, fh};
}

OverlayPicture read_picture() {
    return overlay_parse_picture(env_get("PS3_PICTURE"));
}

uint32_t shadow_of(uint32_t colour) {
    return (colour & 0xFF) * kPlaceShadowAlphaNum / kPlaceShadowAlphaDen;
}

// Where placed quads go, one record at `at`. A run of rectangles writes every one and steps past
// the kept ones only, so that a dropped rectangle costs no branch; `at` is always within the cap.
struct PlacedSink {
    using Record = OverlayPlacedQuad;
    Record* out;
    void put(Record* at, F4 e, int32_t glyph, uint32_t colour) const {
        *at = {e[0], e[1], e[2], e[3], glyph, colour};
    }
};

// Clip-space records for a back buffer, written whole (three 16-byte stores, never read back).
struct RecordSink {
    using Record = OverlayQuad;
    Record* out;
    F4 scale, shift;
    const uint8_t (*font)[8] = overlay_font();
    RecordSink(OverlayQuad* o, uint32_t width, uint32_t height) : out(o) {
        float sx = 2.0f / static_cast<float>(width), sy = 2.0f / static_cast<float>(height);
        scale = F4{sx, -sy, sx, -sy};
        shift = F4{-1, 1, -1, 1};
    }
    void put(Record* at, F4 e, int32_t glyph, uint32_t colour) const {
        // Each 16 bytes formed in a register and stored whole: a record built in memory field by
        // field and copied out stalls on forwarding the narrow stores.
        const F4 cell = {0, 0, kCellW, kCellH};
        F4 clip = e * scale + shift;
        uint64_t rows = 0;
        if (glyph >= 0) std::memcpy(&rows, font[glyph & (OVERLAY_FONT_SLOTS - 1)], sizeof rows);
        I4 tail = {static_cast<int32_t>(colour), glyph < 0 ? static_cast<int32_t>(OVERLAY_QUAD_RECT) : glyph,
                   static_cast<int32_t>(static_cast<uint32_t>(rows)), static_cast<int32_t>(rows >> 32)};
        *reinterpret_cast<F4u*>(at->r) = clip;
        *reinterpret_cast<F4u*>(at->uv) = cell;
        *reinterpret_cast<I4u*>(&at->colour) = tail;
    }
};

template <typename Sink> struct Placer {
    Sink sink;
    int32_t max, n;
    bool put(float x0, float y0, float x1, float y1, int32_t glyph, uint32_t colour) {
        if (n >= max) return false;
        sink.put(sink.out + n++, F4{x0, y0, x1, y1}, glyph, colour);
        return true;
    }
};

// One pass of a 5 × 7 text: a quad per character that is not a space.
template <typename Sink>
bool text_pass(Placer<Sink>& p, const char* text, double left, double top, double k, uint32_t colour) {
    uint32_t i = 0;
    for (const char* c = text;; i++) {
        uint32_t slot = overlay_next_char(&c);
        if (slot == 0) return true;
        if (slot == ' ') continue;
        double x = left + kAdvance * k * i;
        if (!p.put(static_cast<float>(x), static_cast<float>(top),
                   static_cast<float>(x + OVERLAY_GLYPH_W * k), static_cast<float>(top + OVERLAY_GLYPH_H * k),
                   static_cast<int32_t>(slot), colour))
            return false;
    }
}

// The canvas on the back buffer: its scale and top-left corner, as (kx, ky, kx, ky), (ox, oy, ox, oy).
struct CanvasMap {
    F4 scale, offset;
};

CanvasMap map_canvas(OverlayPicture mode, uint32_t bb_width, uint32_t bb_height, uint32_t picture_width,
                     uint32_t picture_height) {
    double sw = picture_width, sh = picture_height;
    if (sw == 0 || sh == 0) {
        sw = std::max(bb_width, 1u);
        sh = std::max(bb_height, 1u);
    }
    Rect bb{0, 0, static_cast<double>(bb_width), static_cast<double>(bb_height)};
    // Fill and stretch place the overlay as fit does: on the picture with its own aspect.
    Rect area = fit(bb, sw, sh);
    if (mode == OVERLAY_PICTURE_4X3 && 3 * sw > 4 * sh + 0.5) {
        double s = area.h / sh;
        double window = std::floor((4 * sh + 1) / 3) * s;
        area.x += std::floor((area.w - window) / 2);
        area.w = window;
        double x1 = std::min(area.x + area.w, bb.w), y1 = std::min(area.y + area.h, bb.h);
        area.x = std::max(area.x, 0.0);
        area.y = std::max(area.y, 0.0);
        area.w = x1 - area.x;
        area.h = y1 - area.y;
    }
    Rect canvas =
        sw * OVERLAY_CANVAS_H == sh * OVERLAY_CANVAS_W ? area : fit(area, OVERLAY_CANVAS_W, OVERLAY_CANVAS_H);
    float kx = static_cast<float>(canvas.w / OVERLAY_CANVAS_W),
          ky = static_cast<float>(canvas.h / OVERLAY_CANVAS_H);
    float ox = static_cast<float>(canvas.x), oy = static_cast<float>(canvas.y);
    return {F4{kx, ky, kx, ky}, F4{ox, oy, ox, oy}};
}

// A run of rectangles from `*at`, stopping at a text item: the four edges of each at once, with
// no call and no branch per item but the item's kind, so the constants stay in registers (a call
// would clobber them). Each item places at most one quad, so the run is cut to the room left.
template <typename Sink>
int32_t place_rects(const CanvasMap& m, const OverlayItem* items, uint32_t count, uint32_t* at, Sink sink,
                    int32_t n, int32_t max) {
    using Record = typename Sink::Record;
    const F4 scale = m.scale, offset = m.offset;
    const OverlayItem* it = items + *at;
    const OverlayItem* const last = items + count;
    Record* w = sink.out + n;
    Record* const full = sink.out + max;
    while (it < last && w < full) {
        const OverlayItem* end = it + std::min(last - it, full - w);
        for (; it < end && !it->is_text; it++) {
            // x, y, w, h as one load; x + w and y + h in the upper lanes.
            F4 v;
            std::memcpy(&v, &it->x, sizeof v);
            F4 e = whole4((v + __builtin_shufflevector(F4{}, v, 0, 1, 4, 5)) * scale + offset);
            sink.put(w, e, OVERLAY_RECT_GLYPH, it->colour);
            // Kept only with width and height: both lanes' masks, all ones or none, step `w`.
            I4 ordered = e < __builtin_shufflevector(e, e, 2, 3, 2, 3);
            int32_t kept = (ordered & __builtin_shufflevector(ordered, ordered, 1, 1, 1, 1))[0];
            w = reinterpret_cast<Record*>(reinterpret_cast<char*>(w) + (kept & int32_t{sizeof(Record)}));
        }
        if (it < end) break; // a text item
    }
    *at = static_cast<uint32_t>(it - items);
    return static_cast<int32_t>(w - sink.out);
}

template <typename Sink> int32_t place(const CanvasMap& m, const OverlayLayer& list, Sink sink, int32_t max) {
    const float kx = m.scale[0], ky = m.scale[1], ox = m.offset[0], oy = m.offset[1];
    const uint32_t count = list.count; // the records written may alias the list for the compiler
    Placer<Sink> p{sink, max, 0};
    for (uint32_t i = 0; i < count && p.n < max; i++) {
        // Most lists are mostly rectangles (glyph runs among them).
        p.n = place_rects(m, list.items, count, &i, sink, p.n, max);
        if (i >= count || p.n >= max) break;
        const OverlayItem& it = list.items[i];
        if (it.text >= OVERLAY_TEXT_POOL) continue;
        const char* text = list.text + it.text;
        double k = std::max(1.0, std::floor(static_cast<double>(it.scale * ky) + 0.5));
        uint32_t n = 0;
        for (const char* c = text; overlay_next_char(&c);)
            n++;
        double span = static_cast<double>(kAdvance * n - 1) * k;
        double left = whole(it.x * kx + ox), top = whole(it.y * ky + oy);
        if (it.flags & OVERLAY_RIGHT)
            left -= span;
        else if (it.flags & OVERLAY_CENTRE)
            left -= std::floor(span / 2 + 0.5);
        if (it.flags & OVERLAY_SHADOW && !text_pass(p, text, left + k, top + k, k, shadow_of(it.colour)))
            break;
        if (!text_pass(p, text, left, top, k, it.colour)) break;
    }
    return p.n;
}

} // namespace

OverlayPicture overlay_parse_picture(const char* text) {
    if (!text) return OVERLAY_PICTURE_FIT;
    char v[kPictureTextMax + 1] = {};
    for (size_t i = 0; i < kPictureTextMax && text[i]; i++)
        v[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    auto is = [&v](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (std::strcmp(v, n) == 0) return true;
        return false;
    };
    if (is({"fill", "zoom", "1"})) return OVERLAY_PICTURE_FILL;
    if (is({"stretch", "2"})) return OVERLAY_PICTURE_STRETCH;
    if (is({"4x3", "4:3", "43", "3"})) return OVERLAY_PICTURE_4X3;
    return OVERLAY_PICTURE_FIT;
}

OverlayPicture overlay_picture() {
    return env_cached<OverlayPicture, read_picture>();
}

int32_t overlay_place_items(const OverlayLayer& list, uint32_t bb_width, uint32_t bb_height,
                            uint32_t picture_width, uint32_t picture_height, OverlayPlacedQuad* out,
                            int32_t max) {
    return overlay_place_items_in(overlay_picture(), list, bb_width, bb_height, picture_width, picture_height,
                                  out, max);
}

int32_t overlay_place_items_in(OverlayPicture mode, const OverlayLayer& list, uint32_t bb_width,
                               uint32_t bb_height, uint32_t picture_width, uint32_t picture_height,
                               OverlayPlacedQuad* out, int32_t max) {
    return place(map_canvas(mode, bb_width, bb_height, picture_width, picture_height), list, PlacedSink{out},
                 max);
}

int32_t overlay_place_records(OverlayPicture mode, const OverlayLayer& list, uint32_t bb_width,
                              uint32_t bb_height, uint32_t picture_width, uint32_t picture_height,
                              OverlayQuad* out, int32_t max) {
    RecordSink sink{out, bb_width, bb_height};
    return place(map_canvas(mode, bb_width, bb_height, picture_width, picture_height), list, sink, max);
}

void overlay_write_quads(const OverlayPlacedQuad* placed, int32_t n, uint32_t width, uint32_t height,
                         OverlayQuad* out) {
    const RecordSink sink{out, width, height};
    for (int32_t i = 0; i < n; i++) {
        const OverlayPlacedQuad& q = placed[i];
        sink.put(out + i, F4{q.x0, q.y0, q.x1, q.y1}, q.glyph, q.colour);
    }
}

void overlay_test_pattern(OverlayLayer* out) {
    static const char* const kWhiteLine = "!\"#%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_";
    static const char* const kOrangeLine =
        "abcdefghijklmnopqrstuvwxyz|~ \x01\x02\x03\x04\x05\x06\x07\x08\x09 \xC3\x84\xC3\x96\xC3\x9C\xC3\x9F"
        "\xC3\xA4\xC3\xB6\xC3\xBC";
    struct Line {
        float x, y;
        uint32_t colour;
        uint8_t flags;
        const char* text;
    };
    constexpr uint32_t kWhite = 0xFFFFFFFF, kOrange = 0xFF8000FF, kLightGreen = 0x80FF80FF,
                       kLightRed = 0xFF8080FF;
    constexpr float kScale = 2;
    const Line lines[] = {
        {16, 16, kWhite, 0, kWhiteLine},
        {16, 40, kOrange, 0, kOrangeLine},
        {1228, 300, kLightGreen, OVERLAY_RIGHT | OVERLAY_SHADOW,
         "RIGHT +12 \xC3\x84\xC3\x96\xC3\x9C\xC3\x9F"},
        {640, 300, kLightRed, OVERLAY_CENTRE | OVERLAY_SHADOW, "CENTER -10"},
    };
    out->count = out->text_used = 0;
    for (const Line& l : lines) {
        size_t size = std::strlen(l.text) + 1;
        std::memcpy(out->text + out->text_used, l.text, size);
        out->items[out->count++] = {l.x, l.y, 0, 0, kScale, l.colour, out->text_used, 1, l.flags};
        out->text_used += static_cast<uint32_t>(size);
    }
}
