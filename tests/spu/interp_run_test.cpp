// The interpreter's run loop where it hands the step a program counter it did not compute itself.
#include <gtest/gtest.h>

#include <thread>

#include "host/thread.h"
#include "spu/interp/decode_cache.h"
#include "spu/interp/interp.h"
#include "spu_test_support.h"
#include "title/image/spu_asm.h"

namespace {

constexpr int32_t kTaskImage = 22;
constexpr uint32_t kTaskSyscall = 0xA70;

// The task system call returns to r0 & 0x3FFFF, which may lie inside a word: the run goes on with
// the word it lies in, and a relative branch there counts from the word's own address.
TEST(SpuInterpRun, ReturnInsideAWordRunsThatWord) {
    constexpr uint32_t kOrigin = 0x1000;
    title::SpuAssembler a(kOrigin);
    a.branch(title::SPU_OP_BR, 0, "target");
    a.stop(0x11);
    a.label("target");
    a.emit(title::spu_asm_ri("heqi", 0, 4, 0));
    TestSpu s(kTaskImage, kOrigin);
    std::vector<uint32_t> words = a.words();
    for (size_t i = 0; i < words.size(); i++)
        s.put32(kOrigin + 4 * static_cast<uint32_t>(i), words[i]);
    s->gpr[0][0] = kOrigin + 2;
    s->gpr[4][0] = 0;
    EXPECT_EQ(spu_interp_enter(s.get(), kTaskSyscall), SPU_STOP_HALT);
    EXPECT_EQ(s->status, uint32_t{SPU_STATUS_HALTED});
    EXPECT_EQ(s->pc, kOrigin + 8);
}

// A thread's decode cache goes with the thread, whoever started it and without an explicit release;
// one released before the end leaves nothing for the end to free (twice). Other threads may end
// meanwhile, so the count of ends that freed a cache is only seen to grow.
void take_cache(void* release_early) {
    EXPECT_NE(spu_interp_decode_cache(), nullptr);
    if (release_early) spu_interp_release_thread();
}

TEST(SpuInterpRun, AThreadsEndReleasesItsDecodeCache) {
    uint32_t before = spu_interp_decode_caches_freed_at_exit();
    std::thread t(take_cache, nullptr);
    t.join();
    EXPECT_GT(spu_interp_decode_caches_freed_at_exit(), before);
    before = spu_interp_decode_caches_freed_at_exit();
    ASSERT_TRUE(host_thread_start_detached(take_cache, nullptr, 1u << 20, "cache-test"));
    ASSERT_SOON(spu_interp_decode_caches_freed_at_exit() > before);
    static int early_mark;
    std::thread early(take_cache, &early_mark);
    early.join();
    ASSERT_TRUE(host_thread_start_detached(take_cache, &early_mark, 1u << 20, "cache-test"));
}

// A released cache is kept for the thread that takes one next, with the words its entries were
// decoded from: a step whose word differs refills its entry, one whose word matches runs it as is.
TEST(SpuInterpRun, AReleasedDecodeCacheIsTakenAgainWithItsEntries) {
    constexpr uint32_t kPc = 0x40;
    const uint32_t word = title::spu_asm_ri("heqi", 0, 4, 0);
    // An SPU thread of an earlier case that ends between the release and the take hands its own
    // cache over instead: a few tries.
    bool same = false;
    for (int k = 0; k < 3 && !same; k++)
        std::thread([&] {
            SpuDecodeEntry* first = spu_interp_decode_cache();
            ASSERT_NE(first, nullptr);
            spu_interp_fill(&first[kPc >> 2], word, kPc);
            spu_interp_release_thread();
            SpuDecodeEntry* again = spu_interp_decode_cache();
            same = again == first && again[kPc >> 2].word == word;
            spu_interp_release_thread();
        }).join();
    EXPECT_TRUE(same);
}

} // namespace
