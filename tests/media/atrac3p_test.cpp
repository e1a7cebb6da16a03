// The ATRAC3plus adapter with libavcodec's real decoder, fed frames of our own writer: what we feed
// it and how we use its output (the decoder's own correctness is the library's).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "media/atrac3p.h"
#include "media/av_log.h"
#include "stderr_capture.h"
#include "test_support.h"
#include "title/image/atrac3p_writer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Feeds generated frames through a created decoder and checks the return code, the sample count,
// the two output planes and the text sent to standard error. Each decoder case creates a decoder,
// decodes and releases it. The decoder keeps overlap from one frame to the next, so what a frame
// sounds like depends on the frames before it: tone cases decode twice, and the seek case resets
// and feeds a lead-in first. The last case needs no decoder and checks the log formatting and
// routing.
constexpr uint32_t kAlign = 384;

// The fill of 7 is a marker: a plane written with silence reads 0, while a plane the decoder never
// touched still reads 7.
struct Planes {
    std::vector<float> p0 = std::vector<float>(ATRAC3P_FRAME_SAMPLES, 7.0f);
    std::vector<float> p1 = std::vector<float>(ATRAC3P_FRAME_SAMPLES, 7.0f);
};

// The frame is built to exactly kAlign bytes and the same number is passed as its size, so `d`
// must have been created with that block align. A negative result means the decode failed.
int decode(Atrac3pDecoder* d, const Atrac3pFrameShape& shape, Planes& out, uint32_t* samples) {
    std::vector<uint8_t> f = atrac3p_frame(shape, kAlign);
    return atrac3p_decoder_decode(d, out.p0.data(), out.p1.data(), samples, f.data(), kAlign);
}

// Works on magnitudes, so {-0.5, 0.2} gives 0.5; an empty vector gives 0.
float peak(const std::vector<float>& v) {
    float m = 0;
    for (float x : v)
        m = std::fmax(m, std::fabs(x));
    return m;
}

Atrac3pDecoder* open_stereo() {
    // The create call takes the align by address and may write to it, so it gets a local copy of
    // the constant.
    uint32_t align = kAlign;
    return atrac3p_decoder_create(2, &align);
}

} // namespace

TEST(Atrac3p, MutedFrameIsZerosInBothPlanes) {
    Atrac3pDecoder* d = open_stereo();
    ASSERT_NE(d, nullptr);
    Atrac3pFrameShape muted;
    muted.muted = true;
    Planes out;
    uint32_t n = 0;
    EXPECT_GE(decode(d, muted, out, &n), 0);
    EXPECT_EQ(n, ATRAC3P_FRAME_SAMPLES);
    EXPECT_EQ(peak(out.p0), 0.0f);
    EXPECT_EQ(peak(out.p1), 0.0f);
    atrac3p_decoder_release(d);
}

TEST(Atrac3p, ToneInChannelZeroSoundsOnlyThere) {
    Atrac3pDecoder* d = open_stereo();
    ASSERT_NE(d, nullptr);
    Planes out;
    uint32_t n = 0;
    Atrac3pFrameShape tone;
    // The tone reaches full strength once the overlap of the first frame has passed.
    ASSERT_GE(decode(d, tone, out, &n), 0);
    // Overwrites the planes and the count of the first decode, so the checks below see the second
    // frame alone.
    ASSERT_GE(decode(d, tone, out, &n), 0);
    EXPECT_EQ(n, ATRAC3P_FRAME_SAMPLES);
    EXPECT_GT(peak(out.p0), 0.01f);
    EXPECT_EQ(peak(out.p1), 0.0f) << "library channel 1 lands in plane 1";
    atrac3p_decoder_release(d);
}

TEST(Atrac3p, MonoFillsOnlyPlaneZero) {
    uint32_t align = kAlign;
    Atrac3pDecoder* d = atrac3p_decoder_create(1, &align);
    ASSERT_NE(d, nullptr);
    Atrac3pFrameShape tone;
    tone.channels = 1;
    Planes out;
    uint32_t n = 0;
    ASSERT_GE(decode(d, tone, out, &n), 0);
    ASSERT_GE(decode(d, tone, out, &n), 0);
    EXPECT_GT(peak(out.p0), 0.01f);
    // A peak could not tell an untouched plane from a loud one, so each sample is compared with
    // the marker.
    for (float x : out.p1)
        ASSERT_EQ(x, 7.0f) << "plane 1 untouched";
    atrac3p_decoder_release(d);
}

TEST(Atrac3p, ChannelCountsAndTheRoutedMessage) {
    for (uint32_t ch : {1u, 2u, 3u, 4u, 6u, 7u, 8u}) {
        uint32_t align = kAlign;
        Atrac3pDecoder* d = atrac3p_decoder_create(ch, &align);
        EXPECT_NE(d, nullptr) << ch << " channels";
        // A failed create does not stop the loop, so the remaining counts are still tried and the
        // release needs its own null check.
        if (d) atrac3p_decoder_release(d);
    }
    CaptureStderr cap;
    uint32_t align = kAlign;
    EXPECT_EQ(atrac3p_decoder_create(5, &align), nullptr);
    EXPECT_NE(cap.text().find("[cellAtrac] Atrac3/3+: Unsupported channel count: 5!\n"), std::string::npos)
        << cap.text();
}

TEST(Atrac3p, BlockAlignZeroBecomesTheDefault) {
    // The align is both input and output: zero goes in and the value actually used comes back.
    uint32_t align = 0;
    Atrac3pDecoder* d = atrac3p_decoder_create(2, &align);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(align, ATRAC3P_DEFAULT_BLOCK_ALIGN);
    atrac3p_decoder_release(d);
}

TEST(Atrac3p, BrokenFrameIsNegativeWithTheMessage) {
    Atrac3pDecoder* d = open_stereo();
    ASSERT_NE(d, nullptr);
    Atrac3pFrameShape bad;
    bad.broken = true;
    Planes out;
    // Starts at a nonzero value so that the 0 expected below can only come from the failed decode
    // storing it.
    uint32_t n = 99;
    CaptureStderr cap;
    EXPECT_LT(decode(d, bad, out, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(cap.text().find("[cellAtrac] Atrac3/3+: Invalid start bit!\n"), std::string::npos)
        << cap.text();
    atrac3p_decoder_release(d);
}

TEST(Atrac3p, LeadInAfterResetGivesTheStraightDecode) {
    Atrac3pFileShape file;
    std::vector<Planes> straight(6);
    Atrac3pDecoder* d = open_stereo();
    ASSERT_NE(d, nullptr);
    uint32_t n = 0;
    // Frames go in file order into planes of their own, so frame 4 here has the full history of
    // frames 0 to 3 behind it.
    for (uint32_t f = 0; f < straight.size(); f++)
        ASSERT_GE(decode(d, atrac3p_file_frame(file, f), straight[f], &n), 0);
    // Back to frame 4 the way the libraries do it: reset, frame 3 as lead-in, then frame 4.
    atrac3p_decoder_reset(d);
    Planes lead, again;
    ASSERT_GE(decode(d, atrac3p_file_frame(file, 3), lead, &n), 0);
    ASSERT_GE(decode(d, atrac3p_file_frame(file, 4), again, &n), 0);
    // Makes sure the comparison below is not merely silence against silence.
    EXPECT_GT(peak(straight[4].p0), 0.01f);
    for (uint32_t i = 0; i < ATRAC3P_FRAME_SAMPLES; i++) {
        // Exact equality is meant: after a reset, one lead-in frame must restore all the state
        // that frame 4 depends on, so no tolerance is needed.
        ASSERT_EQ(again.p0[i], straight[4].p0[i]) << i;
        ASSERT_EQ(again.p1[i], straight[4].p1[i]) << i;
    }
    atrac3p_decoder_release(d);
}

TEST(Atrac3p, LogLevelsAndTags) {
    // The extra 64 bytes leave room for the tag and the newline around a text of full length.
    char line[MEDIA_AV_LOG_TEXT + 64];
    media_av_log_format(line, sizeof line, true, nullptr, AV_LOG_ERROR, "bad thing\n");
    EXPECT_STREQ(line, "[cellAtrac] Atrac3/3+: bad thing\n");
    // An explicit tag replaces the default one, and a message without a newline gets one.
    media_av_log_format(line, sizeof line, false, "[cellVdec]", AV_LOG_WARNING, "late");
    EXPECT_STREQ(line, "[cellVdec] late\n");
    // A dropped level must also clear the buffer, which still holds the line formatted before it.
    for (int dropped : {AV_LOG_INFO, AV_LOG_VERBOSE, AV_LOG_DEBUG, AV_LOG_TRACE}) {
        media_av_log_format(line, sizeof line, true, nullptr, dropped, "chatter");
        EXPECT_STREQ(line, "") << dropped;
    }
    for (int kept : {AV_LOG_PANIC, AV_LOG_FATAL, AV_LOG_ERROR, AV_LOG_WARNING}) {
        media_av_log_format(line, sizeof line, true, nullptr, kept, "x");
        EXPECT_STRNE(line, "") << kept;
    }
    // Through the library's own entry, an information message prints nothing.
    media_av_log_install();
    CaptureStderr cap;
    av_log(nullptr, AV_LOG_INFO, "quiet please\n");
    av_log(nullptr, AV_LOG_ERROR, "%s\n", std::string(600, 'y').c_str());
    EXPECT_EQ(cap.text().find("quiet"), std::string::npos);
    EXPECT_NE(cap.text().find("[media] yyy"), std::string::npos);
    // The allowance of 16 covers the 8 characters of "[media] " and the newline: 8 + 512 + 1 =
    // 521, below 528.
    EXPECT_LT(cap.text().size(), size_t{MEDIA_AV_LOG_TEXT + 16}) << "longer text is cut at 512 bytes";
}
