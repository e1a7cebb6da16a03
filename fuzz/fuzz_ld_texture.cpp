// Texture words into the live-draw texture cache's CPU side: the span (in 64 bits), the content
// hash over the mapped span, and the one decoder with the cache's options over the guest bytes
// that follow. Nothing may be read outside the span.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "display/renderer/guest_formats.h"
#include "fuzz_bytes.h"
#include "live_draw/texture_source.h"

namespace {

constexpr uint64_t kMaxDecode = 1 << 22; // RGBA8 bytes a case may write

struct Guest {
    const uint8_t* bytes;
    uint64_t size;
    static const uint8_t* resolve(void* c, uint32_t, uint32_t offset, uint32_t length) {
        auto* g = static_cast<Guest*>(c);
        return uint64_t{offset} + length <= g->size ? g->bytes + offset : nullptr;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    RsxTextureInfo t{};
    t.enabled = 1;
    t.offset = in.take(1) * 16;
    t.format = in.take(1);
    t.dimension = in.take(1) & 3;
    t.cube_map = in.take(1) & 1;
    t.mipmaps = in.take(1);
    t.width = in.take(2);
    t.height = in.take(2);
    t.pitch = in.take(3) & 0xFFFFF;
    t.control1 = in.take(2);
    bool a1 = in.take(1) & 1;
    Guest g{in.p, in.left};
    uint64_t span = 0;
    const uint8_t* src = ld_texture_source_bytes(t, Guest::resolve, &g, &span);
    bool readable = false;
    uint64_t hash = ld_texture_source_hash(t, Guest::resolve, &g, &readable);
    if (readable != (src != nullptr) || (!readable && hash)) __builtin_trap();
    if (!src) return 0;
    RsxTexLayout layout;
    if (rsx_tex_layout_pitched(t.format, t.width, t.height, t.pitch, &layout) != 0) return 0;
    const uint32_t faces = t.cube_map ? LD_TEX_CUBE_FACES : 1;
    if (uint64_t{layout.src_size} * faces > span) return 0;
    const bool compressed = layout.compressed != 0;
    const uint64_t pitch = compressed ? layout.dst_row_bytes : uint64_t{t.width} * 4;
    const uint64_t rows = compressed ? layout.rows : t.height;
    if (pitch * rows > kMaxDecode) return 0;
    std::vector<uint8_t> out(pitch * rows + 1);
    for (uint32_t f = 0; f < faces; f++)
        rsx_tex_convert_level_with(out.data(), static_cast<uint32_t>(pitch), src + span / faces * f, t.width,
                                   t.height, &layout, {!compressed, t.control1, a1, (t.control1 & 1) != 0});
    return 0;
}
