// Streams no title should write: random words, huge counts, wild jumps and calls, acquires never
// met, blocks at the top of guest and IO space. Every pass ends within its budget and never waits;
// the sanitizer build sees that nothing outside guest memory is read or written.
#include "display/live_draw_state.h"
#include "gcm_test_support.h"

namespace {

constexpr uint32_t kWords = 0x4000;
constexpr uint32_t kBudget = 4096;
constexpr int kSeeds = 48;
constexpr int kPasses = 4;

struct Random {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
};

// Mostly plausible command words, with enough garbage to reach every branch of the decoder.
uint32_t random_word(Random& r) {
    switch (r.next() % 9) {
    case 0: return r.next();
    case 1: return fifo_jump(r.next() % (3 * MB));
    case 2: return fifo_call(r.next() % (3 * MB));
    case 3: return FIFO_RET;
    case 4: return (r.next() & 1 ? FIFO_QUEUED_FLIP : FIFO_FLIP_WORD) | (r.next() & 0xFF);
    case 5: return fifo_header(r.next() & FIFO_METHOD_MASK, r.next() & FIFO_COUNT_MASK, r.next() & 7, r.next() & 1);
    case 6: return fifo_header(RSX_FIFO_SEMAPHORE_OFFSET + 4 * (r.next() % 3), 1 + r.next() % 3);
    case 7: return fifo_header(r.next() % 2 ? RSX_BEGIN_END : RSX_DRAW_ARRAYS, 1 + r.next() % 3);
    default: return fifo_header(r.next() & FIFO_METHOD_MASK, r.next() & 3, r.next() & 1);
    }
}

class FifoGarbage : public testing::TestWithParam<int> {
protected:
    BackendRecorder rec;
    RsxBackendOps ops = rec.table();
    void SetUp() override {
        gcm_test_fresh();
        rsx_set_backend_ops(&ops);
    }
    void TearDown() override {
        rsx_set_backend_ops(nullptr);
        display_live_draw_active.store(0);
    }
};

TEST_P(FifoGarbage, EveryPassEndsWithinItsBudget) {
    Random r{0x9E3779B97F4A7C15ull * static_cast<uint64_t>(GetParam() + 1)};
    fifo_test_reset(r.next() % (2 * MB) & ~3u);
    gcm_state.walk_budget.set(kBudget);
    gcm_state.queued_flips.set(static_cast<int32_t>(r.next() % 2));
    display_live_draw_active.store(GetParam() % 2);
    FifoWriter f;
    for (uint32_t i = 0; i < kWords; i++) f.word(random_word(r));
    FifoWriter::put_at(r.next() % 4 ? r.next() % (kWords * 4) : r.next());
    for (int pass = 0; pass < kPasses; pass++) {
        uint32_t before = gcm_state.walker.step_next;
        fifo_pass();
        EXPECT_LE(gcm_state.walker.step_next - before, kBudget) << "seed " << GetParam() << " pass " << pass;
        gcm_state.flip_held.set(0);  // as the ticker does once it presented
        rec.calls.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FifoGarbage, testing::Range(0, kSeeds));

// A block whose words run from the last page of guest memory past the end of the IO space.
TEST_F(FifoGarbage, BlocksAtTheTopOfGuestAndIoSpace) {
    ASSERT_EQ(cellGcmMapEaIoAddress(0xFFF00000, 0x0FF00000, MB), GCM_OK);
    constexpr uint32_t header_io = 0x0FFFFFF8;
    vm_write32(0xFFFFFFF8, fifo_header(RSX_TRANSFORM_PROGRAM, FIFO_COUNT_MASK));
    vm_write32(0xFFFFFFFC, 0x5A5A5A5A);
    uint32_t after = header_io + 4 + 4 * FIFO_COUNT_MASK;
    fifo_test_reset(header_io);
    FifoWriter::put_at(after);
    fifo_pass();
    EXPECT_EQ(gcm_state.walker_get.get(), after);
    EXPECT_EQ(walker_state().vp_ucode_bytes, 4u);
    EXPECT_EQ(walker_state().vp_ucode[0], 0x5A5A5A5Au);
    // The last word of the IO space, walked as a header whose block would leave the space.
    fifo_test_reset(0x0FFFFFFC);
    vm_write32(0xFFFFFFFC, fifo_header(RSX_TRANSFORM_PROGRAM, 1));
    FifoWriter::put_at(0x10000004);
    fifo_pass();
    EXPECT_EQ(gcm_state.walker_get.get(), 0x10000004u);
    EXPECT_EQ(walker_state().vp_ucode_bytes, 0u);
}

// Unaligned get and put: both are taken at the word boundary below them. The header straddling
// the page end reads as 0x0B800000 at MB, whose block runs past put: the walk waits there.
TEST_F(FifoGarbage, UnalignedPositions) {
    fifo_test_reset(MB - 2);
    EXPECT_EQ(gcm_state.walker_get.get(), MB - 4);
    vm_write32(TEST_IO_AREA + MB - 2, fifo_header(RSX_TRANSFORM_PROGRAM, 4));
    FifoWriter::put_at(MB + 0x101);
    for (int pass = 0; pass < 6; pass++) fifo_pass();
    EXPECT_EQ(gcm_state.walker_get.get(), MB);
    FifoWriter::put_at(MB + 0x1000);
    fifo_pass();
    EXPECT_EQ(gcm_state.walker_get.get(), MB + 0x1000);
}

} // namespace
