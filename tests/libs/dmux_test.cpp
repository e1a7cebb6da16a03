// cellDmux on fixture streams of the stand-in's writer: packs and packets, the cutters of each
// kind with their times and random-access flags, the AU ring and its flow control, flushes,
// resets, and a Close that gives up on a callback held longer than it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../media/stderr_capture.h"
#include "libs/cellDmux.h"
#include "libs/dmux_cut.h"
#include "sysutil_support.h"
#include "title/image/pamf_writer.h"

namespace {

// A wait that runs out makes dmux_wait_idle answer false, so a stuck demultiplexer fails its test
// instead of hanging the run.
constexpr int kDmuxIdleMs = 5000;

struct SeenEs {
    uint32_t es, type;
};
// Guards the two message lists. The condition variable is signalled after each recorded message
// and when a held callback starts or is let go, so tests can wait on either.
std::mutex g_dmux_lock;
std::condition_variable g_dmux_cv;
std::vector<SeenEs> g_es_msgs;
std::vector<uint32_t> g_dmux_msgs;
std::atomic<bool> g_hold{false}, g_holding{false};
std::atomic<int> g_after_hold{0};

// The second guest argument, r4, is the address of the message, whose first word is its type.
void on_dmux(PpuContext* ctx) {
    std::lock_guard<std::mutex> hold(g_dmux_lock);
    g_dmux_msgs.push_back(be32_at(static_cast<uint32_t>(ctx->gpr[4])));
    g_dmux_cv.notify_all();
}

// Here r4 is the ES handle and r5 the message address. While g_hold is set the message is not
// recorded: the callback parks instead, which keeps the thread that called it busy.
void on_es(PpuContext* ctx) {
    const uint32_t es = static_cast<uint32_t>(ctx->gpr[4]);
    if (g_hold.load()) {
        std::unique_lock<std::mutex> lk(g_dmux_lock);
        g_holding = true;
        g_dmux_cv.notify_all();
        // The wait gives the lock up, so a test can take it and see g_holding. It ends after 3 s
        // or as soon as g_hold is cleared.
        g_dmux_cv.wait_for(lk, std::chrono::seconds(3), [] { return !g_hold.load(); });
        // Both updates happen under the lock, so a test that sees g_holding fall while holding the
        // lock also sees the new count.
        g_holding = false;
        g_after_hold++;
        return;
    }
    std::lock_guard<std::mutex> hold(g_dmux_lock);
    g_es_msgs.push_back({es, be32_at(static_cast<uint32_t>(ctx->gpr[5]))});
    g_dmux_cv.notify_all();
}

// Run by each Demux constructor, so message counts start from zero there. The hold flags are left
// as they are.
void reset_seen() {
    std::lock_guard<std::mutex> hold(g_dmux_lock);
    g_es_msgs.clear();
    g_dmux_msgs.clear();
}

size_t dmux_done_count() {
    std::lock_guard<std::mutex> hold(g_dmux_lock);
    return g_dmux_msgs.size();
}

// Each comparison adds 1 for a message that matches both handle and type, and 0 otherwise.
size_t es_msgs(uint32_t es, uint32_t type) {
    std::lock_guard<std::mutex> hold(g_dmux_lock);
    size_t n = 0;
    for (const SeenEs& s : g_es_msgs)
        n += s.es == es && s.type == type;
    return n;
}

struct AuRec {
    std::vector<uint8_t> bytes;
    uint64_t pts, dts;
    bool rap;
};

// Opens a demultiplexer on construction and closes it on destruction, expecting both to answer 0.
// A test that needs its streams finished must therefore wait for idle before the scope ends.
struct Demux {
    uint32_t handle = 0;
    uint32_t type = test_scratch(16), res = test_scratch(16), cb = test_scratch(16), out = test_scratch(16);

    Demux() {
        put_be32(type, DMUX_STREAM_TYPE_PAMF);
        const uint32_t mem = test_scratch(512);
        // The resource is two words: the address of the working memory, then its size.
        put_be32(res, mem);
        put_be32(res + 4, 512);
        put_be32(cb, guest_fn(960, on_dmux));
        put_be32(cb + 4, 7);
        reset_seen();
        EXPECT_EQ(dmux_open(type, res, cb, out, false), 0u);
        handle = be32_at(out);
    }
    ~Demux() { EXPECT_EQ(dmux_close(handle), 0u); }

    // The filter words choose the kind of stream: 0xE0 is video, H.264 with s1 = 1 and MPEG-2 with
    // s1 = 0; 0xBD is private audio, told apart by f2 (0x00 ATRAC, 0x30 AC-3, 0x40 LPCM). The
    // answer is the ES handle read back from guest memory.
    uint32_t enable(uint32_t f1, uint32_t f2, uint32_t s1, uint32_t bytes = 0x40000, uint32_t specific = 0) {
        const uint32_t f = test_scratch(16), r = test_scratch(16), c = test_scratch(16), o = test_scratch(16);
        put_be32(f, f1);
        put_be32(f + 4, f2);
        put_be32(f + 8, s1);
        // The memory starts at an odd address on purpose. The 16 spare bytes keep the shifted
        // area, which ends at bytes + 3, inside the allocation.
        put_be32(r, test_scratch(bytes + 16) + 3);
        put_be32(r + 4, bytes);
        put_be32(c, guest_fn(961, on_es));
        put_be32(c + 4, 9);
        EXPECT_EQ(dmux_enable_es(handle, f, r, c, specific, o), 0u);
        return be32_at(o);
    }

    // Feeds the stream in pieces of `piece` bytes, each waited for.
    void feed(const std::vector<uint8_t>& s, uint32_t piece = 0x10000) {
        for (size_t at = 0; at < s.size(); at += piece) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, s.size() - at));
            // Each piece gets guest memory of its own, so no piece is written over an earlier one.
            const uint32_t g = test_scratch(n);
            std::memcpy(vm_base + g, s.data() + at, n);
            // A failed ASSERT leaves only this helper; the calling test goes on and its own checks
            // then fail.
            ASSERT_EQ(dmux_set_stream(handle, g, n, 0, 0x5500 + at), 0u);
            ASSERT_TRUE(dmux_wait_idle(handle, kDmuxIdleMs));
        }
    }
};

// Takes and releases every queued AU of an ES.
std::vector<AuRec> drain(uint32_t es) {
    std::vector<AuRec> out;
    const uint32_t rec_out = test_scratch(8), spec_out = test_scratch(8);
    // Ends at the first answer other than 0, which is how an empty queue shows. The record holds
    // the address at 0, the size at 4 and again at 8, the random-access byte at 12, PTS at 24 and
    // DTS at 32.
    while (dmux_get_au(es, rec_out, spec_out, true) == 0) {
        const uint32_t r = be32_at(rec_out);
        EXPECT_EQ(be32_at(spec_out), r + DMUX_AU_SPECIFIC);
        AuRec a;
        const uint32_t at = be32_at(r), n = be32_at(r + 4);
        EXPECT_EQ(be32_at(r + 8), n);
        // Copied before the release below, which gives the AU's room back to the ring.
        a.bytes.assign(vm_base + at, vm_base + at + n);
        a.rap = vm_base[r + 12] == 1;
        a.pts = be64_at(r + 24);
        a.dts = be64_at(r + 32);
        out.push_back(a);
        EXPECT_EQ(dmux_release_au(es), 0u);
    }
    return out;
}

// An H.264-like access unit as an encoder writes it: a 4-byte start code and its delimiter, then
// the picture's NAL units.
std::vector<uint8_t> avc_packet(uint32_t k, uint32_t size) {
    // The first 11 bytes are fixed, so a size below 11 still gives 11.
    std::vector<uint8_t> p = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65};
    // The filler runs from 0x80 to 0xFE, because the remainder is at most 0x7E. It has no 0 or 1
    // and so cannot form a start code by accident, and k shifts the pattern so that packets
    // differ.
    while (p.size() < size)
        p.push_back(static_cast<uint8_t>(0x80 | (k + p.size()) % 0x7F));
    return p;
}

// Both times are marked present; a packet without times has to clear the flags afterwards.
PsPacket video(std::vector<uint8_t> payload, uint64_t pts, uint64_t dts) {
    PsPacket p;
    p.stream_id = 0xE0;
    p.has_pts = p.has_dts = true;
    p.pts = pts, p.dts = dts;
    p.payload = std::move(payload);
    return p;
}

class Dmux : public testing::Test {
  protected:
    void SetUp() override { test_game_library(); }
};

PsPacket private2(uint8_t channel) {
    PsPacket p;
    p.stream_id = 0xBF;
    p.payload = {0, 0, 0, 0};
    (void)channel;
    return p;
}

// 13 bytes are one short of a 14-byte pack header, so nothing can be cut, yet the stream must
// still report its end once. An empty stream, a range that passes 4 GB (0xFFFFFF00 + 0x200) and an
// unknown handle are refused.
TEST_F(Dmux, ShortStreamStillEnds) {
    Demux d;
    const uint32_t s = test_scratch(16);
    ASSERT_EQ(dmux_set_stream(d.handle, s, 13, 0, 1), 0u);
    ASSERT_TRUE(dmux_wait_idle(d.handle, kDmuxIdleMs));
    EXPECT_EQ(dmux_done_count(), 1u);
    EXPECT_EQ(dmux_set_stream(d.handle, s, 0, 0, 1), DMUX_E_ARG);
    EXPECT_EQ(dmux_set_stream(d.handle, 0xFFFFFF00u, 0x200, 0, 1), DMUX_E_ARG);
    EXPECT_EQ(dmux_set_stream(0x1234, s, 16, 0, 1), DMUX_E_ARG);
}

// Each AU is the encoder's packet with its leading zero byte moved to the AU before; the bytes
// before the first delimiter go; the last AU waits for the flush.
TEST_F(Dmux, AvcAccessUnitsTimesAndRandomAccess) {
    Demux d;
    const uint32_t es = d.enable(0xE0, 0, 1);
    std::vector<std::vector<uint8_t>> pk;
    std::vector<PsPacket> packets;
    // Five bytes without a start code, sent without times so they cannot lend one to the first AU.
    PsPacket junk = video({1, 2, 3, 4, 5}, 0, 0);
    junk.has_pts = junk.has_dts = false;
    packets.push_back(junk);
    for (uint32_t k = 0; k < 6; k++) {
        pk.push_back(avc_packet(k, k == 2 ? 5000 : 300 + 40 * k)); // one AU over three packs
        // A private-2 packet goes ahead of packets 0 and 3. Every packet carries the same 0x65 NAL
        // unit, so the random-access flags expected below follow these packets and not the NAL
        // type.
        if (k % 3 == 0) packets.push_back(private2(0));
        packets.push_back(video(pk.back(), 0x1000 + 3003 * k, 0x800 + 3003 * k));
    }
    // Pieces of 4096 bytes are two packs each, so the 5000-byte AU also has to survive the change
    // from one SetStream to the next.
    d.feed(ps_write_packs(packets), 4096);
    std::vector<AuRec> aus = drain(es);
    // Six packets give five AUs, because an AU ends only where the next delimiter is found.
    ASSERT_EQ(aus.size(), 5u);
    for (uint32_t k = 0; k < 5; k++) {
        // Packet 0 has 300 bytes: 299 remain without its leading zero, and the zero that opens
        // packet 1 makes 300 again.
        std::vector<uint8_t> want(pk[k].begin() + 1, pk[k].end());
        want.push_back(0);
        EXPECT_EQ(aus[k].bytes, want) << k;
        EXPECT_EQ(aus[k].pts, 0x1000 + 3003ull * k);
        EXPECT_EQ(aus[k].dts, 0x800 + 3003ull * k);
        EXPECT_EQ(aus[k].rap, k % 3 == 0) << k;
    }
    EXPECT_EQ(es_msgs(es, DMUX_MSG_ES_AU), 5u);
    ASSERT_EQ(dmux_flush_es(es), 0u);
    ASSERT_TRUE(dmux_wait_idle(d.handle, kDmuxIdleMs));
    aus = drain(es);
    ASSERT_EQ(aus.size(), 1u);
    // Nothing follows the last AU, so it gets no trailing zero: 500 bytes become 499.
    EXPECT_EQ(aus[0].bytes, std::vector<uint8_t>(pk[5].begin() + 1, pk[5].end()));
    EXPECT_EQ(es_msgs(es, DMUX_MSG_ES_FLUSH), 1u);
}

// A delimiter split over two packs, and packs with stuffing bytes.
TEST_F(Dmux, StartCodeAcrossPacksAndStuffing) {
    Demux d;
    const uint32_t es = d.enable(0xE0, 0, 1);
    PsPacket probe = video({}, 0, 0);
    const uint32_t room = ps_pack_payload(probe);
    // The first packet stops 2 bytes short of a full pack, so two zeros of the second packet end
    // pack one and the rest of its start code opens pack two. The third packet is there to end the
    // second AU and stays uncut itself.
    std::vector<uint8_t> first = avc_packet(0, room - 2), second = avc_packet(1, 900),
                         third = avc_packet(2, 100);
    std::vector<uint8_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), third.begin(), third.end());
    std::vector<uint8_t> s = ps_write_packs({video(all, 5, 5)});
    // Three stuffing bytes in the second pack, taken from its padding.
    std::vector<uint8_t> pack(s.begin() + 2048, s.begin() + 4096);
    // Searches backwards for the padding packet, start code 00 00 01 BE. About 998 bytes of video
    // reach this pack, so there is padding to find.
    size_t pad = pack.size() - 4;
    while (!(pack[pad] == 0 && pack[pad + 1] == 0 && pack[pad + 2] == 1 && pack[pad + 3] == 0xBE))
        pad--;
    // The padding declares 3 bytes less. The insertion pushes everything back by 3 and the resize
    // cuts 3 bytes of padding off the end, so the pack stays at 2048 with its lengths in
    // agreement.
    const uint32_t pad_len = (pack[pad + 4] << 8 | pack[pad + 5]) - 3;
    pack[pad + 4] = static_cast<uint8_t>(pad_len >> 8), pack[pad + 5] = static_cast<uint8_t>(pad_len);
    pack.insert(pack.begin() + 14, {0xFF, 0xFF, 0xFF});
    pack.resize(2048);
    // The low three bits of byte 13 give the number of stuffing bytes that follow the 14-byte
    // header; the upper five are set.
    pack[13] = 0xF8 | 3;
    std::copy(pack.begin(), pack.end(), s.begin() + 2048);
    d.feed(s);
    std::vector<AuRec> aus = drain(es);
    ASSERT_EQ(aus.size(), 2u);
    std::vector<uint8_t> want(first.begin() + 1, first.end());
    want.push_back(0);
    EXPECT_EQ(aus[0].bytes, want);
    EXPECT_EQ(aus[0].pts, 5u);
    EXPECT_EQ(aus[1].pts, DMUX_NO_TIME); // it began in the packet before
    // A short last pack whose stuffing leaves no room is skipped whole.
    std::vector<uint8_t> tail = {0, 0,    1, 0xBA, 0x44, 0,    0, 0, 0,    0, 0, 0,
                                 0, 0xFF, 0, 0,    1,    0xE0, 0, 4, 0x81, 0, 0, 9};
    // Byte 13 is 0xFF, which claims 7 stuffing bytes: 14 + 7 = 21 of the 24, and the 3 left cannot
    // hold a packet header.
    d.feed(tail);
    EXPECT_EQ(drain(es).size(), 0u);
}

// Audio frames carry their own length, so the last one comes out without a flush, unlike video.
// Both streams share id 0xBD in one feed and are parted by the sub id.
TEST_F(Dmux, AtracFramesAndAc3Resync) {
    Demux d;
    const uint32_t at = d.enable(0xBD, 0x00, 0);
    const uint32_t ac3 = d.enable(0xBD, 0x30, 0);
    std::vector<uint8_t> a;
    for (int k = 0; k < 3; k++) {
        std::vector<uint8_t> f(200, static_cast<uint8_t>(k));
        // The size field 0x17 is 23, and (23 + 1) × 8 + 8 gives the 200 bytes of the frame.
        f[0] = 0x0F, f[1] = 0xD0, f[2] = 0x00, f[3] = 0x17;
        a.insert(a.end(), f.begin(), f.end());
    }
    PsPacket pa;
    pa.stream_id = 0xBD, pa.sub_id = 0x00, pa.payload = a, pa.has_pts = true, pa.pts = 0x9000;
    // AC-3: a frame with sample-rate code 3 is searched past; then a 48 kHz frame of code 0 (128 bytes).
    std::vector<uint8_t> c = {0x0B, 0x77, 0, 0, 0xC0, 0};
    std::vector<uint8_t> good(128, 0x22);
    // Only the sync word and a zero fifth byte matter; the 0x22 filler holds no sync word that
    // could mislead the search.
    good[0] = 0x0B, good[1] = 0x77, good[4] = 0x00;
    c.insert(c.end(), good.begin(), good.end());
    c.insert(c.end(), good.begin(), good.end());
    PsPacket pc;
    pc.stream_id = 0xBD, pc.sub_id = 0x30, pc.payload = c;
    d.feed(ps_write_packs({pa, pc}));
    std::vector<AuRec> aus = drain(at);
    ASSERT_EQ(aus.size(), 3u);
    EXPECT_EQ(aus[0].bytes.size(), 200u);
    EXPECT_EQ(aus[0].pts, 0x9000u);
    // The packet's time goes to the first AU that begins in it; later ones in the same packet have
    // none.
    EXPECT_EQ(aus[1].pts, DMUX_NO_TIME);
    // Byte 5 still holds the fill value k, which shows that the frames came out in order.
    EXPECT_EQ(aus[2].bytes[5], 2);
    aus = drain(ac3);
    ASSERT_EQ(aus.size(), 2u);
    EXPECT_EQ(aus[0].bytes, good);
}

TEST_F(Dmux, Mpeg2SequenceHeaderAndEnd) {
    Demux d;
    const uint32_t es = d.enable(0xE0, 0, 0);
    std::vector<uint8_t> s = {0, 0, 1, 0xB3, 1,    2, 0, 0, 1, 0xB8, 3, 0, 0, 1,    0x00, 4,
                              5, 0, 0, 1,    0x00, 6, 0, 0, 1, 0xB7, 0, 0, 1, 0xB3, 9};
    d.feed(ps_write_packs({video(s, 1, 1)}));
    std::vector<AuRec> aus = drain(es);
    ASSERT_EQ(aus.size(), 2u);
    // The sequence header, the B8 group header and the first picture form one AU of 17 bytes,
    // which ends where the next picture starts. The sequence header at byte 26 opens another AU
    // that is not delivered.
    EXPECT_EQ(aus[0].bytes, std::vector<uint8_t>(s.begin(), s.begin() + 17));
    EXPECT_EQ(aus[1].bytes,
              std::vector<uint8_t>(s.begin() + 17, s.begin() + 26)); // picture with the end code
}

TEST_F(Dmux, LpcmFixedSize) {
    Demux d;
    const uint32_t es_info = test_scratch(16);
    put_be32(es_info, 2);      // channels
    put_be32(es_info + 4, 47); // rounded up to 48
    put_be32(es_info + 8, 16);
    const uint32_t es = d.enable(0xBD, 0x40, 0, 0x40000, es_info); // (2 × 16 / 8) × 48 / 200 = 0: 1920
    PsPacket p;
    // 3940 bytes hold two units of 1920; the rest is too short for a third and stays back.
    p.stream_id = 0xBD, p.sub_id = 0x40, p.payload.assign(1920 * 2 + 100, 0x33);
    p.has_pts = true, p.pts = 0x777;
    p.private_header = 0x0803; // the first packet skips 4 + 3 more bytes
    d.feed(ps_write_packs({p}));
    std::vector<AuRec> aus = drain(es);
    ASSERT_EQ(aus.size(), 2u);
    EXPECT_EQ(aus[0].pts, 0x777u);
    EXPECT_EQ(aus[1].pts, DMUX_NO_TIME);
}

// The ring holds 63 AUs; the 64th waits until one is released.
TEST_F(Dmux, FlowControlAndReleaseUntaken) {
    Demux d;
    const uint32_t es = d.enable(0xBD, 0x00, 0);
    std::vector<uint8_t> a;
    for (int k = 0; k < 66; k++) {
        std::vector<uint8_t> f(16, static_cast<uint8_t>(k));
        // A size field of 0 gives (0 + 1) × 8 + 8 = 16 bytes, so all 66 frames take 1056 bytes and
        // fit one pack.
        f[0] = 0x0F, f[1] = 0xD0, f[2] = 0, f[3] = 0;
        a.insert(a.end(), f.begin(), f.end());
    }
    PsPacket p;
    p.stream_id = 0xBD, p.sub_id = 0, p.payload = a;
    std::vector<uint8_t> s = ps_write_packs({p});
    const uint32_t g = test_scratch(static_cast<uint32_t>(s.size()));
    std::memcpy(vm_base + g, s.data(), s.size());
    ASSERT_EQ(dmux_set_stream(d.handle, g, static_cast<uint32_t>(s.size()), 0, 0), 0u);
    {
        std::unique_lock<std::mutex> lk(g_dmux_lock);
        ASSERT_TRUE(g_dmux_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_es_msgs.size() >= 63; }));
    }
    EXPECT_EQ(dmux_flush_es(es), DMUX_E_SEQ); // a stream is busy
    // Expected to run out: the thread is waiting for room and cannot finish the stream.
    EXPECT_FALSE(dmux_wait_idle(d.handle, 120));
    EXPECT_EQ(es_msgs(es, DMUX_MSG_ES_AU), 63u);
    // Releasing AUs never taken also takes them off the queue.
    ASSERT_EQ(dmux_release_au(es), 0u);
    // 66 frames less the 63 that fit leaves 3, so three releases are just enough for the stream to
    // finish.
    ASSERT_EQ(dmux_release_au(es), 0u);
    ASSERT_EQ(dmux_release_au(es), 0u);
    ASSERT_TRUE(dmux_wait_idle(d.handle, kDmuxIdleMs));
    std::vector<AuRec> aus = drain(es);
    ASSERT_EQ(aus.size(), 63u);
    // Frames 0 to 2 were released unseen, so the oldest left is frame 3, known by its fill byte.
    EXPECT_EQ(aus[0].bytes[4], 3);
    EXPECT_EQ(dmux_release_au(es), DMUX_E_SEQ);
}

// A 64-byte data area: the AU that outgrows it is dropped with its line and the next one is cut.
TEST_F(Dmux, AuOutgrowingTheBufferIsDropped) {
    Demux d;
    // The area left for data holds a 300-byte AU but not the 6000-byte one.
    const uint32_t es = d.enable(0xE0, 0, 1, DMUX_ES_MEM_MIN + 16);
    std::vector<PsPacket> packets = {video(avc_packet(0, 300), 1, 1), video(avc_packet(1, 6000), 2, 2),
                                     video(avc_packet(2, 300), 3, 3), video(avc_packet(3, 300), 4, 4)};
    CaptureStderr err;
    d.feed(ps_write_packs(packets));
    std::vector<AuRec> aus = drain(es);
    EXPECT_NE(err.text().find("exceeds its buffer, dropped"), std::string::npos);
    // The first and third AUs arrive, and the fourth has no delimiter after it. The third keeps
    // its own time, 3, so the drop does not shift times.
    ASSERT_EQ(aus.size(), 2u);
    EXPECT_EQ(aus[1].pts, 3u);
}

TEST_F(Dmux, ArgumentsAndSizes) {
    Demux d;
    const uint32_t type = test_scratch(8), f = test_scratch(16), attr = test_scratch(16),
                   es_info = test_scratch(16);
    put_be32(type, 1);
    struct Row {
        uint32_t f1, f2, s1, level, want;
    } const rows[] = {{0xE0, 0, 1, 0, 0x46A870},  {0xE0, 0, 1, 31, 0x260120}, {0xE0, 0, 1, 22, 0x46A870},
                      {0xE0, 0, 0, 0, 0x70000},   {0xBD, 0, 0, 0, 0x6400},    {0xBD, 0x20, 0, 0, 0x10000},
                      {0xBD, 0x30, 0, 0, 0xA000}, {0xBD, 0x40, 0, 0, 0x20F00}};
    for (const Row& r : rows) {
        put_be32(f, r.f1), put_be32(f + 4, r.f2), put_be32(f + 8, r.s1), put_be32(es_info, r.level);
        // A level of 0 in the table passes a null address in place of the specific info.
        ASSERT_EQ(dmux_es_mem_size(type, f, r.level ? es_info : 0, attr), 0u);
        // Each size is the kind's own figure plus a fixed 4368 bytes: for 0xBD with sub id 0,
        // 25600 + 4368 = 29968.
        EXPECT_EQ(be32_at(attr), r.want + 4368) << r.f1 << " " << r.f2;
    }
    put_be32(f, 0xBD), put_be32(f + 4, 0x10);
    EXPECT_EQ(dmux_es_mem_size(type, f, 0, attr), DMUX_E_ARG);
    EXPECT_EQ(dmux_query_attr(type, attr), 0u);
    EXPECT_EQ(be32_at(attr), 256u);
    // EnableEs with memory past guest space.
    const uint32_t r = test_scratch(8), c = test_scratch(8), o = test_scratch(8);
    put_be32(f, 0xE0), put_be32(f + 8, 1);
    put_be32(r, 0xFFFFF000u), put_be32(r + 4, 0x10000);
    put_be32(c, guest_fn(961, on_es));
    EXPECT_EQ(dmux_enable_es(d.handle, f, r, c, 0, o), DMUX_E_ARG);
    // No stream has been set, so the plain reset is refused, while the form with true is accepted.
    EXPECT_EQ(dmux_reset_stream(d.handle, false), DMUX_E_SEQ);
    EXPECT_EQ(dmux_reset_stream(d.handle, true), 0u);
    EXPECT_EQ(dmux_get_au(0x4444, o, 0, true), DMUX_E_ARG);
}

// All three calls are accepted, but only the first two write a line.
TEST_F(Dmux, SetStreamLogsTwice) {
    Demux d;
    const uint32_t s = test_scratch(16);
    CaptureStderr err;
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(dmux_set_stream(d.handle, s, 16, 0, 1), 0u);
        ASSERT_TRUE(dmux_wait_idle(d.handle, kDmuxIdleMs));
    }
    const std::string& t = err.text();
    size_t n = 0;
    for (size_t at = t.find("SetStream("); at != std::string::npos; at = t.find("SetStream(", at + 1))
        n++;
    EXPECT_EQ(n, 2u);
}

// Close gives up after its 2 s while a callback holds the thread 3 s: once the callback returns,
// the thread writes nothing and calls nothing for the closed demultiplexer.
TEST_F(Dmux, CloseTimingOutTouchesNothingAfter) {
    uint32_t es;
    uint32_t handle;
    std::vector<uint8_t> s;
    {
        Demux d;
        handle = d.handle;
        es = d.enable(0xBD, 0x00, 0);
        std::vector<uint8_t> a;
        for (int k = 0; k < 4; k++) {
            std::vector<uint8_t> f(16, 0x5A);
            f[0] = 0x0F, f[1] = 0xD0, f[2] = 0, f[3] = 0;
            a.insert(a.end(), f.begin(), f.end());
        }
        PsPacket p;
        p.stream_id = 0xBD, p.sub_id = 0, p.payload = a;
        s = ps_write_packs({p});
        const uint32_t g = test_scratch(static_cast<uint32_t>(s.size()));
        std::memcpy(vm_base + g, s.data(), s.size());
        // Set before the stream is given, so the first AU message is sure to park.
        g_hold = true;
        g_after_hold = 0;
        ASSERT_EQ(dmux_set_stream(handle, g, static_cast<uint32_t>(s.size()), 0, 0), 0u);
        std::unique_lock<std::mutex> lk(g_dmux_lock);
        ASSERT_TRUE(g_dmux_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_holding.load(); }));
        const uint32_t msg = handle + 16;
        // Marks the 16 bytes at handle + 16 and those at the ES handle. They are written before
        // the close, so a write by the close or by the released thread would show.
        std::memset(vm_base + msg, 0xEE, 16);
        std::memset(vm_base + es, 0xEE, 16);
        lk.unlock();
        // ~Demux closes here, with the callback still held.
    }
    const std::vector<uint8_t> mark(16, 0xEE);
    {
        std::lock_guard<std::mutex> hold(g_dmux_lock);
        // Cleared under the lock, so the change cannot slip in between the callback's test of
        // g_hold and its sleep and leave the wake-up unheard.
        g_hold = false;
        g_dmux_cv.notify_all();
    }
    // A new Open must not take the slot while its old thread is still busy; wait for the thread to
    // finish through an open of another slot.
    Demux other;
    EXPECT_NE(other.handle, 0u);
    for (int k = 0; k < 200 && g_after_hold.load() == 0; k++)
        std::this_thread::yield();
    ASSERT_TRUE(dmux_wait_idle(other.handle, kDmuxIdleMs));
    std::unique_lock<std::mutex> lk(g_dmux_lock);
    ASSERT_TRUE(g_dmux_cv.wait_for(lk, std::chrono::seconds(5), [] { return !g_holding.load(); }));
    lk.unlock();
    EXPECT_EQ(std::vector<uint8_t>(vm_base + handle + 16, vm_base + handle + 32), mark);
    EXPECT_EQ(std::vector<uint8_t>(vm_base + es, vm_base + es + 16), mark);
    EXPECT_EQ(g_after_hold.load(), 1);
    // The constructor of `other` emptied the list and `other` was given no stream, so an entry
    // here could come only from the closed demultiplexer.
    EXPECT_EQ(dmux_done_count(), 0u);
}

} // namespace

namespace {

// The sink's context is the test's counter; 1 tells the cutter that the AU was taken.
int count_au(void* ctx, DmuxCutter*, const DmuxAu&) {
    ++*static_cast<int*>(ctx);
    return 1;
}

// The assembly buffer never outgrows the data area: a video AU without an end is dropped, and the
// next delimiter starts cutting again.
TEST(DmuxCutter, BufferCappedAtTheDataArea) {
    int delivered = 0;
    DmuxSink sink{&delivered, nullptr, count_au, nullptr, nullptr};
    DmuxCutter c;
    c.kind = DMUX_KIND_H264;
    c.cap = 1000;
    // A 9-byte packet header with no optional fields, then 400 bytes of payload that open with a
    // delimiter.
    std::vector<uint8_t> pk(9 + 400, 0x55);
    pk[0] = 0, pk[1] = 0, pk[2] = 1, pk[3] = 0xE0, pk[6] = 0x81, pk[7] = 0, pk[8] = 0;
    pk[9] = 0, pk[10] = 0, pk[11] = 1, pk[12] = 0x09;
    CaptureStderr err;
    // Two payloads make 800 bytes and a third would make 1200, over the cap of 1000, so the AU is
    // dropped. The later packets have no delimiter and start nothing.
    for (int k = 0; k < 10; k++) {
        ASSERT_TRUE(dmux_feed(c, pk.data(), static_cast<uint32_t>(pk.size()), sink));
        EXPECT_LE(c.buf.size(), c.cap);
        pk[12] = 0x55; // no further delimiter
    }
    EXPECT_GE(c.dropped, 1u);
    EXPECT_EQ(delivered, 0);
    EXPECT_NE(err.text().find("exceeds its buffer"), std::string::npos);
    pk[12] = 0x09;
    // The first of these packets opens an AU and the delimiter of the second ends it, which gives
    // exactly one delivery.
    ASSERT_TRUE(dmux_feed(c, pk.data(), static_cast<uint32_t>(pk.size()), sink));
    ASSERT_TRUE(dmux_feed(c, pk.data(), static_cast<uint32_t>(pk.size()), sink));
    EXPECT_EQ(delivered, 1);
}

} // namespace
