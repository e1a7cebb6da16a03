// Texture layouts and level conversion from the RSX's guest formats.
#include <bit>
#include <cmath>
#include <cstring>

#include "display/renderer/guest_formats.h"
#include "src/core/process/env.h"

namespace {

// Turns guest texture levels into rows the host can upload. A caller first gets an RsxTexLayout
// from rsx_tex_layout or rsx_tex_layout_pitched, then passes it to a converter together with the
// level's size and bytes. The converters check the layout against that size, copy blocks or plain
// rows directly, and send everything else through walk, which undoes swizzling and applies one
// write function per texel. rsx_tex_convert_level keeps a format's own class, while
// rsx_tex_convert_level_with can instead decode to RGBA8 through intermediate and remap_texel.
// rsx_tex_remap_mapping expresses the same remap word as channel selectors, for when the texels
// are left unremapped.
enum BaseFormat : uint32_t {
    TEX_B8 = 0x81,
    TEX_A1R5G5B5 = 0x82,
    TEX_A4R4G4B4 = 0x83,
    TEX_R5G6B5 = 0x84,
    TEX_A8R8G8B8 = 0x85,
    TEX_DXT1 = 0x86,
    TEX_DXT23 = 0x87,
    TEX_DXT45 = 0x88,
    TEX_G8B8 = 0x8B,
    TEX_DEPTH24_D8 = 0x90,
    TEX_R5G5B5A1 = 0x97,
    TEX_D1R5G5B5 = 0x9D,
    TEX_D8R8G8B8 = 0x9E,
};

// Bytes per texel in guest memory and after conversion. Both are 0 for the DXT formats, whose
// sizes come from their blocks.
struct FormatRow {
    uint8_t base, cls, src_bpp, dst_bpp;
};

// Formats other than these are one byte a texel in class R8.
constexpr FormatRow kFormats[] = {
    {0x81, RSX_TEX_R8, 1, 1},
    {0x82, RSX_TEX_RGBA8, 2, 4},
    {0x83, RSX_TEX_RGBA8, 2, 4},
    {0x84, RSX_TEX_RGBA8, 2, 4},
    {0x97, RSX_TEX_RGBA8, 2, 4},
    {0x9D, RSX_TEX_RGBA8, 2, 4},
    {0x85, RSX_TEX_RGBA8, 4, 4},
    {0x9E, RSX_TEX_RGBA8, 4, 4},
    {0x86, RSX_TEX_BC1, 0, 0},
    {0x87, RSX_TEX_BC2, 0, 0},
    {0x88, RSX_TEX_BC3, 0, 0},
    {0x8B, RSX_TEX_R8G8, 2, 2},
    {0x8C, RSX_TEX_R8G8, 2, 2},
    {0x8D, RSX_TEX_R8G8, 2, 2},
    {0x90, RSX_TEX_R32_FLOAT, 4, 4},
    {0x9C, RSX_TEX_R32_FLOAT, 4, 4},
    {0x92, RSX_TEX_R16, 2, 2},
    {0x94, RSX_TEX_R16, 2, 2},
    {0x95, RSX_TEX_R16G16, 4, 4},
    {0x9A, RSX_TEX_RGBA16_FLOAT, 8, 8},
    {0x9B, RSX_TEX_RGBA32_FLOAT, 16, 16},
    {0x9F, RSX_TEX_R16G16_FLOAT, 4, 4},
};
constexpr FormatRow kOtherFormat = {0, RSX_TEX_R8, 1, 1};
constexpr uint32_t kDxt1Block = 8, kDxtBlock = 16;

// Expects a base already masked with RSX_TEX_BASE_MASK; leftover flag bits would match no row and
// silently give the one-byte fallback.
FormatRow format_row(uint32_t base) {
    for (const FormatRow& r : kFormats)
        if (r.base == base) return r;
    return kOtherFormat;
}

bool pow2(uint32_t v) {
    return v && !(v & (v - 1));
}
uint32_t ceil_log2(uint32_t v) {
    // The bit width of v - 1: 5 gives 3, and so does 8. Zero is caught first, since v - 1 would
    // wrap and give 32.
    return v <= 1 ? 0 : 32 - std::countl_zero(v - 1);
}

uint8_t widen5(uint32_t c) {
    // Fixed-point c x 255 / 31, truncated: 16 gives 131 and 31 gives 255. The input must already
    // be masked to five bits.
    return static_cast<uint8_t>((c * 255 * 8457) >> 18);
}
uint8_t widen6(uint32_t c) {
    // The same for six bits, c x 255 / 63: 32 gives 129 and 63 gives 255.
    return static_cast<uint8_t>((c * 255 * 16645) >> 20);
}
uint16_t word16(const uint8_t* s) {
    // Guest words are big-endian; building them from bytes works on either host order and at
    // unaligned addresses.
    return static_cast<uint16_t>(s[0] << 8 | s[1]);
}

void put4(uint8_t* d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    d[0] = r, d[1] = g, d[2] = b, d[3] = a;
}

// Bits of x (or y) spread to their places in the swizzled index: the low `m` bits interleave with
// the other axis (x even, y odd), the bits above follow at 2m.
uint32_t spread(uint32_t v, uint32_t m, uint32_t shift) {
    // In an 8 x 4 texture m is 2: x = 6 spreads to 4 + 16 = 20, y = 3 with shift 1 to 2 + 8 = 10,
    // and the texel index is 30. The high bits need no shift, because only the longer axis has
    // any.
    uint32_t out = 0;
    for (uint32_t k = 0; k < m; k++)
        out |= ((v >> k) & 1) << (2 * k + shift);
    return out | (v >> m) << (2 * m);
}

// What walk needs for one level. The source pitch is used only when the level is not swizzled; a
// swizzled index addresses texels directly.
struct Level {
    uint8_t* dst;
    uint32_t dst_pitch;
    const uint8_t* src;
    uint32_t width, height, src_pitch, src_bpp, dst_bpp;
    bool swizzled;
};

// The texel walk, one instance per format so that each texel's write is inlined.
template <typename Write> void walk(const Level& l, Write write) {
    uint32_t lw = ceil_log2(l.width), lh = ceil_log2(l.height);
    uint32_t m = lw < lh ? lw : lh;
    // With a side of 1 there is nothing to interleave: one coordinate stays 0, and the index is x
    // + y.
    bool thin = l.width == 1 || l.height == 1;
    // One slot per column on the stack, so the width must not exceed RSX_TEX_MAX_SIDE;
    // level_in_bounds checks this before the converters get here.
    uint32_t xs[RSX_TEX_MAX_SIDE];
    if (l.swizzled && !thin)
        for (uint32_t x = 0; x < l.width; x++)
            xs[x] = spread(x, m, 0);
    for (uint32_t y = 0; y < l.height; y++) {
        uint8_t* d = l.dst + uint64_t{y} * l.dst_pitch;
        if (!l.swizzled) {
            const uint8_t* s = l.src + uint64_t{y} * l.src_pitch;
            for (uint32_t x = 0; x < l.width; x++)
                write(d + x * l.dst_bpp, s + x * l.src_bpp);
        } else if (thin) {
            for (uint32_t x = 0; x < l.width; x++)
                write(d + x * l.dst_bpp, l.src + (x + y) * l.src_bpp);
        } else {
            // The y bits are fixed for a row and do not overlap the x bits, so an OR with the
            // column table gives the index.
            uint32_t ys = spread(y, m, 1);
            for (uint32_t x = 0; x < l.width; x++)
                write(d + x * l.dst_bpp, l.src + (xs[x] | ys) * l.src_bpp);
        }
    }
}

void convert_texels(const Level& l, uint32_t base, uint32_t cls, int32_t rgba) {
    // Formats that need unpacking are chosen by base first, and the rest fall through to the class
    // switch. The order matters for TEX_DEPTH24_D8: it shares class R32_FLOAT with 0x9C, which
    // holds real floats and needs just a byte swap.
    switch (base) {
    case TEX_A1R5G5B5:
    case TEX_D1R5G5B5: {
        // D1R5G5B5 has no alpha, so its top bit is overridden and the texel is opaque.
        uint8_t forced = base == TEX_D1R5G5B5 ? 255 : 0;
        return walk(l, [forced](uint8_t* d, const uint8_t* s) {
            uint32_t w = word16(s);
            put4(d, widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31), (w >> 15) ? 255 : forced);
        });
    }
    case TEX_A4R4G4B4:
        return walk(l, [](uint8_t* d, const uint8_t* s) {
            // Times 17 widens four bits to eight exactly, 15 becoming 255. Bytes 8F 04 give R 255,
            // G 0, B 68, A 136.
            put4(d, (s[0] & 15) * 17, (s[1] >> 4) * 17, (s[1] & 15) * 17, (s[0] >> 4) * 17);
        });
    case TEX_R5G6B5:
        return walk(l, [](uint8_t* d, const uint8_t* s) {
            uint32_t w = word16(s);
            put4(d, widen5(w >> 11), widen6((w >> 5) & 63), widen5(w & 31), 255);
        });
    case TEX_R5G5B5A1:
        return walk(l, [](uint8_t* d, const uint8_t* s) {
            uint32_t w = word16(s);
            put4(d, widen5(w >> 11), widen5((w >> 6) & 31), widen5((w >> 1) & 31), (w & 1) ? 255 : 0);
        });
    case TEX_A8R8G8B8:
    case TEX_D8R8G8B8: {
        bool opaque = base == TEX_D8R8G8B8;
        // A non-zero order treats the guest bytes as R, G, B, A already and copies them in place.
        if (rgba)
            return walk(l, [opaque](uint8_t* d, const uint8_t* s) {
                put4(d, s[0], s[1], s[2], opaque ? 255 : s[3]);
            });
        return walk(l, [opaque](uint8_t* d, const uint8_t* s) {
            uint32_t w;
            // The rotation below relies on a little-endian host: bytes FF 10 20 30 load as
            // 0x302010FF, become 0xFF302010 and are stored as 10 20 30 FF. Alpha ends in the top
            // byte, where the opaque case sets it.
            std::memcpy(&w, s, 4);
            w = w >> 8 | w << 24; // A R G B in memory becomes R G B A
            if (opaque) w |= 0xFF000000u;
            std::memcpy(d, &w, 4);
        });
    }
    case TEX_DEPTH24_D8:
        return walk(l, [](uint8_t* d, const uint8_t* s) {
            // The first three bytes are the 24-bit depth and the fourth is ignored. Dividing by
            // 2^24 - 1 maps 0xFFFFFF to exactly 1.0.
            float f = static_cast<float>((uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | s[2]) / 16777215.0);
            std::memcpy(d, &f, 4);
        });
    default:
        break;
    }
    // These classes keep their component layout; each 16-bit or 32-bit component just has its
    // bytes reversed from big-endian.
    switch (cls) {
    case RSX_TEX_R16:
        return walk(l, [](uint8_t* d, const uint8_t* s) { d[0] = s[1], d[1] = s[0]; });
    case RSX_TEX_R16G16:
    case RSX_TEX_R16G16_FLOAT:
        return walk(l, [](uint8_t* d, const uint8_t* s) { put4(d, s[1], s[0], s[3], s[2]); });
    case RSX_TEX_RGBA16_FLOAT:
        return walk(l, [](uint8_t* d, const uint8_t* s) {
            for (int h = 0; h < 8; h += 2)
                d[h] = s[h + 1], d[h + 1] = s[h];
        });
    case RSX_TEX_R32_FLOAT:
        return walk(l, [](uint8_t* d, const uint8_t* s) { put4(d, s[3], s[2], s[1], s[0]); });
    case RSX_TEX_RGBA32_FLOAT:
        return walk(l, [](uint8_t* d, const uint8_t* s) {
            for (int w = 0; w < 16; w += 4)
                put4(d + w, s[w + 3], s[w + 2], s[w + 1], s[w]);
        });
    default: {
        // R8 and R8G8 texels are copied in guest byte order. They arrive here only when swizzled,
        // since rsx_tex_convert_level copies their linear rows itself.
        uint32_t n = l.dst_bpp;
        return walk(l, [n](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, n); });
    }
    }
}

constexpr uint32_t TEX_W16Z16Y16X16 = 0x9A;
constexpr uint32_t kHalfOne = 255;

// A big-endian half float as a byte: IEEE rules (exponent 31 counts as 1), negatives 0, else
// min(value, 1) x 255 + 0.5 truncated.
uint8_t half_byte(const uint8_t* s) {
    uint32_t h = uint32_t{s[0]} << 8 | s[1];
    // The sign is tested before the exponent, so negative infinity and negative NaN give 0, while
    // the positive ones give 255.
    if (h >> 15) return 0;
    uint32_t exponent = (h >> 10) & 31, mantissa = h & 1023;
    if (exponent == 31) return kHalfOne;
    // 0x3800 has exponent 14 and mantissa 0, so it is 0.5 and comes out as 128. Exponent 0 is a
    // subnormal, with no implied leading 1.
    float v = exponent ? std::ldexp(1.0f + mantissa / 1024.0f, static_cast<int>(exponent) - 15)
                       : std::ldexp(mantissa / 1024.0f, -14);
    // Without the clamp, values above 1 would not fit the byte, and the conversion would be
    // undefined.
    if (v > 1.0f) v = 1.0f;
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// The intermediate texel (A, R, G, B) of a format the RGBA8 decode takes.
void intermediate(uint32_t base, const uint8_t* s, bool a1_opaque, uint8_t c[4]) {
    switch (base) {
    case TEX_B8:
    case TEX_DEPTH24_D8:
        // A single value is spread over R, G and B. For depth this is the top byte of the 24 bits,
        // so the picture is coarse.
        c[0] = 255, c[1] = c[2] = c[3] = s[0];
        return;
    case TEX_A1R5G5B5: {
        uint32_t w = word16(s);
        c[0] = (w >> 15) || a1_opaque ? 255 : 0;
        c[1] = widen5((w >> 10) & 31), c[2] = widen5((w >> 5) & 31), c[3] = widen5(w & 31);
        return;
    }
    case TEX_A4R4G4B4:
        c[0] = (s[0] >> 4) * 17, c[1] = (s[0] & 15) * 17, c[2] = (s[1] >> 4) * 17, c[3] = (s[1] & 15) * 17;
        return;
    case TEX_R5G6B5: {
        uint32_t w = word16(s);
        c[0] = 255, c[1] = widen5(w >> 11), c[2] = widen6((w >> 5) & 63), c[3] = widen5(w & 31);
        return;
    }
    case TEX_G8B8:
        c[0] = 255, c[1] = c[2] = s[0], c[3] = s[1];
        return;
    case TEX_W16Z16Y16X16:
        // Alpha comes from the last half float, and R, G and B from the first three, in memory
        // order.
        c[0] = half_byte(s + 6), c[1] = half_byte(s), c[2] = half_byte(s + 2), c[3] = half_byte(s + 4);
        return;
    default:
        // A8R8G8B8 is already stored as A, R, G, B. Other formats would be read the same way,
        // which is why rsx_tex_rgba8_format has to filter them beforehand.
        c[0] = s[0], c[1] = s[1], c[2] = s[2], c[3] = s[3];
        return;
    }
}

// Output R, G, B, A from remap channels 1, 2, 3, 0: constant 0, constant 255 or the selected source.
void remap_texel(const uint8_t c[4], uint32_t remap, uint8_t out[4]) {
    constexpr uint32_t kChannelOf[4] = {1, 2, 3, 0};
    for (uint32_t k = 0; k < 4; k++) {
        // Bits 0-7 hold a two-bit source for each channel and bits 8-15 a two-bit operation, with
        // channels numbered A, R, G, B. In 0xAAE4 every operation is 2 and channel i selects
        // source i, so the texel is unchanged; operation 3 selects as well.
        uint32_t ch = kChannelOf[k], op = (remap >> (8 + 2 * ch)) & 3;
        out[k] = op == 0 ? 0 : op == 1 ? 255 : c[(remap >> (2 * ch)) & 3];
    }
}

} // namespace

// Keep this list in step with intermediate: a format added here without a case there would be
// decoded as four bytes A, R, G, B.
bool rsx_tex_rgba8_format(uint32_t base) {
    switch (base) {
    case TEX_B8:
    case TEX_A1R5G5B5:
    case TEX_A4R4G4B4:
    case TEX_R5G6B5:
    case TEX_G8B8:
    case TEX_A8R8G8B8:
    case TEX_DEPTH24_D8:
    case TEX_W16Z16Y16X16:
        return true;
    default:
        return false;
    }
}

// Decodes one texel with no format check, so the base must be one that rsx_tex_rgba8_format
// accepts. A remap of 0 stands for the identity.
void rsx_texel_to_rgba8(uint32_t base, const uint8_t* src, const RsxTexDecodeOptions& options,
                        uint8_t out[4]) {
    uint8_t c[4];
    intermediate(base, src, options.a1_opaque, c);
    remap_texel(c, options.remap ? options.remap & 0xFFFF : RSX_TEX_REMAP_IDENTITY, out);
}

int rsx_tex_layout(uint32_t format, uint32_t width, uint32_t height, RsxTexLayout* out) {
    return rsx_tex_layout_pitched(format, width, height, 0, out);
}

// Returns 0 on success. On -1 a non-null `out` is left zeroed, so a stale layout cannot be used by
// mistake. A zero side is accepted and gives a source size of 0.
int rsx_tex_layout_pitched(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                           RsxTexLayout* out) {
    if (!out) return -1;
    *out = {};
    if (width > RSX_TEX_MAX_SIDE || height > RSX_TEX_MAX_SIDE) return -1;
    uint32_t base = format & RSX_TEX_BASE_MASK;
    FormatRow row = format_row(base);
    RsxTexLayout l{};
    l.dxgi_class = row.cls;
    l.base_format = base;
    l.src_bpp = row.src_bpp;
    l.dst_bpp = row.dst_bpp;
    uint64_t src_pitch, rows;
    // Sizes are in 4 x 4 blocks, rounded up, and the given pitch is ignored: 10 x 6 in DXT1 is 3
    // blocks of 8 bytes by 2 rows, 48 bytes in all.
    if (base == TEX_DXT1 || base == TEX_DXT23 || base == TEX_DXT45) {
        l.compressed = 1;
        l.block_bytes = base == TEX_DXT1 ? kDxt1Block : kDxtBlock;
        src_pitch = uint64_t{(width + 3) / 4} * l.block_bytes;
        rows = (height + 3) / 4;
        l.dst_row_bytes = static_cast<uint32_t>(src_pitch);
    } else {
        bool linear = format & RSX_TEX_LINEAR;
        // Swizzling needs power-of-two sides; other sizes are read as tight rows even without the
        // linear flag.
        l.swizzled = !linear && pow2(width) && pow2(height);
        src_pitch = uint64_t{width} * l.src_bpp;
        // A pitch smaller than the row is ignored, so rows cannot overlap. At 400 bytes a row,
        // pitch 512 is used, but 256 leaves 400.
        if (linear && pitch > src_pitch) src_pitch = pitch;
        rows = height;
        l.dst_row_bytes = width * l.dst_bpp;
    }
    // Computed in 64 bits so that an overflow is caught before the fields are narrowed. The last
    // row counts with its full pitch.
    uint64_t size = rows * src_pitch;
    if (size > UINT32_MAX) return -1;
    l.src_pitch = static_cast<uint32_t>(src_pitch);
    l.rows = static_cast<uint32_t>(rows);
    l.src_size = static_cast<uint32_t>(size);
    *out = l;
    return 0;
}

int32_t tex_rgba_mode() {
    // Read once, at the first call; later changes to the variable have no effect. Base 0 lets
    // strtol accept hexadecimal and octal.
    static const int32_t mode = [] {
        const char* v = env_get("TEX_RGBA");
        return v ? static_cast<int32_t>(std::strtol(v, nullptr, 0)) : 0;
    }();
    return mode;
}

namespace {

// The walk stays inside the layout's guest bytes whatever sizes the caller passes.
bool level_in_bounds(const uint8_t* dst, const uint8_t* src, uint32_t width, uint32_t height,
                     const RsxTexLayout* layout) {
    if (!width || !height || !dst || !src || !layout) return false;
    if (width > RSX_TEX_MAX_SIDE || height > RSX_TEX_MAX_SIDE) return false;
    const RsxTexLayout& t = *layout;
    // Block copies follow the layout's own rows and pitch, not the passed size, so the caller must
    // supply a layout that matches both buffers.
    if (t.compressed) return true;
    uint64_t row_bytes = uint64_t{width} * t.src_bpp;
    // A swizzled index can reach anywhere in the sides rounded up to powers of two. For linear
    // rows the last one needs no padding: 3 rows of 400 bytes at pitch 512 span 1424.
    uint64_t span = t.swizzled
                        ? (uint64_t{1} << ceil_log2(width)) * (uint64_t{1} << ceil_log2(height)) * t.src_bpp
                        : (height - 1) * uint64_t{t.src_pitch} + row_bytes;
    return t.src_bpp && row_bytes <= t.src_pitch && span <= t.src_size;
}

void copy_blocks(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, const RsxTexLayout& t) {
    // Copies a whole source row of blocks, so the destination pitch must be at least the source
    // pitch.
    for (uint32_t r = 0; r < t.rows; r++)
        std::memcpy(dst + uint64_t{r} * dst_pitch, src + uint64_t{r} * t.src_pitch, t.src_pitch);
}

} // namespace

void rsx_tex_convert_level(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width,
                           uint32_t height, const RsxTexLayout* layout, int32_t rgba_order) {
    // A level that fails the check is skipped without notice, and the destination keeps what it
    // held.
    if (!level_in_bounds(dst, src, width, height, layout)) return;
    const RsxTexLayout& t = *layout;
    if (t.compressed) return copy_blocks(dst, dst_pitch, src, t);
    uint64_t row_bytes = uint64_t{width} * t.src_bpp;
    // These texels need no byte swap, so linear rows can be copied whole.
    if ((t.dxgi_class == RSX_TEX_R8 || t.dxgi_class == RSX_TEX_R8G8) && !t.swizzled) {
        for (uint32_t r = 0; r < height; r++)
            std::memcpy(dst + uint64_t{r} * dst_pitch, src + uint64_t{r} * t.src_pitch, row_bytes);
        return;
    }
    Level l{dst, dst_pitch, src, width, height, t.src_pitch, t.src_bpp, t.dst_bpp, t.swizzled != 0};
    convert_texels(l, t.base_format, t.dxgi_class, rgba_order);
}

bool rsx_tex_convert_level_with(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width,
                                uint32_t height, const RsxTexLayout* layout,
                                const RsxTexDecodeOptions& options) {
    if (!options.rgba8) {
        // Checked here as well, because rsx_tex_convert_level returns nothing and the caller must
        // learn of a refusal.
        if (!level_in_bounds(dst, src, width, height, layout)) return false;
        rsx_tex_convert_level(dst, dst_pitch, src, width, height, layout, 0);
        return true;
    }
    if (!level_in_bounds(dst, src, width, height, layout)) return false;
    const RsxTexLayout& t = *layout;
    // Blocks stay compressed even when RGBA8 was asked for, and the remap is not applied to them.
    if (t.compressed) return copy_blocks(dst, dst_pitch, src, t), true;
    if (!rsx_tex_rgba8_format(t.base_format)) return false;
    const uint32_t remap = options.remap ? options.remap & 0xFFFF : RSX_TEX_REMAP_IDENTITY;
    // Output texels are four bytes here whatever the layout says, so the destination must be sized
    // for RGBA8 and not from dst_row_bytes.
    Level l{dst, dst_pitch, src, width, height, t.src_pitch, t.src_bpp, 4, t.swizzled != 0};
    // The common case, A8R8G8B8 unchanged, is the default renderer's word rotation.
    if (t.base_format == TEX_A8R8G8B8 && remap == RSX_TEX_REMAP_IDENTITY && !options.texel_by_texel) {
        convert_texels(l, t.base_format, t.dxgi_class, 0);
        return true;
    }
    const uint32_t base = t.base_format;
    const bool a1 = options.a1_opaque;
    // The general path, texel by texel: unpack to A, R, G, B, then remap and reorder into R, G, B,
    // A.
    walk(l, [base, a1, remap](uint8_t* d, const uint8_t* s) {
        uint8_t c[4];
        intermediate(base, s, a1, c);
        remap_texel(c, remap, d);
    });
    return true;
}

void rsx_tex_remap_mapping(uint32_t remap, uint32_t format, uint32_t out[4]) {
    if (!out) return;
    constexpr uint32_t kDefaultRemap = 0xAAE4, kZero = 4, kOne = 5;
    // These turn a source number (A, R, G, B) into a component of the uploaded texture, where R is
    // 0 and A is 3. B8 has just the first component, so its three colours all read it.
    static constexpr uint32_t kDefault[4] = {3, 0, 1, 2}, kG8B8[4] = {1, 0, 1, 0}, kB8[4] = {3, 0, 0, 0};
    uint32_t base = format & RSX_TEX_BASE_MASK;
    const uint32_t* table = base == TEX_G8B8 ? kG8B8 : base == TEX_B8 ? kB8 : kDefault;
    uint32_t r = remap & 0xFFFF;
    if (!r) r = kDefaultRemap;
    // The result is in the order A, R, G, B, unlike remap_texel's output: 0xAAE4 on an ordinary
    // format gives 3, 0, 1, 2. The values 4 and 5 stand for constant zero and one.
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t op = (r >> (8 + 2 * i)) & 3;
        out[i] = op == 0 ? kZero : op == 1 ? kOne : table[(r >> (2 * i)) & 3];
    }
}
