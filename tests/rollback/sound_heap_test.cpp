/*
 * Tests the allocator that serves the sound library from one fixed guest range, and the malloc and
 * free detours in front of it. The allocator tests work on a SoundHeap of their own and compare
 * its free ranges, block table and counters after the calls. A request that does not fit answers 0
 * and leaves the ranges as they were. The last test uses the process's heap with fake game
 * functions behind it, and checks that the caller's return address decides who serves a request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rollback/sound_heap.h"
#include "test_support.h"

namespace {

constexpr uint32_t kGameBlock = 0x00400000; // what the fake game allocator answers
constexpr uint32_t kInside = 0x00330000, kOutside = 0x00100000;

class SoundHeapCase : public testing::Test {
  protected:
    void SetUp() override { test_guest_memory(); }
    std::unique_ptr<SoundHeap> h = std::make_unique<SoundHeap>();
    // The block goes out through the pointer because the return value carries what the call
    // printed to stderr.
    std::string alloc_err(uint32_t size, uint32_t* out) {
        testing::internal::CaptureStderr();
        *out = rb_sound_heap_alloc(*h, size);
        return testing::internal::GetCapturedStderr();
    }
    // True only when every block is back and merged: free_ranges maps a start to a length, and one
    // entry must span the whole heap.
    bool single_range() const {
        return h->free_ranges.size() == 1 && h->free_ranges.begin()->first == RB_SNDHEAP_BASE &&
               h->free_ranges.begin()->second == RB_SNDHEAP_BYTES;
    }
};

TEST(SoundHeapRound, SizesRoundUpToSixteenInSixtyFourBits) {
    struct Case {
        uint32_t size;
        uint64_t rounded;
    };
    // A request for 0 still takes 16 bytes, so it gets an address of its own. 0xFFFFFFF1 rounds up
    // to 0x100000000, which needs the 64-bit result; in 32 bits it would be 0.
    for (Case c :
         {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{0x7FFFF1, 0x800000},
          Case{0xFFFFFFF0, 0xFFFFFFF0}, Case{0xFFFFFFF1, 0x100000000}, Case{0xFFFFFFFF, 0x100000000}})
        EXPECT_EQ(rb_sound_heap_round(c.size), c.rounded) << std::hex << c.size;
}

TEST_F(SoundHeapCase, SmallRequestsTakeWholeSixteenByteBlocks) {
    // The declarators run left to right, so the addresses follow from the sizes: 0 takes 16 bytes,
    // 17 takes 32, and the third block starts at 16 + 32 = 48.
    uint32_t a = rb_sound_heap_alloc(*h, 0), b = rb_sound_heap_alloc(*h, 17), c = rb_sound_heap_alloc(*h, 1);
    EXPECT_EQ(a, RB_SNDHEAP_BASE);
    EXPECT_EQ(b, RB_SNDHEAP_BASE + 16);
    EXPECT_EQ(c, RB_SNDHEAP_BASE + 48);
    EXPECT_EQ(h->blocks[b], 32u);
    EXPECT_EQ(h->in_use, 64u);
    EXPECT_EQ(h->allocations, 3u);
}

TEST_F(SoundHeapCase, FreedNeighboursMergeInEitherOrder) {
    for (bool low_first : {true, false}) {
        h = std::make_unique<SoundHeap>();
        // The sizes round to 112, 208 and 48. While c is held it parts the freed 320 bytes at a
        // from the tail of the heap, hence two free ranges; releasing c joins both sides into one.
        uint32_t a = rb_sound_heap_alloc(*h, 100), b = rb_sound_heap_alloc(*h, 200),
                 c = rb_sound_heap_alloc(*h, 40);
        ASSERT_TRUE(rb_sound_heap_release(*h, low_first ? a : b));
        ASSERT_TRUE(rb_sound_heap_release(*h, low_first ? b : a));
        ASSERT_EQ(h->free_ranges.size(), 2u);
        EXPECT_EQ(h->free_ranges.at(a), 112u + 208u);
        EXPECT_EQ(h->peak, 112u + 208u + 48u);
        ASSERT_TRUE(rb_sound_heap_release(*h, c));
        EXPECT_TRUE(single_range()) << "low first " << low_first;
        EXPECT_EQ(h->in_use, 0u);
        EXPECT_EQ(h->frees, 3u);
    }
}

TEST_F(SoundHeapCase, RequestsThatDoNotFitFallBackWithOneLine) {
    struct Case {
        uint32_t size;
        const char* line;
    };
    // Only the first shortfall prints the line, but each one raises the fallback count.
    const Case cases[] = {
        {9 * 1024 * 1024,
         "[rb] sound heap: no room for 0x900000 bytes (0 KB in use) -- this block and any other that "
         "does not fit come from the C library heap\n"},
        {9 * 1024 * 1024, ""},
        {0xFFFFFFFF, ""}, // a size rounded in 32 bits would wrap to a 0-byte block here
        {0xFFFFFFF8, ""},
    };
    uint64_t fallbacks = 0;
    for (const Case& c : cases) {
        // Starts at 1 so that the 0 checked below must come from the call.
        uint32_t out = 1;
        EXPECT_EQ(alloc_err(c.size, &out), c.line) << std::hex << c.size;
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(h->fallbacks, ++fallbacks);
    }
    EXPECT_TRUE(single_range());
    EXPECT_TRUE(h->blocks.empty());
    uint32_t whole = 0;
    // A request for exactly the heap's size still fits, which also shows that the failed ones took
    // nothing.
    EXPECT_EQ(alloc_err(RB_SNDHEAP_BYTES, &whole), "");
    EXPECT_EQ(whole, RB_SNDHEAP_BASE);
}

TEST_F(SoundHeapCase, AnAddressInsideABlockIsIgnoredWithALine) {
    uint32_t a = rb_sound_heap_alloc(*h, 64);
    testing::internal::CaptureStderr();
    // Only a block's first address releases it; the refused free leaves the block in place and is
    // not counted in the statistics below.
    EXPECT_FALSE(rb_sound_heap_release(*h, a + 8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rb] sound heap: free of 7F000008, which is not a block of it -- ignored\n");
    EXPECT_EQ(h->blocks.size(), 1u);
    char line[256];
    rb_sound_heap_stats_of(*h, line, sizeof line);
    // Kilobytes are rounded down, so the 64 bytes in use show as 0 KB.
    EXPECT_STREQ(line,
                 "0 KB in use (peak 0 KB) in 1 blocks, 1 allocations, 0 frees, 0 from the C library heap for "
                 "want of room");
}

// Each thread fills its blocks with its own number, t + 1, and checks those bytes 16 rounds later,
// just before the release. Had two threads been given the same bytes, one would find the other's
// number there. At most 64 blocks of up to 704 bytes are held at once, far below the heap's size.
TEST_F(SoundHeapCase, ThreadsAtOnceNeverShareABlock) {
    constexpr int kThreads = 4, kRounds = 2000, kHeld = 16;
    std::vector<std::thread> threads;
    std::atomic<int> overlaps{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            uint32_t held[kHeld] = {};
            uint32_t sizes[kHeld] = {};
            for (int i = 0; i < kRounds; ++i) {
                int k = i % kHeld;
                if (held[k]) {
                    for (uint32_t b = 0; b < sizes[k]; ++b)
                        if (vm_base[held[k] + b] != uint8_t(t + 1)) overlaps.fetch_add(1);
                    rb_sound_heap_release(*h, held[k]);
                }
                sizes[k] = 1 + (i * 37 + t * 11) % 700;
                held[k] = rb_sound_heap_alloc(*h, sizes[k]);
                if (held[k]) std::memset(vm_base + held[k], t + 1, sizes[k]);
            }
            // The blocks still held must go back too, or the single free range checked at the end
            // could not form.
            for (uint32_t a : held)
                if (a) rb_sound_heap_release(*h, a);
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_TRUE(single_range());
    EXPECT_EQ(h->in_use, 0u);
    EXPECT_EQ(h->allocations, h->frees);
}

// --- the detours, on the process's heap ---

uint32_t g_game_frees = 0;
// Guest calls take their first argument in gpr[3] and return their result there.
void game_malloc(PpuContext* ctx) {
    ctx->gpr[3] = kGameBlock;
}
void game_free(PpuContext*) {
    ++g_game_frees;
}

TEST_F(SoundHeapCase, OnlyTheSoundLibrarysCallersUseTheBlock) {
    SoundHeap& g = rb_sound_heap();
    // This heap belongs to the process, so the flag and both game functions are saved here and put
    // back at the end.
    bool was_enabled = g.enabled;
    PpuHostFunction was_malloc = g.game_malloc, was_free = g.game_free;
    g.enabled = true;
    g.code_start = RB_SOUND_CODE_START_US;
    g.code_end = RB_SOUND_CODE_END_US;
    g.game_malloc = game_malloc;
    g.game_free = game_free;
    g_game_frees = 0;
    struct Case {
        uint32_t lr;
        bool from_heap;
    };
    // The code range includes its start and excludes its end. The two callers outside it get the
    // fake's block, and their frees make the count of 2.
    for (Case c : {Case{kInside, true}, Case{kOutside, false}, Case{RB_SOUND_CODE_END_US, false},
                   Case{RB_SOUND_CODE_START_US, true}}) {
        PpuContext ctx = test_guest_context();
        ctx.lr = c.lr;
        ctx.gpr[3] = 24;
        rb_sound_malloc(&ctx);
        uint32_t block = static_cast<uint32_t>(ctx.gpr[3]);
        EXPECT_EQ(block != kGameBlock, c.from_heap) << std::hex << c.lr;
        // The same context goes on to the free, so the block malloc left in gpr[3] is now its
        // argument. The heap's free answers 0, while the fake leaves gpr[3] as it was.
        rb_sound_free(&ctx);
        EXPECT_EQ(ctx.gpr[3], c.from_heap ? 0u : kGameBlock);
    }
    EXPECT_EQ(g_game_frees, 2u);
    g.enabled = was_enabled;
    g.game_malloc = was_malloc;
    g.game_free = was_free;
}

} // namespace
