#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <thread>

#include "host/sched.h"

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

// A thread started by a raised thread begins at normal priority, as new threads do on Windows.
TEST(HostSched, ThreadsBeginNormal) {
    std::thread([] {
        if (!host_sched_set_priority(2)) return;  // raising needs a privilege this user lacks
        std::thread([] {
            host_sched_thread_begin();
            EXPECT_EQ(host_sched_get_priority(), 0);
        }).join();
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


} // namespace
