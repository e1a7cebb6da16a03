#pragma once
// The H.264 decoder of the movie library: Annex B access units in, NV12 frames out, through one
// table of operations with one form per platform (Media Foundation's transform on Windows,
// libavcodec on Linux). A decoder is used by one thread at a time.
#include <cstdint>

struct MfH264Decoder;

// One decoded frame, valid only during the callback: the Y rows, the interleaved U,V rows (half as
// many), one pitch for both, the display size and the sample time given with its input.
struct MfH264Frame {
    const uint8_t* y;
    const uint8_t* uv;
    int32_t pitch;
    uint32_t width, height;
    int64_t sample_time;
};
using MfH264FrameFn = void (*)(void* context, const MfH264Frame& frame);

constexpr int MF_H264_BAD_ARGS = -1, MF_H264_NO_SAMPLE = -2, MF_H264_RETRY_FAILED = -3, MF_H264_INPUT = -4,
              MF_H264_OUTPUT = -5;
constexpr uint32_t MF_H264_DEFAULT_THREADS = 4;
constexpr int64_t MF_H264_DURATION = 333667; // 100-ns units of one 29.97 Hz frame

struct MfH264Ops {
    bool (*available)();
    MfH264Decoder* (*create)();
    // 0, or one of the negative codes above.
    int (*decode)(MfH264Decoder*, const uint8_t* au, uint32_t size, int64_t sample_time, MfH264FrameFn,
                  void*);
    // Returns the held frames: 0, 1 when output failed, -1 for no decoder.
    int (*drain)(MfH264Decoder*, MfH264FrameFn, void*);
    void (*flush)(MfH264Decoder*);
    void (*destroy)(MfH264Decoder*);
    const char* name;
};
// This platform's form.
extern const MfH264Ops MF_H264_PLATFORM_OPS;
const MfH264Ops* mf_h264_ops();
// Test seam: null restores the platform's form. Set only while no decoder exists.
void mf_h264_set_ops(const MfH264Ops* ops);

// Through the table in use.
bool mf_h264_available();
MfH264Decoder* mf_h264_create();
int mf_h264_decode(MfH264Decoder* d, const uint8_t* au, uint32_t size, int64_t sample_time, MfH264FrameFn fn,
                   void* context);
int mf_h264_drain(MfH264Decoder* d, MfH264FrameFn fn, void* context);
void mf_h264_flush(MfH264Decoder* d);
void mf_h264_destroy(MfH264Decoder* d);

// `PS3_VDEC_THREADS`, read once: 4 by default, 0 (the decoder's own choice) below 1.
uint32_t mf_h264_thread_count();
// Whether `PS3_TEST_NO_MEDIA_FOUNDATION` is set (to any value): no H.264 decoder on any platform.
bool mf_h264_test_none();

// One decoder made ahead of the first movie on a thread of its own (unless `PS3_VDEC_PREWARM`
// begins with "0" or no decoder is available), handed to the first taker.
void mf_h264_prewarm();
MfH264Decoder* mf_h264_take_prewarmed(int wait_ms);
