// Clip segments and their joining through FFmpeg: the mp4 muxer on a seekable custom I/O over the
// segment's byte core (the index goes at the end), libx264 and FFmpeg's aac encoder. A new
// encoder per segment, so each starts with an IDR picture and all carry the same parameter sets.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/av_log.h"
#include "media/clips_audio.h"
#include "media/clips_codec.h"
#include "media/clips_convert.h"
#include "media/clips_store.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

constexpr int64_t kVideoBitRate = 4'000'000;
constexpr int64_t kAudioBitRate = 160'000;
constexpr int kFrameRate = 30;
constexpr int kAacFrames = 1024;
constexpr int kIoBuffer = 64 * 1024;
constexpr AVRational kTicks{1, static_cast<int>(CLIP_TICKS_PER_SECOND)};
constexpr AVRational kAudioBase{1, static_cast<int>(CLIP_AUDIO_RATE)};
constexpr AVRational kFrameBase{1, kFrameRate};

[[noreturn]] void fail(uint32_t code = CLIP_E_FAIL) {
    throw ClipFailure{code};
}

// A short read is passed on as it is. Nothing read has to become AVERROR_EOF, since FFmpeg does
// not take 0 from a read callback as the end.
int io_read(void* opaque, uint8_t* buf, int size) {
    uint32_t n = 0;
    clip_bytes_read(static_cast<ClipBytes*>(opaque), buf, static_cast<uint32_t>(size), &n);
    return n ? static_cast<int>(n) : AVERROR_EOF;
}

int io_write(void* opaque, uint8_t* buf, int size) {
    uint32_t n = 0;
    uint32_t r = clip_bytes_write(static_cast<ClipBytes*>(opaque), buf, static_cast<uint32_t>(size), &n);
    // Both failures of the stream, the cap and a failed growth, become ENOSPC, the one code that
    // check_io looks for.
    return r == CLIP_S_OK ? static_cast<int>(n) : AVERROR(ENOSPC);
}

int64_t io_seek(void* opaque, int64_t offset, int whence) {
    ClipBytes* s = static_cast<ClipBytes*>(opaque);
    // FFmpeg asks for the size through the seek callback; the position must not move for it.
    if (whence == AVSEEK_SIZE) return static_cast<int64_t>(s->bytes.size());
    uint64_t at = 0;
    uint32_t origin = whence == SEEK_SET ? CLIP_SEEK_SET : whence == SEEK_CUR ? CLIP_SEEK_CUR : CLIP_SEEK_END;
    if (clip_bytes_seek(s, offset, origin, &at) != CLIP_S_OK) return AVERROR(EINVAL);
    return static_cast<int64_t>(at);
}

// Wraps the stream in an I/O context for one direction. The stream is only borrowed and must
// outlive the context, which the caller releases with io_free.
AVIOContext* io_over(ClipBytes* s, bool write) {
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer) fail(CLIP_E_OUTOFMEMORY);
    AVIOContext* io = avio_alloc_context(buffer, kIoBuffer, write ? 1 : 0, s, write ? nullptr : io_read,
                                         write ? io_write : nullptr, io_seek);
    if (!io) {
        // Until the context exists nothing else owns the buffer, so it is freed by hand here.
        av_free(buffer);
        fail(CLIP_E_OUTOFMEMORY);
    }
    return io;
}

void io_free(AVIOContext** io) {
    if (!*io) return;
    // Freed through the context and not through the pointer first allocated, as FFmpeg may have
    // replaced the buffer; avio_context_free leaves it alone.
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}

// A writer's failed I/O is the stream's cap: the segment is full.
void check_io(AVIOContext* io, int r) {
    // The context's own error is looked at first: writes are buffered, so a failure can sit there
    // while the muxing call returns success or another code.
    if (io && io->error == AVERROR(ENOSPC)) fail(CLIP_STG_E_MEDIUMFULL);
    if (r < 0) fail();
}

} // namespace

// One segment's encoding state. The stream belongs to the caller, `vs` and `as` belong to `mux`,
// and clip_encoder_close frees the rest. `picture` and `sound` are single frames refilled for each
// send. The pointers start null so that a half-opened encoder can be closed.
struct ClipEncoder {
    ClipBytes* stream = nullptr;
    AVIOContext* io = nullptr;
    AVFormatContext* mux = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* vs = nullptr;
    AVStream* as = nullptr;
    AVFrame* picture = nullptr;
    AVFrame* sound = nullptr;
    AVPacket* packet = nullptr;
    // The lowest value lets the first picture keep whatever frame number its time gives.
    int64_t last_pts = INT64_MIN; // of the last picture, in frames
    int sound_fill = 0;           // frames waiting in `sound`
    int64_t sound_pts = 0;        // of the next full frame, in samples
    bool header = false;
};

namespace {

// Moves the packets the encoder has ready into the muxer. It stops when the encoder wants more
// input, or at the end of a flush.
void drain(ClipEncoder* e, AVCodecContext* c, AVStream* st) {
    for (;;) {
        int r = avcodec_receive_packet(c, e->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) fail();
        // The stream's time base is read here each time because avformat_write_header may have
        // changed the one add_stream proposed.
        av_packet_rescale_ts(e->packet, c->time_base, st->time_base);
        e->packet->stream_index = st->index;
        // The muxer takes over the packet's reference and leaves it blank for the next receive.
        check_io(e->mux->pb, av_interleaved_write_frame(e->mux, e->packet));
    }
}

// A null frame starts the encoder's flush. Draining after each send keeps the output queue empty,
// so the next frame is not turned away with EAGAIN.
void send(ClipEncoder* e, AVCodecContext* c, AVStream* st, AVFrame* f) {
    if (avcodec_send_frame(c, f) < 0) fail();
    drain(e, c, st);
}

AVCodecContext* open_video() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) fail();
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) fail(CLIP_E_OUTOFMEMORY);
    media_av_log_tag(c, "[clips]");
    c->width = CLIP_PICTURE_W;
    c->height = CLIP_PICTURE_H;
    c->pix_fmt = AV_PIX_FMT_NV12;
    // Timestamps given to this encoder therefore count frames, not 100-ns units.
    c->time_base = kFrameBase;
    c->framerate = AVRational{kFrameRate, 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->bit_rate = kVideoBitRate;
    // Without B-frames the pictures are coded in the order they are shown, so decoding order needs
    // no delay.
    c->max_b_frames = 0;
    c->profile = FF_PROFILE_H264_MAIN;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->field_order = AV_FIELD_PROGRESSIVE;
    // MP4 holds the parameter sets in its header, not among the samples. The flag makes the
    // encoder put them in extradata and must be set before avcodec_open2.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "profile", "main", 0);
    // The fastest preset keeps up with 30 pictures a second on a busy machine; CABAC keeps the
    // stream Main (the preset alone would make it Baseline).
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "x264-params", "cabac=1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        // The context has not reached the ClipEncoder yet, so clip_encoder_close could not free
        // it.
        avcodec_free_context(&c);
        fail();
    }
    return c;
}

AVCodecContext* open_audio() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) fail();
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) fail(CLIP_E_OUTOFMEMORY);
    media_av_log_tag(c, "[clips]");
    c->sample_rate = static_cast<int>(CLIP_AUDIO_RATE);
    av_channel_layout_default(&c->ch_layout, 2);
    // FFmpeg's aac encoder takes planar float, which is why clip_encoder_audio splits the
    // interleaved pairs into two planes.
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = kAudioBitRate;
    c->time_base = kAudioBase;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        fail();
    }
    return c;
}

// Needs an opened encoder, because the parameters copied here include the extradata made by
// avcodec_open2. The stream belongs to the muxer.
AVStream* add_stream(AVFormatContext* mux, AVCodecContext* c) {
    AVStream* st = avformat_new_stream(mux, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, c) < 0) fail();
    st->time_base = c->time_base;
    return st;
}

AVFrame* new_frame() {
    AVFrame* f = av_frame_alloc();
    if (!f) fail(CLIP_E_OUTOFMEMORY);
    return f;
}

// Sends the collected sound as one AAC frame. Without `pad` a partial frame stays for more
// samples; with it the rest is silenced, so 800 waiting frames get 224 zeros. An empty frame is
// never sent.
void sound_flush(ClipEncoder* e, bool pad) {
    if (!e->sound_fill || (!pad && e->sound_fill < kAacFrames)) return;
    for (int ch = 0; ch < 2; ch++) {
        float* p = reinterpret_cast<float*>(e->sound->data[ch]);
        for (int k = e->sound_fill; k < kAacFrames; k++)
            p[k] = 0;
    }
    if (av_frame_make_writable(e->sound) < 0) fail();
    e->sound->pts = e->sound_pts;
    // Advances by a whole frame even when part of it was padding, which is harmless as padding
    // comes only at the segment's end.
    e->sound_pts += kAacFrames;
    e->sound_fill = 0;
    send(e, e->audio, e->as, e->sound);
}

std::once_flag g_ready_once;

} // namespace

bool clip_codec_available() {
    // The lookup runs at the first call, and the language makes that initialisation thread-safe;
    // later calls return the stored answer.
    static const bool available =
        avcodec_find_encoder_by_name("libx264") != nullptr && avcodec_find_encoder_by_name("aac") != nullptr;
    return available;
}

bool clip_codec_hardware(const char*) {
    return false;
}

bool clip_codec_encoders_present() {
    return clip_codec_available();
}

ClipEncoder* clip_encoder_open(ClipBytes* stream, bool) {
    media_av_log_install();
    ClipEncoder* e = new ClipEncoder;
    // Any step may throw, so the half-built encoder is closed before the failure goes on. The
    // order matters: the encoders open first, the streams copy their parameters, and the header is
    // written once both streams exist.
    try {
        e->stream = stream;
        e->packet = av_packet_alloc();
        if (!e->packet) fail(CLIP_E_OUTOFMEMORY);
        if (avformat_alloc_output_context2(&e->mux, nullptr, "mp4", nullptr) < 0 || !e->mux) fail();
        e->io = io_over(stream, true);
        e->mux->pb = e->io;
        e->video = open_video();
        e->audio = open_audio();
        e->vs = add_stream(e->mux, e->video);
        e->as = add_stream(e->mux, e->audio);
        e->vs->avg_frame_rate = AVRational{kFrameRate, 1};
        check_io(e->io, avformat_write_header(e->mux, nullptr));
        e->header = true;
        e->picture = new_frame();
        // Format and size have to be set before av_frame_get_buffer, which works out the planes
        // from them.
        e->picture->format = AV_PIX_FMT_NV12;
        e->picture->width = CLIP_PICTURE_W;
        e->picture->height = CLIP_PICTURE_H;
        e->picture->color_range = AVCOL_RANGE_MPEG;
        e->picture->colorspace = AVCOL_SPC_BT709;
        if (av_frame_get_buffer(e->picture, 0) < 0) fail(CLIP_E_OUTOFMEMORY);
        e->sound = new_frame();
        e->sound->format = AV_SAMPLE_FMT_FLTP;
        e->sound->nb_samples = kAacFrames;
        e->sound->sample_rate = static_cast<int>(CLIP_AUDIO_RATE);
        av_channel_layout_default(&e->sound->ch_layout, 2);
        if (av_frame_get_buffer(e->sound, 0) < 0) fail(CLIP_E_OUTOFMEMORY);
    } catch (...) {
        clip_encoder_close(e);
        throw;
    }
    std::call_once(g_ready_once, [] {
        std::fprintf(stderr, "[clips] H.264 720p30 encoder ready (libx264 through FFmpeg, software)\n");
    });
    return e;
}

void clip_encoder_video(ClipEncoder* e, const uint8_t* nv12, int64_t time, int64_t duration) {
    // The encoder may still hold a reference to the last picture's buffer. This gives the frame a
    // buffer of its own in that case, so that the copy below cannot alter a picture already sent.
    if (av_frame_make_writable(e->picture) < 0) fail();
    // Copied row by row because the frame's rows may be padded beyond 1280 bytes for alignment.
    for (uint32_t y = 0; y < CLIP_PICTURE_H; y++)
        std::memcpy(e->picture->data[0] + int64_t{y} * e->picture->linesize[0], nv12 + y * CLIP_PICTURE_W,
                    CLIP_PICTURE_W);
    for (uint32_t y = 0; y < CLIP_PICTURE_H / 2; y++)
        std::memcpy(e->picture->data[1] + int64_t{y} * e->picture->linesize[1],
                    nv12 + CLIP_LUMA_BYTES + y * CLIP_PICTURE_W, CLIP_PICTURE_W);
    // Pictures on the 30 Hz grid get whole frame numbers; one closer than a frame to the last
    // takes the next number, as the encoder needs rising times.
    int64_t pts = av_rescale_q(time, kTicks, kFrameBase);
    // After frame 1, a picture at 400000 (1.2 frames) rounds to 1 again and is given 2.
    if (pts <= e->last_pts) pts = e->last_pts + 1;
    e->last_pts = pts;
    e->picture->pts = pts;
    e->picture->pkt_duration = av_rescale_q(duration, kTicks, kFrameBase);
    send(e, e->video, e->vs, e->picture);
}

// Splits the pairs into the two planes and sends a frame each time 1024 have gathered; a remainder
// waits for the next call or for clip_encoder_finish. Sound is placed by the running sample count,
// not by the time argument, so a gap has to arrive as silent samples.
void clip_encoder_audio(ClipEncoder* e, const int16_t* pcm, uint32_t frames, int64_t) {
    // -32768 becomes -1 and 32767 just under 1, so no sample exceeds full scale.
    constexpr float kScale = 1.0f / 32768.0f;
    for (uint32_t i = 0; i < frames; i++) {
        // Asked for each sample because a flush inside this loop may leave the encoder holding the
        // buffer; when it is not shared the call costs little.
        if (av_frame_make_writable(e->sound) < 0) fail();
        reinterpret_cast<float*>(e->sound->data[0])[e->sound_fill] = pcm[2 * i] * kScale;
        reinterpret_cast<float*>(e->sound->data[1])[e->sound_fill] = pcm[2 * i + 1] * kScale;
        if (++e->sound_fill == kAacFrames) sound_flush(e, false);
    }
}

// The padded last sound goes first, since an encoder takes no frames once its flush has begun. The
// trailer comes after both flushes because the index must cover their last packets.
void clip_encoder_finish(ClipEncoder* e) {
    sound_flush(e, true);
    send(e, e->video, e->vs, nullptr);
    send(e, e->audio, e->as, nullptr);
    check_io(e->io, av_write_trailer(e->mux));
    e->header = false;
    // Bytes may still lie in the I/O buffer. They are pushed to the stream before the last check,
    // which then sees a cap hit by this final write.
    avio_flush(e->io);
    check_io(e->io, 0);
}

// Accepts null and an encoder opened only in part. It writes no trailer, so a segment closed
// without clip_encoder_finish has no index.
void clip_encoder_close(ClipEncoder* e) {
    if (!e) return;
    av_frame_free(&e->picture);
    av_frame_free(&e->sound);
    av_packet_free(&e->packet);
    avcodec_free_context(&e->video);
    avcodec_free_context(&e->audio);
    // Detached so that freeing the muxer cannot touch the I/O, which io_free releases afterwards.
    if (e->mux) e->mux->pb = nullptr;
    avformat_free_context(e->mux);
    io_free(&e->io);
    delete e;
}

// The output file's state across all added segments. `header` tells that the streams exist and the
// trailer is still due; `last_dts` holds the last decoding time of video (0) and audio (1), so
// that times keep rising over the seams.
struct ClipJoin {
    AVFormatContext* out = nullptr;
    bool header = false;
    int64_t last_dts[2] = {INT64_MIN, INT64_MIN};
};

namespace {

struct Input {
    ClipBytes bytes;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    ~Input() {
        // The demuxer goes first as it reads through `io`, and `io` goes before `bytes`, which
        // outlives this body as a member.
        avformat_close_input(&fmt);
        io_free(&io);
    }
};

// The first video and first audio stream of a segment, video first.
void find_streams(AVFormatContext* fmt, int index[2]) {
    index[0] = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    index[1] = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A segment must have both streams, since the output's two are made from them.
    if (index[0] < 0 || index[1] < 0) fail();
}

} // namespace

ClipJoin* clip_join_open(const char* path) {
    media_av_log_install();
    ClipJoin* j = new ClipJoin;
    if (avformat_alloc_output_context2(&j->out, nullptr, "mp4", nullptr) < 0 || !j->out ||
        avio_open(&j->out->pb, path, AVIO_FLAG_WRITE) < 0) {
        // Closing copes with each stage reached here: no muxer, or a muxer without an open file.
        clip_join_close(j);
        fail();
    }
    return j;
}

void clip_join_add(ClipJoin* j, const std::vector<uint8_t>& bytes, int64_t offset) {
    Input in;
    // The demuxer reads through a ClipBytes with its own position, so the segment is copied and
    // the caller's bytes stay as they were.
    in.bytes.bytes = bytes;
    in.io = io_over(&in.bytes, false);
    in.fmt = avformat_alloc_context();
    if (!in.fmt) fail(CLIP_E_OUTOFMEMORY);
    in.fmt->pb = in.io;
    // Tells FFmpeg that the I/O is the caller's, so avformat_close_input leaves it for io_free.
    in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    // On failure FFmpeg frees the context and nulls the pointer, so Input's destructor does not
    // free it twice.
    if (avformat_open_input(&in.fmt, nullptr, mp4, nullptr) < 0) fail();
    if (avformat_find_stream_info(in.fmt, nullptr) < 0) fail();
    int index[2];
    find_streams(in.fmt, index);
    // The first segment defines the file's streams. Later ones only add samples, which relies on
    // all segments having the same encoder parameters.
    if (!j->header) {
        for (int k = 0; k < 2; k++) {
            AVStream* st = avformat_new_stream(j->out, nullptr);
            if (!st || avcodec_parameters_copy(st->codecpar, in.fmt->streams[index[k]]->codecpar) < 0) fail();
            // Zero lets the muxer choose its own tag for the codec.
            st->codecpar->codec_tag = 0;
            st->time_base = in.fmt->streams[index[k]]->time_base;
        }
        if (avformat_write_header(j->out, nullptr) < 0) fail();
        j->header = true;
    }
    AVPacket* p = av_packet_alloc();
    if (!p) fail(CLIP_E_OUTOFMEMORY);
    try {
        for (;;) {
            int r = av_read_frame(in.fmt, p);
            if (r == AVERROR_EOF) break;
            if (r < 0) fail();
            int k = p->stream_index == index[0] ? 0 : p->stream_index == index[1] ? 1 : -1;
            if (k < 0) {
                av_packet_unref(p);
                continue;
            }
            AVRational from = in.fmt->streams[p->stream_index]->time_base;
            AVRational to = j->out->streams[k]->time_base;
            int64_t shift = av_rescale_q(offset, kTicks, to);
            int64_t pts = p->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(p->pts, from, to);
            int64_t dts = p->dts == AV_NOPTS_VALUE ? pts : av_rescale_q(p->dts, from, to);
            // AAC priming can make the first times negative. At a shift of 96000, a packet with
            // both times at -1024 gets pts 96000 and dts 94976; if the last dts was 95232, it
            // rises to 95233 below.
            pts = (pts > 0 ? pts : 0) + shift;
            dts += shift;
            // Times that do not rise (the encoder's priming, a segment's first packet at a seam)
            // would be refused by the muxer: they move up by one tick.
            if (dts <= j->last_dts[k]) dts = j->last_dts[k] + 1;
            // A packet may not be shown before it is decoded, and raising the dts can have pushed
            // it past the pts.
            if (pts < dts) pts = dts;
            j->last_dts[k] = dts;
            p->pts = pts;
            p->dts = dts;
            p->duration = av_rescale_q(p->duration, from, to);
            p->stream_index = k;
            // The byte position belonged to the segment and means nothing in the new file.
            p->pos = -1;
            if (av_interleaved_write_frame(j->out, p) < 0) fail();
        }
    } catch (...) {
        av_packet_free(&p);
        throw;
    }
    av_packet_free(&p);
}

// Fails when no segment was added, as there is no header to complete. Closing the file is checked
// too, because the last buffered bytes are written only then.
void clip_join_finish(ClipJoin* j) {
    if (!j->header || av_write_trailer(j->out) < 0) fail();
    j->header = false;
    if (avio_closep(&j->out->pb) < 0) fail();
}

// Releases the join at any stage; after clip_join_finish the file is already closed and its
// pointer null. The file itself is not deleted.
void clip_join_close(ClipJoin* j) {
    if (!j) return;
    if (j->out) avio_closep(&j->out->pb);
    avformat_free_context(j->out);
    delete j;
}
