// The H.264 decoder's libavcodec form: any decoder that takes Annex B access units with a sample
// time and hands back NV12 frames with their times serves the movie library alike.
#include <cstdio>
#include <cstring>
#include <vector>

#include "media/av_log.h"
#include "media/h264.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

struct MfH264Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scale = nullptr;
    std::vector<uint8_t> padded; // the library reads past a packet's end up to its padding
    std::vector<uint8_t> nv12;   // a frame in another format, or the chroma of a yuv420p one
};

namespace {

constexpr const char* kTag = "[mf_h264] libavcodec:";

bool lavc_available() {
    if (mf_h264_test_none()) {
        static bool said = [] {
            std::fprintf(stderr,
                         "[mf_h264] PS3_TEST_NO_MEDIA_FOUNDATION is set -- no H.264 decoder, movies stay "
                         "black\n");
            return true;
        }();
        (void)said;
        return false;
    }
    return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
}

void lavc_destroy(MfH264Decoder* d) {
    if (!d) return;
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    sws_freeContext(d->scale);
    delete d;
}

MfH264Decoder* lavc_create() {
    if (!lavc_available()) return nullptr;
    media_av_log_install();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    MfH264Decoder* d = new MfH264Decoder;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->context || !d->packet || !d->frame) {
        lavc_destroy(d);
        return nullptr;
    }
    media_av_log_tag(d->context, kTag);
    d->context->thread_count = static_cast<int>(mf_h264_thread_count());
    d->context->pkt_timebase = AVRational{1, 10000000};
    if (avcodec_open2(d->context, codec, nullptr) < 0) {
        std::fprintf(stderr, "[mf_h264] libavcodec: the H.264 decoder did not open\n");
        lavc_destroy(d);
        return nullptr;
    }
    return d;
}

// Hands one frame on as NV12: yuv420p keeps its Y rows and gets its chroma interleaved, any other
// format goes through libswscale whole.
bool emit(MfH264Decoder* d, MfH264FrameFn fn, void* ctx) {
    AVFrame* f = d->frame;
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0) return false;
    MfH264Frame out{};
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    out.sample_time = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    const int ch = (h + 1) / 2, cw = (w + 1) / 2;
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        const int pitch = f->linesize[0];
        d->nv12.resize(static_cast<size_t>(pitch) * ch);
        for (int r = 0; r < ch; r++) {
            const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
            const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
            uint8_t* o = d->nv12.data() + static_cast<size_t>(r) * pitch;
            for (int x = 0; x < cw; x++) {
                o[2 * x] = u[x];
                o[2 * x + 1] = v[x];
            }
        }
        out.y = f->data[0];
        out.uv = d->nv12.data();
        out.pitch = pitch;
    } else {
        d->scale = sws_getCachedContext(d->scale, w, h, static_cast<AVPixelFormat>(f->format), w, h,
                                        AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
        if (!d->scale) return false;
        const int pitch = (w + 63) & ~63;
        d->nv12.resize(static_cast<size_t>(pitch) * (h + ch));
        uint8_t* planes[4] = {d->nv12.data(), d->nv12.data() + static_cast<size_t>(pitch) * h, nullptr,
                              nullptr};
        const int pitches[4] = {pitch, pitch, 0, 0};
        sws_scale(d->scale, f->data, f->linesize, 0, h, planes, pitches);
        out.y = planes[0];
        out.uv = planes[1];
        out.pitch = pitch;
    }
    fn(ctx, out);
    return true;
}

// Receives every frame the decoder has ready; false when it failed (not for "needs more" or
// "no more").
bool receive(MfH264Decoder* d, MfH264FrameFn fn, void* ctx) {
    for (;;) {
        const int r = avcodec_receive_frame(d->context, d->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        emit(d, fn, ctx);
        av_frame_unref(d->frame);
    }
}

int lavc_decode(MfH264Decoder* d, const uint8_t* au, uint32_t size, int64_t t, MfH264FrameFn fn, void* ctx) {
    if (!d || !au || !size) return MF_H264_BAD_ARGS;
    d->padded.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(d->padded.data(), au, size);
    d->packet->data = d->padded.data();
    d->packet->size = static_cast<int>(size);
    d->packet->pts = t;
    d->packet->dts = AV_NOPTS_VALUE;
    d->packet->duration = MF_H264_DURATION;
    int r = avcodec_send_packet(d->context, d->packet);
    if (r == AVERROR(EAGAIN)) {
        if (!receive(d, fn, ctx)) return MF_H264_RETRY_FAILED;
        r = avcodec_send_packet(d->context, d->packet);
    }
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (r < 0) return MF_H264_INPUT;
    return receive(d, fn, ctx) ? 0 : MF_H264_OUTPUT;
}

int lavc_drain(MfH264Decoder* d, MfH264FrameFn fn, void* ctx) {
    if (!d) return -1;
    avcodec_send_packet(d->context, nullptr);
    const bool ok = receive(d, fn, ctx);
    // After the end of the stream the decoder takes input again only once flushed.
    avcodec_flush_buffers(d->context);
    return ok ? 0 : 1;
}

void lavc_flush(MfH264Decoder* d) {
    if (d) avcodec_flush_buffers(d->context);
}

} // namespace

const MfH264Ops MF_H264_PLATFORM_OPS = {lavc_available, lavc_create,  lavc_decode, lavc_drain,
                                        lavc_flush,     lavc_destroy, "libavcodec"};
