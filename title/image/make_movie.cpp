// Writes the stand-in's intro movie and its sums: 64 pictures encoded with the build machine's
// libx264 (Main profile, B-frames, an IDR every 30 pictures, access-unit delimiters), a jingle of
// ATRAC3plus frames with their ATS headers and a stream of LPCM, multiplexed into one movie file;
// then the tool decodes its own video with libavcodec and writes the hash of every picture as the
// movie library converts it.
// Usage: make_movie <folder for intro.pam and intro.sum>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include "libs/vdec_convert.h"
#include "title/image/atrac3p_writer.h"
#include "title/image/pamf_writer.h"
#include "title/movie_pattern.h"

namespace {

constexpr uint64_t kStartPts = 0x4000; // 90 kHz
// Whole ticks: MOVIE_FPS has to divide 90000 or the pictures drift against the audio.
constexpr uint64_t kTicksPerPicture = 90000 / MOVIE_FPS;
constexpr uint32_t kReorder = 2; // pictures the decoding times run ahead
constexpr uint32_t kAtracBlock = 384, kAtracSamples = 2048, kAudioRate = 48000;
// At 4 bytes per sampling instant, 1920 bytes are 480 instants, or 10 ms at 48 kHz; a packet of
// two units lasts 20 ms.
constexpr uint32_t kLpcmAu = 1920, kLpcmPerPacket = 2;
constexpr uint8_t kStreamVideo = 0xE0, kStreamPrivate1 = 0xBD, kStreamPrivate2 = 0xBF;
constexpr uint8_t kSubAtrac = 0x00, kSubLpcm = 0x40;

struct Encoded {
    std::vector<uint8_t> bytes;
    int64_t pts, dts;
    bool idr;
};

uint8_t clamp8(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// BT.601, limited range.
void picture_yuv(uint32_t k, uint32_t width, uint32_t height, x264_image_t& img) {
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            // Coordinates are scaled to the movie's own size, so every output size shows the whole
            // pattern; at MOVIE_WIDTH by MOVIE_HEIGHT they map to themselves.
            const MovieRgb c = movie_pixel(k, x * MOVIE_WIDTH / width, y * MOVIE_HEIGHT / height);
            // The weights add up to 220, so white (255, 255, 255) gives (56100 + 128) >> 8 = 219,
            // plus 16 = 235, and black gives 16.
            img.plane[0][y * img.i_stride[0] + x] =
                clamp8(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
        }
    // Each chroma sample averages a 2 x 2 block of pixels: d % 2 picks the column, d / 2 the row,
    // and the + 2 below rounds the quarter. Both sides must be even, or the last row or column
    // gets no chroma.
    for (uint32_t y = 0; y < height / 2; y++)
        for (uint32_t x = 0; x < width / 2; x++) {
            int u = 0, v = 0;
            for (uint32_t d = 0; d < 4; d++) {
                const MovieRgb c = movie_pixel(k, (2 * x + d % 2) * MOVIE_WIDTH / width,
                                               (2 * y + d / 2) * MOVIE_HEIGHT / height);
                // Each row of weights sums to zero, so any grey comes out as exactly 128.
                u += ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128;
                v += ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128;
            }
            img.plane[1][y * img.i_stride[1] + x] = clamp8((u + 2) / 4);
            img.plane[2][y * img.i_stride[2] + x] = clamp8((v + 2) / 4);
        }
}

// Appends one access unit per picture to `out`, in coding order. B-frames make the encoder hold
// pictures back, so a call may return nothing and the rest is flushed at the end. `out` must start
// empty, because success is judged by its final size.
bool encode(uint32_t width, uint32_t height, uint32_t pictures, std::vector<Encoded>& out) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "fast", nullptr) < 0) return false;
    // A single thread in deterministic mode keeps thread timing from changing the encoded bytes.
    p.i_threads = 1;
    p.b_deterministic = 1;
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = MOVIE_FPS;
    p.i_fps_den = 1;
    // One timebase unit is one picture, so pts and dts come back as picture numbers; main turns
    // them into 90 kHz ticks.
    p.i_timebase_num = 1;
    p.i_timebase_den = MOVIE_FPS;
    p.b_vfr_input = 0;
    p.i_keyint_max = p.i_keyint_min = MOVIE_IDR_EVERY;
    // Scene cuts would otherwise add intra pictures at places the pattern decides; the loop below
    // forces the IDRs itself.
    p.i_scenecut_threshold = 0;
    // With closed groups a keyframe is an IDR, which lets take() copy b_keyframe into idr.
    p.b_open_gop = 0;
    p.i_bframe = 2;
    p.i_bframe_adaptive = X264_B_ADAPT_NONE;
    p.b_aud = 1;
    p.b_annexb = 1;
    // Parameter sets are repeated at each keyframe, so decoding can begin at any entry point.
    // hashes() also relies on them being in the stream, as it hands the decoder no extradata.
    p.b_repeat_headers = 1;
    // The colour description has to agree with the limited-range BT.601 samples that picture_yuv
    // makes.
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 6;
    p.vui.i_transfer = 6;
    p.vui.i_colmatrix = 6;
    p.i_log_level = X264_LOG_ERROR;
    // Applied after the other settings so that it can switch off whatever the preset enabled
    // beyond Main profile.
    if (x264_param_apply_profile(&p, "main") < 0) return false;
    x264_t* h = x264_encoder_open(&p);
    if (!h) return false;
    x264_picture_t in, pic;
    x264_picture_alloc(&in, X264_CSP_I420, static_cast<int>(width), static_cast<int>(height));
    // x264 lays the NAL payloads of one call out back to back, so a single copy from the first
    // takes the whole unit. It must be copied now, since the next encode call may reuse the
    // memory. Zero (picture held back) and negative (error) sizes add nothing, and the final count
    // reveals a loss.
    auto take = [&](int size, x264_nal_t* nals) {
        if (size <= 0) return;
        Encoded e;
        e.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
        e.pts = pic.i_pts;
        e.dts = pic.i_dts;
        e.idr = pic.b_keyframe;
        out.push_back(std::move(e));
    };
    x264_nal_t* nals;
    int n;
    for (uint32_t k = 0; k < pictures; k++) {
        picture_yuv(k, width, height, in.img);
        in.i_pts = k;
        in.i_type = k % MOVIE_IDR_EVERY == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        const int size = x264_encoder_encode(h, &nals, &n, &in, &pic);
        take(size, nals);
    }
    // A null input picture makes the encoder release the pictures it still holds.
    while (x264_encoder_delayed_frames(h) > 0) {
        const int size = x264_encoder_encode(h, &nals, &n, nullptr, &pic);
        take(size, nals);
    }
    x264_picture_clean(&in);
    x264_encoder_close(h);
    return out.size() == pictures;
}

// Decodes the stream as the movie library will and hashes every picture in display order.
bool hashes(const std::vector<Encoded>& aus, std::vector<uint32_t>& argb, std::vector<uint32_t>& extra) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) return false;
    AVPacket* pk = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::vector<uint8_t> nv12(MOVIE_WIDTH * MOVIE_HEIGHT * 3 / 2), conv(MOVIE_WIDTH * MOVIE_HEIGHT * 4);
    // Takes every frame that is ready. The decoder delivers them in display order, so the position
    // in `argb` is the picture number.
    auto receive = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            const uint32_t w = MOVIE_WIDTH, h = MOVIE_HEIGHT;
            // Rows are copied one by one because linesize may be larger than the visible width.
            for (uint32_t y = 0; y < h; y++)
                std::memcpy(&nv12[y * w], f->data[0] + y * f->linesize[0], w);
            for (uint32_t y = 0; y < h / 2; y++)
                for (uint32_t x = 0; x < w / 2; x++) {
                    // Planar U and V are interleaved: x = 1 goes to bytes 2 and 3 of the row. A
                    // chroma row has w / 2 pairs, hence w bytes.
                    nv12[w * h + y * w + 2 * x] = f->data[1][y * f->linesize[1] + x];
                    nv12[w * h + y * w + 2 * x + 1] = f->data[2][y * f->linesize[2] + x];
                }
            // Read before the push below, while the size still equals this picture's number.
            const uint32_t k = static_cast<uint32_t>(argb.size());
            vdec_convert_picture(nv12.data(), w, h, VDEC_FORMAT_ARGB, 0, MOVIE_ALPHA, conv.data());
            argb.push_back(movie_fnv1a(conv.data(), vdec_picture_bytes(VDEC_FORMAT_ARGB, w, h)));
            // Adds three hashes per chosen picture, in this order of formats; a reader of the sums
            // has to follow the same order.
            if (k % MOVIE_EXTRA_EVERY == 0)
                for (uint32_t fmt : {VDEC_FORMAT_RGBA, VDEC_FORMAT_UYVY, VDEC_FORMAT_I420}) {
                    vdec_convert_picture(nv12.data(), w, h, fmt, 0, MOVIE_ALPHA, conv.data());
                    extra.push_back(movie_fnv1a(conv.data(), vdec_picture_bytes(fmt, w, h)));
                }
            av_frame_unref(f);
        }
    };
    for (const Encoded& e : aus) {
        // libavcodec may read beyond the end of a packet, so the copy gets zeroed padding that
        // pk->size leaves out.
        std::vector<uint8_t> padded(e.bytes);
        padded.resize(e.bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        pk->data = padded.data();
        pk->size = static_cast<int>(e.bytes.size());
        avcodec_send_packet(c, pk);
        receive();
    }
    // A null packet starts draining, which brings out the frames still held for reordering.
    avcodec_send_packet(c, nullptr);
    receive();
    av_packet_free(&pk);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return argb.size() == MOVIE_PICTURES;
}

// A packet with its place on the 90 kHz clock, so that the streams can be merged by sorting.
struct Timed {
    uint64_t time;
    PsPacket packet;
    int idr = -1; // the IDR's picture: its entry point is this packet's pack
};

// One audio unit: an 8-byte header and a body of kAtracBlock bytes. The header's fourth byte is
// the body size in units of 8, less one: (384 - 8) / 8 = 47. Bodies repeat after 48 frames, so j =
// 50 has the body of j = 2.
std::vector<uint8_t> atrac_frame(uint32_t j) {
    Atrac3pFileShape shape;
    shape.block_align = kAtracBlock;
    std::vector<uint8_t> f = {0x0F, 0xD0, 0x48, static_cast<uint8_t>((kAtracBlock - 8) / 8), 0, 0, 0, 0};
    const std::vector<uint8_t> body = atrac3p_frame(atrac3p_file_frame(shape, j % 48), kAtracBlock);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

// AUs as big-endian sizes, each followed by its bytes.
std::vector<uint8_t> sized_aus(const std::vector<Encoded>& aus) {
    std::vector<uint8_t> out;
    for (const Encoded& e : aus) {
        put_be32(out, static_cast<uint32_t>(e.bytes.size()));
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    return out;
}

// A failed open also leaves the stream in a failed state, so it is reported here as false.
bool write(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

} // namespace

// Encodes three videos, merges the main one with two audio streams by time, then writes the movie,
// its sums and the two other videos as sized units. Returns 2 for wrong arguments and 1 for a
// failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::vector<Encoded> video;
    std::vector<uint32_t> argb, extra;
    std::vector<Encoded> small, hd;
    if (!encode(MOVIE_HD_WIDTH, MOVIE_HD_HEIGHT, MOVIE_HD_PICTURES, hd) ||
        !encode(MOVIE_WIDTH, MOVIE_HEIGHT, MOVIE_PICTURES, video) || !hashes(video, argb, extra) ||
        !encode(MOVIE_SMALL_WIDTH, MOVIE_SMALL_HEIGHT, MOVIE_SMALL_PICTURES, small)) {
        std::fprintf(stderr, "make_movie: encoding or decoding the intro failed\n");
        return 1;
    }
    // The last picture is shown at MOVIE_PICTURES - 1 + kReorder; one more picture time covers its
    // duration.
    const uint64_t end_pts = kStartPts + kTicksPerPicture * (MOVIE_PICTURES + kReorder);
    std::vector<Timed> timed;
    for (const Encoded& e : video) {
        // B-frames make the first decoding times negative. Adding kReorder before the cast lifts a
        // dts of -2 to 0, which lands on kStartPts; a lower one would wrap. The pts gets the same
        // shift, so their distance is kept.
        const uint64_t dts = kStartPts + kTicksPerPicture * static_cast<uint64_t>(e.dts + kReorder);
        const uint64_t pts = kStartPts + kTicksPerPicture * static_cast<uint64_t>(e.pts + kReorder);
        // The marker gets the same time as its IDR and is pushed first, so it stays directly ahead
        // of it after the stable sort.
        if (e.idr) {
            Timed t{dts, {}, static_cast<int>(e.pts)};
            t.packet.stream_id = kStreamPrivate2;
            t.packet.payload.assign(16, 0);
            timed.push_back(t);
        }
        Timed t{dts, {}};
        t.packet.stream_id = kStreamVideo;
        t.packet.has_pts = t.packet.has_dts = true;
        t.packet.pts = pts;
        t.packet.dts = dts;
        t.packet.payload = e.bytes;
        timed.push_back(t);
    }
    const uint64_t span = end_pts - kStartPts;
    const uint32_t atrac_frames = static_cast<uint32_t>(span * kAudioRate / 90000 / kAtracSamples);
    for (uint32_t j = 0; j < atrac_frames; j++) {
        // A frame lasts 2048 * 90000 / 48000 = 3840 ticks, so frame 3 starts at kStartPts + 11520.
        // Multiplying before dividing keeps this exact.
        Timed t{kStartPts + uint64_t{j} * kAtracSamples * 90000 / kAudioRate, {}};
        t.packet.stream_id = kStreamPrivate1;
        t.packet.sub_id = kSubAtrac;
        t.packet.has_pts = true;
        t.packet.pts = t.time;
        t.packet.payload = atrac_frame(j);
        timed.push_back(t);
    }
    const uint32_t lpcm_bytes_per_s = kAudioRate * 4;
    // Dividing and multiplying by kLpcmPerPacket drops an odd last unit, so every packet is full:
    // 219 units become 218.
    const uint32_t lpcm_aus =
        static_cast<uint32_t>(span * lpcm_bytes_per_s / 90000 / kLpcmAu) / kLpcmPerPacket * kLpcmPerPacket;
    for (uint32_t i = 0; i < lpcm_aus; i += kLpcmPerPacket) {
        Timed t{kStartPts + uint64_t{i} * kLpcmAu * 90000 / lpcm_bytes_per_s, {}};
        t.packet.stream_id = kStreamPrivate1;
        t.packet.sub_id = kSubLpcm;
        t.packet.has_pts = true;
        t.packet.pts = t.time;
        for (uint32_t b = 0; b < kLpcmAu * kLpcmPerPacket; b++)
            t.packet.payload.push_back(static_cast<uint8_t>((i * 7 + b) & 0x7F));
        timed.push_back(t);
    }
    // The sort must be stable: on equal times the order of pushing holds, which is marker, video,
    // ATRAC3plus, LPCM.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Timed& a, const Timed& b) { return a.time < b.time; });

    PamfHeaderDesc d;
    d.start_pts = kStartPts;
    d.end_pts = end_pts;
    PamfStreamDesc v{PAMF_CODING_AVC_BYTE, kStreamVideo, 0, {}, {}};
    v.info[0] = 77;       // Main
    v.info[1] = 30;       // level 3.0
    v.info[2] = 0x40 | 4; // video information present, 29.97/30 frame-rate code 4 (stored plus one)
    v.info[3] = 1;
    // Sizes are given in 16-pixel macroblocks.
    v.info[9] = MOVIE_WIDTH / 16;
    v.info[11] = MOVIE_HEIGHT / 16;
    PamfStreamDesc a{PAMF_CODING_ATRAC3PLUS_BYTE, kStreamPrivate1, kSubAtrac, {}, {}};
    a.info[2] = 2, a.info[3] = 1;
    PamfStreamDesc l{PAMF_CODING_LPCM_BYTE, kStreamPrivate1, kSubLpcm, {}, {}};
    l.info[2] = 2, l.info[3] = 1, l.info[4] = 0x40;
    // Packs, with the entry points at the private stream 2 packet before each IDR.
    std::vector<PsPacket> packets;
    // Counts the packs written so far by packing each packet alone. This matches the real stream
    // only while ps_write_packs starts every packet in a new pack.
    uint32_t pack = 0;
    for (const Timed& t : timed) {
        if (t.idr >= 0) {
            const uint64_t pts = kStartPts + kTicksPerPicture * static_cast<uint64_t>(t.idr + kReorder);
            // `pack` does not yet include this packet, so the entry names the marker's own first
            // pack, while its pts is the display time of the IDR.
            v.eps.push_back({1, 1, pts, pack});
        }
        pack += static_cast<uint32_t>(ps_write_packs({t.packet}).size() / PAMF_PACK_BYTES);
        packets.push_back(t.packet);
    }
    std::vector<uint8_t> stream = ps_write_packs(packets);
    d.data_units = static_cast<uint32_t>(stream.size() / PAMF_PACK_BYTES);
    // The descriptors are copied here, so v must already have all its entry points.
    d.streams = {v, a, l};
    std::vector<uint8_t> file = pamf_write_header(d);
    file.insert(file.end(), stream.begin(), stream.end());

    // The sums are big-endian words: six of header, one ARGB hash per picture, then the extra
    // hashes. The hash of picture k is at byte 24 + 4 * k.
    std::vector<uint8_t> sums;
    for (uint32_t w : {MOVIE_SUM_MAGIC, MOVIE_PICTURES, MOVIE_WIDTH, MOVIE_HEIGHT, atrac_frames, lpcm_aus})
        put_be32(sums, w);
    for (uint32_t h : argb)
        put_be32(sums, h);
    for (uint32_t h : extra)
        put_be32(sums, h);
    std::filesystem::create_directories(argv[1]);
    const std::filesystem::path dir(argv[1]);
    // Writing stops at the first failure; files already written stay in the folder.
    if (!write(dir / "intro.pam", file) || !write(dir / "intro.sum", sums) ||
        !write(dir / "small.264", sized_aus(small)) || !write(dir / "hd.264", sized_aus(hd))) {
        std::fprintf(stderr, "make_movie: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
