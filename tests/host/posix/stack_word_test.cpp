// A stack read of the watchdog's report or the sampler goes by a map read before the thread
// stopped: a page unmapped since then reads as 0, never as a fault in the reading thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "host/thread_sample.h"

TEST(StackWord, APageGoneSinceTheMapReadsAsZero) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const uintptr_t word = 0x1122334455667788u;
    std::memcpy(p, &word, sizeof word);
    auto at = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(host_stack_word(at), word);
    ASSERT_EQ(munmap(p, page), 0);
    EXPECT_EQ(host_stack_word(at), 0u);
}

// A run of words read at once gives each word a single read would: a page unmapped inside the run
// reads as 0 while the pages on either side still read whole.
TEST(StackWord, ARunReadsAroundAPageGone) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), words = page / sizeof(uintptr_t);
    auto* base = static_cast<uintptr_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(static_cast<void*>(base), MAP_FAILED);
    for (size_t i = 0; i < 3 * words; i++) base[i] = 0x5A00000000000000u + i;
    ASSERT_EQ(munmap(base + words, page), 0);
    // From the middle of the first page to the middle of the last.
    const size_t first = words / 2, n = 2 * words;
    std::vector<uintptr_t> run(n, ~uintptr_t{0});
    host_stack_words(reinterpret_cast<uintptr_t>(base + first), run.data(), n);
    for (size_t i = 0; i < n; i++) {
        size_t at = first + i;
        ASSERT_EQ(run[i], at / words == 1 ? 0u : base[at]) << "word " << at;
        ASSERT_EQ(run[i], host_stack_word(reinterpret_cast<uintptr_t>(base + at))) << "word " << at;
    }
    munmap(base, page);
    munmap(base + 2 * words, page);
}
