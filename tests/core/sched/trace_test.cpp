#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/core/sched/sched.h"
#include "src/core/sched/sched_trace.h"
#include "test_support.h"

namespace {

std::string trace_temp_path(const char* leaf) {
    return testing::TempDir() + leaf;
}

std::vector<unsigned char> read_all(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    return bytes;
}

uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A trace of a few records, written to its own file.
struct SmallTrace {
    std::vector<SchedTraceRecord> records;
    SchedTraceBuffer buffer;
    std::atomic<bool> on{true};
    std::string path;
    explicit SmallTrace(uint32_t capacity, const char* leaf)
        : records(capacity), path(trace_temp_path(leaf)) {
        buffer.records = records.data();
        buffer.capacity = capacity;
        buffer.file = std::fopen(path.c_str(), "wb");
        buffer.on = &on;
        sched_trace_write_header(buffer.file, 1000000000);
    }
    ~SmallTrace() { std::fclose(buffer.file); }
    // The value fields of the records in the file, in file order.
    std::vector<uint32_t> values() const {
        std::vector<unsigned char> bytes = read_all(path);
        std::vector<uint32_t> v;
        for (size_t at = SCHED_TRACE_HEADER_BYTES; at + 16 <= bytes.size(); at += 16) v.push_back(static_cast<uint32_t>(le(&bytes[at + 12], 4)));
        return v;
    }
};

TEST(SchedTrace, FileLayout) {
    SmallTrace t(8, "trace_layout.bin");
    sched_trace_append(&t.buffer, 15, 0xABCD1234, 7, 0);
    sched_trace_append(&t.buffer, 4, 141, 0x105, 123456789);
    EXPECT_EQ(sched_trace_write_pass(&t.buffer), 2u);
    std::vector<unsigned char> b = read_all(t.path);
    ASSERT_EQ(b.size(), 16u + 16u * 2);
    EXPECT_EQ(std::memcmp(b.data(), "HSTR", 4), 0);
    EXPECT_EQ(le(&b[4], 4), 1u);
    EXPECT_EQ(le(&b[8], 8), 1000000000u);
    struct {
        uint64_t timestamp;
        uint16_t kind, tag;
        uint32_t value;
    } want[] = {{1, 15, 7, 0xABCD1234}, {123456789, 4, 0x105, 141}};  // a time of 0 is stored as 1
    for (int i = 0; i < 2; ++i) {
        const unsigned char* r = &b[16 + 16 * i];
        EXPECT_EQ(le(r, 8), want[i].timestamp);
        EXPECT_EQ(le(r + 8, 2), want[i].kind);
        EXPECT_EQ(le(r + 10, 2), want[i].tag);
        EXPECT_EQ(le(r + 12, 4), want[i].value);
    }
}

// A producer pre-empted between its claim and its time stamp holds the writer back at its slot;
// once it completes, the next pass writes it and what followed, in slot order.
TEST(SchedTrace, PreemptedProducerKeepsSlotOrder) {
    SmallTrace t(8, "trace_order.bin");
    sched_trace_append(&t.buffer, 1, 10, 1, 5);
    uint32_t slot = t.buffer.next.fetch_add(1);  // claimed, not yet filled
    sched_trace_append(&t.buffer, 1, 30, 1, 7);
    EXPECT_EQ(sched_trace_write_pass(&t.buffer), 1u);
    EXPECT_EQ(sched_trace_write_pass(&t.buffer), 0u);
    t.buffer.records[slot].value = 20;
    t.buffer.records[slot].timestamp.store(6);
    EXPECT_EQ(sched_trace_write_pass(&t.buffer), 2u);
    EXPECT_EQ(t.values(), (std::vector<uint32_t>{10, 20, 30}));
}

// The writer stops at the capacity with its line; appends after it are dropped.
TEST(SchedTrace, FullTraceStops) {
    SmallTrace t(4, "trace_full.bin");
    for (uint32_t v = 0; v < 6; ++v) sched_trace_append(&t.buffer, 3, v, 1, 1 + v);
    testing::internal::CaptureStderr();
    sched_trace_run_writer(&t.buffer, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sched] trace full (4 records), stopped\n");
    EXPECT_FALSE(t.on.load());
    sched_trace_append(&t.buffer, 3, 99, 1, 1);
    EXPECT_EQ(sched_trace_write_pass(&t.buffer), 0u);
    EXPECT_EQ(t.values(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(read_all(t.path).size(), 16u + 16u * 4);
}

// At exit the drain waits for a claimed record to complete rather than lose it.
TEST(SchedTrace, ExitDrainKeepsClaimedRecords) {
    SmallTrace t(8, "trace_drain.bin");
    sched_trace_append(&t.buffer, 2, 1, 1, 1);
    uint32_t slot = t.buffer.next.fetch_add(1);
    std::atomic<bool> draining{false};
    std::thread late([&] {
        while (!draining.load()) std::this_thread::yield();
        t.buffer.records[slot].value = 2;
        t.buffer.records[slot].timestamp.store(2);
    });
    draining.store(true);
    sched_trace_drain(&t.buffer, 10000);
    late.join();
    EXPECT_EQ(t.values(), (std::vector<uint32_t>{1, 2}));
}

TEST(SchedTrace, ManyProducersLoseNothing) {
    constexpr uint32_t kEach = 2000, kThreads = 4;
    SmallTrace t(kEach * kThreads, "trace_many.bin");
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kThreads; ++p)
        producers.emplace_back([&t, p] {
            for (uint32_t i = 0; i < kEach; ++i) sched_trace_append(&t.buffer, 1, p * kEach + i, static_cast<uint16_t>(p), 1);
        });
    for (auto& p : producers) p.join();
    sched_trace_drain(&t.buffer, 1000);
    std::vector<uint32_t> v = t.values();
    std::sort(v.begin(), v.end());
    ASSERT_EQ(v.size(), kEach * kThreads);
    for (uint32_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i);
}

// Off unless the setting names a file; appends then cost a flag test and leave nothing behind.
TEST(SchedTrace, OffWithoutTheSetting) {
    RUN_ISOLATED({}, [] {
        sched_init_once();
        sched_trace_tid(1, 1, 1);
        sched_trace_at(1, 1, 1, 1);
        sched_trace_stamped(1, 1, 1);
        return !sched_trace_on.load();
    });
    std::string path = trace_temp_path("trace_unwritable/none/x.bin");
    RUN_ISOLATED(({{"PS3_SCHED_TRACE", path.c_str()}}), [] {
        sched_init_once();
        return !sched_trace_on.load();
    });
}

// With the policy off the trace still runs; the process's tags are those of the thread roles.
TEST(SchedTrace, ProcessTraceWithPolicyOff) {
    std::string path = trace_temp_path("trace_process.bin");
    std::remove(path.c_str());
    RUN_ISOLATED_MATCHING(({{"PS3_SCHED_TRACE", path.c_str()}, {"PS3_SCHED", "0"}}),
                          "\\[sched\\] trace -> .*trace_process.bin\n\\[sched\\] PS3_SCHED=0: stock thread scheduling\n", [] {
        sched_init_once();
        ISO_CHECK(sched_trace_on.load());
        sched_apply_thread_policy(SCHED_ROLE_AUDIO, 0, "audio-mix");
        sched_trace(6, 60);
        sched_set_trace_tag(42);
        sched_trace_stamped(7, 70, 1234);
        std::exit(0);  // the exit drain writes both
    });
    std::vector<unsigned char> b = read_all(path);
    ASSERT_EQ(b.size(), 16u + 32u);
    EXPECT_EQ(le(&b[16 + 10], 2), 0x105u);
    EXPECT_EQ(le(&b[32], 8), 1234u);
    EXPECT_EQ(le(&b[32 + 10], 2), 42u);
}

} // namespace
