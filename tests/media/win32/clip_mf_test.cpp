// The Windows clip path: MemoryStream as a COM object, and a segment and a save through Media
// Foundation, which need its MP4 sink writer and encoder transforms (skipped without them).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "media/clips_convert.h"
#include "media/clips_worker.h"
#include "media/win32/clip_memory_stream.h"
#include "tests/media/stderr_capture.h"
#include "tests/test_support.h"

namespace {

// Checks the in-memory COM stream at its limits and then runs a clip save from frames to log line.
// The stream test uses one object throughout, so each step depends on the position and size the
// earlier ones left. The save test skips itself with this text when the encoders are absent.
constexpr char kNoEncoders[] = "no MP4 sink writer or H.264 encoder transform in Wine 8";

TEST(ClipMemoryStream, ComEdgeCases) {
    const ULONGLONG M = CLIP_STREAM_MAX;
    IStream* s = clip_memory_stream_create();
    ASSERT_NE(s, nullptr);
    // QueryInterface adds a reference; unknown interfaces give null.
    IStream* again = nullptr;
    // The query takes the count to 2, so the Release below must return 1 and leave the creator's
    // reference, which the last line of the test gives back.
    EXPECT_EQ(s->QueryInterface(IID_IStream, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again->Release(), 1u);
    // Starts as a non-null value, so the null check proves that the failed query wrote to the
    // pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(s->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(s->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    const struct {
        const char* name;
        LONGLONG offset;
        DWORD origin;
        HRESULT want;
    } seeks[] = {
        {"before the start", -1, STREAM_SEEK_SET, static_cast<HRESULT>(CLIP_STG_E_INVALIDFUNCTION)},
        {"to the cap", static_cast<LONGLONG>(M), STREAM_SEEK_SET, S_OK},
        {"past the cap", static_cast<LONGLONG>(M) + 1, STREAM_SEEK_SET,
         static_cast<HRESULT>(CLIP_STG_E_INVALIDFUNCTION)},
        {"another origin", 0, 3, static_cast<HRESULT>(CLIP_STG_E_INVALIDFUNCTION)},
    };
    for (const auto& c : seeks) {
        LARGE_INTEGER o;
        o.QuadPart = c.offset;
        EXPECT_EQ(s->Seek(o, c.origin, nullptr), c.want) << c.name;
    }
    LARGE_INTEGER at;
    // Ten bytes from M - 6 would end at M + 4. The whole write is refused instead of storing the
    // six that fit, and the count goes from 99 to 0.
    at.QuadPart = static_cast<LONGLONG>(M) - 6;
    ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
    char ten[10] = {};
    ULONG n = 99;
    EXPECT_EQ(s->Write(ten, 10, &n), static_cast<HRESULT>(CLIP_STG_E_MEDIUMFULL));
    EXPECT_EQ(n, 0u);
    at.QuadPart = 4;
    ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(s->Write("ab", 2, &n), S_OK);
    STATSTG st;
    EXPECT_EQ(s->Stat(&st, 0), S_OK);
    // Two bytes written at position 4 make 6. This also shows that neither the seek to the cap nor
    // the refused write made the stream longer.
    EXPECT_EQ(st.cbSize.QuadPart, 6u);
    EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
    EXPECT_EQ(s->Stat(nullptr, 0), E_POINTER);
    at.QuadPart = 0;
    s->Seek(at, STREAM_SEEK_SET, nullptr);
    // The first four bytes start as ones, so a zero read back must have come from the stream.
    char read[8] = {1, 1, 1, 1};
    // Eight bytes are asked for and six exist: a short read returns S_FALSE with the true count.
    // The next read starts at the end and gets 0.
    EXPECT_EQ(s->Read(read, 8, &n), S_FALSE);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(read[0], 0) << "the gap is zero-filled";
    EXPECT_EQ(read[4], 'a');
    EXPECT_EQ(s->Read(read, 1, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->Revert(), E_NOTIMPL);
    EXPECT_EQ(s->Commit(0), S_OK);
    IStream* clone = nullptr;
    EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
    ULARGE_INTEGER big;
    big.QuadPart = M + 1;
    EXPECT_EQ(s->SetSize(big), static_cast<HRESULT>(CLIP_STG_E_MEDIUMFULL));
    EXPECT_EQ(s->Release(), 0u);
}

TEST(ClipMediaFoundation, SegmentAndSave) {
    if (!clip_codec_encoders_present()) GTEST_SKIP() << kNoEncoders;
    std::filesystem::path dir = test_temp_dir("clip_mf_save");
    TestEnvScope env({{"PS3_CLIPS_DIR", dir.string().c_str()}});
    ClipAudioRing* ring = new ClipAudioRing;
    ClipWorker w;
    clip_worker_init(&w, ring, 30, false);
    std::vector<uint8_t> px(640 * 360 * 4, 90);
    // Frames are one CLIP_FRAME_TICKS apart, the last at 1,000,000 + 89 steps, and the save below
    // is asked for one step later. All of them point at the same pixel buffer, which must outlive
    // the calls.
    for (int i = 0; i < 90; i++)
        clip_worker_frame(&w,
                          ClipFrame{px.data(), 640, 360, 640 * 4, false, 1'000'000 + i * CLIP_FRAME_TICKS});
    // Capture starts only now, so the log holds just the save. The first text() ends it and later
    // calls return the stored string.
    CaptureStderr err;
    clip_worker_save(&w, 1'000'000 + 90 * CLIP_FRAME_TICKS);
    EXPECT_NE(err.text().find("[clips] saved"), std::string::npos) << err.text();
    // The worker was given the ring's pointer at init, so it is freed before the ring is deleted.
    clip_worker_free(&w);
    delete ring;
}

} // namespace
