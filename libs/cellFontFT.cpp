/*
 * Answers the guest's font calls from a small host table and a few fixed proportions, without
 * reading font data. Opening a font claims a slot and writes its index into the first word of the
 * guest's record; later calls read that word back to find the slot. The pixel size kept in the
 * slot scales the metrics and the blank glyph. One mutex guards the slots and both initialised
 * flags, and fonts can be opened only between cellFontFTInit and cellFontFTEnd.
 */
#include "libs/cellFontFT.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

// The record is 28 bytes of guest memory: slot index, reported kind, a float scale at byte 8, then
// four zero words.
constexpr uint32_t kRecordWords = 7, kRecordScaleAt = 8;
constexpr uint32_t kKindFile = 1, kKindMemory = 0, kReportedFile = 1, kReportedMemory = 2;
constexpr uint32_t kFtPathRoom = 256;
// One sixteenth, so the default size of 16 gives the scale of 1.0 that open() stores.
constexpr float kScalePerSize = 0.0625f;
constexpr float kFontMetrics[4] = {0.8f, -0.2f, 1.2f, 0.6f};
constexpr float kGlyphMetrics[8] = {0.5f, 0.8f, 0, 0.8f, 0.6f, -0.25f, 0.1f, 1.2f};
constexpr float kGlyphWidth = 0.5f, kGlyphHeight = 0.8f;

struct FtFont {
    bool in_use = false;
    float size = FONTFT_DEFAULT_SIZE;
    uint32_t kind = 0;
    char path[kFtPathRoom] = {};
};

std::mutex g_ft_lock;
bool g_ft_initialised = false;
FtFont g_ft_fonts[FONTFT_SLOTS];
bool g_freetype = false;
std::atomic<bool> g_ft_said_floats{false};

using Hold = std::lock_guard<std::mutex>;

// Copies the float's bits unchanged and stores them in the guest's big-endian order.
void ft_store_float(uint32_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    hle_store_be32(at, bits);
}

// The font of the record, with the usual order of answers: 0 address, not initialised, bad font.
uint32_t font_of(uint32_t record, FtFont** out) {
    // The caller must hold g_ft_lock for as long as it uses *out.
    if (!hle_record_ok(record, 4 * kRecordWords)) return FONTFT_EINVAL;
    if (!g_ft_initialised) return FONTFT_ENOTINIT;
    uint32_t id = vm_read32(record);
    // The index comes from guest memory, so it is checked against the table before use; a closed
    // slot counts as a bad font.
    if (id >= FONTFT_SLOTS || !g_ft_fonts[id].in_use) return FONTFT_EINVAL;
    *out = &g_ft_fonts[id];
    return 0;
}

// Takes the lowest free slot, with g_ft_lock held by the caller. The record is checked before a
// slot is claimed, so a refused call leaves none in use.
uint32_t open(uint32_t record, uint32_t kind, uint32_t path_at) {
    if (!g_ft_initialised) return FONTFT_ENOTINIT;
    if (!hle_record_ok(record, 4 * kRecordWords)) return FONTFT_EINVAL;
    for (uint32_t id = 0; id < FONTFT_SLOTS; id++) {
        FtFont& f = g_ft_fonts[id];
        if (f.in_use) continue;
        f = FtFont{};
        f.in_use = true;
        f.kind = kind;
        guest_read_text(path_at, f.path, sizeof f.path);
        hle_store_be32(record, id);
        hle_store_be32(record + 4, kind == kKindFile ? kReportedFile : kReportedMemory);
        ft_store_float(record + kRecordScaleAt, 1.0f);
        for (uint32_t w = 3; w < kRecordWords; w++)
            hle_store_be32(record + 4 * w, 0);
        return 0;
    }
    return FONTFT_ENOMEM;
}

// Each entry is multiplied by the pixel size: at 16 the first font metric is 0.8 * 16 = 12.8.
// Nothing is written unless the destination and the font are both good.
template <size_t N> uint32_t store_proportions(uint32_t record, uint32_t out, const float (&table)[N]) {
    if (!record || !hle_record_ok(out, 4 * N)) return FONTFT_EINVAL;
    Hold hold(g_ft_lock);
    FtFont* f;
    if (uint32_t e = font_of(record, &f)) return e;
    for (size_t i = 0; i < N; i++)
        ft_store_float(out + 4 * static_cast<uint32_t>(i), table[i] * f->size);
    return 0;
}

// A side of the blank glyph: raised to 1 below 2.
uint32_t side(float v) {
    // 12.8 becomes 12. Infinity and NaN give 1, and large values stop at UINT32_MAX, because
    // converting an out-of-range double to an integer is undefined.
    double t = std::trunc(static_cast<double>(v));
    return t < 2 || !std::isfinite(t) ? 1 : t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

} // namespace

uint64_t cellFontFTInit(HLE_ARGS) {
    std::printf("[cellFontFT] Init()\n");
    Hold hold(g_ft_lock);
    if (g_ft_initialised) return FONTFT_EALREADY;
    for (FtFont& f : g_ft_fonts)
        f = FtFont{};
    g_ft_initialised = true;
    // The word in r4 is optional: a bad address is skipped and the call still succeeds.
    if (hle_record_ok(hle_u32(r4), 4)) hle_store_be32(hle_u32(r4), 1);
    return 0;
}

uint64_t cellFontFTEnd(HLE_ARGS) {
    std::printf("[cellFontFT] End()\n");
    Hold hold(g_ft_lock);
    for (FtFont& f : g_ft_fonts)
        f = FtFont{};
    g_ft_initialised = false;
    return 0;
}

uint64_t cellFontFTOpenFontFile(HLE_ARGS) {
    uint32_t path = hle_u32(r4), record = hle_u32(r6);
    char text[kFtPathRoom];
    guest_read_text(path, text, sizeof text);
    std::printf("[cellFontFT] OpenFontFile(%s)\n", path ? text : "(null)");
    Hold hold(g_ft_lock);
    // Checked here as well as in open(), so that an uninitialised library is reported ahead of a
    // null path.
    if (!g_ft_initialised) return FONTFT_ENOTINIT;
    if (!path) return FONTFT_EINVAL;
    return open(record, kKindFile, path);
}

uint64_t cellFontFTOpenFontMemory(HLE_ARGS) {
    std::printf("[cellFontFT] OpenFontMemory(size=%u)\n", hle_u32(r5));
    Hold hold(g_ft_lock);
    if (!g_ft_initialised) return FONTFT_ENOTINIT;
    // The data is not read: its address only has to be nonzero, and its size is only logged.
    if (!hle_u32(r4)) return FONTFT_EINVAL;
    return open(hle_u32(r7), kKindMemory, 0);
}

uint64_t cellFontFTCloseFont(HLE_ARGS) {
    Hold hold(g_ft_lock);
    FtFont* f;
    uint32_t record = hle_u32(r3);
    if (uint32_t e = font_of(record, &f)) return e;
    *f = FtFont{};
    for (uint32_t w = 0; w < kRecordWords; w++)
        hle_store_be32(record + 4 * w, 0);
    return 0;
}

uint32_t fontft_set_size(uint32_t record, float size) {
    Hold hold(g_ft_lock);
    FtFont* f;
    if (uint32_t e = font_of(record, &f)) return e;
    f->size = size;
    ft_store_float(record + kRecordScaleAt, size * kScalePerSize);
    return 0;
}

uint64_t cellFontFTSetFontSize(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    float size = 0;
    const PpuContext* ctx = ppu_current_context();
    if (ppu_game.fpr && ctx) return fontft_set_size(record, static_cast<float>(ppu_game.fpr(ctx, 1)));
    if (!g_ft_said_floats.exchange(true))
        std::printf(
            "[cellFontFT] the game library hands over no floating-point arguments: font sizes stay\n");
    {
        // The scope ends the hold before fontft_set_size takes the same mutex, which must not be
        // locked twice by one thread.
        Hold hold(g_ft_lock);
        FtFont* f;
        if (uint32_t e = font_of(record, &f)) return e;
        size = f->size;
    }
    return fontft_set_size(record, size);
}

uint64_t cellFontFTGetFontMetrics(HLE_ARGS) {
    return store_proportions(hle_u32(r3), hle_u32(r4), kFontMetrics);
}
uint64_t cellFontFTGetGlyphMetrics(HLE_ARGS) {
    return store_proportions(hle_u32(r3), hle_u32(r5), kGlyphMetrics);
}

uint64_t cellFontFTRenderGlyph(HLE_ARGS) {
    uint32_t record = hle_u32(r3), image = hle_u32(r5);
    if (!record || !hle_record_ok(image, 20)) return FONTFT_EINVAL;
    Hold hold(g_ft_lock);
    FtFont* f;
    if (uint32_t e = font_of(record, &f)) return e;
    // At size 16 the glyph is 8 by 12. With a zero buffer word only the dimensions are reported
    // and nothing is cleared.
    uint32_t w = side(kGlyphWidth * f->size), h = side(kGlyphHeight * f->size), buffer = vm_read32(image);
    // The clear never leaves the guest space: a size that would is refused.
    if (buffer && !vm_in_guest_space(buffer, uint64_t{w} * h)) return FONTFT_EINVAL;
    hle_store_be32(image + 4, w);
    hle_store_be32(image + 8, h);
    hle_store_be32(image + 12, w);
    hle_store_be32(image + 16, 0);
    if (buffer) std::memset(vm_base + buffer, 0, uint64_t{w} * h);
    return 0;
}

uint64_t cellFontFTGetCharGlyphCode(HLE_ARGS) {
    if (!hle_record_ok(hle_u32(r5), 4)) return FONTFT_EINVAL;
    // The character code itself serves as the glyph code, so no font is looked up.
    hle_store_be32(hle_u32(r5), hle_u32(r4));
    return 0;
}

uint64_t cellFontFTGetKerning(HLE_ARGS) {
    for (uint32_t at : {hle_u32(r6), hle_u32(r7)})
        if (hle_record_ok(at, 4)) hle_store_be32(at, 0);
    return 0;
}

uint64_t cellFreeTypeInit(HLE_ARGS) {
    std::printf("[cellFreeType] Init()\n");
    Hold hold(g_ft_lock);
    // A repeated call leaves the handle word unwritten.
    if (g_freetype) return FREETYPE_EALREADY;
    g_freetype = true;
    if (hle_record_ok(hle_u32(r4), 4)) hle_store_be32(hle_u32(r4), 1);
    return 0;
}

uint64_t cellFreeTypeEnd(HLE_ARGS) {
    std::printf("[cellFreeType] End()\n");
    Hold hold(g_ft_lock);
    g_freetype = false;
    return 0;
}

uint64_t cellFreeTypeGetVersion(HLE_ARGS) {
    uint32_t out = hle_u32(r3);
    if (!hle_record_ok(out, 12)) return FREETYPE_EINVAL;
    for (uint32_t i = 0; i < 3; i++)
        hle_store_be32_u8(out + 4 * i, static_cast<uint8_t>(FREETYPE_VERSION[i]));
    return 0;
}

uint64_t cellFreeTypeGetLibrary(HLE_ARGS) {
    uint32_t out = hle_u32(r3);
    if (!hle_record_ok(out, 4)) return FREETYPE_EINVAL;
    // The address has been checked by now, so a bad one is reported even before initialisation.
    Hold hold(g_ft_lock);
    if (!g_freetype) return FREETYPE_ENOTINIT;
    hle_store_be32(out, 1);
    return 0;
}
