/*
 * Wraps a libavcodec ATRAC3plus context in a handle and offers it through a replaceable table of
 * four functions. Create fills in the context before opening it. Each decode copies one frame into
 * a padded buffer, sends it as a packet and takes at most one decoded frame back for the caller's
 * planes. The handle owns the packet, frame and buffer and reuses them, so calls on one handle
 * must not overlap.
 */
#include "media/atrac3p.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "media/av_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

struct Atrac3pDecoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> padded; // the library reads past a packet's end up to its padding
};

Atrac3pDecoder* atrac3p_decoder_create(uint32_t channels, uint32_t* block_align) {
    if (*block_align == 0) *block_align = ATRAC3P_DEFAULT_BLOCK_ALIGN;
    media_av_log_install();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
    if (!codec) return nullptr;
    Atrac3pDecoder* d = new Atrac3pDecoder;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->context || !d->packet || !d->frame) {
        // A half-built handle can take the normal release path: its members start out null, and
        // libav's free functions accept null pointers.
        atrac3p_decoder_release(d);
        return nullptr;
    }
    av_channel_layout_default(&d->context->ch_layout, static_cast<int>(channels));
    d->context->ch_layout.nb_channels = static_cast<int>(channels);
    d->context->block_align = static_cast<int>(*block_align);
    d->context->sample_rate = 44100;
    // Decoders open from several threads at once; one frame per packet, no threads of its own.
    d->context->thread_count = 1;
    if (avcodec_open2(d->context, codec, nullptr) < 0) {
        atrac3p_decoder_release(d);
        return nullptr;
    }
    return d;
}

int atrac3p_decoder_decode(Atrac3pDecoder* d, float* plane0, float* plane1, uint32_t* samples,
                           const uint8_t* frame, uint32_t bytes) {
    *samples = 0;
    // Even with `bytes` 0 the data pointer is non-null, so the packet is not the null one that
    // libavcodec reads as end of stream.
    d->padded.assign(bytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (bytes) std::memcpy(d->padded.data(), frame, bytes);
    d->packet->data = d->padded.data();
    d->packet->size = static_cast<int>(bytes);
    int r = avcodec_send_packet(d->context, d->packet);
    // The packet only borrows `padded`, whose storage may move at the next assign, so no pointer
    // to it stays behind.
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (r < 0) return r;
    r = avcodec_receive_frame(d->context, d->frame);
    if (r < 0) return r;
    uint32_t n = static_cast<uint32_t>(d->frame->nb_samples);
    // The planes hold ATRAC3P_FRAME_SAMPLES floats, so 4096 decoded samples would be copied and
    // reported as 2048.
    if (n > ATRAC3P_FRAME_SAMPLES) n = ATRAC3P_FRAME_SAMPLES;
    int planes = d->frame->ch_layout.nb_channels;
    if (d->frame->format == AV_SAMPLE_FMT_FLTP) {
        std::memcpy(plane0, d->frame->extended_data[0], n * sizeof(float));
        if (planes > 1) std::memcpy(plane1, d->frame->extended_data[1], n * sizeof(float));
    }
    av_frame_unref(d->frame);
    *samples = n;
    return 0;
}

void atrac3p_decoder_reset(Atrac3pDecoder* d) {
    // The callers' lead-in frame refills the overlap; flushing keeps no stale tone state either.
    avcodec_flush_buffers(d->context);
}

void atrac3p_decoder_release(Atrac3pDecoder* d) {
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    delete d;
}

const Atrac3pOps ATRAC3P_LIBAV_OPS = {atrac3p_decoder_create, atrac3p_decoder_decode, atrac3p_decoder_reset,
                                      atrac3p_decoder_release};

namespace {
std::atomic<const Atrac3pOps*> g_atrac_ops{&ATRAC3P_LIBAV_OPS};
}

const Atrac3pOps* atrac3p_ops() {
    return g_atrac_ops.load(std::memory_order_acquire);
}

void atrac3p_set_ops(const Atrac3pOps* ops) {
    // The release store pairs with the acquire load above, so a reader of the new pointer also
    // sees the table's contents.
    g_atrac_ops.store(ops ? ops : &ATRAC3P_LIBAV_OPS, std::memory_order_release);
}
