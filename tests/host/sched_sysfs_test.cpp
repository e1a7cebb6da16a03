// The Linux host's readers of the kernel's text files, on missing and garbled contents.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/posix/sched_sysfs.h"

namespace {

TEST(HostSchedSysfs, Numbers) {
    // A number too big for 64 bits is still accepted and comes back as 2^53, while a minus sign is
    // refused.
    struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {{"42", true, 42}, {" 7\n", true, 7}, {"", false, 0},    {"x", false, 0},
                 {"-1", false, 0}, {"99999999999999999999999", true, uint64_t{1} << 53}};
    for (auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(sysfs_parse_u64(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The result is in units of 1024 bytes: 96M gives 96 * 1024 = 98304, and a bare 1048576 is
    // taken as bytes and gives 1024.
    struct {
        const char* text;
        bool ok;
        uint64_t kb;
    } sizes[] = {{"32768K", true, 32768}, {"96M", true, 98304}, {"1048576", true, 1024}, {"K", false, 0}, {"", false, 0}};
    for (auto& c : sizes) {
        uint64_t v = 0;
        EXPECT_EQ(sysfs_parse_size_kb(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.kb);
        }
    }
}

TEST(HostSchedSysfs, ProcessorLists) {
    // Processors past 255 are dropped without failing the text, so 200-300 keeps 200 to 255. A
    // backward range, a missing end or an empty item refuses the whole text.
    struct {
        const char* text;
        bool ok;
        std::vector<unsigned> has, lacks;
    } cases[] = {
        {"0-3,8", true, {0, 3, 8}, {4, 9}},
        {"0-7,16-23\n", true, {7, 16, 23}, {8, 24}},
        {"5", true, {5}, {4, 6}},
        {"200-300", true, {200, 255}, {199}},
        {"3-1", false, {}, {}},
        {"0-", false, {}, {}},
        {"a", false, {}, {}},
        {"1,,2", false, {}, {}},
        {"0-99999999999999999999", true, {0, 255}, {}},
    };
    for (auto& c : cases) {
        SysfsCpuSet set;
        EXPECT_EQ(sysfs_parse_cpu_list(c.text, &set), c.ok) << c.text;
        for (unsigned cpu : c.has) EXPECT_TRUE(set.has(cpu)) << c.text << " " << cpu;
        for (unsigned cpu : c.lacks) EXPECT_FALSE(set.has(cpu)) << c.text << " " << cpu;
        // One past the highest processor kept: the answer must be no, even after a range that ran
        // over it.
        EXPECT_FALSE(set.has(256));
    }
}

TEST(HostSchedSysfs, MissingFiles) {
    char line[64];
    EXPECT_FALSE(sysfs_read_line("/nonexistent/qvra/file", line, sizeof line));
    // /dev/null opens but ends at once, so a file without a line must fail as a missing one does.
    EXPECT_FALSE(sysfs_read_line("/dev/null", line, sizeof line));
}

} // namespace
