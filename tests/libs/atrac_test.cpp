// cellAtrac with a fake decoder (frame k decodes to a pattern naming k): handles, modes, loops,
// positions, streaming, the archive search and the rollback hooks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "../kernel/kernel_test_support.h"
#include "../media/stderr_capture.h"
#include "atrac_fake.h"
#include "libs/cellAtrac.h"
#include "libs/cellAtrac_fs.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

// Plays numbered frames through cellAtrac and checks what the calls return, write to guest memory
// and count in the slot statistics. A file goes into guest memory with put; atrac_set_data comes
// first, then atrac_create_decoder, then decode, whose answers samples, finish and remain read
// back from out. In the streaming tests a Streamer stands between file and ring: it asks for a
// place, copies the bytes there and then adds them. The library's slots and the fake's list of
// decoded frames outlive a test, so the fixture clears them before each one.
constexpr uint32_t kAlign = 0x800;

struct Atrac : testing::Test {
    void SetUp() override {
        atrac3p_set_ops(&FAKE_ATRAC_OPS);
        atrac_reset_all();
        cellAtrac_fs_clear();
        fake_atrac().record = true;
        fake_atrac().decoded.clear();
    }
    void TearDown() override {
        // The slots go first, while the fake's table is still set, so decoders the fake created
        // are not left behind for another table.
        atrac_reset_all();
        fake_atrac().record = false;
        atrac3p_set_ops(nullptr);
    }
    uint32_t handle = test_scratch(16);
    uint32_t out = test_scratch(16);
    // Room for one frame of two float channels, the largest output these tests decode.
    uint32_t pcm = test_scratch(2 * ATRAC3P_FRAME_SAMPLES * 4);

    // room lets a ring be larger than the bytes it starts with; a smaller room, or 0, means just
    // the size of the bytes.
    uint32_t put(const std::vector<uint8_t>& bytes, uint32_t room = 0) {
        uint32_t at = test_scratch(std::max<uint32_t>(room, static_cast<uint32_t>(bytes.size())));
        std::memcpy(vm_base + at, bytes.data(), bytes.size());
        return at;
    }
    // One decode: the result; samples, finish and remain in the out words 0, 1 and 2.
    uint32_t decode() { return atrac_decode(handle, pcm, out, out + 4, out + 8); }
    uint32_t samples() { return be32_at(out); }
    uint32_t finish() { return be32_at(out + 4); }
    // Signed because values below zero are codes, such as -2 for a whole file streamed in, rather
    // than frame counts.
    int32_t remain() { return static_cast<int32_t>(be32_at(out + 8)); }
    float sample(uint32_t i, uint32_t c, uint32_t channels = 2) {
        uint32_t bits = be32_at(pcm + (i * channels + c) * 4);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // Passing the file size both as bytes read and as buffer size selects playing from memory,
    // where nothing needs adding. The checks are EXPECT because gtest's ASSERT cannot be used in a
    // function that returns a value.
    uint32_t open_whole(const Atrac3pFileShape& shape, int bad = -1) {
        std::vector<uint8_t> f = fake_atrac_file(shape, bad);
        uint32_t buf = put(f);
        uint32_t n = static_cast<uint32_t>(f.size());
        EXPECT_EQ(atrac_set_data(handle, buf, n, n, out), 0u);
        EXPECT_EQ(atrac_create_decoder(handle), 0u);
        return buf;
    }
};

// -1 for both ends means a file without a loop.
Atrac3pFileShape spec_of(uint32_t frames, int32_t lb = -1, int32_t le = -1) {
    Atrac3pFileShape s;
    s.block_align = kAlign;
    s.frames = frames;
    s.loop_begin = lb;
    s.loop_end = le;
    return s;
}

TEST_F(Atrac, FileCheckTable) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t code;
    };
    Atrac3pFileShape six = spec_of(4);
    six.channels = 6;
    std::vector<uint8_t> good = atrac3p_file(spec_of(4));
    std::vector<uint8_t> huge = good;
    // The data chunk's size is the word just before its data. 0xFFFFFFF0 added to the data offset
    // passes 32 bits, so the sum must not be allowed to wrap.
    uint32_t data_size_at = atrac3p_file_data_offset(spec_of(4)) - 4;
    uint32_t wrap = 0xFFFFFFF0u;
    std::memcpy(&huge[data_size_at], &wrap, 4);
    std::vector<uint8_t> no_wave = good;
    no_wave[8] = 'X';
    std::vector<uint8_t> bad_guid = good;
    // The fmt body starts at 20, after 12 bytes of RIFF header and 8 of chunk header, and its
    // subformat GUID lies 24 bytes in; one bit of the GUID's byte 3 is flipped.
    bad_guid[20 + 24 + 3] ^= 1;
    Case cases[] = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 11), ATRAC_E_UNKNOWN_FORMAT},
        {"no WAVE", no_wave, ATRAC_E_UNKNOWN_FORMAT},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 19), ATRAC_E_BAD_FILE},
        {"bad subformat", bad_guid, ATRAC_E_UNKNOWN_FORMAT},
        {"six channels", atrac3p_file(six), ATRAC_E_BAD_FILE},
        {"data past 4 GB", huge, ATRAC_E_BAD_FILE},
        {"good", good, 0},
    };
    for (const Case& c : cases) {
        AtracHeaderInfo h;
        EXPECT_EQ(atrac_check_file(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &h), c.code)
            << c.what;
    }
}

TEST_F(Atrac, FactDelaysTheFirstSample) {
    Atrac3pFileShape s = spec_of(50);
    std::vector<uint8_t> f = fake_atrac_file(s);
    // 12 for the RIFF header, 8 + 52 for the fmt chunk and 8 for the fact chunk's own header:
    // offset 80.
    const uint32_t total_at = 12 + 8 + 52 + 8; // the fact chunk's first word
    uint32_t total = 100000;
    std::memcpy(&f[total_at], &total, 4);
    AtracHeaderInfo h;
    ASSERT_EQ(atrac_check_file(f.data(), static_cast<uint32_t>(f.size()), &h), 0u);
    EXPECT_EQ(h.first_sample, 368);
    // The fact count starts after the delay: 368 + 100000 = 100368, within the 50 × 2048 = 102400
    // samples the frames hold.
    EXPECT_EQ(h.end_sample, 100368);
    uint32_t buf = put(f);
    ASSERT_EQ(
        atrac_set_data(handle, buf, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()), out),
        0u);
    EXPECT_EQ(be32_at(out), ATRAC_WORK_SIZE);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    ASSERT_EQ(decode(), 0u);
    // The first call drops the delay and hands out 1680 samples, so output sample 0 is sample 368
    // of frame 0.
    EXPECT_EQ(samples(), 2048u - 368u);
    EXPECT_EQ(remain(), ATRAC_REMAIN_ON_MEMORY);
    EXPECT_FLOAT_EQ(sample(0, 0), fake_atrac_sample(0, 368));
    EXPECT_FLOAT_EQ(sample(0, 1), -fake_atrac_sample(0, 368));
}

TEST_F(Atrac, HandleEdgeCases) {
    std::vector<uint8_t> junk(2048, 0x5A);
    uint32_t buf = put(junk);
    {
        CaptureStderr cap;
        // The size is judged before the contents: 512 bytes of junk are too short, and the message
        // about the format must not appear.
        EXPECT_EQ(atrac_set_data(handle, buf, 512, 512, 0), ATRAC_E_READSIZE_SHORT);
        EXPECT_EQ(cap.text().find("not an ATRAC3plus"), std::string::npos);
    }
    {
        CaptureStderr cap;
        EXPECT_EQ(atrac_set_data(handle, buf, 2048, 2048, 0), ATRAC_E_UNKNOWN_FORMAT);
        EXPECT_NE(cap.text().find("[cellAtrac] SetData: not an ATRAC3plus file (0x80610312)"),
                  std::string::npos);
    }
    EXPECT_EQ(atrac_set_data(0, buf, 2048, 2048, 0), ATRAC_E_PARAM);
    EXPECT_EQ(atrac_set_data(handle, 0, 2048, 2048, 0), ATRAC_E_PARAM);
    // 0xFFFFF000 + 0x2000 wraps to 0x1000 in 32 bits.
    EXPECT_EQ(atrac_set_data(handle, 0xFFFFF000u, 0x2000, 0x2000, 0), ATRAC_E_PARAM)
        << "buffer past guest memory";
    // The refused SetData calls must have left no slot behind for this handle.
    EXPECT_EQ(atrac_create_decoder(handle), ATRAC_E_NO_HANDLE);
    EXPECT_EQ(atrac_decode(handle, pcm, 0, 0, 0), ATRAC_E_NO_HANDLE);
    EXPECT_EQ(atrac_get_channel(handle, out), ATRAC_E_NO_HANDLE);
    std::vector<uint8_t> f = fake_atrac_file(spec_of(5));
    uint32_t file = put(f);
    uint32_t n = static_cast<uint32_t>(f.size());
    ASSERT_EQ(atrac_set_data(handle, file, n, n, 0), 0u);
    EXPECT_EQ(atrac_decode(handle, pcm, 0, 0, 0), ATRAC_E_NO_DECODER);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    EXPECT_EQ(atrac_create_decoder(handle), ATRAC_E_HAS_DECODER);
    EXPECT_EQ(atrac_get_remain_frame(handle, out), 0u);
    EXPECT_EQ(static_cast<int32_t>(be32_at(out)), ATRAC_REMAIN_ON_MEMORY);
    EXPECT_EQ(atrac_set_loop_num(handle, 1), ATRAC_E_NO_LOOP);
    EXPECT_EQ(atrac_get_bitrate(handle, out), 0u);
    // One block holds 2048 samples at 48000 Hz, so kbit/s is bytes × 8 × 48000 / (2048 × 1000):
    // 2048 bytes give 384.
    EXPECT_EQ(be32_at(out), kAlign * 384000u / 2048000u);
    EXPECT_EQ(atrac_decode(handle, 0xFFFFFF00u, 0, 0, 0), ATRAC_E_PARAM) << "PCM out past guest memory";
    // Positions leave out the 368 samples of delay: the file plays 5 × 2048 - 368 = 9872 samples,
    // so 10240 is past its end.
    EXPECT_EQ(atrac_reset_play_position(handle, 5 * 2048), ATRAC_E_BAD_POSITION);
    // Deleting the decoder gives up the slot as well, so the second call finds no handle and the
    // loop below has all sixteen slots to fill.
    EXPECT_EQ(atrac_delete_decoder(handle), 0u);
    EXPECT_EQ(atrac_delete_decoder(handle), ATRAC_E_NO_HANDLE);
    // Sixteen slots.
    for (uint32_t k = 0; k < ATRAC_SLOTS; k++)
        EXPECT_EQ(atrac_set_data(0x100 + k * 16, file, n, n, 0), 0u) << k;
    EXPECT_EQ(atrac_set_data(0x100 + 16 * 16, file, n, n, 0), ATRAC_E_PARAM);
}

TEST_F(Atrac, PlaysToTheEndThenReportsAllPlayed) {
    open_whole(spec_of(3));
    uint32_t total = 0, calls = 0;
    while (decode() == 0) {
        total += samples();
        calls++;
        // Stops at the finish flag, so the calls counted are those that gave samples: 1680 + 2048
        // + 2048 = 5776 in three calls.
        if (be32_at(out + 4)) break;
    }
    EXPECT_EQ(total, 3u * 2048u - 368u);
    EXPECT_EQ(finish(), 1u) << "the call that reaches the end says so";
    // Clears the flag by hand so that the 1 read after the next call must have been written by
    // that call.
    hle_store_be32(out + 4, 0);
    EXPECT_EQ(decode(), ATRAC_E_ALL_PLAYED);
    EXPECT_EQ(finish(), 1u);
    EXPECT_EQ(calls, 3u);
}

TEST_F(Atrac, LoopsAsOftenAsAsked) {
    // Loop over frames 1..2; SetLoopNum(2) plays it three times in all.
    open_whole(spec_of(4, 1, 3));
    ASSERT_EQ(atrac_set_loop_num(handle, 2), 0u);
    uint32_t total = 0;
    while (decode() == 0)
        total += samples();
    AtracHeaderInfo h;
    std::vector<uint8_t> f = fake_atrac_file(spec_of(4, 1, 3));
    ASSERT_EQ(atrac_check_file(f.data(), static_cast<uint32_t>(f.size()), &h), 0u);
    uint32_t loop = static_cast<uint32_t>(h.loop_end - h.loop_start);
    // The plain length already contains the loop once; the two repeats add its length twice more.
    EXPECT_EQ(total, static_cast<uint32_t>(h.end_sample - h.first_sample) + 2 * loop);
    // Endless.
    ASSERT_EQ(atrac_reset_play_position(handle, 0), 0u);
    ASSERT_EQ(atrac_set_loop_num(handle, -1), 0u);
    // Without a loop the 4-frame file would be played out after four calls, so fifty good ones
    // show that it goes round.
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(decode(), 0u) << i;
    EXPECT_EQ(finish(), 0u);
}

TEST_F(Atrac, ResetToAnEarlierSampleLeadsInOneFrame) {
    open_whole(spec_of(8));
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(decode(), 0u);
    // Drops the record of the six frames already played, leaving just those the repositioning
    // causes.
    fake_atrac().decoded.clear();
    int resets = fake_atrac().resets;
    ASSERT_EQ(atrac_reset_play_position(handle, 3 * 2048), 0u);
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(fake_atrac().resets, resets + 1);
    // Target 3 × 2048 + 368 lies in frame 3: frame 2 leads in.
    EXPECT_EQ(fake_atrac().decoded, (std::vector<int>{2, 3}));
    EXPECT_FLOAT_EQ(sample(0, 0), fake_atrac_sample(3, 368));
}

TEST_F(Atrac, BadFrameIsSilenceAndCounted) {
    open_whole(spec_of(3), 1);
    ASSERT_EQ(decode(), 0u);
    ASSERT_EQ(decode(), 0u);
    // The first call left frame 0's sample 373, a nonzero value, at this place, so a zero shows
    // that silence was written and not that the buffer was left alone.
    EXPECT_EQ(sample(5, 0), 0.0f);
    AtracSlotStats st;
    ASSERT_TRUE(atrac_slot_stats(handle, &st));
    EXPECT_EQ(st.bad_frames, 1u);
}

TEST_F(Atrac, RemainFramesPerMode) {
    std::vector<uint8_t> f = fake_atrac_file(spec_of(10));
    const uint32_t data = atrac3p_file_data_offset(spec_of(10));
    // Half-way: the buffer holds the file, three frames read so far.
    uint32_t buf = put(f);
    // The buffer is as large as the file but only part is declared read, so the count follows the
    // bytes present: three blocks give 3 frames, and 2 after one decode.
    ASSERT_EQ(atrac_set_data(handle, buf, data + 3 * kAlign, static_cast<uint32_t>(f.size()), 0), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    EXPECT_EQ(atrac_get_remain_frame(handle, out), 0u);
    EXPECT_EQ(static_cast<int32_t>(be32_at(out)), 3);
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(remain(), 2);
    // Streaming: a 4-frame ring, two frames in.
    uint32_t h2 = test_scratch(16);
    // The ring has room for the header and four blocks, less than the file, which makes this a
    // stream. The count is right before any decoder exists.
    uint32_t ring = put(std::vector<uint8_t>(f.begin(), f.begin() + data + 2 * kAlign), data + 4 * kAlign);
    ASSERT_EQ(atrac_set_data(h2, ring, data + 2 * kAlign, data + 4 * kAlign, 0), 0u);
    EXPECT_EQ(atrac_get_remain_frame(h2, out), 0u);
    EXPECT_EQ(static_cast<int32_t>(be32_at(out)), 2);
    // Whole file in: -2, -3 while a loop is to play.
    uint32_t h3 = test_scratch(16);
    uint32_t whole = put(fake_atrac_file(spec_of(10, 2, 4)));
    std::vector<uint8_t> lf = fake_atrac_file(spec_of(10, 2, 4));
    uint32_t ln = static_cast<uint32_t>(lf.size());
    // The buffer already holds the complete file though one byte less is declared, so the
    // single-byte add below needs no copy.
    ASSERT_EQ(atrac_set_data(h3, whole, ln - 1, ln, 0), 0u);
    ASSERT_EQ(atrac_get_vacant_size(h3, out), 0u);
    EXPECT_EQ(be32_at(out), 1u);
    ASSERT_EQ(atrac_get_stream_data_info(h3, out, out + 4, out + 8), 0u);
    ASSERT_EQ(atrac_add_stream_data(h3, 1), 0u);
    EXPECT_EQ(atrac_get_remain_frame(h3, out), 0u);
    EXPECT_EQ(static_cast<int32_t>(be32_at(out)), ATRAC_REMAIN_ALL_IN);
    ASSERT_EQ(atrac_set_loop_num(h3, 1), 0u);
    EXPECT_EQ(atrac_get_remain_frame(h3, out), 0u);
    EXPECT_EQ(static_cast<int32_t>(be32_at(out)), ATRAC_REMAIN_LOOPING);
}

// A streaming game: a ring, the answers kept in guest words, adds of what the file holds there.
struct Streamer {
    // The file stays on the host side, and start must run before exchange, which relies on the
    // stream it opens.
    Atrac& t;
    std::vector<uint8_t> file;
    uint32_t ring_size;
    uint32_t ring = 0;
    uint32_t answers = test_scratch(16);
    uint32_t first = 0;

    uint32_t start(uint32_t first_bytes) {
        ring = t.put(std::vector<uint8_t>(file.begin(), file.begin() + first_bytes), ring_size);
        first = first_bytes;
        return atrac_set_data(t.handle, ring, first_bytes, ring_size, 0);
    }
    // One exchange: ask, write the file's bytes there, add. Returns the add's result.
    uint32_t exchange(uint32_t most = 0xFFFFFFFF) {
        // The add is given just a byte count. Where the bytes went is taken from these answer
        // words, so they have to stay in guest memory between the two calls; the rollback test
        // changes them to move an add.
        EXPECT_EQ(atrac_get_stream_data_info(t.handle, answers, answers + 4, answers + 8), 0u);
        uint32_t write = be32_at(answers), bytes = std::min(be32_at(answers + 4), most),
                 pos = be32_at(answers + 8);
        std::memcpy(vm_base + write, file.data() + pos, bytes);
        return atrac_add_stream_data(t.handle, bytes);
    }
};

TEST_F(Atrac, StreamedSamplesEqualTheWholeFile) {
    Atrac3pFileShape s = spec_of(24);
    Streamer st{*this, fake_atrac_file(s), 0x4000};
    ASSERT_EQ(st.start(0x4000), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    uint32_t decoded = 0, f = 0;
    // The bound keeps a stream that makes no progress from looping for ever.
    for (int guard = 0; guard < 400; guard++) {
        uint32_t r = decode();
        if (r == ATRAC_E_ALL_PLAYED) break;
        // Refills when fewer than 2 frames remain. A call that had nothing to decode is repeated
        // after the refill without counting; a good one goes on to the checks, since the refill
        // does not touch its PCM.
        if (r == ATRAC_E_NOT_ON_HAND || remain() < 2) {
            ASSERT_EQ(st.exchange(), 0u);
            if (r) continue;
        }
        ASSERT_EQ(r, 0u);
        // File sample 368 + decoded gives the frame and the place in it: 0 decoded is frame 0 at
        // 368, and 1680 decoded is 2048, frame 1 at 0.
        uint32_t from = (368 + decoded) % 2048;
        ASSERT_FLOAT_EQ(sample(0, 0), fake_atrac_sample((368 + decoded) / 2048, from)) << decoded;
        decoded += samples();
        f++;
    }
    EXPECT_EQ(decoded, 24u * 2048u - 368u);
}

TEST_F(Atrac, RingWrapsWhenLessThanABlockRemains) {
    Atrac3pFileShape s = spec_of(40);
    Streamer st{*this, fake_atrac_file(s), 0x8000};
    uint32_t data = atrac3p_file_data_offset(s);
    // The first read is 0x7810 bytes, leaving 0x7F0 free at the end of the 0x8000 ring. The ten
    // decodes make room without moving the write offset.
    ASSERT_EQ(st.start(0x8000 - kAlign + 0x10), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(decode(), 0u);
    AtracSlotStats stats;
    ASSERT_TRUE(atrac_slot_stats(handle, &stats));
    ASSERT_EQ(stats.write_offset, 0x8000u - kAlign + 0x10);
    // The add moves the offset to 0x7820. The 0x7E0 bytes after it cannot hold a 0x800 block, so
    // writing goes on at the start of the ring.
    ASSERT_EQ(st.exchange(0x10), 0u);
    ASSERT_TRUE(atrac_slot_stats(handle, &stats));
    EXPECT_EQ(stats.write_offset, 0u) << "fewer than a block left at the ring's end";
    (void)data;
    // An add of nothing changes nothing.
    ASSERT_EQ(atrac_get_stream_data_info(handle, st.answers, st.answers + 4, st.answers + 8), 0u);
    ASSERT_EQ(atrac_add_stream_data(handle, 0), 0u);
    AtracSlotStats after;
    ASSERT_TRUE(atrac_slot_stats(handle, &after));
    EXPECT_EQ(after.stream_position, stats.stream_position);
    EXPECT_EQ(after.on_hand, stats.on_hand);
}

TEST_F(Atrac, RollbackRewoundAnswerIsFollowedAndAStrangePlaceDropped) {
    Atrac3pFileShape s = spec_of(40);
    Streamer st{*this, fake_atrac_file(s), 0x4000};
    ASSERT_EQ(st.start(0x1000), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    ASSERT_EQ(atrac_get_stream_data_info(handle, st.answers, st.answers + 4, st.answers + 8), 0u);
    // Remembers the first answer, both where to write and which file position belongs there, to
    // bring it back later as a rollback would.
    uint32_t kept_write = be32_at(st.answers), kept_pos = be32_at(st.answers + 8);
    uint32_t bytes = 0x400;
    std::memcpy(vm_base + kept_write, st.file.data() + kept_pos, bytes);
    ASSERT_EQ(atrac_add_stream_data(handle, bytes), 0u);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(st.exchange(0x400), 0u);
    // The rollback restores the game's words to the answer three exchanges back.
    cellAtrac_rb_rolled_back();
    // Just the write address is put back; the library has to find the file position that went with
    // it by itself.
    hle_store_be32(st.answers, kept_write);
    {
        CaptureStderr cap;
        ASSERT_EQ(atrac_add_stream_data(handle, bytes), 0u);
        EXPECT_NE(cap.text().find("following the title"), std::string::npos) << cap.text();
        EXPECT_NE(cap.text().find(" after a rollback: following"), std::string::npos) << cap.text();
    }
    AtracSlotStats stats;
    ASSERT_TRUE(atrac_slot_stats(handle, &stats));
    EXPECT_EQ(stats.adds_followed, 1u);
    // The stream goes back to the old answer and counts this add from there, giving up the three
    // exchanges made since.
    EXPECT_EQ(stats.stream_position, kept_pos + bytes);
    // A place never answered.
    hle_store_be32(st.answers, st.ring + 0x3333);
    {
        CaptureStderr cap;
        ASSERT_EQ(atrac_add_stream_data(handle, bytes), 0u);
        EXPECT_NE(cap.text().find("not a place this stream was given"), std::string::npos) << cap.text();
    }
    ASSERT_TRUE(atrac_slot_stats(handle, &stats));
    EXPECT_EQ(stats.adds_dropped, 1u);
    // The live ring is listed for the rollback engine.
    uint32_t a[4], z[4];
    ASSERT_EQ(cellAtrac_rb_live_rings(a, z, 4), 1);
    EXPECT_EQ(a[0], st.ring);
    EXPECT_EQ(z[0], 0x4000u);
}

TEST_F(Atrac, RepeatedSetDataKeepsTheLiveStream) {
    Atrac3pFileShape s = spec_of(30);
    Streamer st{*this, fake_atrac_file(s), 0x4000};
    ASSERT_EQ(st.start(0x4000), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(decode(), 0u);
    AtracSlotStats before;
    ASSERT_TRUE(atrac_slot_stats(handle, &before));
    CaptureStderr cap;
    // The same ring and sizes as the live stream. Opened afresh, the slot would have no decoder
    // and the next decode would fail; kept, it goes on with frame 4.
    EXPECT_EQ(atrac_set_data(handle, st.ring, 0x4000, 0x4000, out), 0u);
    EXPECT_NE(cap.text().find("repeated for the live stream"), std::string::npos) << cap.text();
    EXPECT_EQ(decode(), 0u) << "the decoder survives";
    EXPECT_FLOAT_EQ(sample(0, 0), fake_atrac_sample(4, 0));
}

TEST_F(Atrac, LoopedStreamContinuesAtTheRestartOnce) {
    Atrac3pFileShape s = spec_of(12, 4, 8);
    Streamer st{*this, fake_atrac_file(s), 0x3000};
    ASSERT_EQ(st.start(0x3000), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    ASSERT_EQ(atrac_set_loop_num(handle, -1), 0u);
    CaptureStderr cap;
    for (int guard = 0; guard < 200; guard++) {
        // The game keeps its ring full whatever the decoder needs.
        decode();
        ASSERT_EQ(st.exchange(), 0u);
    }
    const std::string& text = cap.text();
    size_t at = text.find("whole file streamed in");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find(", looping from here on", at), std::string::npos);
    // The stream passes the file's end many times in 200 rounds, so a second message would be
    // found after the first.
    EXPECT_EQ(text.find("whole file streamed in", at + 1), std::string::npos) << "said once";
}

// An archive: `lead` bytes of filler, then the file.
std::string write_archive(const char* name, const std::vector<uint8_t>& file, uint32_t lead) {
    std::string path = test_temp_file(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> filler(lead, 0xA5);
    std::fwrite(filler.data(), 1, filler.size(), f);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    return path;
}

TEST_F(Atrac, ArchiveAdoptedOnTheFirstAddAndReadAhead) {
    Atrac3pFileShape s = spec_of(40);
    Streamer st{*this, fake_atrac_file(s), 0x4000};
    const uint32_t lead = 0x10000;
    std::string path = write_archive("qvra_atrac_archive.pak", st.file, lead);
    // The game's first read of the archive: 0x4000 bytes of the file into the ring.
    st.ring = put(std::vector<uint8_t>(st.file.begin(), st.file.begin() + 0x4000), 0x4000);
    // Tells the library which archive bytes landed in the ring. It comes before SetData, as a game
    // reads the start of its file before opening the stream.
    cellAtrac_fs_read(st.ring, lead, 0x4000, path.c_str());
    ASSERT_EQ(atrac_set_data(handle, st.ring, 0x4000, 0x4000, 0), 0u);
    ASSERT_EQ(atrac_create_decoder(handle), 0u);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(decode(), 0u);
    {
        CaptureStderr cap;
        ASSERT_EQ(atrac_get_stream_data_info(handle, st.answers, st.answers + 4, st.answers + 8), 0u);
        uint32_t write = be32_at(st.answers), pos = be32_at(st.answers + 8), bytes = be32_at(st.answers + 4);
        ASSERT_GE(bytes, 256u);
        std::memcpy(vm_base + write, st.file.data() + pos, bytes);
        // The bytes must be in the ring and the read recorded before the add, where the match is
        // made. The record puts file position pos at lead + pos, so the file's base works out as
        // 0x10000.
        cellAtrac_fs_read(write, lead + pos, bytes, path.c_str());
        ASSERT_EQ(atrac_add_stream_data(handle, bytes), 0u);
        EXPECT_NE(
            cap.text().find("the stream is " + path + " at offset 0x10000: read from there from now on"),
            std::string::npos)
            << cap.text();
    }
    // The game stops adding: the decoder reads ahead from the archive to the end.
    uint32_t total = 0;
    uint32_t r;
    // Nothing is added here, so the loop can reach the end only if decoding fetches the rest
    // itself; otherwise it would stop with a different code.
    while ((r = decode()) == 0)
        total += samples();
    EXPECT_EQ(r, ATRAC_E_ALL_PLAYED);
    AtracSlotStats stats;
    ASSERT_TRUE(atrac_slot_stats(handle, &stats));
    EXPECT_TRUE(stats.archive_open);
    EXPECT_EQ(stats.archive_base, lead);
    EXPECT_EQ(stats.on_hand, stats.total_bytes);
    CaptureStderr cap;
    // The slot still has the archive open, so the decoder is deleted before the file is removed.
    ASSERT_EQ(atrac_delete_decoder(handle), 0u);
    EXPECT_NE(cap.text().find(", read from its archive"), std::string::npos);
    std::filesystem::remove(path);
}

TEST_F(Atrac, NoSearchAfterFourFailedConfirmations) {
    Atrac3pFileShape s = spec_of(40);
    Streamer st{*this, fake_atrac_file(s), 0x4000};
    // The records name an archive that is not there: every confirmation fails.
    std::string missing = test_temp_file("qvra_atrac_missing.pak");
    // An earlier run could have left a file of this name, which would let a confirmation succeed.
    std::filesystem::remove(missing);
    st.ring = put(std::vector<uint8_t>(st.file.begin(), st.file.begin() + 0x1000), 0x4000);
    cellAtrac_fs_read(st.ring, 0x20000, 0x1000, missing.c_str());
    ASSERT_EQ(atrac_set_data(handle, st.ring, 0x1000, 0x4000, 0), 0u);
    // Twelve adds of 0x100 bytes bring the ring to 0x1C00 of its 0x4000, so no decoding is needed
    // to make room. Each offers a fresh matching record, yet the count must stop at 4.
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(atrac_get_stream_data_info(handle, st.answers, st.answers + 4, st.answers + 8), 0u);
        uint32_t write = be32_at(st.answers), pos = be32_at(st.answers + 8);
        std::memcpy(vm_base + write, st.file.data() + pos, 0x100);
        cellAtrac_fs_read(write, 0x20000 + pos, 0x100, missing.c_str());
        ASSERT_EQ(atrac_add_stream_data(handle, 0x100), 0u);
    }
    AtracSlotStats stats;
    ASSERT_TRUE(atrac_slot_stats(handle, &stats));
    EXPECT_EQ(stats.failed_matches, 4) << "searching stops once more than 3 failed";
    EXPECT_FALSE(stats.archive_open);
}

TEST_F(Atrac, GettersRaceDeleteDecoder) {
    std::vector<uint8_t> f = fake_atrac_file(spec_of(4));
    uint32_t buf = put(f);
    uint32_t n = static_cast<uint32_t>(f.size());
    std::atomic<bool> stop{false};
    // Calls only getters and ignores their results, since the handle comes and goes under it.
    // Decoding stays on the main thread because the fake's record of decoded frames has no lock.
    std::thread reader([&] {
        uint32_t o = out + 12;
        while (!stop.load()) {
            atrac_get_channel(handle, o);
            atrac_get_sound_info(handle, o, o, o);
            atrac_get_next_decode_position(handle, o);
            atrac_get_loop_info(handle, o, o);
        }
    });
    // Adds read records for the buffer that the main thread keeps opening, so the list changes
    // while streams are set up.
    std::thread files([&] {
        for (int i = 0; i < 2000; i++)
            cellAtrac_fs_read(buf, i, 4096, "/tmp/any");
    });
    // Whatever the other threads are doing, setting up and deleting must succeed 300 times in a
    // row.
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(atrac_set_data(handle, buf, n, n, 0), 0u);
        ASSERT_EQ(atrac_create_decoder(handle), 0u);
        atrac_decode(handle, pcm, 0, 0, 0);
        ASSERT_EQ(atrac_delete_decoder(handle), 0u);
    }
    files.join();
    // Stopped after the loop and the recording thread are done, so the getters overlap both to the
    // end.
    stop = true;
    reader.join();
}

} // namespace
