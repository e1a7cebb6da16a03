// A stack read of the watchdog's report or the sampler goes by a map read before the thread
// stopped: a page unmapped since then reads as 0, never as a fault in the reading thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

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
