// Frames of any size, pitch and pixels into the clip picture: a frame inside the limits is taken
// whole (every byte read lies inside it) and gives limited-range bytes; any other is refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_require.h"
#include "media/clips_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    uint32_t width = in.take(2), height = in.take(2), pad = in.take(1), flags = in.take(1);
    static std::vector<uint8_t> nv12(CLIP_NV12_BYTES);
    uint64_t pitch = uint64_t{width} * 4 + pad;
    if (flags & 1) pitch = pad; // a pitch too short for the width
    // Pixels: the rest of the input, repeated to the frame's size (kept small by the fuzzer's
    // input sizes: large frames are the rarer cases).
    uint64_t bytes = pitch * height;
    if (bytes > (16u << 20)) return 0;
    std::vector<uint8_t> pixels(bytes);
    for (uint64_t i = 0; i < bytes; i++)
        pixels[i] = in.left ? in.p[i % in.left] : static_cast<uint8_t>(i);
    bool ok = clip_convert_nv12(pixels.empty() ? nullptr : pixels.data(), width, height,
                                static_cast<uint32_t>(pitch), flags & 2, nv12.data());
    bool inside = width && height && width <= CLIP_FRAME_MAX_W && height <= CLIP_FRAME_MAX_H &&
                  pitch >= 4 * width && !pixels.empty();
    require(ok == inside);
    if (!ok) return 0;
    ClipFit f = clip_fit(width, height);
    require(f.width <= CLIP_PICTURE_W && f.height <= CLIP_PICTURE_H && f.left + f.width <= CLIP_PICTURE_W &&
            f.top + f.height <= CLIP_PICTURE_H && !(f.width & 1) && !(f.height & 1));
    for (uint32_t i = 0; i < CLIP_LUMA_BYTES; i++)
        require(nv12[i] >= 16 && nv12[i] <= 235);
    return 0;
}
