// Overlay text from anywhere (peers' names among it): any bytes through the character walk, the
// glyph test, the width and the layout, with the list and its text pool kept within their limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "display/overlay.h"
#include "display/overlay_place.h"
#include "fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    size_t chars = 0;
    for (const char* p = t; uint32_t slot = overlay_next_char(&p); chars++) {
        require(slot < OVERLAY_FONT_SLOTS && overlay_font_defined(slot));
        require(p <= t + text.size() && chars <= text.size());
    }
    int32_t needs = overlay_text_needs_glyphs(t);
    require(needs == 0 || needs == 1);
    if (!needs) require(overlay_text_ready(t));
    float width = overlay_text_width(t, 2);
    require(width >= 0);
    overlay_begin_layer(size ? data[0] % 3 : 0);
    overlay_add_text(size > 1 ? data[1] : 0, 100, 1 + size % 4, 0xFFFFFFFF, size > 2 ? data[2] & 7 : 0, t);
    const OverlayLayer& b = overlay_build_list();
    require(b.count <= OVERLAY_MAX_ITEMS && b.text_used <= OVERLAY_TEXT_POOL);
    static OverlayPlacedQuad quads[OVERLAY_MAX_QUADS];
    int32_t n =
        overlay_place_items_in(OVERLAY_PICTURE_FIT, b, 1920, 1080, 1280, 720, quads, OVERLAY_MAX_QUADS);
    require(n >= 0 && n <= OVERLAY_MAX_QUADS);
    // The pass's one-pass records: as many, into a buffer of exactly the cap given.
    static OverlayQuad records[OVERLAY_MAX_QUADS];
    int32_t cap = size > 3 ? 1 + data[3] % OVERLAY_MAX_QUADS : OVERLAY_MAX_QUADS;
    require(overlay_place_records(OVERLAY_PICTURE_FIT, b, 1920, 1080, 1280, 720,
                                  records + OVERLAY_MAX_QUADS - cap, cap) == std::min(n, cap));
    overlay_end();
    return 0;
}
