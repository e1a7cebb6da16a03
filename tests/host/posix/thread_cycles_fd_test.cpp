// The Linux cycle count's task-clock descriptor and page go with their thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "host/thread.h"

namespace {

// Every thread that reads its count and ends leaves no descriptor behind.
TEST(ThreadCycles, EndedThreadsLeaveNothingOpen) {
    const std::filesystem::path fds = "/proc/self/fd";
    auto open_now = [&] { return std::distance(std::filesystem::directory_iterator(fds), {}); };
    auto before = open_now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; i++)
        threads.emplace_back([] { host_thread_cycles_self(); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(open_now(), before);
}

} // namespace
