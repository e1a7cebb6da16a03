// The movie paths' hot spots against plain host work in the same run: cellVdec's NV12 to ARGB
// conversion of a 1280 x 720 picture against a copy of its 3.7 MB output; a 720p access unit
// through the platform's H.264 form with the NV12 copy the library makes against libavcodec's
// send and receive of the same AUs alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/vdec_convert.h"
#include "media/h264.h"
#include "title/movie_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

constexpr uint32_t kW = 1280, kH = 720;

std::vector<std::vector<uint8_t>> hd_aus() {
    std::ifstream f(std::string(TITLE_MOVIE_DIR) + "/hd.264", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    std::vector<std::vector<uint8_t>> aus;
    for (size_t at = 0; at + 4 <= b.size();) {
        const uint32_t n =
            uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
        if (at + 4 + n > b.size()) break;
        aus.emplace_back(b.begin() + at + 4, b.begin() + at + 4 + n);
        at += 4 + n;
    }
    return aus;
}

std::vector<uint8_t> nv12_picture() {
    std::vector<uint8_t> p(size_t{kW} * kH * 3 / 2);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(16 + (i * 7 + i / kW * 3) % 220);
    return p;
}

void BM_Nv12ToArgb720p(benchmark::State& state) {
    const std::vector<uint8_t> in = nv12_picture();
    std::vector<uint8_t> out(size_t{kW} * kH * 4);
    for (auto _ : state) {
        vdec_convert_picture(in.data(), kW, kH, VDEC_FORMAT_ARGB, 0, 0xFF, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Nv12ToArgb720p);

// The reference: a copy of as many bytes as the conversion writes.
void BM_CopyArgb720p(benchmark::State& state) {
    std::vector<uint8_t> in(size_t{kW} * kH * 4, 0x5A), out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_CopyArgb720p);

// What the movie library's frame callback does with each frame: a packed NV12 copy.
void copy_frame(void* ctx, const MfH264Frame& f) {
    std::vector<uint8_t>& out = *static_cast<std::vector<uint8_t>*>(ctx);
    const uint32_t w = f.width & ~1u, h = f.height & ~1u;
    out.resize(size_t{w} * h * 3 / 2);
    for (uint32_t r = 0; r < h; r++)
        std::memcpy(&out[size_t{r} * w], f.y + static_cast<ptrdiff_t>(r) * f.pitch, w);
    for (uint32_t r = 0; r < h / 2; r++)
        std::memcpy(&out[size_t{w} * h + size_t{r} * w], f.uv + static_cast<ptrdiff_t>(r) * f.pitch, w);
}

void BM_H264FormAu720p(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> aus = hd_aus();
    MfH264Decoder* d = mf_h264_create();
    if (!d || aus.empty()) {
        state.SkipWithError("no H.264 decoder or no hd.264");
        return;
    }
    std::vector<uint8_t> frame;
    int64_t t = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t>& au : aus)
            mf_h264_decode(d, au.data(), static_cast<uint32_t>(au.size()), t++ * 10000, copy_frame, &frame);
        mf_h264_drain(d, copy_frame, &frame);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * aus.size()));
    mf_h264_destroy(d);
}
BENCHMARK(BM_H264FormAu720p)->Unit(benchmark::kMillisecond);

// The reference: the same AUs through libavcodec's send and receive alone, same thread count.
void BM_LibavcodecSendReceive720p(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> aus = hd_aus();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c || aus.empty()) {
        state.SkipWithError("no H.264 decoder or no hd.264");
        return;
    }
    c->thread_count = static_cast<int>(mf_h264_thread_count());
    avcodec_open2(c, codec, nullptr);
    AVPacket* pk = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::vector<std::vector<uint8_t>> padded;
    for (const std::vector<uint8_t>& au : aus) {
        padded.push_back(au);
        padded.back().resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    int64_t t = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < aus.size(); k++) {
            pk->data = padded[k].data();
            pk->size = static_cast<int>(aus[k].size());
            pk->pts = t++ * 10000;
            avcodec_send_packet(c, pk);
            while (avcodec_receive_frame(c, f) == 0)
                av_frame_unref(f);
        }
        avcodec_send_packet(c, nullptr);
        while (avcodec_receive_frame(c, f) == 0)
            av_frame_unref(f);
        avcodec_flush_buffers(c);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * aus.size()));
    av_packet_free(&pk);
    av_frame_free(&f);
    avcodec_free_context(&c);
}
BENCHMARK(BM_LibavcodecSendReceive720p)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
