// The input store: gaps, rewrites, the frame limit, and a rewrite read whole under a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "replay/store.h"
#include "replay_test_support.h"

namespace {

// Four different stick bytes, so that swapped axes make two records unequal.
NetInput press(uint16_t b) {
    return NetInput{b, 0x11, 0x22, 0x33, 0x44};
}

TEST(ReplayStore, AGapIsFilledWithNeutralInputsAndARewriteKeepsTheSecond) {
    rp::Store s;
    EXPECT_TRUE(s.put(0, press(1), press(2)));
    EXPECT_TRUE(s.put(5, press(3), press(4)));
    // The count is the highest frame written plus one, not the number of puts, and the rewrite of
    // frame 0 below leaves it at 6.
    EXPECT_EQ(s.frame_count(), 6u);
    NetInput in;
    for (uint32_t f = 1; f < 5; ++f) {
        EXPECT_EQ(*s.get(&in, 0, f), NET_INPUT_NEUTRAL);
        EXPECT_EQ(*s.get(&in, 1, f), NET_INPUT_NEUTRAL);
    }
    EXPECT_TRUE(s.put(0, press(7), press(8)));
    EXPECT_EQ(*s.get(&in, 0, 0), press(7));
    EXPECT_EQ(*s.get(&in, 1, 0), press(8));
    EXPECT_EQ(*s.get(&in, 1, 5), press(4));
    EXPECT_EQ(s.frame_count(), 6u);
}

TEST(ReplayStore, ChunkEdges) {
    rp::Store s;
    // The bound is inclusive, so the last put is the first frame of a third chunk.
    for (uint32_t f = 0; f <= 2 * rp::CHUNK_FRAMES; ++f)
        s.put(f, rpt::input_of(f, 0), rpt::input_of(f, 1));
    NetInput in;
    for (uint32_t f : {0u, rp::CHUNK_FRAMES - 1, rp::CHUNK_FRAMES, 2 * rp::CHUNK_FRAMES}) {
        EXPECT_EQ(*s.get(&in, 0, f), rpt::input_of(f, 0));
        EXPECT_EQ(*s.get(&in, 1, f), rpt::input_of(f, 1));
    }
}

TEST(ReplayStore, FramesPastTheLimitAreDropped) {
    rp::Store s;
    EXPECT_FALSE(s.put(rp::FRAMES_MAX, press(1), press(1)));
    // The largest frame number, where adding one would wrap to 0.
    EXPECT_FALSE(s.put(0xFFFFFFFF, press(1), press(1)));
    EXPECT_EQ(s.frame_count(), 0u);
    rp::Frozen view(&s, 0);
    EXPECT_EQ(view.frame_count(), 0u);
}

// A frame confirmed twice while a reader copies it: the reader sees one of the two records whole.
TEST(ReplayStore, ARewriteIsSeenWholeOrNotAtAll) {
    rp::Store s;
    // Each record repeats a single byte value, so a copy mixed from both equals neither.
    const NetInput a{0x1111, 0x11, 0x11, 0x11, 0x11}, b{0x2222, 0x22, 0x22, 0x22, 0x22};
    s.put(0, a, a);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> reads{0};
    std::thread reader([&] {
        NetInput in;
        while (!stop.load()) {
            s.get(&in, 0, 0);
            EXPECT_TRUE(in == a || in == b);
            reads.fetch_add(1);
        }
    });
    // Runs for at least 20000 rewrites, and longer if needed until the reader has made 1000 reads,
    // so a reader thread that starts late still overlaps the writes.
    for (int i = 0; i < 20000 || reads.load() < 1000; ++i)
        s.put(0, i & 1 ? a : b, a);
    // Must come before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
}

} // namespace
