// Clip segments and their joining through Media Foundation: a sink writer over a MemoryStream
// (H.264 from NV12, AAC from 16-bit PCM) and, for a save, a source reader per segment whose
// samples pass to the file's writer without re-encoding.
#include <windows.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mftransform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/win32/wide.h"
#include "media/clips_audio.h"
#include "media/clips_codec.h"
#include "media/clips_convert.h"
#include "media/clips_store.h"
#include "media/win32/clip_memory_stream.h"

// Published by mfplat but missing from the cross compiler's headers.
extern "C" HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** byte_stream);

namespace {

constexpr UINT32 kVideoBitRate = 4'000'000;
constexpr UINT32 kFrameRate = 30;
constexpr UINT32 kAacBytesPerSecond = 20'000;
constexpr UINT32 kAacProfileLevel = 0x29;
constexpr UINT32 kMainProfile = 77;
constexpr UINT32 kPcmBytesPerSecond = 192'000;
constexpr UINT32 kPcmBlock = 4;
constexpr UINT32 kWriterAttributes = 4;
constexpr ULONG kMfVersion = 0x20070;
// ICodecAPI's interface id, which the cross compiler's import libraries lack.
constexpr GUID kCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

// Only failing codes throw, and the thrown ClipFailure carries the HRESULT itself. Success codes
// other than S_OK pass.
void check(HRESULT hr) {
    if (FAILED(hr)) throw ClipFailure{static_cast<uint32_t>(hr)};
}

// Nulling the pointer makes a second release do nothing, which is what lets clip_encoder_close run
// after clip_encoder_finish or on a half-built encoder.
template <typename T> void release(T** p) {
    if (*p) (*p)->Release();
    *p = nullptr;
}

// Media Foundation stays started for the process once a segment asked for it.
void start_media_foundation() {
    // The first result is kept: if MFStartup failed, later calls throw the same code without
    // trying again.
    static std::once_flag once;
    static HRESULT result = S_OK;
    std::call_once(once, [] {
        // Runs only on the thread that gets here first, and its result is ignored, so a thread
        // already in another apartment keeps it.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        result = MFStartup(kMfVersion, MFSTARTUP_LITE);
    });
    check(result);
}

// Describes either side of the video stream: the encoded output, which alone carries bit rate and
// profile, or the raw NV12 input. Both sides share size, rate and colour tags. The caller owns the
// returned reference.
IMFMediaType* video_type(const GUID& subtype, bool output) {
    IMFMediaType* t = nullptr;
    check(MFCreateMediaType(&t));
    try {
        check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
        check(t->SetGUID(MF_MT_SUBTYPE, subtype));
        check(MFSetAttributeSize(t, MF_MT_FRAME_SIZE, CLIP_PICTURE_W, CLIP_PICTURE_H));
        check(MFSetAttributeRatio(t, MF_MT_FRAME_RATE, kFrameRate, 1));
        check(MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1));
        check(t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive));
        // Matrix and range only label the picture. Input and output carry the same labels, so the
        // NV12 handed in should already be BT.709 in limited range.
        check(t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709));
        check(t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235));
        if (output) {
            check(t->SetUINT32(MF_MT_AVG_BITRATE, kVideoBitRate));
            check(t->SetUINT32(MF_MT_MPEG2_PROFILE, kMainProfile));
        }
    } catch (...) {
        t->Release();
        throw;
    }
    return t;
}

// Describes the AAC output or the PCM input with the same channels, rate and sample size. The byte
// rates are fixed numbers: 192,000 for PCM is 48,000 frames of 4 bytes, so a new CLIP_AUDIO_RATE
// needs a new constant too. The caller owns the result.
IMFMediaType* audio_type(bool output) {
    IMFMediaType* t = nullptr;
    check(MFCreateMediaType(&t));
    try {
        check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio));
        check(t->SetGUID(MF_MT_SUBTYPE, output ? MFAudioFormat_AAC : MFAudioFormat_PCM));
        check(t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2));
        check(t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(CLIP_AUDIO_RATE)));
        check(t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
        if (output) {
            check(t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAacBytesPerSecond));
            // Payload type 0 is raw AAC without per-frame headers, the form an MP4 file stores.
            check(t->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0));
            check(t->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, kAacProfileLevel));
        } else {
            check(t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kPcmBytesPerSecond));
            check(t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, kPcmBlock));
        }
    } catch (...) {
        t->Release();
        throw;
    }
    return t;
}

IMFAttributes* writer_attributes(bool hardware) {
    IMFAttributes* a = nullptr;
    check(MFCreateAttributes(&a, kWriterAttributes));
    // The container has to be named because an encoder writes to a byte stream, which has no file
    // extension to tell it.
    HRESULT hr = a->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    if (SUCCEEDED(hr)) hr = a->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, hardware ? 1 : 0);
    // With throttling on, WriteSample may block a caller that delivers faster than the writer
    // consumes. clip_join_add does so, writing a segment's whole video before its audio.
    if (SUCCEEDED(hr)) hr = a->SetUINT32(MF_SINK_WRITER_DISABLE_THROTTLING, 1);
    if (FAILED(hr)) a->Release();
    check(hr);
    return a;
}

// Copies `data` into a fresh sample, so the caller may reuse its memory on return while the writer
// still holds the sample. Times are in 100 ns units.
void write_sample(IMFSinkWriter* writer, DWORD stream, const void* data, DWORD size, LONGLONG time,
                  LONGLONG duration) {
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    try {
        check(MFCreateSample(&sample));
        check(MFCreateMemoryBuffer(size, &buffer));
        BYTE* p = nullptr;
        check(buffer->Lock(&p, nullptr, nullptr));
        std::memcpy(p, data, size);
        check(buffer->Unlock());
        // A new memory buffer has a current length of 0; without this the writer would see an
        // empty sample.
        check(buffer->SetCurrentLength(size));
        check(sample->AddBuffer(buffer));
        check(sample->SetSampleTime(time));
        check(sample->SetSampleDuration(duration));
        check(writer->WriteSample(stream, sample));
    } catch (...) {
        release(&buffer);
        release(&sample);
        throw;
    }
    release(&buffer);
    release(&sample);
}

std::once_flag g_ready_once;

// Logs once per process, for the first encoder opened. A failed query is no error: the values stay
// 0 and the line reads "unreported".
void report_ready(IMFSinkWriter* writer, DWORD video, bool hardware) {
    std::call_once(g_ready_once, [&] {
        UINT32 async = 0, url = 0;
        IMFSinkWriterEx* ex = nullptr;
        IMFTransform* mft = nullptr;
        IMFAttributes* attrs = nullptr;
        GUID category{};
        if (SUCCEEDED(writer->QueryInterface(IID_PPV_ARGS(&ex))) &&
            SUCCEEDED(ex->GetTransformForStream(video, 0, &category, &mft)) &&
            SUCCEEDED(mft->GetAttributes(&attrs))) {
            attrs->GetUINT32(MF_TRANSFORM_ASYNC, &async);
            attrs->GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &url);
        }
        release(&attrs);
        release(&mft);
        release(&ex);
        std::fprintf(
            stderr,
            "[clips] H.264 720p30 encoder ready (hardware transforms %s, asynchronous MFT %u, hardware "
            "identity %s)\n",
            hardware ? "enabled" : "disabled", async, url ? "reported" : "unreported");
    });
}

// An encoder transform from `in` to `out` is registered (software or hardware).
bool transform_exists(const GUID& category, const GUID& major, const GUID& in, const GUID& out) {
    MFT_REGISTER_TYPE_INFO input{major, in}, output{major, out};
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    HRESULT hr = MFTEnumEx(category, MFT_ENUM_FLAG_ALL, &input, &output, &found, &count);
    // Each array entry holds a reference of its own, and the array is a separate task allocation.
    // After a failure the count is 0 and the pointer null, so both steps do nothing.
    for (UINT32 i = 0; i < count; i++)
        found[i]->Release();
    CoTaskMemFree(found);
    // An enumeration that finds nothing can still succeed, hence the count test.
    return SUCCEEDED(hr) && count > 0;
}

} // namespace

bool clip_codec_available() {
    // Probed once and remembered. The two libraries are never freed, so they stay loaded for the
    // process.
    static const bool available = [] {
        HMODULE plat = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        HMODULE rw = LoadLibraryExW(L"mfreadwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return plat && rw;
    }();
    return available;
}

// Hardware is the default, and only a non-zero number in `software` turns it off: null, "0" and
// "abc" give true, "1" gives false. The `end` test tells text without digits from a number.
bool clip_codec_hardware(const char* software) {
    char* end = nullptr;
    long v = software ? std::strtol(software, &end, 10) : 0;
    return !(software && end != software && v != 0);
}

// A clip needs both encoders, so one missing gives false, as does a failed start, whose exception
// stops here.
bool clip_codec_encoders_present() {
    try {
        start_media_foundation();
    } catch (const ClipFailure&) {
        return false;
    }
    return transform_exists(MFT_CATEGORY_VIDEO_ENCODER, MFMediaType_Video, MFVideoFormat_NV12,
                            MFVideoFormat_H264) &&
           transform_exists(MFT_CATEGORY_AUDIO_ENCODER, MFMediaType_Audio, MFAudioFormat_PCM,
                            MFAudioFormat_AAC);
}

// One segment being encoded. Open it, write video and audio samples, finish, then close. `out` is
// borrowed and filled only by finish, while the COM pointers are owned. After finish `writer` is
// null, so no more samples may be written.
struct ClipEncoder {
    ClipBytes* out = nullptr;
    IStream* stream = nullptr;
    IMFByteStream* bytes = nullptr;
    IMFSinkWriter* writer = nullptr;
    DWORD video = 0, audio = 0;
};

ClipEncoder* clip_encoder_open(ClipBytes* out, bool hardware) {
    start_media_foundation();
    ClipEncoder* e = new ClipEncoder;
    e->out = out;
    IMFAttributes* attrs = nullptr;
    // Starts as nulls so that the catch block can release however many types were made before a
    // failure.
    IMFMediaType* types[4] = {};
    try {
        e->stream = clip_memory_stream_create();
        if (!e->stream) throw ClipFailure{CLIP_E_OUTOFMEMORY};
        check(MFCreateMFByteStreamOnStream(e->stream, &e->bytes));
        attrs = writer_attributes(hardware);
        check(MFCreateSinkWriterFromURL(nullptr, e->bytes, attrs, &e->writer));
        types[0] = video_type(MFVideoFormat_H264, true);
        types[1] = audio_type(true);
        types[2] = video_type(MFVideoFormat_NV12, false);
        types[3] = audio_type(false);
        // AddStream takes the encoded type and yields the index that SetInputMediaType needs. Both
        // streams must be complete before BeginWriting.
        check(e->writer->AddStream(types[0], &e->video));
        check(e->writer->AddStream(types[1], &e->audio));
        check(e->writer->SetInputMediaType(e->video, types[2], nullptr));
        check(e->writer->SetInputMediaType(e->audio, types[3], nullptr));
        ICodecAPI* codec = nullptr;
        // Optional tuning: without this interface the segment is still encoded. Zero B pictures
        // keeps decode order equal to display order.
        if (SUCCEEDED(e->writer->GetServiceForStream(e->video, GUID_NULL, kCodecApi,
                                                     reinterpret_cast<void**>(&codec)))) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_UI4;
            v.ulVal = 0;
            codec->SetValue(&CODECAPI_AVEncMPVDefaultBPictureCount,
                            &v); // a refusal keeps the encoder's choice
            codec->Release();
        }
        check(e->writer->BeginWriting());
    } catch (...) {
        for (IMFMediaType*& t : types)
            release(&t);
        release(&attrs);
        // Close accepts the half-built encoder because its unset pointers are null.
        clip_encoder_close(e);
        throw;
    }
    for (IMFMediaType*& t : types)
        release(&t);
    release(&attrs);
    report_ready(e->writer, e->video, hardware);
    return e;
}

// `nv12` must hold CLIP_NV12_BYTES bytes, as that many are copied whatever the caller has.
void clip_encoder_video(ClipEncoder* e, const uint8_t* nv12, int64_t time, int64_t duration) {
    write_sample(e->writer, e->video, nv12, CLIP_NV12_BYTES, time, duration);
}

// `frames` counts stereo pairs, so 1,024 frames are 4,096 bytes. The count is widened to 64 bits
// before multiplying by the tick rate, and the division drops any fraction of a tick.
void clip_encoder_audio(ClipEncoder* e, const int16_t* pcm, uint32_t frames, int64_t time) {
    write_sample(e->writer, e->audio, pcm, frames * kPcmBlock, time,
                 int64_t{frames} * CLIP_TICKS_PER_SECOND / CLIP_AUDIO_RATE);
}

void clip_encoder_finish(ClipEncoder* e) {
    // Finalize completes the MP4 structure, so the bytes are no usable segment before it. If it
    // throws, `out` is untouched and the encoder still has to be closed.
    check(e->writer->Finalize());
    // The writer and byte stream go before the bytes are taken, while `stream` stays because it
    // owns them.
    release(&e->writer);
    release(&e->bytes);
    ClipBytes* core = clip_memory_stream_bytes(e->stream);
    // Swapping avoids a copy. What `out` held before moves into the stream and goes away with it.
    e->out->bytes.swap(core->bytes);
    e->out->position = 0;
}

// Works after finish, after a failed open and on null. Releases the users before the stream they
// write to.
void clip_encoder_close(ClipEncoder* e) {
    if (!e) return;
    release(&e->writer);
    release(&e->bytes);
    release(&e->stream);
    delete e;
}

// A save in progress. `writing` turns true once the first segment has defined the output streams;
// `streams` holds the writer's index for video at 0 and audio at 1.
struct ClipJoin {
    IMFSinkWriter* writer = nullptr;
    bool writing = false;
    DWORD streams[2] = {};
};

ClipJoin* clip_join_open(const char* path) {
    start_media_foundation();
    ClipJoin* j = new ClipJoin;
    IMFAttributes* attrs = nullptr;
    try {
        // No hardware transforms are asked for, since joining encodes nothing.
        attrs = writer_attributes(false);
        check(MFCreateSinkWriterFromURL(host_wide(path).c_str(), nullptr, attrs, &j->writer));
    } catch (...) {
        release(&attrs);
        clip_join_close(j);
        throw;
    }
    release(&attrs);
    return j;
}

// Appends one segment, with its samples moved by `offset` on the joined timeline. With an offset
// of 20,000,000 a sample at 333,333 lands at 20,333,333.
void clip_join_add(ClipJoin* j, const std::vector<uint8_t>& bytes, int64_t offset) {
    IStream* stream = clip_memory_stream_create();
    if (!stream) throw ClipFailure{CLIP_E_OUTOFMEMORY};
    IMFByteStream* bs = nullptr;
    IMFSourceReader* reader = nullptr;
    IMFMediaType* native[2] = {};
    const DWORD first[2] = {static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM),
                            static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM)};
    try {
        ULONG written = 0;
        check(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
        // Writing left the position at the end; the reader has to start at the first byte.
        LARGE_INTEGER zero{};
        check(stream->Seek(zero, STREAM_SEEK_SET, nullptr));
        check(MFCreateMFByteStreamOnStream(stream, &bs));
        check(MFCreateSourceReaderFromByteStream(bs, nullptr, &reader));
        for (int k = 0; k < 2; k++)
            check(reader->GetNativeMediaType(first[k], 0, &native[k]));
        // The first segment's types become those of the file. Later ones are written under them
        // unchecked, so all segments need the same encoding settings.
        if (!j->writing) {
            for (int k = 0; k < 2; k++) {
                check(j->writer->AddStream(native[k], &j->streams[k]));
                // Giving the same type for input and output makes the writer pass samples through
                // without an encoder.
                check(j->writer->SetInputMediaType(j->streams[k], native[k], nullptr));
            }
            check(j->writer->BeginWriting());
            j->writing = true;
        }
        for (int k = 0; k < 2; k++) {
            // Choosing the native type keeps the reader from decoding.
            check(reader->SetCurrentMediaType(first[k], nullptr, native[k]));
            for (;;) {
                DWORD flags = 0;
                LONGLONG time = 0;
                IMFSample* sample = nullptr;
                if (FAILED(reader->ReadSample(first[k], 0, nullptr, &flags, &time, &sample)) ||
                    (flags & MF_SOURCE_READERF_ERROR))
                    throw ClipFailure{CLIP_E_FAIL};
                // A read may succeed without a sample, for instance at a gap, so only the end flag
                // stops the loop.
                if (!sample) {
                    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
                    continue;
                }
                // A negative time counts as 0, so no sample lands before the segment's own offset.
                HRESULT hr = sample->SetSampleTime(offset + (time > 0 ? time : 0));
                UINT64 dts = 0;
                // The decode time is optional, but where present it must move by the same offset,
                // or each later segment's decode times would start over.
                if (SUCCEEDED(hr) && SUCCEEDED(sample->GetUINT64(MFSampleExtension_DecodeTimestamp, &dts)))
                    hr = sample->SetUINT64(MFSampleExtension_DecodeTimestamp, dts + offset);
                if (SUCCEEDED(hr)) hr = j->writer->WriteSample(j->streams[k], sample);
                // Released before the check, because the catch block doesn't know this sample.
                sample->Release();
                check(hr);
                // The end flag may arrive together with the last sample, so it is tested again
                // after that sample is written.
                if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
            }
        }
    } catch (...) {
        for (IMFMediaType*& t : native)
            release(&t);
        release(&reader);
        release(&bs);
        release(&stream);
        throw;
    }
    for (IMFMediaType*& t : native)
        release(&t);
    release(&reader);
    release(&bs);
    release(&stream);
}

void clip_join_finish(ClipJoin* j) {
    // Without a segment the writer has no streams and never began, so there is nothing to
    // finalize.
    if (!j->writing) throw ClipFailure{CLIP_E_FAIL};
    check(j->writer->Finalize());
    release(&j->writer);
}

// Closing without finish drops the writer unfinalized, so the file at the path is not a complete
// clip.
void clip_join_close(ClipJoin* j) {
    if (!j) return;
    release(&j->writer);
    delete j;
}
