// The clip recorder's pure rules: the picture's fit and NV12 bytes, the audio ring and its 16-bit
// samples, the segment store, the stream core and the switches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "media/clips_audio.h"
#include "media/clips_convert.h"
#include "media/clips_settings.h"
#include "media/clips_store.h"
#include "media/clips_stream.h"

namespace {

struct FitCase {
    uint32_t w, h;
    ClipFit want;
};

// The scale is the smaller of 1280 / w and 720 / h. For 640 x 480 that is 1.5, giving 960 x 720
// and bars of (1280 - 960) / 2 = 160. A side that would shrink below 2 is held at 2: 3840 x 1
// becomes 1280 x 2, and its top of 359 goes down to 358. Sizes and offsets must be even because
// NV12 stores one chroma pair for each 2 x 2 block of pixels.
TEST(ClipFit, KeepsTheAspectCentredOnEvenPlaces) {
    const FitCase cases[] = {
        {1920, 1080, {1280, 720, 0, 0}}, {640, 480, {960, 720, 160, 0}}, {800, 100, {1280, 160, 0, 280}},
        {3840, 1, {1280, 2, 0, 358}},    {1, 2160, {2, 720, 638, 0}},
    };
    for (const FitCase& c : cases) {
        ClipFit f = clip_fit(c.w, c.h);
        EXPECT_EQ(f.width, c.want.width) << c.w << "x" << c.h;
        EXPECT_EQ(f.height, c.want.height) << c.w << "x" << c.h;
        EXPECT_EQ(f.left, c.want.left) << c.w << "x" << c.h;
        EXPECT_EQ(f.top, c.want.top) << c.w << "x" << c.h;
    }
}

// Rows are `pitch` bytes apart, and whatever lies past w * 4 keeps the 0xEE filler, so a converter
// that took padding for pixels would give wrong colours. The pitch must be at least w * 4.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint32_t pitch, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t{pitch} * h, 0xEE);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &px[size_t{y} * pitch + x * 4];
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    return px;
}

TEST(ClipConvert, Bt709LimitedBytesWithBlackBars) {
    // 640 x 480 red, rows padded: bars of 160 columns stay black.
    const uint32_t w = 640, h = 480, pitch = w * 4 + 64;
    std::vector<uint8_t> px = solid(w, h, pitch, 255, 0, 0);
    std::vector<uint8_t> nv12(CLIP_NV12_BYTES);
    ASSERT_TRUE(clip_convert_nv12(px.data(), w, h, pitch, false, nv12.data()));
    // The chroma plane follows the luma and holds Cb, Cr pairs at half resolution. A pair fills
    // two bytes for two columns, so its byte offset in a row equals its left pixel's column, while
    // chroma row 10 belongs to picture rows 20 and 21.
    const uint8_t* uv = nv12.data() + CLIP_LUMA_BYTES;
    // Y = ((47*255 + 128) >> 8) + 16 = 63; Cb = ((-26*255 + 128) >> 8) + 128 = 102;
    // Cr = ((112*255 + 128) >> 8) + 128 = 240.
    EXPECT_EQ(nv12[0 * 1280 + 159], 16);
    // The picture fills columns 160 to 1119, so these checks sit on both sides of each edge, in
    // the first and the last row.
    EXPECT_EQ(nv12[0 * 1280 + 160], 63);
    EXPECT_EQ(nv12[719 * 1280 + 1119], 63);
    EXPECT_EQ(nv12[719 * 1280 + 1120], 16);
    // The pair just left of the picture must be neutral: a bar that is black in luma but not 128
    // in chroma would show a tint.
    EXPECT_EQ(uv[0 * 1280 + 158], 128);
    EXPECT_EQ(uv[10 * 1280 + 160], 102);
    EXPECT_EQ(uv[10 * 1280 + 161], 240);
    // The same frame blue first reads as blue: Y = ((16*255 + 128) >> 8) + 16 = 32.
    ASSERT_TRUE(clip_convert_nv12(px.data(), w, h, pitch, true, nv12.data()));
    EXPECT_EQ(nv12[100 * 1280 + 500], 32);
}

TEST(ClipConvert, ChromaIsTheBlocksMean) {
    // 1280 x 720 taken as is: one 2 x 2 block of white, black, black, black.
    std::vector<uint8_t> px = solid(1280, 720, 1280 * 4, 0, 0, 0);
    // Only the first three bytes change, which turns the top left pixel white.
    for (int k = 0; k < 3; k++)
        px[k] = 255;
    std::vector<uint8_t> nv12(CLIP_NV12_BYTES);
    ASSERT_TRUE(clip_convert_nv12(px.data(), 1280, 720, 1280 * 4, false, nv12.data()));
    // Luma is kept per pixel: the white one gets 235, the top of the limited range, while its
    // neighbours to the right and below stay at 16. Only chroma is shared by the block.
    EXPECT_EQ(nv12[0], 235);
    EXPECT_EQ(nv12[1], 16);
    EXPECT_EQ(nv12[1280], 16);
    // mean 63 each: Cb = ((-1*63 + 128) >> 8) + 128 = 128, Cr likewise.
    EXPECT_EQ(nv12[CLIP_LUMA_BYTES], 128);
    EXPECT_EQ(nv12[CLIP_LUMA_BYTES + 1], 128);
}

// Each call breaks one rule: a zero side, a width above 3840, a height above 2160, a row shorter
// than 16 * 4 = 64 bytes, or no pixels. The source holds just 16 x 16 pixels, so the check has to
// come before any pixel is read.
TEST(ClipConvert, RefusesSizesAndPitchesOutsideTheLimits) {
    std::vector<uint8_t> nv12(CLIP_NV12_BYTES, 7);
    std::vector<uint8_t> px(16 * 16 * 4);
    EXPECT_FALSE(clip_convert_nv12(px.data(), 0, 16, 64, false, nv12.data()));
    EXPECT_FALSE(clip_convert_nv12(px.data(), 16, 0, 64, false, nv12.data()));
    EXPECT_FALSE(clip_convert_nv12(px.data(), 3841, 16, 4 * 3841, false, nv12.data()));
    EXPECT_FALSE(clip_convert_nv12(px.data(), 16, 2161, 64, false, nv12.data()));
    EXPECT_FALSE(clip_convert_nv12(px.data(), 16, 16, 63, false, nv12.data()));
    EXPECT_FALSE(clip_convert_nv12(nullptr, 16, 16, 64, false, nv12.data()));
    // A refused call leaves the output as it was, so the fill value is still there.
    EXPECT_EQ(nv12[0], 7);
}

TEST(ClipAudio, SixtyFifthBlockDropsTheOldest) {
    // A static ring outlives the test body, so it is cleared at both ends and a repeated run
    // starts from empty.
    static ClipAudioRing ring;
    clip_audio_clear(&ring);
    float block[2 * 256] = {};
    // Block i carries the time i * 1000. The 65th push finds 64 slots in use and gives up the one
    // at time 0, which leaves 1000 as the oldest.
    for (int i = 0; i < 65; i++)
        ASSERT_TRUE(clip_audio_push(&ring, block, 256, i * 1000));
    EXPECT_EQ(ring.count, CLIP_AUDIO_SLOTS);
    EXPECT_EQ(ring.slots[ring.first].time, 1000);
    EXPECT_FALSE(clip_audio_push(&ring, block, 0, 0));
    EXPECT_FALSE(clip_audio_push(&ring, block, CLIP_AUDIO_BLOCK_MAX + 1, 0));
    EXPECT_FALSE(clip_audio_push(&ring, nullptr, 256, 0));
    {
        // With the lock taken, push returns false at once and the block is lost. The mixer must
        // never wait for the worker's copy.
        std::lock_guard<std::mutex> busy(ring.lock);
        EXPECT_FALSE(clip_audio_push(&ring, block, 256, 0));
    }
    clip_audio_clear(&ring);
}

TEST(ClipAudio, SixteenBitRules) {
    const float inf = std::numeric_limits<float>::infinity();
    // Values that aren't finite become silence, the rest are clamped to -1..1 and scaled by 32767,
    // and the fraction is cut towards zero: 0.5 gives 16383.5 and so 16383, and -0.5 gives -16383.
    const struct {
        float in;
        int16_t out;
    } cases[] = {{std::nanf(""), 0}, {inf, 0},      {-inf, 0},       {1.5f, 32767},
                 {-1.5f, -32767},    {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(clip_audio_sample(c.in), c.out) << c.in;
}

TEST(ClipAudio, TakeCoversOverlapsTrimsAndStartsAtTheSegment) {
    static ClipAudioRing ring;
    clip_audio_clear(&ring);
    const int64_t start = 1'000'000; // 100 ms
    // 256 frames of 0.5 from 10 frames before the start, then 256 frames of -0.5 overlapping
    // the first's last 6 frames; a gap; then the take.
    std::vector<float> a(512, 0.5f), b(512, -0.5f);
    int64_t frame = CLIP_TICKS_PER_SECOND / CLIP_AUDIO_RATE; // 208 ticks, 208.33 a frame
    // 2082 ticks before the start is 9.99 samples, which must round to 10. The block then covers
    // frames -10 to 245, and its first ten samples are trimmed.
    ASSERT_TRUE(clip_audio_push(&ring, a.data(), 256, start - 10 * frame - 2));
    // This block begins at frame 240 and ends at 495. Where it overlaps the first one, in frames
    // 240 to 245, the later push wins.
    ASSERT_TRUE(clip_audio_push(&ring, b.data(), 256, start + int64_t{240} * 10'000'000 / 48'000));
    std::vector<int16_t> out;
    int64_t until = start + int64_t{600} * 10'000'000 / 48'000;
    // The third argument is how many frames the segment already has, and the result is the new
    // total, to be passed to the next take. `until` lies 600 frames after the start, so 600 come
    // back, with silence from frame 496 on where nothing was pushed.
    int64_t got = clip_audio_take(&ring, start, 0, until, &out);
    ASSERT_EQ(got, 600);
    ASSERT_EQ(out.size(), 1200u);
    EXPECT_EQ(out[0], 16383);
    // Samples are interleaved left and right, so frame n sits at 2 * n and 2 * n + 1.
    EXPECT_EQ(out[2 * 239], 16383);
    EXPECT_EQ(out[2 * 240], -16383);
    EXPECT_EQ(out[2 * 495 + 1], -16383);
    EXPECT_EQ(out[2 * 496], 0);
    EXPECT_EQ(out[2 * 599], 0);
    // Both ended by `until`: removed.
    EXPECT_EQ(ring.count, 0u);
    // Nothing due: no frames.
    EXPECT_EQ(clip_audio_take(&ring, start, 600, until, &out), 600);
    EXPECT_TRUE(out.empty());
    // At most 3 s a take.
    EXPECT_EQ(clip_audio_take(&ring, start, 600, start + 10 * CLIP_TICKS_PER_SECOND, &out),
              600 + CLIP_AUDIO_TAKE_MAX);
}

ClipFinished segment(int64_t start, int64_t end, size_t bytes = 100) {
    ClipFinished f;
    f.bytes.assign(bytes, 1);
    f.start = start;
    f.end = end;
    return f;
}

// Segments as the worker makes them at 30 frames a second: 61 frames each (a frame at start +
// 1.99999 s still joins), ending a frame after their last. After 10 s of play the store holds the
// finished segments whose start lies inside the keep window of the newest's end (two), and the
// worker writes the third: three segments span the last 5 s.
TEST(ClipStore, FiveSecondKeepHoldsThreeTwoSecondSegmentsAfterTen) {
    constexpr int64_t kFrame = 333'333, kFrames = 61;
    ClipStore s;
    s.keep = 5 * CLIP_TICKS_PER_SECOND;
    int64_t start = 0;
    uint32_t pushed = 0;
    // A segment lasts 61 * 333,333 = 20,333,313 ticks. Four end at 81,333,252, and a fifth would
    // pass 100,000,000, so four are pushed.
    while (start + kFrames * kFrame <= 10 * CLIP_TICKS_PER_SECOND) {
        ASSERT_TRUE(clip_store_push(&s, segment(start, start + kFrames * kFrame)));
        start += kFrames * kFrame;
        pushed++;
    }
    EXPECT_EQ(pushed, 4u);
    // The window begins at 81,333,252 - 50,000,000 = 31,333,252. The segments that start at 0 and
    // 20,333,313 fall before it and are dropped, while those at 40,666,626 and 60,999,939 stay.
    EXPECT_EQ(s.segments.size() + 1, 3u) << "two finished and the current one";
    EXPECT_EQ(s.total_bytes, 200u);
    EXPECT_GE(s.segments.front().start, s.segments.back().end - s.keep);
    EXPECT_LT(s.segments.front().start - 2 * kFrames * kFrame, s.segments.back().end - s.keep);
}

TEST(ClipStore, RefusesEachBadSegment) {
    const int64_t S = CLIP_TICKS_PER_SECOND;
    ClipStore s;
    s.keep = 5 * S;
    // The store now ends with the span from 10 s to 12 s, and the order rules in the cases below
    // are measured against it. A start equal to the newest's isn't refused for that alone, so the
    // last case fails on its end, 11 s before 12 s.
    ASSERT_TRUE(clip_store_push(&s, segment(10 * S, 12 * S)));
    struct {
        ClipFinished f;
        const char* why;
    } cases[] = {
        {segment(12 * S, 14 * S, 0), "empty"},
        {segment(12 * S, 14 * S, CLIP_STORE_MAX_BYTES + 1), "larger than the budget"},
        {segment(-1, 2 * S), "negative start"},
        {segment(13 * S, 13 * S), "empty span"},
        {segment(12 * S, 18 * S), "longer than the keep"},
        {segment(9 * S, 13 * S), "starts before the newest"},
        {segment(10 * S, 11 * S), "ends before the newest"},
    };
    // The loop variable isn't const because the segment is moved into the call, which spares
    // copying the one that exceeds the byte budget.
    for (auto& c : cases)
        EXPECT_FALSE(clip_store_push(&s, std::move(c.f))) << c.why;
    // A refusal changes nothing: the good segment is neither dropped nor replaced.
    EXPECT_EQ(s.segments.size(), 1u);
    ClipStore off;
    EXPECT_FALSE(clip_store_push(&off, segment(0, S))) << "no keep window";
}

TEST(ClipStore, BudgetAndCountDropTheOldest) {
    ClipStore s;
    s.keep = 1000 * CLIP_TICKS_PER_SECOND;
    // Two segments of 100 bytes fit. The third would make 300, so the oldest goes and 200 remain.
    s.max_bytes = 250;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(clip_store_push(&s, segment(i * 10, i * 10 + 5)));
    EXPECT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.total_bytes, 200u);
    // One byte each and a very long keep window leave the count as the only limit that can act
    // here.
    ClipStore many;
    many.keep = CLIP_TICKS_PER_SECOND * 1000;
    for (uint32_t i = 0; i < CLIP_STORE_MAX_SEGMENTS + 3; i++)
        ASSERT_TRUE(clip_store_push(&many, segment(i, i + 1, 1)));
    EXPECT_EQ(many.segments.size(), CLIP_STORE_MAX_SEGMENTS);
    // Three pushes over the limit have already removed starts 0 to 2. This drops 3 to 9, and the
    // segment that starts exactly at the given time stays.
    clip_store_drop_before(&many, 10);
    EXPECT_EQ(many.segments.front().start, 10);
}

// One call on a prepared stream and the state it must leave. The count is checked for reads and
// writes only.
struct StreamCase {
    const char* name;
    uint64_t size, position; // the stream's state before
    int op;                  // 0 read, 1 write, 2 seek, 3 set size
    int64_t arg;             // count, offset or size
    uint32_t origin;
    uint32_t want;
    uint64_t want_position, want_size, want_count;
};

TEST(ClipStream, EdgeCases) {
    const uint64_t M = CLIP_STREAM_MAX;
    // A write that doesn't fit is refused whole: with 6 bytes free, a write of 10 stores none and
    // leaves the position. A read is cut short instead, giving the 2 bytes left of 4 and
    // CLIP_S_FALSE. A failed seek doesn't move the position, but a valid one may go beyond the
    // end, and so may the position after a shrink.
    const StreamCase cases[] = {
        {"write past the cap", 0, M - 6, 1, 10, 0, CLIP_STG_E_MEDIUMFULL, M - 6, 0, 0},
        {"write up to the cap", 0, M - 6, 1, 6, 0, CLIP_S_OK, M, M, 6},
        {"write after a seek zero-fills", 4, 10, 1, 2, 0, CLIP_S_OK, 12, 12, 2},
        {"read past the end", 4, 8, 0, 4, 0, CLIP_S_FALSE, 8, 4, 0},
        {"short read", 4, 2, 0, 4, 0, CLIP_S_FALSE, 4, 4, 2},
        {"whole read", 4, 0, 0, 4, 0, CLIP_S_OK, 4, 4, 4},
        {"seek before the start", 4, 0, 2, -1, CLIP_SEEK_SET, CLIP_STG_E_INVALIDFUNCTION, 0, 4, 0},
        {"seek to the cap", 4, 0, 2, static_cast<int64_t>(M), CLIP_SEEK_SET, CLIP_S_OK, M, 4, 0},
        {"seek past the cap", 4, 0, 2, static_cast<int64_t>(M) + 1, CLIP_SEEK_SET, CLIP_STG_E_INVALIDFUNCTION,
         0, 4, 0},
        {"seek from the end", 4, 0, 2, -1, CLIP_SEEK_END, CLIP_S_OK, 3, 4, 0},
        {"seek from here", 4, 2, 2, 5, CLIP_SEEK_CUR, CLIP_S_OK, 7, 4, 0},
        {"seek with another origin", 4, 0, 2, 0, 3, CLIP_STG_E_INVALIDFUNCTION, 0, 4, 0},
        {"seek far below", 4, 0, 2, INT64_MIN, CLIP_SEEK_CUR, CLIP_STG_E_INVALIDFUNCTION, 0, 4, 0},
        {"set size above the cap", 4, 0, 3, static_cast<int64_t>(M) + 1, 0, CLIP_STG_E_MEDIUMFULL, 0, 4, 0},
        {"set size grows", 4, 3, 3, 10, 0, CLIP_S_OK, 3, 10, 0},
        {"set size shrinks", 4, 3, 3, 1, 0, CLIP_S_OK, 3, 1, 0},
    };
    for (const StreamCase& c : cases) {
        ClipBytes s;
        ASSERT_TRUE(clip_bytes_reserve(&s));
        // Old bytes are 9 and the buffer's are 5, so old data, written data and zero fill can be
        // told apart.
        s.bytes.assign(c.size, 9);
        s.position = c.position;
        // For seeks and size changes `arg` may be negative or huge, so it sizes the buffer only
        // for reads and writes.
        std::vector<uint8_t> buf(c.op <= 1 ? static_cast<size_t>(c.arg) : 0, 5);
        // A start value that no case expects, so a call that fails must still store its count of
        // 0.
        uint32_t count = 77;
        uint64_t at = 0;
        uint32_t r = 0;
        switch (c.op) {
        case 0:
            r = clip_bytes_read(&s, buf.data(), static_cast<uint32_t>(c.arg), &count);
            break;
        case 1:
            r = clip_bytes_write(&s, buf.data(), static_cast<uint32_t>(c.arg), &count);
            break;
        case 2:
            r = clip_bytes_seek(&s, c.arg, c.origin, &at);
            break;
        default:
            r = clip_bytes_set_size(&s, static_cast<uint64_t>(c.arg));
            break;
        }
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_EQ(s.position, c.want_position) << c.name;
        EXPECT_EQ(s.bytes.size(), c.want_size) << c.name;
        if (c.op <= 1) {
            EXPECT_EQ(count, c.want_count) << c.name;
        }
        if (c.op == 2 && r == CLIP_S_OK) {
            EXPECT_EQ(at, c.want_position) << c.name;
        }
        // This compares pointers, which match only for the same table row. Rows 2 and 14 are
        // picked by index, so a row inserted before them moves these checks to the wrong case.
        if (c.name == cases[2].name) {
            // The stream had 4 bytes and the write began at 10, so bytes 4 to 9 are the gap and
            // must read as zero.
            EXPECT_EQ(s.bytes[4], 0);
            EXPECT_EQ(s.bytes[9], 0);
            EXPECT_EQ(s.bytes[10], 5);
        }
        if (c.name == cases[14].name) {
            EXPECT_EQ(s.bytes[9], 0);
        }
    }
}

TEST(ClipSettings, OnlyExactlyOneTurnsClipsOnAndSecondsAreClamped) {
    // Seconds default to 30 when unset and are held to 5..120. Text that isn't a number counts as
    // 0 and so gives 5, and values too large for the type must end at the nearer limit instead of
    // wrapping round.
    const struct {
        const char *clips, *seconds, *no_mf;
        bool on;
        int64_t seconds_want;
    } cases[] = {
        {"1", nullptr, nullptr, true, 30},
        {"1 ", nullptr, nullptr, false, 30},
        {"yes", nullptr, nullptr, false, 30},
        {nullptr, nullptr, nullptr, false, 30},
        {"1", nullptr, "", false, 30},
        {"1", "200", nullptr, true, 120},
        {"1", "2", nullptr, true, 5},
        {"1", "12", nullptr, true, 12},
        {"1", "x", nullptr, true, 5},
        {"1", "-99999999999999999999", nullptr, true, 5},
        {"1", "99999999999999999999", nullptr, true, 120},
    };
    for (const auto& c : cases) {
        ClipSettings s = clip_settings_parse(c.clips, c.seconds, c.no_mf);
        EXPECT_EQ(s.on, c.on) << (c.clips ? c.clips : "(unset)");
        EXPECT_EQ(s.seconds, c.seconds_want) << (c.seconds ? c.seconds : "(unset)");
    }
}

} // namespace
