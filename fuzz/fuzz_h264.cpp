// Access units of any shape (two-byte lengths, then the bytes) through the parameter-set reader and
// the platform's H.264 decoder, and every frame that comes out into one of the four picture
// formats: the sizes the reader names are sane, and no frame larger than the library takes is
// converted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_require.h"
#include "libs/vdec_convert.h"
#include "media/h264.h"
#include "media/h264_sps.h"

namespace {

constexpr uint32_t kMaxSide = 1024; // frames past this are only counted: the fuzzer's time
constexpr uint32_t kAusMost = 16;

struct Sink {
    uint32_t format;
    std::vector<uint8_t> nv12, out;
    uint32_t frames = 0;
};

void on_frame(void* ctx, const MfH264Frame& f) {
    Sink& s = *static_cast<Sink*>(ctx);
    s.frames++;
    const uint32_t w = f.width & ~1u, h = f.height & ~1u;
    if (!w || !h || w > kMaxSide || h > kMaxSide) return;
    s.nv12.resize(size_t{w} * h * 3 / 2);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t x = 0; x < w; x++)
            s.nv12[size_t{r} * w + x] = f.y[static_cast<ptrdiff_t>(r) * f.pitch + x];
    for (uint32_t r = 0; r < h / 2; r++)
        for (uint32_t x = 0; x < w; x++)
            s.nv12[size_t{w} * h + size_t{r} * w + x] = f.uv[static_cast<ptrdiff_t>(r) * f.pitch + x];
    s.out.resize(vdec_picture_bytes(s.format, w, h));
    vdec_convert_picture(s.nv12.data(), w, h, s.format, s.format & 1, 0xFF, s.out.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MfH264Decoder* d = [] {
        setenv("PS3_VDEC_THREADS", "1", 1); // one thread: the fuzzer's inputs stay reproducible
        return mf_h264_create();
    }();
    FuzzBytes in{data, size};
    Sink s;
    s.format = in.take(1) & 3;
    for (uint32_t k = 0; k < kAusMost && in.left > 2; k++) {
        const uint32_t n = in.take(2);
        const uint32_t take = n < in.left ? n : static_cast<uint32_t>(in.left);
        if (!take) break;
        H264SpsSize sps{};
        if (h264_sps_size(in.p, take, &sps))
            require(sps.width > 0 && sps.height > 0 && sps.width <= 8192 && sps.height <= 16384);
        if (d) mf_h264_decode(d, in.p, take, int64_t{k} * 10000, on_frame, &s);
        in.p += take;
        in.left -= take;
    }
    if (d) {
        mf_h264_drain(d, on_frame, &s);
        mf_h264_flush(d);
    }
    return 0;
}
