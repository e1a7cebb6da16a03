// The H.264 decoder's Windows form: Media Foundation's H.264 decoder transform. mfplat is bound on
// first use from the system folder only, so a Windows without it (an N edition) still starts and
// plays its movies black.
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/h264.h"

namespace {

// {62CE7E72-4C71-4D20-B15D-452831A87D9D}
constexpr GUID kH264Decoder = {0x62ce7e72, 0x4c71, 0x4d20, {0xb1, 0x5d, 0x45, 0x28, 0x31, 0xa8, 0x7d, 0x9d}};
constexpr GUID kFrameSize = {0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
constexpr GUID kDisplayAperture = {
    0xd7388766, 0x18fe, 0x48c6, {0xa1, 0x77, 0xee, 0x89, 0x48, 0x67, 0xc8, 0xc4}};
constexpr GUID kDefaultStride = {
    0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
constexpr GUID kLowLatency = {0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
constexpr GUID kWorkerThreads = {
    0x9561c3e8, 0xea9e, 0x4435, {0x9b, 0x1e, 0xa9, 0x3e, 0x69, 0x18, 0x94, 0xd8}};
constexpr ULONG kMfVersion = 0x20070, kMfLite = 1;
constexpr UINT32 kInterlaceMixed = 7;
constexpr int kFailSaid = 8;
// Either bit means the transform can bring its own output samples, so drain_output then allocates
// none.
constexpr DWORD kProvidesSamples = 0x100 | 0x200;

using MFStartupFn = HRESULT(WINAPI*)(ULONG, DWORD);
using MFCreateMediaTypeFn = HRESULT(WINAPI*)(IMFMediaType**);
using MFCreateSampleFn = HRESULT(WINAPI*)(IMFSample**);
using MFCreateMemoryBufferFn = HRESULT(WINAPI*)(DWORD, IMFMediaBuffer**);

// Filled by bind_mfplat. Use these pointers only after mf_available has returned true; mf_create
// makes sure of that for the functions that take a decoder.
struct Mfplat {
    MFStartupFn startup;
    MFCreateMediaTypeFn create_type;
    MFCreateSampleFn create_sample;
    MFCreateMemoryBufferFn create_buffer;
};

// YES means the library is bound, not that it is started; g_started tells that. The state never
// returns to UNDECIDED.
enum Availability { UNDECIDED, YES, NO };
std::mutex g_lock;
int g_available = UNDECIDED;
bool g_started = false;
Mfplat g_mf{};
std::atomic<int> g_input_fails{0}, g_output_fails{0};

// True for the first eight calls per counter: fetch_add returns the old value, so 0 to 7 pass and
// 8 does not. This keeps a broken stream from flooding the log.
bool said(std::atomic<int>& n) {
    return n.fetch_add(1) < kFailSaid;
}

// The module is never freed, so the pointers stay valid. One missing function fails the whole
// binding.
bool bind_mfplat() {
    HMODULE m = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return false;
    g_mf.startup = reinterpret_cast<MFStartupFn>(reinterpret_cast<void*>(GetProcAddress(m, "MFStartup")));
    g_mf.create_type = reinterpret_cast<MFCreateMediaTypeFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "MFCreateMediaType")));
    g_mf.create_sample =
        reinterpret_cast<MFCreateSampleFn>(reinterpret_cast<void*>(GetProcAddress(m, "MFCreateSample")));
    g_mf.create_buffer = reinterpret_cast<MFCreateMemoryBufferFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "MFCreateMemoryBuffer")));
    return g_mf.startup && g_mf.create_type && g_mf.create_sample && g_mf.create_buffer;
}

// Decides once whether the library can be used, then readies COM for the calling thread. The lock
// covers binding and startup, so two threads can't do either twice.
bool mf_available() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_available == NO) return false;
    if (g_available == UNDECIDED) {
        // The test switch is asked first, so with it on the library isn't loaded at all.
        g_available = !mf_h264_test_none() && bind_mfplat() ? YES : NO;
        if (g_available == NO) {
            std::fprintf(stderr,
                         "[mf_h264] Windows Media Foundation (mfplat.dll) is not installed -- movies stay "
                         "black (Windows N edition: install the Media Feature Pack)\n");
            return false;
        }
    }
    // COM is set up per thread, hence on each call and not only on the first.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!g_started) {
        // A failed start is not remembered: g_started stays false and the next call tries again.
        if (FAILED(g_mf.startup(kMfVersion, kMfLite))) return false;
        CO_MTA_USAGE_COOKIE cookie{};
        // Keeps the multithreaded apartment alive even when the thread that made it ends. The
        // cookie is dropped, so this lasts for the process.
        CoIncrementMTAUsage(&cookie);
        g_started = true;
    }
    return true;
}

} // namespace

// One decoder and the layout of its current output. Everything from output_bytes to stride comes
// from set_output_nv12 and can change in mid-stream. The coded size is what lies in memory, the
// display size the part to show.
struct MfH264Decoder {
    IMFTransform* transform = nullptr;
    DWORD output_bytes = 0;
    bool provides_samples = false;
    UINT32 coded_w = 0, coded_h = 0, display_w = 0, display_h = 0;
    LONG stride = 0;
    bool streaming = false;
};

namespace {

// Picks NV12 from the transform's offered types and records its layout. Runs at creation and again
// at each format change, so nothing may cache these fields across a drain.
HRESULT set_output_nv12(MfH264Decoder* d) {
    IMFMediaType* type = nullptr;
    HRESULT hr = S_OK;
    // Ends at the first NV12 type, or when the transform has no type at index `i` and returns a
    // failure.
    for (DWORD i = 0;; i++) {
        hr = d->transform->GetOutputAvailableType(0, i, &type);
        if (FAILED(hr)) break;
        GUID sub{};
        if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &sub)) && sub == MFVideoFormat_NV12) break;
        type->Release();
        type = nullptr;
    }
    if (SUCCEEDED(hr)) hr = d->transform->SetOutputType(0, type, 0);
    if (SUCCEEDED(hr)) {
        UINT64 size = 0;
        if (SUCCEEDED(type->GetUINT64(kFrameSize, &size))) {
            // Width is in the upper 32 bits and height in the lower: 0x0000078000000440 is 1920 by
            // 1088.
            d->coded_w = static_cast<UINT32>(size >> 32);
            d->coded_h = static_cast<UINT32>(size);
        }
        MFVideoArea area{};
        UINT32 got = 0;
        // The coded size stands in unless a usable aperture follows. H.264 codes in blocks of 16,
        // so a 1080-line picture is 1088 lines in memory.
        d->display_w = d->coded_w, d->display_h = d->coded_h;
        if (SUCCEEDED(type->GetBlob(kDisplayAperture, reinterpret_cast<UINT8*>(&area), sizeof area, &got)) &&
            area.Area.cx > 0 && area.Area.cy > 0) {
            d->display_w = static_cast<UINT32>(area.Area.cx);
            d->display_h = static_cast<UINT32>(area.Area.cy);
        }
        UINT32 stride = 0;
        // Stored unsigned but meant as signed. 0 marks an unknown stride, for which emit uses the
        // coded width.
        d->stride = SUCCEEDED(type->GetUINT32(kDefaultStride, &stride)) ? static_cast<LONG>(stride) : 0;
        MFT_OUTPUT_STREAM_INFO info{};
        // Asked only after the type is set, since the buffer size depends on it.
        hr = d->transform->GetOutputStreamInfo(0, &info);
        d->output_bytes = info.cbSize;
        d->provides_samples = (info.dwFlags & kProvidesSamples) != 0;
        std::fprintf(stderr, "[mf_h264] output NV12 %ux%u (display %ux%u, stride %ld, %lu B/frame)\n",
                     d->coded_w, d->coded_h, d->display_w, d->display_h, static_cast<long>(d->stride),
                     static_cast<unsigned long>(d->output_bytes));
    }
    if (FAILED(hr))
        std::fprintf(stderr, "[mf_h264] no NV12 output type: 0x%08lX\n", static_cast<unsigned long>(hr));
    if (type) type->Release();
    return hr;
}

// Also cleans up after a failed mf_create. Frames still inside the transform are discarded; call
// mf_drain first to get them.
void mf_destroy(MfH264Decoder* d) {
    if (!d) return;
    if (d->transform) {
        d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        d->transform->Release();
    }
    delete d;
}

MfH264Decoder* mf_create() {
    if (!mf_available()) return nullptr;
    MfH264Decoder* d = new MfH264Decoder;
    HRESULT hr = CoCreateInstance(kH264Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                  reinterpret_cast<void**>(&d->transform));
    if (FAILED(hr)) {
        std::fprintf(stderr, "[mf_h264] CoCreateInstance(H.264 decoder) failed: 0x%08lX\n",
                     static_cast<unsigned long>(hr));
        // Leaves mf_destroy no transform to send messages to.
        d->transform = nullptr;
        mf_destroy(d);
        return nullptr;
    }
    IMFAttributes* attrs = nullptr;
    // Tuning only: a transform without attributes still decodes. Low latency asks for frames
    // without extra buffering, and a thread count of 0 keeps the transform's own choice.
    if (SUCCEEDED(d->transform->GetAttributes(&attrs)) && attrs) {
        attrs->SetUINT32(kLowLatency, 1);
        if (const uint32_t n = mf_h264_thread_count()) attrs->SetUINT32(kWorkerThreads, n);
        attrs->Release();
    }
    IMFMediaType* in = nullptr;
    hr = g_mf.create_type(&in);
    if (SUCCEEDED(hr)) hr = in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    if (SUCCEEDED(hr)) hr = in->SetUINT32(MF_MT_INTERLACE_MODE, kInterlaceMixed);
    // The input type comes first because the transform derives its output types from it. No frame
    // size is given; the real one comes from the stream and shows up as a format change in
    // drain_output.
    if (SUCCEEDED(hr)) hr = d->transform->SetInputType(0, in, 0);
    if (in) in->Release();
    if (FAILED(hr)) {
        std::fprintf(stderr, "[mf_h264] SetInputType failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        mf_destroy(d);
        return nullptr;
    }
    if (FAILED(set_output_nv12(d))) {
        mf_destroy(d);
        return nullptr;
    }
    d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    d->streaming = true;
    return d;
}

// Hands one decoded frame to `fn`. The plane pointers are valid only during that call, as the
// buffer is unlocked right after it, so the callback must copy what it keeps.
void emit(MfH264Decoder* d, IMFSample* sample, MfH264FrameFn fn, void* ctx) {
    LONGLONG time = 0;
    sample->GetSampleTime(&time);
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer))) return;
    IMF2DBuffer* two_d = nullptr;
    BYTE* data = nullptr;
    LONG pitch = 0;
    bool locked2d = false;
    // The 2D lock reports the real row pitch. The plain lock does not, so there the pitch is the
    // recorded stride or, if that isn't positive, the coded width.
    if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&two_d))) &&
        SUCCEEDED(two_d->Lock2D(&data, &pitch))) {
        locked2d = true;
    } else {
        DWORD max = 0, cur = 0;
        if (FAILED(buffer->Lock(&data, &max, &cur))) data = nullptr;
        pitch = d->stride >= 1 ? d->stride : static_cast<LONG>(d->coded_w);
    }
    // A failed lock or a bottom-up picture with negative pitch is skipped without an error.
    if (data && pitch > 0) {
        MfH264Frame f{};
        f.y = data;
        // The UV plane follows all coded rows, not just the displayed ones: with pitch 1920 and
        // 1088 coded rows it starts at byte 2,088,960. Using the display height would shift the
        // colours.
        f.uv = data + static_cast<size_t>(pitch) * d->coded_h;
        f.pitch = pitch;
        f.width = d->display_w;
        f.height = d->display_h;
        f.sample_time = time;
        fn(ctx, f);
    }
    if (locked2d)
        two_d->Unlock2D();
    else if (data)
        buffer->Unlock();
    if (two_d) two_d->Release();
    buffer->Release();
}

// Delivers frames until the transform wants more input, which counts as success. Both mf_decode
// and mf_drain end here.
HRESULT drain_output(MfH264Decoder* d, MfH264FrameFn fn, void* ctx) {
    for (;;) {
        MFT_OUTPUT_DATA_BUFFER out{};
        IMFSample* own = nullptr;
        if (!d->provides_samples) {
            IMFMediaBuffer* b = nullptr;
            // NV12 takes 12 bits per pixel, so 1920 by 1088 needs 3,133,440 bytes when the
            // transform names no size.
            const DWORD bytes = d->output_bytes ? d->output_bytes : d->coded_w * d->coded_h * 3 / 2;
            if (FAILED(g_mf.create_sample(&own)) || FAILED(g_mf.create_buffer(bytes, &b))) {
                if (own) own->Release();
                return E_OUTOFMEMORY;
            }
            own->AddBuffer(b);
            b->Release();
            out.pSample = own;
        }
        DWORD status = 0;
        HRESULT hr = d->transform->ProcessOutput(0, 1, &out, &status);
        if (out.pEvents) out.pEvents->Release();
        // The stream's format became known or changed. The unused sample is dropped, the type
        // chosen anew, and the loop goes on with a buffer of the new size.
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            if (own)
                own->Release();
            else if (out.pSample)
                out.pSample->Release();
            hr = set_output_nv12(d);
            if (FAILED(hr)) return hr;
            continue;
        }
        if (FAILED(hr)) {
            if (own) own->Release();
            return hr == MF_E_TRANSFORM_NEED_MORE_INPUT ? S_OK : hr;
        }
        if (out.pSample) emit(d, out.pSample, fn, ctx);
        // `own` and out.pSample are the same object when the sample was made here, so only one of
        // them is released.
        if (own)
            own->Release();
        else if (out.pSample)
            out.pSample->Release();
    }
}

// Feeds one access unit and delivers whatever frames that yields, perhaps none, through `fn`
// before returning. 0 is success even without a frame. `au` is copied and may be reused
// afterwards.
int mf_decode(MfH264Decoder* d, const uint8_t* au, uint32_t size, int64_t t, MfH264FrameFn fn, void* ctx) {
    if (!d || !au || !size) return MF_H264_BAD_ARGS;
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(g_mf.create_sample(&sample)) || FAILED(g_mf.create_buffer(size, &buffer))) {
        if (sample) sample->Release();
        return MF_H264_NO_SAMPLE;
    }
    BYTE* p = nullptr;
    DWORD max = 0;
    if (SUCCEEDED(buffer->Lock(&p, &max, nullptr))) {
        std::memcpy(p, au, size);
        buffer->Unlock();
        buffer->SetCurrentLength(size);
    }
    sample->AddBuffer(buffer);
    buffer->Release();
    sample->SetSampleTime(t);
    sample->SetSampleDuration(MF_H264_DURATION);
    HRESULT hr = d->transform->ProcessInput(0, sample, 0);
    // The transform is full until its output is fetched, so drain it and offer the same sample
    // once more.
    if (hr == MF_E_NOTACCEPTING) {
        if (FAILED(drain_output(d, fn, ctx))) {
            sample->Release();
            return MF_H264_RETRY_FAILED;
        }
        hr = d->transform->ProcessInput(0, sample, 0);
    }
    sample->Release();
    if (FAILED(hr)) {
        if (said(g_input_fails))
            std::fprintf(stderr, "[mf_h264] ProcessInput failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return MF_H264_INPUT;
    }
    hr = drain_output(d, fn, ctx);
    if (FAILED(hr)) {
        if (said(g_output_fails))
            std::fprintf(stderr, "[mf_h264] ProcessOutput failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return MF_H264_OUTPUT;
    }
    return 0;
}

// For the end of the stream: makes the transform give up the frames it still holds. Returns -1 for
// null, 1 on failure, 0 otherwise.
int mf_drain(MfH264Decoder* d, MfH264FrameFn fn, void* ctx) {
    if (!d) return -1;
    d->transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    return FAILED(drain_output(d, fn, ctx)) ? 1 : 0;
}

// Drops queued input and undelivered frames without calling back, as a jump in the stream needs.
// The chosen types stay.
void mf_flush(MfH264Decoder* d) {
    if (d) d->transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
}

} // namespace

// The functions above have internal linkage, so callers reach them through this table. Entries are
// matched by position and must follow the field order of MfH264Ops.
const MfH264Ops MF_H264_PLATFORM_OPS = {mf_available, mf_create,  mf_decode,         mf_drain,
                                        mf_flush,     mf_destroy, "Media Foundation"};
