#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <thread>
#include <vector>

#include "host/sched.h"

#if !defined(_WIN32)
#include "host/posix/sched_sysfs.h"
#endif

namespace {

// The running machine as the host describes it: whatever it is, the description is consistent.
TEST(HostSched, MachineDescriptionIsConsistent) {
    static SchedMachine m;
    host_sched_read_machine(&m);
    ASSERT_GE(m.set_count, 0);
    ASSERT_LE(m.set_count, HOST_CPU_SETS_MAX);
    EXPECT_NE(m.affinity | m.active, 0u);
    for (int i = 0; i < m.set_count; ++i)
        for (int k = i + 1; k < m.set_count; ++k) EXPECT_NE(m.sets[i].id, m.sets[k].id);
    if (m.set_count) {
        EXPECT_GE(m.cores, 1);
        EXPECT_LE(m.cores, m.set_count);
    }
}

// Lowering is always permitted and reads back; setting a thread's processors to all of them too.
TEST(HostSched, ThreadSettingsOnAThreadOfItsOwn) {
    std::thread([] {
        EXPECT_TRUE(host_sched_set_priority(-1));
        EXPECT_EQ(host_sched_get_priority(), -1);
        EXPECT_FALSE(host_sched_set_priority(7));  // no such priority: refused, not guessed
        static SchedMachine m;
        host_sched_read_machine(&m);
        uint32_t ids[HOST_CPU_SETS_MAX];
        for (int i = 0; i < m.set_count; ++i) ids[i] = m.sets[i].id;
        if (m.set_count) {
            EXPECT_NE(host_sched_set_thread_cpu_sets(ids, m.set_count), 0);
        }
        EXPECT_TRUE(host_sched_set_description("a-name-longer-than-fifteen-bytes"));
        EXPECT_TRUE(host_hires_wait(100));
        EXPECT_TRUE(host_hires_wait(0));
    }).join();
}

TEST(HostSched, MachineFactsNeverFail) {
    HostPowerStatus s;
    if (host_power_status(&s)) {
        EXPECT_GE(s.ac, -1);
        EXPECT_LE(s.percent, 100);
    }
    char text[160];
    host_power_plan_name(text, sizeof text);
    host_cpu_name(text, sizeof text);
    uint32_t max = 0, limit = 0;
    if (host_cpu_clock_limits(&max, &limit)) {
        EXPECT_GT(max, 0u);
    }
    EXPECT_GE(host_cpu_count(), 1);
    uint64_t busy = 0, process = 0;
    EXPECT_TRUE(host_cpu_times(&busy, &process));
}

#if !defined(_WIN32)
TEST(HostSchedSysfs, Numbers) {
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
        EXPECT_FALSE(set.has(256));
    }
}

TEST(HostSchedSysfs, MissingFiles) {
    char line[64];
    EXPECT_FALSE(sysfs_read_line("/nonexistent/qvra/file", line, sizeof line));
    EXPECT_FALSE(sysfs_read_line("/dev/null", line, sizeof line));
}
#endif

} // namespace
