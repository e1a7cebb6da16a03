/*
 * Serves the guest's font calls: it opens fonts from a file, from guest memory or as a fontset
 * without data, measures their glyphs and draws them with stb_truetype. The guest holds a 16-byte
 * record whose first word is a slot number, and font_of turns that back into the host's Font on
 * each later call. Opening copies the bytes, and take_glyphs then decides whether the outlines can
 * be used; if not, the font still opens and answers with fixed proportions. Metrics and rendering
 * both go through metrics_locked, so they agree on the glyph and its box. Slots, renderers and the
 * initialised flag share one lock, which the calls take and the helpers expect to be held.
 */
#include "libs/cellFont.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/fs.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/kernel/cellfs_path.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace {

// Byte offsets in the guest's font record, which starts with the slot number and the fontset type,
// one word each.
constexpr uint32_t kRecordScaleX = 8, kRecordScaleY = 12;
// Byte offsets of the hhea fields read by take_glyphs, and the least size the table must have.
constexpr uint32_t kHheaAscent = 4, kHheaDescent = 6, kHheaLineGap = 8, kHheaMetrics = 34, kHheaBytes = 36;
constexpr uint32_t kPathRoom = 1024;
// stb_truetype trusts a font's counts: a glyph's points or a cmap's segments may be read past the
// end of the data by up to about half a megabyte. Fonts are kept in a host copy with this many zero
// bytes after them, so such reads stay inside it; composite glyphs nest at most kGlyphDepth deep.
constexpr uint32_t kSlack = 1u << 20;
constexpr int kGlyphDepth = 4;
// Fixed proportions of a font without glyph data.
constexpr float kBaseline = 0.8f, kLineAdvance = 1.2f, kWidth = 0.6f, kBearingY = 0.7f,
                kMissingAdvance = 0.5f;

// One font slot. Assigning Font{} closes it: that frees the bytes and clears `info`, which points
// into them. For the same reason `owned` must not be resized once take_glyphs has run.
struct Font {
    bool in_use = false;
    uint32_t fontset_type = 0;
    float scale_x = 1, scale_y = 1, weight = 0, slant = 0;
    // The bound renderer's index, or -1 for none.
    int32_t renderer = -1;
    std::vector<uint8_t> owned; // the font's bytes and kSlack zero bytes after them
    // The length of the real data without the slack; the bounds checks compare against this, not
    // against owned.size().
    uint32_t size = 0;
    bool glyphs = false; // stb_truetype took it, and its hhea and hmtx lie inside the data
    stbtt_fontinfo info{};
    // Offsets from the start of the data; table_of gives 0 for a table it cannot use.
    uint32_t hhea = 0, hmtx = 0, metrics_count = 0;
    int ascent = 0, descent = 0, line_gap = 0;
    const uint8_t* data() const { return owned.data(); }
};

// Guards the flag, the fonts and the renderers below. It is not recursive, so code that holds it
// must not call font_set_scale, font_glyph_metrics or font_render, which lock it themselves.
std::mutex g_lock;
bool g_initialised = false;
Font g_fonts[FONT_SLOTS];
bool g_renderers[FONT_RENDERERS];
// Atomic because float_arg is also called before the lock is taken, as in cellFontSetScalePixel.
std::atomic<bool> g_said_floats{false};

using Hold = std::lock_guard<std::mutex>;

// The first byte is widened before the shift: as a plain int, a byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
// The signed form, for values such as a descent: bytes FF 38 give -200.
int16_t be16s(const uint8_t* p) {
    return static_cast<int16_t>(p[0] << 8 | p[1]);
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The offset of table `tag` inside the data, 0 when it is missing or runs past the end.
uint32_t table_of(const Font& f, uint32_t start, const char* tag, uint32_t need) {
    const uint8_t* d = f.data();
    // A directory starts with a 12-byte header, its table count at byte 4, followed by 16-byte
    // entries. Sums are made in 64 bits so that an offset near 4 GB cannot wrap round and pass the
    // check.
    if (uint64_t{start} + 12 > f.size) return 0;
    uint32_t tables = be16(d + start + 4);
    for (uint32_t i = 0; i < tables; i++) {
        uint64_t at = uint64_t{start} + 12 + 16 * i;
        if (at + 16 > f.size) return 0;
        if (std::memcmp(d + at, tag, 4)) continue;
        uint32_t offset = be32(d + at + 8), length = be32(d + at + 12);
        // `need` is what the caller is going to read. The first entry with the tag decides: if its
        // range is bad or too short the table counts as missing, and later entries are not tried.
        if (uint64_t{offset} + need > f.size || uint64_t{offset} + length > f.size || length < need) return 0;
        return offset;
    }
    return 0;
}

// Every table of the directory at `start` lies inside the data.
bool directory_whole(const Font& f, uint32_t start) {
    const uint8_t* d = f.data();
    if (uint64_t{start} + 12 > f.size) return false;
    uint32_t tables = be16(d + start + 4);
    // Checked before the loop, so that reading the entries themselves stays inside the data.
    if (uint64_t{start} + 12 + 16ull * tables > f.size) return false;
    for (uint32_t i = 0; i < tables; i++) {
        const uint8_t* entry = d + start + 12 + 16 * i;
        if (uint64_t{be32(entry + 8)} + be32(entry + 12) > f.size) return false;
    }
    return true;
}

// TrueType outlines only (no CFF), a loca table that covers every glyph and a cmap inside the data.
bool outlines_usable(const Font& f, uint32_t start) {
    const stbtt_fontinfo& i = f.info;
    if (i.cff.size || !i.loca || !i.glyf || i.indexToLocFormat > 1 || i.numGlyphs <= 0) return false;
    // loca has one entry more than there are glyphs, since each glyph ends where the next begins.
    // With 100 glyphs that is 404 bytes in the long format and 202 in the short one.
    uint32_t loca_bytes = (static_cast<uint32_t>(i.numGlyphs) + 1) * (i.indexToLocFormat ? 4 : 2);
    uint32_t loca = table_of(f, start, "loca", loca_bytes), glyf = table_of(f, start, "glyf", 0);
    return loca && glyf && i.index_map > 0 && static_cast<uint32_t>(i.index_map) + 4 <= f.size;
}

// The glyph's outline, and every component of a composite, lies inside the data and nests at most
// kGlyphDepth deep (a composite that names itself would recurse without end).
bool glyph_whole(const Font& f, int glyph, int depth) {
    // The first glyph is at depth 0, so components down to depth 4 are accepted and depth 5 is
    // refused. Component numbers come from the font's data, hence the range check on each level.
    if (depth > kGlyphDepth || glyph < 0 || glyph >= f.info.numGlyphs) return false;
    int at = stbtt__GetGlyfOffset(&f.info, glyph);
    if (at < 0) return true; // no outline
    const uint8_t* loca = f.data() + f.info.loca;
    // The following loca entry marks the glyph's end. The short format stores half the offset, so
    // it is doubled: a stored 150 means byte 300 of glyf.
    uint64_t end = f.info.indexToLocFormat ? f.info.glyf + uint64_t{be32(loca + 4 * glyph + 4)}
                                           : f.info.glyf + 2ull * be16(loca + 2 * glyph + 2);
    // Ten bytes are the glyph header: the contour count and the box.
    if (end > f.size || static_cast<uint64_t>(at) + 10 > end) return false;
    // A contour count of zero or more is a simple outline with no components to follow; a negative
    // one marks a composite.
    if (be16s(f.data() + at) >= 0) return true;
    for (uint64_t p = static_cast<uint64_t>(at) + 10;;) {
        if (p + 4 > end) return false;
        uint16_t flags = be16(f.data() + p), component = be16(f.data() + p + 2);
        if (!glyph_whole(f, component, depth + 1)) return false;
        // Steps over one component: 4 bytes of flags and glyph number, then two arguments as words
        // (flag 1) or bytes, then a transform of 2, 4 or 8 bytes if there is one. Flags 0x29 give
        // 4 + 4 + 2 = 10 bytes, with another component after them.
        p += 4 + (flags & 1 ? 4 : 2) + (flags & 8 ? 2 : flags & 0x40 ? 4 : flags & 0x80 ? 8 : 0);
        // Flag 0x20 says that another component follows. The last one is also measured against the
        // end, because its arguments and transform have not been checked yet.
        if (!(flags & 0x20)) return p <= end;
    }
}

// Whether the font's glyph data can be used: stb_truetype takes it, its tables lie inside the
// data, its hhea and hmtx too, and its ascent - descent is not 0 (the pixel scale divides by it).
void take_glyphs(Font& f) {
    // Stays false on each early return below, which leaves the font open but on the fixed
    // proportions.
    f.glyphs = false;
    // Index 0 picks the first font when the data is a collection.
    int start = stbtt_GetFontOffsetForIndex(f.data(), 0);
    if (start < 0 || static_cast<uint32_t>(start) >= f.size ||
        !directory_whole(f, static_cast<uint32_t>(start)))
        return;
    // The directory has to be checked before this call, because stbtt_InitFont follows the table
    // offsets without knowing the data's size.
    if (!stbtt_InitFont(&f.info, f.data(), start) || !outlines_usable(f, static_cast<uint32_t>(start)))
        return;
    f.hhea = table_of(f, static_cast<uint32_t>(start), "hhea", kHheaBytes);
    if (!f.hhea) return;
    const uint8_t* h = f.data() + f.hhea;
    f.ascent = be16s(h + kHheaAscent);
    f.descent = be16s(h + kHheaDescent);
    f.line_gap = be16s(h + kHheaLineGap);
    f.metrics_count = be16(h + kHheaMetrics);
    // Only the full 4-byte records are required here; the bearings that may follow them are
    // checked per glyph in metrics_locked.
    f.hmtx = table_of(f, static_cast<uint32_t>(start), "hmtx", 4 * f.metrics_count);
    // A count of 0 is refused because metrics_locked falls back on record count - 1.
    f.glyphs = f.hmtx && f.metrics_count && f.ascent != f.descent;
}

// Fills the guest's 16-byte record. The host's Font stays the source for metrics and drawing, so
// the guest writing to the scale words does not by itself change them.
void write_record(uint32_t record, uint32_t id, const Font& f) {
    hle_store_be32(record, id);
    hle_store_be32(record + 4, f.fontset_type);
    uint32_t x, y;
    std::memcpy(&x, &f.scale_x, 4);
    std::memcpy(&y, &f.scale_y, 4);
    hle_store_be32(record + kRecordScaleX, x);
    hle_store_be32(record + kRecordScaleY, y);
}

// Goes through the float's bit pattern so that it is stored as a big-endian word: 1.0 becomes
// 0x3F800000.
void store_float(uint32_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    hle_store_be32(at, bits);
}
float load_float(uint32_t at) {
    uint32_t bits = vm_read32(at);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// Finds the slot behind a guest record, with g_lock held. The number comes from guest memory, so
// it must be in range and name an open slot before it is used. A null record, or one outside guest
// space, gives nullptr.
Font* font_of(uint32_t record) {
    if (!record || !vm_base || !vm_in_guest_space(record, 16)) return nullptr;
    uint32_t id = vm_read32(record);
    return id < FONT_SLOTS && g_fonts[id].in_use ? &g_fonts[id] : nullptr;
}

// Takes the lowest free slot, with g_lock held. The slot is marked as used before the font is
// loaded, so a caller that fails afterwards has to give it back.
Font* take_slot(uint32_t* id) {
    for (uint32_t i = 0; i < FONT_SLOTS; i++)
        if (!g_fonts[i].in_use) {
            g_fonts[i] = Font{};
            g_fonts[i].in_use = true;
            *id = i;
            return &g_fonts[i];
        }
    return nullptr;
}

// Pixels per font unit, chosen so that ascent to descent spans scale_y pixels: at 32, an ascent of
// 1638 and a descent of -410 give 32 / 2048 = 1/64. Call it only when `glyphs` is set, which
// guarantees a divisor other than 0.
float pixel_scale(const Font& f) {
    return f.scale_y / static_cast<float>(f.ascent - f.descent);
}

// Floating-point argument `n` of the current guest call; `keep` when the game library does not
// hand its floating-point registers over (said once).
float float_arg(uint32_t n, float keep) {
    // Without a current context there are no registers to read either, so that case also returns
    // `keep`.
    const PpuContext* ctx = ppu_current_context();
    if (ppu_game.fpr && ctx) return static_cast<float>(ppu_game.fpr(ctx, n));
    if (!g_said_floats.exchange(true))
        std::printf("[cellFont] the game library hands over no floating-point arguments: scales, effects and "
                    "glyph positions keep their values\n");
    return keep;
}

// The glyph's metrics and box in pixels; false when the font has no glyph for the code.
struct Glyph {
    // 0 means that there is no glyph to draw.
    int index = 0;
    // The box in whole pixels from the pen position, y growing downwards, so y0 is negative for a
    // glyph that rises above the baseline.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Fills the eight metrics words: width, height, horizontal bearing x and y, horizontal advance,
// two vertical bearings left at 0, and the vertical advance. The caller holds g_lock and passes a
// fresh Glyph, which keeps its index of 0 on the paths without an outline.
void metrics_locked(const Font& f, uint32_t code, FontGlyphMetrics* m, Glyph* g) {
    std::memset(m, 0, sizeof *m);
    // With no glyph data each code gets the same box, whatever the character: at a scale of 20 by
    // 20 it is 12 wide and 16 high, and the line advances by 20.
    if (!f.glyphs) {
        const float words[8] = {
            kWidth * f.scale_x, kBaseline * f.scale_y, 0, kBearingY * f.scale_y, kWidth * f.scale_x, 0, 0,
            f.scale_y};
        std::memcpy(m->words, words, sizeof words);
        return;
    }
    g->index = stbtt_FindGlyphIndex(&f.info, static_cast<int>(code));
    if (g->index && !glyph_whole(f, g->index, 0)) g->index = 0; // a damaged outline counts as none
    if (!g->index) {
        // A character the font lacks has no box but still moves the pen, by half of scale_x, so
        // the text after it does not pile up on one spot.
        m->words[4] = kMissingAdvance * f.scale_x;
        return;
    }
    uint32_t n = f.metrics_count, gi = static_cast<uint32_t>(g->index);
    const uint8_t* hmtx = f.data() + f.hmtx;
    // Glyphs past the last full record share its advance and have only a 2-byte bearing of their
    // own. With n = 3, glyph 5 takes its advance from record 2, at byte 8, and its bearing from
    // byte 12 + 2 * 2 = 16.
    int advance = be16s(hmtx + 4 * (gi < n ? gi : n - 1));
    uint64_t bearing_at = gi < n ? 4ull * gi + 2 : 4ull * n + 2ull * (gi - n);
    // take_glyphs vouched only for the full records, so a bearing beyond the data reads as 0.
    int bearing = f.hmtx + bearing_at + 2 <= f.size ? be16s(hmtx + bearing_at) : 0;
    float s = pixel_scale(f);
    int bx0, by0, bx1, by1;
    // Fails for a glyph without an outline, such as a space; the box then stays 0 by 0 while the
    // advance still counts.
    if (stbtt_GetGlyphBox(&f.info, g->index, &bx0, &by0, &bx1, &by1)) {
        g->x0 = static_cast<int>(std::floor(bx0 * s));
        // Font units grow upwards and pixels downwards, so the top comes from -by1 and the bottom
        // from -by0. Rounding outwards keeps partly covered pixels: at 1/64, by1 = 1000 gives -16
        // and by0 = -200 gives 4, a height of 20.
        g->y0 = static_cast<int>(std::floor(-by1 * s));
        g->x1 = static_cast<int>(std::ceil(bx1 * s));
        g->y1 = static_cast<int>(std::ceil(-by0 * s));
    }
    const float words[8] = {static_cast<float>(g->x1 - g->x0),
                            static_cast<float>(g->y1 - g->y0),
                            bearing * s,
                            static_cast<float>(-g->y0),
                            advance * s,
                            0,
                            0,
                            static_cast<float>(g->y1 - g->y0)};
    std::memcpy(m->words, words, sizeof words);
}

void store_metrics(uint32_t at, const FontGlyphMetrics& m, bool vertical) {
    // Where each output word comes from in the vertical form: width and height stay in front, then
    // the vertical bearings and advance (5, 6, 7) precede the horizontal ones (2, 3, 4).
    static constexpr int kVertical[8] = {0, 1, 5, 6, 7, 2, 3, 4};
    for (int i = 0; i < 8; i++)
        store_float(at + 4 * i, m.words[vertical ? kVertical[i] : i]);
}

// Shared by both metrics calls. The output range is checked first, so a bad pointer is reported
// even before the library is initialised. The result is built in a local and reaches the guest
// only on success.
uint32_t metrics_call(uint64_t r3, uint64_t r4, uint64_t r5, bool vertical) {
    uint32_t out = hle_u32(r5);
    if (!out || !vm_in_guest_space(out, 32)) return FONT_EINVAL;
    FontGlyphMetrics m;
    if (uint32_t e = font_glyph_metrics(hle_u32(r3), hle_u32(r4), &m)) return e;
    store_metrics(out, m, vertical);
    return 0;
}

// The bitmap onto the surface: coverage into the first byte of each covered pixel inside it.
struct Surface {
    // In the order of the guest's five words; `pitch` is the bytes from one row to the next and
    // `pixel` the bytes from one pixel to the next.
    uint32_t buffer, pitch, pixel, width, height;
};
// The caller has already checked that the whole surface lies in guest space, so clipping to its
// width and height is enough to keep the writes inside it.
void blit(const Surface& s, const uint8_t* bitmap, int w, int h, int left, int top) {
    for (int y = 0; y < h; y++) {
        // In 64 bits, so that a position far off the surface cannot overflow when the row is
        // added.
        int64_t row = int64_t{top} + y;
        if (row < 0 || row >= s.height) continue;
        for (int x = 0; x < w; x++) {
            int64_t column = int64_t{left} + x;
            uint8_t c = bitmap[y * w + x];
            // Zero coverage is skipped, not written, so the empty corners of one glyph's box do
            // not erase its neighbour.
            if (column < 0 || column >= s.width || !c) continue;
            // With a pitch of 256 and 4 bytes per pixel, row 2 and column 3 land at buffer + 512 +
            // 12.
            vm_write8(static_cast<uint32_t>(s.buffer + row * s.pitch + column * s.pixel), c);
        }
    }
}

} // namespace

// A second call is refused until cellFontEnd, so it cannot drop fonts that are still open.
uint64_t cellFontInit(HLE_ARGS) {
    std::printf("[cellFont] Init()\n");
    Hold hold(g_lock);
    if (g_initialised) return FONT_EALREADY;
    for (Font& f : g_fonts)
        f = Font{};
    std::memset(g_renderers, 0, sizeof g_renderers);
    g_initialised = true;
    return 0;
}

// Closes the fonts still open and frees their data. The renderers are left as they are, because
// the next cellFontInit clears them.
uint64_t cellFontEnd(HLE_ARGS) {
    std::printf("[cellFont] End()\n");
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    for (Font& f : g_fonts)
        f = Font{};
    g_initialised = false;
    return 0;
}

uint64_t cellFontOpenFontFile(HLE_ARGS) {
    uint32_t record = hle_u32(r3), path_at = hle_u32(r4);
    char path[kPathRoom];
    guest_read_text(path_at, path, sizeof path);
    std::printf("[cellFont] OpenFontFile(%s)\n", path_at ? path : "(null)");
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    if (!path_at || !record || !vm_in_guest_space(record, 16)) return FONT_EINVAL;
    uint32_t id;
    Font* f = take_slot(&id);
    if (!f) return FONT_ENOMEM;
    // The guest path goes through the file library's mapping, as its own files do.
    char host[CELLFS_MAP_PATH_MAX];
    std::FILE* file = cellfs_map_path(host, path) == FS_PATH_OK ? host_fs_open(host, "rb") : nullptr;
    if (!file) {
        // Nothing but this flag has been set in the slot yet, so clearing it is enough to give the
        // slot back.
        f->in_use = false;
        std::printf("[cellFont] Cannot open font file: %s\n", path);
        return FONT_EOPEN;
    }
    host_fs_seek(file, 0, SEEK_END);
    int64_t length = host_fs_tell(file);
    host_fs_seek(file, 0, SEEK_SET);
    // A failed tell gives a negative length, which must be caught before it is turned into a size.
    bool read = length >= 0 && static_cast<uint64_t>(length) <= FONT_FILE_MAX;
    try {
        if (read) f->owned.assign(static_cast<size_t>(length) + kSlack, 0);
    } catch (const std::bad_alloc&) {
        read = false;
    }
    // A short read counts as a failure, since the rest of the buffer would be zeros posing as font
    // data.
    read = read &&
           std::fread(f->owned.data(), 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
    std::fclose(file);
    // A file that is too large, a failed allocation and a short read end here alike, with the slot
    // emptied and FONT_ENOMEM returned.
    if (!read) {
        *f = Font{};
        return FONT_ENOMEM;
    }
    f->size = static_cast<uint32_t>(length);
    take_glyphs(*f);
    // Only a message: the font stays open and uses the fixed proportions.
    if (!f->glyphs) std::printf("[cellFont] stbtt_InitFont failed for: %s\n", path);
    write_record(record, id, *f);
    return 0;
}

uint64_t cellFontOpenFontMemory(HLE_ARGS) {
    uint32_t record = hle_u32(r3), data = hle_u32(r4), size = hle_u32(r5);
    std::printf("[cellFont] OpenFontMemory(size=%u)\n", size);
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    if (!record || !data || !size || !vm_in_guest_space(record, 16) || !vm_in_guest_space(data, size))
        return FONT_EINVAL;
    if (size > FONT_FILE_MAX) return FONT_ENOMEM;
    uint32_t id;
    Font* f = take_slot(&id);
    if (!f) return FONT_ENOMEM;
    // A host copy with its slack (above), not the guest's bytes themselves.
    try {
        f->owned.assign(size + size_t{kSlack}, 0);
    } catch (const std::bad_alloc&) {
        *f = Font{};
        return FONT_ENOMEM;
    }
    // Once copied, the font no longer depends on the guest's buffer, which may be reused after the
    // call.
    std::memcpy(f->owned.data(), vm_base + data, size);
    f->size = size;
    take_glyphs(*f);
    write_record(record, id, *f);
    return 0;
}

// Opens a font with no bytes behind it, so its metrics are the fixed proportions and drawing
// leaves the surface untouched. A type pointer that is null or out of range counts as type 0.
uint64_t cellFontOpenFontset(HLE_ARGS) {
    uint32_t type_at = hle_u32(r4), record = hle_u32(r5);
    uint32_t type = type_at && vm_in_guest_space(type_at, 4) ? vm_read32(type_at) : 0;
    std::printf("[cellFont] OpenFontset(type=0x%X)\n", type);
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    if (!record || !vm_in_guest_space(record, 16)) return FONT_EINVAL;
    uint32_t id;
    Font* f = take_slot(&id);
    if (!f) return FONT_ENOMEM;
    f->fontset_type = type;
    write_record(record, id, *f);
    return 0;
}

// Leaves the guest's record as it is; the slot it names is no longer in use, so closing it again
// straight away gives FONT_EINVAL.
uint64_t cellFontCloseFont(HLE_ARGS) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(hle_u32(r3));
    if (!f) return FONT_EINVAL;
    *f = Font{};
    return 0;
}

uint64_t cellFontCreateRenderer(HLE_ARGS) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    uint32_t out = hle_u32(r4);
    // Checked before a renderer is taken, so that a bad pointer does not use one up.
    if (!hle_record_ok(out, 4)) return FONT_EINVAL;
    for (uint32_t i = 0; i < FONT_RENDERERS; i++)
        if (!g_renderers[i]) {
            g_renderers[i] = true;
            hle_store_be32(out, i);
            return 0;
        }
    return FONT_ENOMEM;
}

// Destroying a renderer that is not in use succeeds as well; only a number out of range is an
// error.
uint64_t cellFontDestroyRenderer(HLE_ARGS) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    if (hle_u32(r3) >= FONT_RENDERERS) return FONT_EINVAL;
    g_renderers[hle_u32(r3)] = false;
    return 0;
}

uint64_t cellFontBindRenderer(HLE_ARGS) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(hle_u32(r3));
    uint32_t renderer = hle_u32(r4);
    if (!f || renderer >= FONT_RENDERERS || !g_renderers[renderer]) return FONT_EINVAL;
    // A bound font must be unbound first, even to bind the same renderer again.
    if (f->renderer >= 0) return FONT_EBOUND;
    f->renderer = static_cast<int32_t>(renderer);
    return 0;
}

uint64_t cellFontUnbindRenderer(HLE_ARGS) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(hle_u32(r3));
    if (!f) return FONT_EINVAL;
    f->renderer = -1;
    return 0;
}

// Changes the host's scale and the guest's record together, so that the two stay equal.
uint32_t font_set_scale(uint32_t record, float x, float y) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(record);
    if (!f) return FONT_EINVAL;
    f->scale_x = x;
    f->scale_y = y;
    store_float(record + kRecordScaleX, x);
    store_float(record + kRecordScaleY, y);
    return 0;
}

uint64_t cellFontSetScalePixel(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    bool readable = record && vm_base && vm_in_guest_space(record, 16);
    // Falls back on the scale already in the record, so without floating-point registers the call
    // writes back what was there. The record is read before the lock, and font_set_scale then
    // validates it.
    float x = float_arg(1, readable ? load_float(record + kRecordScaleX) : 1);
    float y = float_arg(2, readable ? load_float(record + kRecordScaleY) : 1);
    return font_set_scale(record, x, y);
}

// Needs no check of the initialised flag: before Init and after End no slot is in use, so font_of
// finds nothing and the answer is FONT_EINVAL.
uint64_t cellFontSetEffectWeight(HLE_ARGS) {
    Hold hold(g_lock);
    Font* f = font_of(hle_u32(r3));
    if (!f) return FONT_EINVAL;
    f->weight = float_arg(1, f->weight);
    return 0;
}

uint64_t cellFontSetEffectSlant(HLE_ARGS) {
    Hold hold(g_lock);
    Font* f = font_of(hle_u32(r3));
    if (!f) return FONT_EINVAL;
    f->slant = float_arg(1, f->slant);
    return 0;
}

// Writes three floats: the baseline's distance from the top, the line advance and scale_y. At a
// scale of 20, a font without glyph data gives 16, 24 and 20.
uint64_t cellFontGetHorizontalLayout(HLE_ARGS) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(hle_u32(r3));
    uint32_t out = hle_u32(r4);
    if (!f || !out || !vm_in_guest_space(out, 12)) return FONT_EINVAL;
    if (f->glyphs) {
        float s = pixel_scale(*f);
        store_float(out, f->ascent * s);
        store_float(out + 4, (f->ascent - f->descent + f->line_gap) * s);
    } else {
        store_float(out, kBaseline * f->scale_y);
        store_float(out + 4, kLineAdvance * f->scale_y);
    }
    store_float(out + 8, f->scale_y);
    return 0;
}

uint32_t font_glyph_metrics(uint32_t record, uint32_t code, FontGlyphMetrics* out) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(record);
    if (!f) return FONT_EINVAL;
    Glyph g;
    metrics_locked(*f, code, out, &g);
    return 0;
}

uint64_t cellFontGetRenderCharGlyphMetrics(HLE_ARGS) {
    return metrics_call(r3, r4, r5, false);
}
uint64_t cellFontGetRenderCharGlyphMetricsVertical(HLE_ARGS) {
    return metrics_call(r3, r4, r5, true);
}

// Measures the glyph, draws it if there is a surface, and reports the image's size. The surface,
// metrics and info pointers may each be 0 to leave that part out.
uint32_t font_render(uint32_t record, uint32_t code, uint32_t surface_at, float x, float y,
                     uint32_t metrics_at, uint32_t info_at) {
    Hold hold(g_lock);
    if (!g_initialised) return FONT_ENOTINIT;
    Font* f = font_of(record);
    if (!f) return FONT_EINVAL;
    if ((metrics_at && !vm_in_guest_space(metrics_at, 32)) || (info_at && !vm_in_guest_space(info_at, 20)) ||
        (surface_at && !vm_in_guest_space(surface_at, 20)))
        return FONT_EINVAL;
    FontGlyphMetrics m;
    Glyph g;
    metrics_locked(*f, code, &m, &g);
    // Written before the surface is examined, so the metrics are stored even when the call then
    // fails on the surface's extent.
    if (metrics_at) store_metrics(metrics_at, m, false);
    Surface s{};
    if (surface_at)
        s = {vm_read32(surface_at), vm_read32(surface_at + 4), vm_read32(surface_at + 8),
             vm_read32(surface_at + 12), vm_read32(surface_at + 16)};
    // The surface's last pixel in 64 bits: a surface past the 4 GB end is a bad argument.
    if (surface_at && s.buffer && s.width && s.height &&
        !vm_in_guest_space(s.buffer, uint64_t{s.height - 1} * s.pitch + uint64_t{s.width - 1} * s.pixel + 1))
        return FONT_EINVAL;
    int w = 0, h = 0;
    // A font without glyph data, a missing glyph or a null buffer draws nothing, yet the call
    // succeeds and still fills in the info.
    if (surface_at && f->glyphs && s.buffer && g.index) {
        float scale = pixel_scale(*f);
        int xoff, yoff;
        uint8_t* bitmap =
            stbtt_GetGlyphBitmapSubpixel(&f->info, scale, scale, 0, 0, g.index, &w, &h, &xoff, &yoff);
        // x and y give the pen on the baseline, and the bitmap starts at its top left corner: x =
        // 10.5 with a bearing of 1.2 starts at column 11, and y = 40 with a bearing of 16 starts
        // at row 24.
        if (bitmap && w > 0 && h > 0)
            blit(s, bitmap, w, h, static_cast<int>(std::trunc(x + m.words[2])),
                 static_cast<int>(std::trunc(y - m.words[3])));
        // Sends the info below to the metrics' size when no bitmap was made.
        if (!bitmap) w = h = 0;
        stbtt_FreeBitmap(bitmap, nullptr);
    }
    if (info_at) {
        // The drawn bitmap's size if there is one, otherwise the metrics' box cut to whole pixels:
        // 12.6 becomes 12. The width decides for both, so the two sizes come from the same source.
        uint32_t iw = w > 0 ? w : static_cast<uint32_t>(std::trunc(m.words[0]));
        uint32_t ih = w > 0 ? h : static_cast<uint32_t>(std::trunc(m.words[1]));
        const uint32_t words[5] = {0, iw, 1, iw, ih};
        for (uint32_t i = 0; i < 5; i++)
            hle_store_be32(info_at + 4 * i, words[i]);
    }
    return 0;
}

uint64_t cellFontRenderCharGlyphImage(HLE_ARGS) {
    // x and y are the first two floating-point arguments and also use up the places of r6 and r7
    // in the calling convention, so the next pointers are in r8 and r9.
    float x = float_arg(1, 0), y = float_arg(2, 0);
    return font_render(hle_u32(r3), hle_u32(r4), hle_u32(r5), x, y, hle_u32(r8), hle_u32(r9));
}
