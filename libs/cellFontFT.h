#pragma once
// cellFontFT and cellFreeType without a font engine: fonts are recorded, every metric is a fixed
// proportion of the pixel size, glyphs are blank and kerning is zero.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t FONTFT_ENOTINIT = 0x80540001;
constexpr uint32_t FONTFT_EALREADY = 0x80540002;
constexpr uint32_t FONTFT_EINVAL = 0x80540003;
constexpr uint32_t FONTFT_ENOMEM = 0x80540006;
constexpr uint32_t FONTFT_SLOTS = 16;
constexpr float FONTFT_DEFAULT_SIZE = 16.0f;
constexpr uint32_t FREETYPE_ENOTINIT = 0x80540101, FREETYPE_EALREADY = 0x80540102,
                   FREETYPE_EINVAL = 0x80540103;
constexpr uint32_t FREETYPE_VERSION[3] = {2, 4, 12};

// The pixel size of the font whose record is at `record` (the handlers' float goes here).
uint32_t fontft_set_size(uint32_t record, float size);

uint64_t cellFontFTInit(HLE_ARGS); // r4 word
uint64_t cellFontFTEnd(HLE_ARGS);
uint64_t cellFontFTOpenFontFile(HLE_ARGS);   // r4 path, r6 record
uint64_t cellFontFTOpenFontMemory(HLE_ARGS); // r4 data, r5 size, r7 record
uint64_t cellFontFTCloseFont(HLE_ARGS);
uint64_t cellFontFTSetFontSize(HLE_ARGS);      // r3 record, f1 size
uint64_t cellFontFTGetFontMetrics(HLE_ARGS);   // r3 record, r4 out
uint64_t cellFontFTGetGlyphMetrics(HLE_ARGS);  // r3 record, r5 out
uint64_t cellFontFTRenderGlyph(HLE_ARGS);      // r3 record, r5 image
uint64_t cellFontFTGetCharGlyphCode(HLE_ARGS); // r4 code, r5 out
uint64_t cellFontFTGetKerning(HLE_ARGS);       // r6 x, r7 y
uint64_t cellFreeTypeInit(HLE_ARGS);           // r4 handle destination
uint64_t cellFreeTypeEnd(HLE_ARGS);
uint64_t cellFreeTypeGetVersion(HLE_ARGS); // r3 three words
uint64_t cellFreeTypeGetLibrary(HLE_ARGS); // r3 handle destination
