// cellVdec over a fake decoder (pictures of chosen sizes, errors, no pictures, a decode that hangs)
// and with none: the callbacks in order, black pictures and their size, picture items, the
// conversions, flow control, both watchdog rules and the next movie after a give-up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../media/movie_fixture.h"
#include "../media/stderr_capture.h"
#include "libs/cellVdec.h"
#include "libs/vdec_convert.h"
#include "libs/vdec_test.h"
#include "sysutil_support.h"
#include "vdec_fake.h"

namespace {

// An upper limit in milliseconds. wait_msgs returns as soon as its count is reached, so the full
// time passes only when a case fails.
constexpr int kVdecIdleMs = 5000;

// Guards g_msgs, which on_vdec fills while the test thread may be counting or waiting.
std::mutex g_vdec_lock;
std::condition_variable g_vdec_cv;
// Messages in order of arrival, one list per handle, so that two open decoders do not mix their
// counts.
std::vector<uint32_t> g_msgs[VDEC_HANDLES];

// r3 holds the handle and r4 the message. Each message wakes the waiter, which counts again for
// itself, so a wake-up for another handle or message does no harm.
void on_vdec(PpuContext* ctx) {
    const uint32_t h = static_cast<uint32_t>(ctx->gpr[3]), m = static_cast<uint32_t>(ctx->gpr[4]);
    std::lock_guard<std::mutex> hold(g_vdec_lock);
    if (h < VDEC_HANDLES) g_msgs[h].push_back(m);
    g_vdec_cv.notify_all();
}

// Counts what has arrived by now without waiting. An exact comparison makes sense only once the
// decoder is idle or the message has been waited for.
size_t count_msg(uint32_t h, uint32_t m) {
    std::lock_guard<std::mutex> hold(g_vdec_lock);
    size_t n = 0;
    for (uint32_t x : g_msgs[h])
        n += x == m;
    return n;
}

// Waits until at least n messages m have arrived since open(), not since this call; false means
// the time ran out. The count is repeated here because the predicate runs with the lock held, and
// count_msg would lock the same mutex again.
bool wait_msgs(uint32_t h, uint32_t m, size_t n, int ms = kVdecIdleMs) {
    std::unique_lock<std::mutex> lk(g_vdec_lock);
    return g_vdec_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        size_t k = 0;
        for (uint32_t x : g_msgs[h])
            k += x == m;
        return k >= n;
    });
}

// Builds the six bytes the fake decoder reads, sizes with the high byte first: a width of 320
// becomes 1, 64. The last byte is the luma that the whole frame gets, which lets a case recognise
// its picture.
std::vector<uint8_t> pic_au(char kind, uint32_t w, uint32_t h, uint8_t y) {
    return {static_cast<uint8_t>(kind),   static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
            static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),      y};
}

class Vdec : public testing::Test {
  protected:
    void SetUp() override {
        test_game_library();
        // Installed before a case opens anything, so that the decoder is created through the
        // fake's table.
        mf_h264_set_ops(&FAKE_H264_OPS);
        fake_h264().none = false;
        fake_h264().hold = false;
        vdec_test_set_stall_ms(0);
    }
    void TearDown() override {
        // 99 means that the case did not open a decoder. After two opens just the last handle is
        // closed here; the case has to close the other.
        if (handle != 99) {
            EXPECT_EQ(vdec_close(handle), 0u);
        }
        fake_h264().hold = false;
        vdec_test_set_stall_ms(0);
        mf_h264_set_ops(nullptr);
    }
    // Fills the guest records that vdec_open reads: codec and level, memory address and size,
    // callback address and its argument. The new handle is kept for the helpers below.
    void open(uint32_t codec = VDEC_CODEC_H264) {
        const uint32_t type = test_scratch(8), res = test_scratch(8), cb = test_scratch(8),
                       out = test_scratch(8);
        put_be32(type, codec);
        put_be32(type + 4, 0x42);
        // Picture items are handed out from this block; PicturesItemsAndDrain finds the first item
        // at its start.
        mem = test_scratch(0x10000);
        put_be32(res, mem);
        put_be32(res + 4, 0x10000);
        put_be32(cb, guest_fn(970, on_vdec));
        put_be32(cb + 4, 5);
        ASSERT_EQ(vdec_open(type, res, cb, out), 0u);
        handle = be32_at(out);
        // A handle number can come round again in a later case, so its list still holds old
        // messages. The lock is needed because callbacks write the same lists.
        std::lock_guard<std::mutex> hold(g_vdec_lock);
        g_msgs[handle].clear();
    }
    // Copies the bytes to guest memory and describes them in a 32-byte record: address, size, then
    // presentation time, decode time and user value as 64-bit numbers, high word first. Returns
    // vdec_decode_au's code, so a case can expect a refusal.
    uint32_t au(const std::vector<uint8_t>& bytes, uint64_t pts = 0x100, uint64_t user = 0) {
        const uint32_t info = test_scratch(32), b = test_scratch(static_cast<uint32_t>(bytes.size()) + 16);
        std::memcpy(vm_base + b, bytes.data(), bytes.size());
        put_be32(info, b);
        put_be32(info + 4, static_cast<uint32_t>(bytes.size()));
        put_be32(info + 8, static_cast<uint32_t>(pts >> 32));
        put_be32(info + 12, static_cast<uint32_t>(pts));
        put_be32(info + 16, 0);
        // The decode time is one tick before pts, with its high word left 0: the default 0x100
        // gives 0xFF. This holds for a nonzero pts below 2^32.
        put_be32(info + 20, static_cast<uint32_t>(pts - 1));
        put_be32(info + 24, static_cast<uint32_t>(user >> 32));
        put_be32(info + 28, static_cast<uint32_t>(user));
        return vdec_decode_au(handle, 0, info);
    }
    // The next picture's item: width, height, Y of its first pixel through GetPicture (I420).
    struct Taken {
        uint32_t width, height;
        uint8_t y;
        uint64_t pts;
    };
    // Takes in two steps: the item describes the next picture, then vdec_get_picture copies the
    // pixels and removes it from the queue. False when there is no item or the copy is refused.
    bool take(Taken* t, uint32_t format = VDEC_FORMAT_I420) {
        const uint32_t item_out = test_scratch(8);
        if (vdec_get_pic_item(handle, item_out) != 0) return false;
        const uint32_t item = be32_at(item_out);
        // One word holds both sizes, width in the upper half: 128 x 64 reads 0x00800040.
        t->width = be32_at(item + 128) >> 16;
        t->height = be32_at(item + 128) & 0xFFFF;
        t->pts = be64_at(item + 16);
        const uint32_t fmt = test_scratch(16);
        put_be32(fmt, format);
        // Four bytes a pixel is enough for the largest format used here, ARGB; I420 needs one and
        // a half.
        const uint32_t out = test_scratch(t->width * t->height * 4 + 16);
        if (vdec_get_picture(handle, fmt, out) != 0) return false;
        // The first output byte is the top left pixel's Y in I420. With ARGB it would be the
        // alpha.
        t->y = vm_base[out];
        return true;
    }

    uint32_t handle = 99, mem = 0;
};

TEST_F(Vdec, SequenceStateAndQueueLimit) {
    open();
    // Without a started sequence the AU is refused, not queued.
    EXPECT_EQ(au(pic_au('P', 64, 32, 50)), VDEC_E_SEQ);
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    fake_h264().hold = true;
    ASSERT_EQ(au({'H'}), 0u);
    // Waits up to 200 * 5 ms = 1 s until the decoder is inside the 'H' call. Until then that AU
    // may still take up a queue place, and the limit below would be off by one.
    for (int k = 0; k < 200 && fake_h264().holding.load() == 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fake_h264().holding.load(), 1);
    for (uint32_t k = 0; k < VDEC_COMMANDS; k++)
        ASSERT_EQ(au(pic_au('N', 0, 0, 0)), 0u) << k;
    EXPECT_EQ(au(pic_au('N', 0, 0, 0)), VDEC_E_BUSY);
    fake_h264().hold = false;
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    // The held AU and the VDEC_COMMANDS queued behind it; the refused one reports nothing.
    EXPECT_EQ(count_msg(handle, VDEC_MSG_AU_DONE), VDEC_COMMANDS + 1);
    const uint32_t info = test_scratch(32);
    // 0xFFFFFF00 + 0x1000 passes 2^32, so the range has to be checked without letting the sum
    // wrap.
    put_be32(info, 0xFFFFFF00u);
    put_be32(info + 4, 0x1000);
    EXPECT_EQ(vdec_decode_au(handle, 0, info), VDEC_E_ARG); // past the 4 GB space
    EXPECT_EQ(vdec_end_seq(handle), 0u);
    EXPECT_EQ(vdec_end_seq(handle), VDEC_E_SEQ);
    ASSERT_TRUE(wait_msgs(handle, VDEC_MSG_SEQ_DONE, 1));
}

TEST_F(Vdec, PicturesItemsAndDrain) {
    open();
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    ASSERT_EQ(vdec_set_frame_rate(handle, 0x83), 0u);
    ASSERT_EQ(vdec_set_frame_rate(handle, 0x90), 0u);
    ASSERT_EQ(au(pic_au('P', 64, 32, 40), 0x1000, 7), 0u);
    ASSERT_EQ(au(pic_au('E', 0, 0, 0)), 0u);
    // The fake holds a 'D' frame back until the next AU or a drain, and no AU follows, so ending
    // the sequence must bring it out.
    ASSERT_EQ(au(pic_au('D', 128, 64, 80), 0x2000), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    EXPECT_EQ(count_msg(handle, VDEC_MSG_AU_DONE), 3u);
    EXPECT_EQ(count_msg(handle, VDEC_MSG_PICTURE_OUT), 1u); // the error gave none, 'D' is held
    ASSERT_EQ(vdec_end_seq(handle), 0u);
    ASSERT_TRUE(wait_msgs(handle, VDEC_MSG_SEQ_DONE, 1));
    EXPECT_EQ(count_msg(handle, VDEC_MSG_PICTURE_OUT), 2u); // the drain returned it
    const uint32_t a = test_scratch(8), b = test_scratch(8), c = test_scratch(8);
    // Each call moves on to the next picture not yet described. The third finds none, although
    // both pictures are still queued.
    ASSERT_EQ(vdec_get_pic_item(handle, a), 0u);
    ASSERT_EQ(vdec_get_pic_item(handle, b), 0u);
    EXPECT_EQ(vdec_get_pic_item(handle, c), VDEC_E_EMPTY);
    const uint32_t ia = be32_at(a), ib = be32_at(b);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(ia, mem);
    EXPECT_EQ(be32_at(ia), VDEC_CODEC_H264);
    EXPECT_EQ(be32_at(ia + 4), 0x123u);
    // 64 * 32 * 3 / 2 = 3072 bytes of 4:2:0 picture; already a multiple of 128, so the rounding
    // changes nothing.
    EXPECT_EQ(be32_at(ia + 8), (64u * 32 * 3 / 2 + 127) & ~127u);
    EXPECT_EQ(be64_at(ia + 16), 0x1000u);
    EXPECT_EQ(be64_at(ia + 48), 7u);
    // The item points at its own codec record, which follows 128 bytes on and starts with the size
    // word.
    EXPECT_EQ(be32_at(ia + 72), ia + 128);
    EXPECT_EQ(be32_at(ib + 128), 128u << 16 | 64u);
    EXPECT_EQ(vm_base[ia + 156], 3);
    EXPECT_EQ(vm_base[ia + 157], 1);
    // A destination the picture does not fit is refused and the picture stays.
    const uint32_t fmt = test_scratch(16);
    put_be32(fmt, VDEC_FORMAT_ARGB);
    // ARGB needs 64 * 32 * 4 = 0x2000 bytes, and 0x1000 remain above this address.
    EXPECT_EQ(vdec_get_picture(handle, fmt, 0xFFFFF000u), VDEC_E_ARG);
    EXPECT_EQ(vdec_test_queued_pictures(handle), 2u);
    put_be32(fmt, 4);
    EXPECT_EQ(vdec_get_picture(handle, fmt, test_scratch(64)), VDEC_E_ARG);
    Taken t{};
    put_be32(fmt, VDEC_FORMAT_I420);
    // An output address of 0 is accepted and still uses up the picture, so the third call finds
    // the queue empty.
    ASSERT_EQ(vdec_get_picture(handle, fmt, 0), 0u);
    ASSERT_EQ(vdec_get_picture(handle, fmt, 0), 0u);
    EXPECT_EQ(vdec_get_picture(handle, fmt, 0), VDEC_E_EMPTY);
    (void)t;
}

// Without a decoder every AU still gives AU done and one black picture: 1280 × 720 until a
// parameter set names the size.
TEST_F(Vdec, NoDecoderBlackPictures) {
    // A slot whose decoder could not be made stays without one: this case keeps slot 0 free of it.
    open();
    const uint32_t first = handle;
    // Set between the two opens: the first handle already has its decoder, the second must do
    // without.
    fake_h264().none = true;
    open();
    ASSERT_EQ(vdec_close(first), 0u);
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    // A start code and an access unit delimiter, with no parameter set to give a size.
    ASSERT_EQ(au({0, 0, 1, 9}), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    Taken t{};
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.width, VDEC_BLACK_WIDTH);
    EXPECT_EQ(t.height, VDEC_BLACK_HEIGHT);
    // 16 is black in video-range luma, where white is 235.
    EXPECT_EQ(t.y, 16);
    EXPECT_EQ(t.pts, 0x100u);
    std::vector<std::vector<uint8_t>> aus = movie_video_aus();
    ASSERT_FALSE(aus.empty());
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    ASSERT_EQ(au(aus[0]), 0u);
    ASSERT_EQ(au(aus[1]), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    for (int k = 0; k < 2; k++) {
        ASSERT_TRUE(take(&t));
        EXPECT_EQ(t.width, MOVIE_WIDTH);
        EXPECT_EQ(t.height, MOVIE_HEIGHT);
    }
    // One AU before the movie's two. Starting the sequence again did not clear the list; only
    // open() does.
    EXPECT_EQ(count_msg(handle, VDEC_MSG_AU_DONE), 3u);
}

TEST_F(Vdec, SizesAndRefusedFrames) {
    open();
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    CaptureStderr err;
    // Refused for its size, so it yields no picture and the first take below already returns the
    // 33 x 17 frame.
    ASSERT_EQ(au(pic_au('P', 5000, 3000, 1)), 0u);
    ASSERT_EQ(au(pic_au('P', 33, 17, 60)), 0u);
    ASSERT_EQ(au(pic_au('P', 320, 176, 90)), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    EXPECT_NE(err.text().find("5000x3000 frame from the decoder is refused"), std::string::npos);
    Taken t{};
    ASSERT_TRUE(take(&t));
    // Odd sizes are rounded down, 33 to 32 and 17 to 16, since 4:2:0 chroma covers pixels in
    // pairs.
    EXPECT_EQ(t.width, 32u); // even
    EXPECT_EQ(t.height, 16u);
    EXPECT_EQ(t.y, 60);
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.width, 320u);
    EXPECT_FALSE(take(&t));
}

// No taker: 8 pictures at once, then up to 16 once the last take is 250 ms old; none past 16.
TEST_F(Vdec, FlowControl) {
    open();
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    for (uint32_t k = 0; k < 20; k++)
        ASSERT_EQ(au(pic_au('P', 16, 16, static_cast<uint8_t>(k))), 0u);
    ASSERT_TRUE(wait_msgs(handle, VDEC_MSG_PICTURE_OUT, 16));
    // The 17th AU is decoded and reported, but its picture finds the queue full and waits, which
    // keeps the decoder from going idle.
    ASSERT_TRUE(wait_msgs(handle, VDEC_MSG_AU_DONE, 17));
    EXPECT_FALSE(vdec_wait_idle(handle, 300));
    EXPECT_EQ(vdec_test_queued_pictures(handle), 16u);
    Taken t{};
    // Luma k shows that pictures come out in order. Nine takes make room for the four still to
    // come: 20 - 9 = 11 stay queued, under the limit of 16.
    for (uint32_t k = 0; k < 9; k++) {
        ASSERT_TRUE(take(&t));
        EXPECT_EQ(t.y, k);
    }
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    EXPECT_EQ(count_msg(handle, VDEC_MSG_PICTURE_OUT), 20u);
}

// A decoder call that does not come back: after the limit the game gets AU done and a black
// picture for it, the rest of the movie is black, and the next movie decodes again.
TEST_F(Vdec, WatchdogHungDecoderAndNextMovie) {
    vdec_test_set_stall_ms(1000);
    open();
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    ASSERT_EQ(au(pic_au('P', 16, 16, 70)), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    fake_h264().hold = true;
    // The fake's counters run on from case to case, so only the difference counts.
    const int destroyed = fake_h264().destroyed.load();
    CaptureStderr err;
    ASSERT_EQ(au({'H'}, 0x3000), 0u);
    ASSERT_EQ(au(pic_au('P', 16, 16, 71)), 0u);
    // 4 s is less than the 5 s after which the fake's 'H' returns by itself, so the third AU done
    // must come from the watchdog and not from the call ending.
    ASSERT_TRUE(wait_msgs(handle, VDEC_MSG_AU_DONE, 3, 4000));
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    Taken t{};
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.y, 70);
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.y, 16); // the hung AU's black picture, with its time
    EXPECT_EQ(t.pts, 0x3000u);
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.y, 16); // given up: black
    // Lets the hung call return. Its thread can then finish and destroy its decoder, for which the
    // loop allows 400 * 5 ms = 2 s.
    fake_h264().hold = false;
    for (int k = 0; k < 400 && fake_h264().destroyed.load() == destroyed; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fake_h264().destroyed.load(), destroyed + 1); // the hung thread ended with its decoder
    EXPECT_NE(err.text().find("has not answered for"), std::string::npos);
    // A new sequence ends the black pictures: luma 72 below can come only from a working decoder.
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    ASSERT_EQ(au(pic_au('P', 16, 16, 72)), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.y, 72);
}

// More than one AU and no picture for the whole limit: the rest of the movie is black.
TEST_F(Vdec, WatchdogNoPictures) {
    vdec_test_set_stall_ms(1000);
    open();
    ASSERT_EQ(vdec_start_seq(handle), 0u);
    CaptureStderr err;
    ASSERT_EQ(au({'N'}), 0u);
    // The second AU is needed, because one AU without a picture does not count as a stall.
    ASSERT_EQ(au({'N'}), 0u);
    ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    // Once the watchdog gave up, an AU yields a black picture.
    for (int k = 0; k < 100 && !vdec_test_queued_pictures(handle); k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(au({'N'}), 0u);
        ASSERT_TRUE(vdec_wait_idle(handle, kVdecIdleMs));
    }
    Taken t{};
    ASSERT_TRUE(take(&t));
    EXPECT_EQ(t.y, 16);
    EXPECT_NE(err.text().find("and no picture from the H.264 decoder"), std::string::npos);
}

TEST(VdecConvert, FixedPointCorners) {
    struct Case {
        // Luma 16 and 235 must reach exactly 0 and 255 under both matrices. {81, 90, 240} and
        // {145, 54, 34} are red and green in BT.601; the rounded coefficients give 254 and a blue
        // of 1, and these values are fixed here.
        uint8_t y, u, v;
        uint32_t matrix;
        uint8_t r, g, b;
    } const cases[] = {
        {16, 128, 128, 0, 0, 0, 0},        {235, 128, 128, 0, 255, 255, 255}, {16, 128, 128, 1, 0, 0, 0},
        {235, 128, 128, 1, 255, 255, 255}, {81, 90, 240, 0, 254, 0, 0},       {145, 54, 34, 0, 0, 255, 1},
    };
    for (const Case& c : cases) {
        // The smallest NV12 picture: four luma bytes, then one U and V pair that the 2 x 2 pixels
        // share.
        uint8_t nv12[6] = {c.y, c.y, c.y, c.y, c.u, c.v};
        uint8_t argb[16], rgba[16], uyvy[8], i420[6];
        vdec_convert_picture(nv12, 2, 2, VDEC_FORMAT_ARGB, c.matrix, 0x80, argb);
        vdec_convert_picture(nv12, 2, 2, VDEC_FORMAT_RGBA, c.matrix, 0x80, rgba);
        EXPECT_EQ(argb[0], 0x80);
        EXPECT_EQ(argb[1], c.r) << int(c.y);
        EXPECT_EQ(argb[2], c.g) << int(c.y);
        EXPECT_EQ(argb[3], c.b) << int(c.y);
        // The same three colours one byte earlier, as alpha moves from the front to the end.
        EXPECT_EQ(std::memcmp(rgba, argb + 1, 3), 0);
        EXPECT_EQ(rgba[3], 0x80);
        vdec_convert_picture(nv12, 2, 2, VDEC_FORMAT_UYVY, c.matrix, 0, uyvy);
        EXPECT_EQ(uyvy[0], c.u);
        EXPECT_EQ(uyvy[1], c.y);
        EXPECT_EQ(uyvy[2], c.v);
        vdec_convert_picture(nv12, 2, 2, VDEC_FORMAT_I420, c.matrix, 0, i420);
        // I420 keeps the chroma in separate planes, so after four luma bytes U is at 4 and V at 5.
        EXPECT_EQ(i420[4], c.u);
        EXPECT_EQ(i420[5], c.v);
    }
}

} // namespace
