// cellAdec with a fake ATRAC3plus decoder (frame k decodes to a pattern naming k): handles, items,
// callbacks, conversions, Close's bound, and the silent direct libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../core/calls/guest_fixture.h"
#include "../kernel/kernel_test_support.h"
#include "../media/stderr_capture.h"
#include "atrac_fake.h"
#include "libs/cellAdec.h"
#include "src/core/memory/hle_store.h"
#include "sysutil_support.h"

namespace {

// Feeds numbered AUs to cellAdec through guest memory and checks the results, item headers, PCM
// and callbacks that come back. A Rig holds one decoder's guest blocks and is used in a fixed
// order: open, start, feed, idle, then reads of the items. The library reports through on_adec,
// which appends to g_events under g_events_lock; tests read that list with events_of after idle,
// when the fed AUs have been worked through. The fixture installs the fake decoder and empties the
// list before a test, then closes the handles after it, so events do not leak from one test into
// the next.
constexpr uint32_t kFrame = 384;
constexpr int kIdleMs = 5000;

struct Event {
    uint32_t handle, type, data;
};
std::mutex g_events_lock;
std::vector<Event> g_events;
// The handle that on_adec is to close from inside its AU-done message; -1 turns this off, and
// SetUp puts it back for each test.
std::atomic<int> g_close_in_callback{-1};

void on_adec(PpuContext* ctx) {
    // The callback's arguments arrive in guest registers 3, 4 and 5, and its result goes back in
    // register 3.
    Event e{static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(ctx->gpr[4]),
            static_cast<uint32_t>(ctx->gpr[5])};
    {
        // The lock covers the append alone and is released before adec_close below, so the close
        // never runs while this thread holds it.
        std::lock_guard<std::mutex> hold(g_events_lock);
        g_events.push_back(e);
    }
    if (e.type == ADEC_MSG_AU_DONE && g_close_in_callback.load() == static_cast<int>(e.handle))
        ctx->gpr[3] = adec_close(e.handle);
}

// Returns a copy made under the lock, so a test can walk it while callbacks keep appending, and
// leaves out what other decoders reported.
std::vector<Event> events_of(uint32_t handle) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    std::vector<Event> out;
    for (const Event& e : g_events)
        if (e.handle == handle) out.push_back(e);
    return out;
}

// Fields are guest addresses, not host pointers, and words go in and out big-endian through
// put_be32 and be32_at. The handle stays 99 until an open succeeds and stores the real one.
struct Rig {
    uint32_t type = test_scratch(16), resource = test_scratch(16), cb = test_scratch(16),
             out = test_scratch(16);
    uint32_t params = test_scratch(32), au = test_scratch(32), bytes = test_scratch(kFrame + 64);
    uint32_t work = 0, handle = 99;

    uint32_t open(uint32_t codec, uint32_t work_bytes = 0x104080) {
        put_be32(type, codec);
        // The 256 spare bytes cover the 8-byte offset plus up to 127 bytes of rounding, 135 at
        // worst. The default size 0x104080 is 64 items of 0x4100 bytes plus 0x80 for that
        // rounding.
        work = test_scratch(work_bytes + 256);
        put_be32(resource, work_bytes);
        put_be32(resource + 4, work + 8); // not aligned: the start rounds up to 128
        put_be32(cb, guest_fn(900, on_adec));
        put_be32(cb + 4, 0xC0FFEE);
        uint32_t r = adec_open(type, resource, cb, out);
        if (!r) handle = be32_at(out);
        return r;
    }
    // Repeats the library's rounding so tests can work out item addresses themselves: a work block
    // at 0x1000 is passed as 0x1008, and 0x1008 + 0x7F masked to 128 gives 0x1080.
    uint32_t base() const { return (work + 8 + 127) & ~127u; }
    // Items lie back to back, a 256-byte header and then room for PCM: 0x4100 is 256 + 16384.
    // Codec 7 uses 0x2100, which is 256 + 8192.
    uint32_t item(uint32_t i, uint32_t stride = 0x4100) const { return base() + i * stride; }
    // cc is a code, not a count: 5 means six channels in the cases below. out_ch 0 keeps the
    // channels as decoded; bw 2 gives 16-bit samples and 0x84 gives floats.
    uint32_t start(uint32_t cc, uint32_t out_ch, uint32_t bw, bool ats, uint32_t rate = 48000) {
        put_be32(params, rate);
        put_be32(params + 4, cc);
        put_be32(params + 8, out_ch);
        put_be32(params + 12, kFrame);
        put_be32(params + 20, bw);
        vm_base[params + 25] = ats ? 1 : 0;
        return adec_start_seq(handle, params);
    }
    // An AU of frame k, with an ATS header when asked (b2 picks rate and channels).
    uint32_t feed(uint32_t k, bool ats = false, uint8_t b2 = 0x48) {
        // Successive feeds reuse this one buffer without waiting for the decoder, so the tests
        // hold only if adec_decode_au has taken the bytes by the time it returns. Otherwise a
        // queued AU would decode as a later k.
        uint32_t at = bytes;
        uint8_t* p = vm_base + bytes;
        std::memset(p, 0, kFrame + 8);
        if (ats) {
            // The fourth byte states the payload size in units of 8 bytes, less one: (384 - 8) / 8
            // = 47. With the header in front the AU is 392 bytes long.
            const uint8_t head[8] = {0x0F, 0xD0, b2, (kFrame - 8) / 8, 0, 0, 0, 0};
            std::memcpy(p, head, 8);
            p += 8;
        }
        // Stored in host byte order because the fake reads it back with the same memcpy. The fake
        // refuses a frame whose first byte is 0xFF, so k = 255 would fail; the tests go no higher
        // than 64.
        std::memcpy(p, &k, 4);
        put_be32(au, at);
        put_be32(au + 4, kFrame + (ats ? 8 : 0));
        put_be32(au + 8, 0);
        put_be32(au + 12, 1000 + k);
        return adec_decode_au(handle, au);
    }
    bool idle() const { return adec_wait_idle(handle, kIdleMs); }
};

struct Adec : testing::Test {
    void SetUp() override {
        test_game_library();
        atrac3p_set_ops(&FAKE_ATRAC_OPS);
        std::lock_guard<std::mutex> hold(g_events_lock);
        g_events.clear();
        g_close_in_callback = -1;
    }
    void TearDown() override {
        // Handles are closed and idle before the fake's table is taken away, so no decode left
        // over from a test runs without it. The wait is needed because Close may return while a
        // decode is still going on. The capture hides messages about handles that were not open.
        for (uint32_t h = 0; h < ADEC_HANDLES; h++) {
            testing::internal::CaptureStderr();
            adec_close(h);
            adec_wait_idle(h, kIdleMs);
            testing::internal::GetCapturedStderr();
        }
        atrac3p_set_ops(nullptr);
    }
};

TEST_F(Adec, OpenNeedsItsWorkMemoryAndFourHandles) {
    Rig r;
    {
        // 0x104000 holds the 64 items exactly but lacks the 0x80 bytes for alignment, so it is the
        // largest multiple of 128 that must be refused.
        CaptureStderr cap;
        EXPECT_EQ(r.open(ADEC_CODEC_ATRAC3P, 0x104000), ADEC_E_ARG);
        EXPECT_NE(cap.text().find("[cellAdec] Open(codec 3): work memory"), std::string::npos) << cap.text();
    }
    Rig rigs[4];
    // The refused open above must not keep a handle, or the fourth open here would already be
    // busy.
    for (Rig& x : rigs)
        ASSERT_EQ(x.open(ADEC_CODEC_ATRAC3P), 0u);
    Rig fifth;
    EXPECT_EQ(fifth.open(ADEC_CODEC_ATRAC3P), ADEC_E_BUSY);
    uint32_t attr = test_scratch(16);
    put_be32(r.type, 3);
    ASSERT_EQ(adec_query_attr(r.type, attr), 0u);
    EXPECT_EQ(be32_at(attr), 0x104080u);
    put_be32(r.type, 7);
    ASSERT_EQ(adec_query_attr(r.type, attr), 0u);
    // 64 items of 0x2100 bytes make 0x84000, plus 0x80 for alignment.
    EXPECT_EQ(be32_at(attr), 0x84080u);
    EXPECT_EQ(adec_query_attr(0, attr), ADEC_E_ARG);
}

TEST_F(Adec, FirstAuPrimesThenFullFramesWithBothCallbacksInOrder) {
    Rig r;
    ASSERT_EQ(r.open(ADEC_CODEC_ATRAC3P), 0u);
    EXPECT_EQ(r.feed(0), ADEC_E_SEQUENCE) << "no sequence yet";
    ASSERT_EQ(r.start(2, 0, 0x84, false), 0u);
    ASSERT_EQ(r.feed(0), 0u);
    ASSERT_EQ(r.feed(1), 0u);
    ASSERT_TRUE(r.idle());
    EXPECT_EQ(be32_at(r.item(0) + 12), 0u) << "the first AU primes the decoder";
    // 2048 samples × 2 channels × 4 bytes = 16384.
    EXPECT_EQ(be32_at(r.item(1) + 12), 16384u) << "stereo float";
    EXPECT_EQ(be32_at(r.item(1) + 8), r.item(1) + 256);
    EXPECT_EQ(be32_at(r.item(1) + 24), r.bytes) << "AU info kept in the item";
    float first;
    uint32_t bits = be32_at(r.item(1) + 256);
    std::memcpy(&first, &bits, 4);
    EXPECT_FLOAT_EQ(first, fake_atrac_sample(1, 0));
    std::vector<Event> ev = events_of(r.handle);
    // Two AUs give two callbacks each, and the priming AU reports PCM-out too although its item
    // holds no samples.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].type, ADEC_MSG_AU_DONE);
    EXPECT_EQ(ev[0].data, r.item(0) + 24);
    EXPECT_EQ(ev[1].type, ADEC_MSG_PCM_OUT);
    EXPECT_EQ(ev[2].type, ADEC_MSG_AU_DONE);
    EXPECT_EQ(ev[3].type, ADEC_MSG_PCM_OUT);
    uint32_t item = test_scratch(8);
    // GetPcmItem looks at the oldest item without taking it: two GetPcm calls still succeed below,
    // first for the empty item 0 and then for item 1, before the queue is empty.
    ASSERT_EQ(adec_get_pcm_item(r.handle, item), 0u);
    EXPECT_EQ(be32_at(item), r.item(0));
    uint32_t pcm = test_scratch(16384);
    ASSERT_EQ(adec_get_pcm(r.handle, pcm), 0u);
    // The game rewrites the item's size word: GetPcm copies what the thread recorded.
    put_be32(r.item(1) + 12, 0x7FFFFFFF);
    ASSERT_EQ(adec_get_pcm(r.handle, pcm), 0u);
    EXPECT_EQ(be32_at(pcm), bits);
    EXPECT_EQ(adec_get_pcm(r.handle, pcm), ADEC_E_EMPTY);
    ASSERT_EQ(adec_end_seq(r.handle), 0u);
    ASSERT_TRUE(r.idle());
    EXPECT_EQ(events_of(r.handle).back().type, ADEC_MSG_SEQ_DONE);
    EXPECT_EQ(adec_end_seq(r.handle), ADEC_E_SEQUENCE);
}

TEST_F(Adec, StreamEdgeCases) {
    struct Case {
        const char* what;
        uint32_t cc, out_ch, bw;
        uint32_t size;
    } cases[] = {
        {"6 channels as decoded exceed the capacity", 5, 0, 0x84, 0},
        {"6 channels to 2 are silence", 5, 2, 0x84, 16384},
        {"16-bit stereo", 2, 0, 2, 8192},
        {"mono as decoded", 1, 0, 2, 4096},
    };
    // Item 1 is checked because item 0 only primes. Six channels as floats need 2048 × 6 × 4 =
    // 49152 bytes, more than the 16384 an item holds, so the size is 0; mixed to 2 channels they
    // fit exactly.
    for (const Case& c : cases) {
        Rig r;
        ASSERT_EQ(r.open(ADEC_CODEC_ATRAC3P), 0u) << c.what;
        ASSERT_EQ(r.start(c.cc, c.out_ch, c.bw, false), 0u);
        testing::internal::CaptureStderr();
        ASSERT_EQ(r.feed(0), 0u);
        ASSERT_EQ(r.feed(1), 0u);
        ASSERT_TRUE(r.idle());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(be32_at(r.item(1) + 12), c.size) << c.what;
        EXPECT_EQ(events_of(r.handle).size(), 4u) << c.what << ": both callbacks for every AU";
        ASSERT_EQ(adec_close(r.handle), 0u);
        std::lock_guard<std::mutex> hold(g_events_lock);
        // The next case may be given the same handle number, and events_of would then count this
        // case's events as well.
        g_events.clear();
    }
}

TEST_F(Adec, SixtyFourItemsThenBusyUntilOneIsTaken) {
    Rig r;
    ASSERT_EQ(r.open(ADEC_CODEC_ATRAC3P), 0u);
    ASSERT_EQ(r.start(2, 0, 2, false), 0u);
    for (uint32_t k = 0; k < ADEC_ITEMS; k++) {
        ASSERT_EQ(r.feed(k), 0u) << k;
        // Waits after AUs 15, 31, 47 and 63 so the decoder catches up before more are queued; no
        // item is taken, so the 64 stay in use.
        if (k % 16 == 15) {
            ASSERT_TRUE(r.idle());
        }
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed(64), ADEC_E_BUSY);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.idle());
    // An output address of 0 drops the oldest item without copying it, which is enough to free a
    // place for AU 64.
    ASSERT_EQ(adec_get_pcm(r.handle, 0), 0u);
    EXPECT_EQ(r.feed(64), 0u);
}

TEST_F(Adec, SixteenBitItemsFollowTheRule) {
    Rig r;
    ASSERT_EQ(r.open(ADEC_CODEC_ATRAC3P), 0u);
    ASSERT_EQ(r.start(2, 0, 2, false), 0u);
    for (uint32_t k = 0; k < 4; k++)
        ASSERT_EQ(r.feed(k), 0u);
    ASSERT_TRUE(r.idle());
    // Starts at 1 because item 0 has no PCM. A stereo sample takes four bytes, left then right,
    // high byte first, and the fake's right channel is the left one negated, so swapped channels
    // would show.
    for (uint32_t k = 1; k < 4; k++) {
        const uint8_t* pcm = vm_base + r.item(k) + 256;
        for (uint32_t i : {0u, 1u, 1000u, 2047u}) {
            uint16_t l = static_cast<uint16_t>(pcm[4 * i] << 8 | pcm[4 * i + 1]);
            uint16_t rr = static_cast<uint16_t>(pcm[4 * i + 2] << 8 | pcm[4 * i + 3]);
            EXPECT_EQ(l, adec_s16(fake_atrac_sample(k, i))) << k << " " << i;
            EXPECT_EQ(rr, adec_s16(-fake_atrac_sample(k, i))) << k << " " << i;
        }
    }
}

TEST_F(Adec, ConversionsAtTheLimits) {
    // Values at or beyond full scale are held at the limits. 0.99999994f is 1 - 2^-24, which at 32
    // bits scales to 2^31 - 2^7 = 0x7FFFFF80. As float, 1.0 becomes 0x3F7FFFFF, the largest float
    // below 1, while -1.0 stays.
    const float in[] = {1.0f, -1.0f, 0.5f, 1.5f, -1.5f, 0.99999994f};
    struct Case {
        uint32_t width;
        uint32_t expect[6];
    } cases[] = {
        {2, {0x7FFF, 0x8000, 0x4000, 0x7FFF, 0x8000, 0x7FFF}},
        {3, {0x7FFFFF, 0x800000, 0x400000, 0x7FFFFF, 0x800000, 0x7FFFFF}},
        {4, {0x7FFFFFFF, 0x80000000, 0x40000000, 0x7FFFFFFF, 0x80000000, 0x7FFFFF80}},
        {0x84, {0x3F7FFFFF, 0xBF800000, 0x3F000000, 0x3F7FFFFF, 0xBF800000, 0x3F7FFFFF}},
    };
    for (const Case& c : cases) {
        uint8_t out[6 * 4] = {};
        uint32_t bytes = adec_convert(in, nullptr, 6, 1, c.width, out);
        // 24-bit samples take four bytes like the 32-bit ones, so 2 is the one width with two
        // bytes.
        uint32_t per = c.width == 2 ? 2 : 4;
        EXPECT_EQ(bytes, 6 * per);
        for (int i = 0; i < 6; i++) {
            uint32_t v = 0;
            for (uint32_t b = 0; b < per; b++)
                v = v << 8 | out[i * per + b];
            if (c.width == 3) {
                EXPECT_EQ(out[i * 4], 0) << "24-bit: a zero byte first";
            }
            EXPECT_EQ(v, c.expect[i]) << "width " << c.width << " value " << in[i];
        }
    }
}

TEST_F(Adec, AtsHeaderSetsRateAndChannels) {
    struct Case {
        uint8_t b2;
        uint32_t rate, cc;
    } cases[] = {{0x28, 44100, 2}, {0x48, 48000, 2}, {0x64, 32000, 1}};
    // In b2 the top three bits go with the rate and the next three with the channels: 0x28 is 001
    // 010 00, expected as 44100 Hz and 2 channels. The sequence starts with 32000 Hz and 2
    // channels, so each case differs from it in rate or in channels.
    for (const Case& c : cases) {
        Rig r;
        ASSERT_EQ(r.open(13), 0u);
        ASSERT_EQ(r.start(2, 0, 2, true, 32000), 0u);
        ASSERT_EQ(r.feed(0, true, c.b2), 0u);
        ASSERT_EQ(r.feed(1, true, c.b2), 0u);
        ASSERT_TRUE(r.idle());
        EXPECT_EQ(be32_at(r.item(1) + 64), c.rate) << int(c.b2);
        EXPECT_EQ(be32_at(r.item(1) + 68), c.cc) << int(c.b2);
        EXPECT_EQ(be32_at(r.item(1) + 72), kFrame) << int(c.b2);
        EXPECT_EQ(be32_at(r.item(1) + 12), c.cc * 2048u * 2u) << int(c.b2);
        ASSERT_EQ(adec_close(r.handle), 0u);
    }
    Rig r;
    ASSERT_EQ(r.open(13), 0u);
    ASSERT_EQ(r.start(2, 0, 2, true), 0u);
    CaptureStderr cap;
    // A sequence started with ATS set gets an AU with no header: the feed is accepted, and the
    // fault shows later as an empty item and a message.
    ASSERT_EQ(r.feed(0, false), 0u);
    ASSERT_TRUE(r.idle());
    EXPECT_EQ(be32_at(r.item(0) + 12), 0u);
    EXPECT_NE(cap.text().find("without ATS header"), std::string::npos);
}

TEST_F(Adec, SilentCodecsAndAuRanges) {
    Rig r;
    ASSERT_EQ(r.open(7), 0u);
    ASSERT_EQ(r.start(0, 0, 0, false), 0u);
    ASSERT_EQ(r.feed(0), 0u);
    ASSERT_TRUE(r.idle());
    // Silence comes from the first AU on, with no priming: 8192 bytes at once.
    EXPECT_EQ(be32_at(r.item(0, 0x2100) + 12), 8192u);
    EXPECT_EQ(be32_at(r.item(0, 0x2100) + 84), 8192u);
    // 0xFFFFFF00 + 0x1000 wraps to 0xF00 in 32 bits, so a check on the wrapped end alone would let
    // it through.
    put_be32(r.au, 0xFFFFFF00u);
    put_be32(r.au + 4, 0x1000);
    EXPECT_EQ(adec_decode_au(r.handle, r.au), ADEC_E_ARG) << "AU past guest memory";
    put_be32(r.au + 4, 0);
    EXPECT_EQ(adec_decode_au(r.handle, r.au), ADEC_E_ARG);
    EXPECT_EQ(adec_decode_au(r.handle, 0), ADEC_E_ARG);
}

TEST_F(Adec, CloseFromTheCallback) {
    Rig r;
    ASSERT_EQ(r.open(ADEC_CODEC_ATRAC3P), 0u);
    ASSERT_EQ(r.start(2, 0, 2, false), 0u);
    // Set after open, when the handle is known, and before the feed that triggers the callback.
    g_close_in_callback = static_cast<int>(r.handle);
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.feed(0), 0u);
    ASSERT_TRUE(r.idle());
    testing::internal::GetCapturedStderr();
    std::vector<Event> ev = events_of(r.handle);
    ASSERT_EQ(ev.size(), 1u) << "closed inside the AU-done callback: no PCM-out after";
    EXPECT_EQ(adec_get_pcm(r.handle, 0), ADEC_E_ARG);
}

TEST_F(Adec, CloseTimingOutWritesNothingAfter) {
    Rig r;
    ASSERT_EQ(r.open(ADEC_CODEC_ATRAC3P), 0u);
    ASSERT_EQ(r.start(2, 0, 2, false), 0u);
    fake_atrac().hold = true;
    ASSERT_EQ(r.feed(0), 0u);
    // Close must come while the decode is inside the fake, so this waits up to about 5 s for the
    // decoder to get there.
    for (int i = 0; i < 5000 && fake_atrac().holding.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fake_atrac().holding.load(), 1);
    // The game takes its work memory back after Close: mark it to see any late write.
    std::memset(vm_base + r.item(0), 0xEE, 512);
    testing::internal::CaptureStderr();
    ASSERT_EQ(adec_close(r.handle), 0u);
    testing::internal::GetCapturedStderr();
    fake_atrac().hold = false;
    // The released decode has to finish before the bytes are compared, or a late write could still
    // follow the check.
    ASSERT_TRUE(r.idle());
    for (uint32_t i = 0; i < 512; i++)
        ASSERT_EQ(vm_base[r.item(0) + i], 0xEE) << i;
    EXPECT_TRUE(events_of(r.handle).empty());
}

TEST_F(Adec, DirectLibraries) {
    uint32_t out = test_scratch(32), pcm = test_scratch(8192), info = test_scratch(16);
    testing::internal::CaptureStdout();
    EXPECT_EQ(adec_atrac3p_open(0, 0), 0x80612103u);
    uint32_t slots[8];
    for (uint32_t& s : slots) {
        ASSERT_EQ(adec_atrac3p_open(0, out), 0u);
        s = be32_at(out);
    }
    EXPECT_EQ(adec_atrac3p_open(0, out), 0x80612104u);
    // The fill makes silence visible: the last byte must turn from 0x55 to 0. 8192 is 2048 samples
    // × 2 channels × 2 bytes, so 8191 is one byte short.
    std::memset(vm_base + pcm, 0x55, 8192);
    EXPECT_EQ(adec_atrac3p_decode(slots[0], pcm, 8191, info), 0x80612103u);
    EXPECT_EQ(adec_atrac3p_decode(slots[0], pcm, 8192, info), 0u);
    EXPECT_EQ(vm_base[pcm + 8191], 0);
    EXPECT_EQ(be32_at(info), 2u);
    EXPECT_EQ(be32_at(info + 4), 48000u);
    EXPECT_EQ(be32_at(info + 8), 2048u);
    EXPECT_EQ(be32_at(info + 12), 16u);
    EXPECT_EQ(adec_atrac3p_reset(slots[1]), 0u);
    EXPECT_EQ(adec_atrac3p_get_pcm_info(slots[1], info), 0u);
    for (uint32_t s : slots)
        EXPECT_EQ(adec_atrac3p_close(s), 0u);
    EXPECT_EQ(adec_atrac3p_close(0), 0x80612103u);
    EXPECT_EQ(adec_atrac3p_reset(9), 0x80612103u);
    EXPECT_EQ(adec_celp8_open(0, out), 0u);
    uint32_t c = be32_at(out);
    EXPECT_EQ(adec_celp8_decode(c, pcm, info), 0u);
    EXPECT_EQ(be32_at(info), 160u);
    EXPECT_EQ(adec_celp8_reset(c), 0u);
    EXPECT_EQ(adec_celp8_close(c), 0u);
    EXPECT_EQ(adec_celp8_close(c), 0x80612203u);
    EXPECT_EQ(adec_celp8_decode(c, pcm, info), 0x80612203u);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("[cellAdecAtrac3p] Open()"), std::string::npos);
    EXPECT_NE(text.find("[cellAdecCelp8] Close("), std::string::npos);
}

TEST_F(Adec, FourHandlesAtOnce) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> games;
    std::atomic<int> failures{0};
    for (int g = 0; g < 4; g++)
        games.emplace_back([&, g] {
            // Each thread needs a guest of its own to make library calls. Failures are counted in
            // an atomic and judged after the joins.
            TestGuest guest(2000 + g);
            Rig r;
            if (r.open(ADEC_CODEC_ATRAC3P) || r.start(2, 0, 2, false)) {
                failures++;
                return;
            }
            uint32_t pcm = test_scratch(8192);
            for (uint32_t k = 0; k < 40; k++) {
                // A full decoder frees a place when an item is taken, so the loop drains until the
                // feed is accepted.
                while (r.feed(k) == ADEC_E_BUSY)
                    adec_get_pcm(r.handle, pcm);
                adec_get_pcm(r.handle, pcm);
            }
            if (!r.idle() || adec_close(r.handle)) failures++;
        });
    for (std::thread& t : games)
        t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
