// Font files fed any bytes through cellFont from guest memory: opened, measured and rendered into
// a small surface, never touching a byte outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_guest.h"
#include "fuzz_require.h"
#include "host/fault.h"
#include "host/vm.h"
#include "libs/cellFont.h"
#include "src/core/memory/vm.h"

namespace {

// The small records sit 0x100 bytes apart and the pixels and the font 1 MiB apart, so a font of
// kFontMax bytes and the guards around the pixels overlap nothing else.
constexpr uint32_t kRecord = 0x01000000, kLayout = 0x01000100, kMetrics = 0x01000200, kInfo = 0x01000300;
constexpr uint32_t kSurface = 0x01000400, kPixels = 0x01100000, kFont = 0x01200000;
constexpr uint32_t kFontMax = 1 << 20;
constexpr uint32_t kSide = 32, kPixel = 2, kGuard = 256;
constexpr uint8_t kFill = 0x5A;

uint64_t call(HleHandler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return h(a, b, c, 0, 0, 0, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_guest_memory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At least one font byte must follow the three control bytes.
    if (size < 4 || size - 3 > kFontMax) return 0;
    uint32_t code = data[0] | data[1] << 8;
    float scale = 4.0f + data[2] % 60;
    uint32_t n = static_cast<uint32_t>(size - 3);
    std::memcpy(vm_base + kFont, data + 3, n);
    // Fills the 2048 pixel bytes and 256 guard bytes on each side, 2560 in all, before each run,
    // so any changed byte comes from this input.
    std::memset(vm_base + kPixels - kGuard, kFill, kSide * kSide * kPixel + 2 * kGuard);
    const uint32_t surface[5] = {kPixels, kSide * kPixel, kPixel, kSide, kSide};
    for (uint32_t i = 0; i < 5; i++)
        vm_write32(kSurface + 4 * i, surface[i]);
    require(call(cellFontInit) == 0);
    // A font may be refused here, but once open, every later call must succeed for any character
    // code.
    if (call(cellFontOpenFontMemory, kRecord, kFont, n) == 0) {
        require(font_set_scale(kRecord, scale, scale) == 0);
        require(call(cellFontGetHorizontalLayout, kRecord, kLayout) == 0);
        require(call(cellFontGetRenderCharGlyphMetrics, kRecord, code, kMetrics) == 0);
        // The offsets run from -8 to 31 and from 0 to 39, so glyphs also get placed across the
        // edges of the 32-pixel surface; data[0] = 45 gives -3.
        require(font_render(kRecord, code, kSurface, data[0] % 40 - 8.0f, data[1] % 40, kMetrics, kInfo) ==
                0);
        require(call(cellFontCloseFont, kRecord) == 0);
    }
    require(call(cellFontEnd) == 0);
    for (uint32_t i = 0; i < kGuard; i++) {
        require(vm_base[kPixels - kGuard + i] == kFill);
        require(vm_base[kPixels + kSide * kSide * kPixel + i] == kFill);
    }
    // Rendering may change only the first byte of each two-byte pixel; the second must keep the
    // fill.
    for (uint32_t p = 0; p < kSide * kSide; p++)
        require(vm_base[kPixels + p * kPixel + 1] == kFill);
    return 0;
}
