// The H.264 decoder's platform form on the stand-in's intro: every picture as the sums file says,
// drain and flush, a size change on one decoder, the prewarm; and the parameter-set reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libs/vdec_convert.h"
#include "media/h264.h"
#include "media/h264_sps.h"
#include "movie_fixture.h"

namespace {

// Feeds the intro movie's access units to an H.264 decoder and checks the pictures it hands back
// by hashing them after conversion to ARGB. The fixture loads the units and the sums and makes a
// fresh decoder for each test; decode and drain deliver pictures through collect, whose context
// pointer is a Collected on the test's stack. Its four vectors grow together, so one index names
// the same picture in each. Pictures can be held back inside the decoder, so tests drain before
// they judge a final count. The size reader's test works on raw bytes and needs no decoder.
struct Collected {
    std::vector<uint32_t> hashes;
    std::vector<uint32_t> widths, heights;
    std::vector<int64_t> times;
};

void collect(void* ctx, const MfH264Frame& f) {
    Collected& c = *static_cast<Collected*>(ctx);
    // NV12 has one chroma pair for each 2x2 block, so both sides are rounded down to even: 101
    // would become 100. The buffer sizes and row counts below rely on this.
    const uint32_t w = f.width & ~1u, h = f.height & ~1u;
    std::vector<uint8_t> nv12(size_t{w} * h * 3 / 2), argb(size_t{w} * h * 4);
    // Source rows lie pitch bytes apart but the packed buffer's rows lie w apart, so one copy of
    // the whole plane would carry padding into the hash.
    for (uint32_t r = 0; r < h; r++)
        std::memcpy(&nv12[size_t{r} * w], f.y + static_cast<ptrdiff_t>(r) * f.pitch, w);
    // Chroma has half the rows, each still w bytes wide (w/2 pairs), and starts right after the w
    // * h luma bytes.
    for (uint32_t r = 0; r < h / 2; r++)
        std::memcpy(&nv12[size_t{w} * h + size_t{r} * w], f.uv + static_cast<ptrdiff_t>(r) * f.pitch, w);
    vdec_convert_picture(nv12.data(), w, h, VDEC_FORMAT_ARGB, 0, MOVIE_ALPHA, argb.data());
    c.hashes.push_back(movie_fnv1a(argb.data(), argb.size()));
    // The sizes are kept as reported, not rounded, so the size checks see the decoder's own
    // values.
    c.widths.push_back(f.width);
    c.heights.push_back(f.height);
    c.times.push_back(f.sample_time);
}

class H264 : public testing::Test {
  protected:
    void SetUp() override {
        aus = movie_video_aus();
        ASSERT_EQ(aus.size(), MOVIE_PICTURES);
        sums = movie_file("intro.sum");
        ASSERT_EQ(sums.size(), MOVIE_SUM_WORDS * 4);
        d = mf_h264_create();
        // A skip or a failed assertion here keeps the test body from running, but TearDown still
        // runs and passes a null decoder to mf_h264_destroy.
        if (!d)
            GTEST_SKIP()
                << "no H.264 decoder here (" << mf_h264_ops()->name
                << "; Wine without gstreamer has no decoder transform): pictures are checked where one is";
    }
    void TearDown() override { mf_h264_destroy(d); }
    // Gives 0, 10000, 20000 and so on: distinct and rising with k, so a returned time identifies
    // the unit it came from.
    int64_t time_of(uint32_t k) { return int64_t{k} * 10000; }

    std::vector<std::vector<uint8_t>> aus;
    std::vector<uint8_t> sums;
    MfH264Decoder* d = nullptr;
};

TEST_F(H264, PicturesMatchTheSumsAndDrainReturnsTheHeldOnes) {
    Collected c;
    for (uint32_t k = 0; k < aus.size(); k++)
        ASSERT_EQ(
            mf_h264_decode(d, aus[k].data(), static_cast<uint32_t>(aus[k].size()), time_of(k), collect, &c),
            0);
    const size_t before = c.hashes.size();
    EXPECT_LT(before, MOVIE_PICTURES); // B-frames: the last pictures wait for the drain
    ASSERT_EQ(mf_h264_drain(d, collect, &c), 0);
    ASSERT_EQ(c.hashes.size(), MOVIE_PICTURES);
    for (uint32_t k = 0; k < MOVIE_PICTURES; k++) {
        EXPECT_EQ(c.hashes[k], movie_sum(sums, k)) << k;
        EXPECT_EQ(c.widths[k], MOVIE_WIDTH);
        EXPECT_EQ(c.heights[k], MOVIE_HEIGHT);
    }
    // Each AU's time comes back once, with its picture (in display order, not the AUs' order).
    std::vector<int64_t> times = c.times;
    // Only the copy is sorted. It must equal the full list of times given, which rules out lost
    // and repeated ones; the unsorted list must differ from it, which shows that pictures were
    // reordered.
    std::sort(times.begin(), times.end());
    for (uint32_t k = 0; k < MOVIE_PICTURES; k++)
        EXPECT_EQ(times[k], time_of(k));
    EXPECT_NE(c.times, times);
    // After a drain the decoder takes a new movie.
    Collected again;
    // The restart begins at unit 0 because that one carries the SPS.
    for (uint32_t k = 0; k < 4; k++)
        ASSERT_EQ(mf_h264_decode(d, aus[k].data(), static_cast<uint32_t>(aus[k].size()), time_of(k), collect,
                                 &again),
                  0);
    ASSERT_EQ(mf_h264_drain(d, collect, &again), 0);
    ASSERT_GE(again.hashes.size(), 1u);
    EXPECT_EQ(again.hashes[0], movie_sum(sums, 0));
}

TEST_F(H264, FlushDropsTheHeldPictures) {
    Collected c;
    for (uint32_t k = 0; k < 10; k++)
        ASSERT_EQ(
            mf_h264_decode(d, aus[k].data(), static_cast<uint32_t>(aus[k].size()), time_of(k), collect, &c),
            0);
    // The drain after the flush must add nothing to this count. The check that it is below 10
    // proves that pictures were held, without which the test would show nothing.
    const size_t shown = c.hashes.size();
    mf_h264_flush(d);
    ASSERT_EQ(mf_h264_drain(d, collect, &c), 0);
    EXPECT_EQ(c.hashes.size(), shown);
    EXPECT_LT(shown, 10u);
}

// A second movie of another size through the same decoder: its size reaches the callback.
TEST_F(H264, TwoSizesOneDecoder) {
    std::vector<uint8_t> small = movie_file("small.264");
    ASSERT_GT(small.size(), 8u);
    Collected c;
    // There is no drain between the two movies, so the size changes while the decoder is still in
    // use.
    for (uint32_t k = 0; k < 30; k++)
        ASSERT_EQ(
            mf_h264_decode(d, aus[k].data(), static_cast<uint32_t>(aus[k].size()), time_of(k), collect, &c),
            0);
    // The file is a run of records, each a 4-byte big-endian length and then that many bytes: a
    // length of 20 moves the position on by 24. The length is checked against the file's end
    // before the bytes are used.
    for (size_t at = 0; at + 4 <= small.size();) {
        const uint32_t n = movie_word(std::vector<uint8_t>(small.begin() + at, small.begin() + at + 4), 0);
        ASSERT_LE(at + 4 + n, small.size());
        ASSERT_EQ(mf_h264_decode(d, small.data() + at + 4, n, time_of(100), collect, &c), 0);
        at += 4 + n;
    }
    ASSERT_EQ(mf_h264_drain(d, collect, &c), 0);
    ASSERT_FALSE(c.widths.empty());
    EXPECT_EQ(c.widths.front(), MOVIE_WIDTH);
    EXPECT_EQ(c.widths.back(), MOVIE_SMALL_WIDTH);
    EXPECT_EQ(c.heights.back(), MOVIE_SMALL_HEIGHT);
}

TEST_F(H264, Prewarm) {
    mf_h264_prewarm();
    // This decoder is separate from the fixture's, so the test has to destroy it itself.
    MfH264Decoder* p = mf_h264_take_prewarmed(5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mf_h264_take_prewarmed(0), nullptr); // the slot is empty again
    Collected c;
    ASSERT_EQ(mf_h264_decode(p, aus[0].data(), static_cast<uint32_t>(aus[0].size()), 0, collect, &c), 0);
    ASSERT_EQ(mf_h264_drain(p, collect, &c), 0);
    EXPECT_EQ(c.hashes.size(), 1u);
    mf_h264_destroy(p);
}

TEST(H264Sps, SizesWithCropping) {
    std::vector<std::vector<uint8_t>> aus = movie_video_aus();
    ASSERT_FALSE(aus.empty());
    H264SpsSize s{};
    ASSERT_TRUE(h264_sps_size(aus[0].data(), static_cast<uint32_t>(aus[0].size()), &s));
    EXPECT_EQ(s.width, MOVIE_WIDTH);
    EXPECT_EQ(s.height, MOVIE_HEIGHT);
    EXPECT_FALSE(
        h264_sps_size(aus[1].data(), static_cast<uint32_t>(aus[1].size()), &s)); // no SPS in a B picture
    std::vector<uint8_t> small = movie_file("small.264");
    ASSERT_GT(small.size(), 8u);
    // Steps over the first record's 4-byte length, so the reader starts at the stream data itself.
    ASSERT_TRUE(h264_sps_size(small.data() + 4, static_cast<uint32_t>(small.size() - 4), &s));
    EXPECT_EQ(s.width, MOVIE_SMALL_WIDTH);
    EXPECT_EQ(s.height, MOVIE_SMALL_HEIGHT); // 100 lines coded as 112, cropped
    // A parameter set cut short reads as none.
    for (uint32_t cut = 5; cut < 12; cut++)
        EXPECT_FALSE(h264_sps_size(aus[0].data(), cut, &s)) << cut;
}

} // namespace
