// The training trace's ranges as a user types them, and one record's layout.
#include "control/training_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "test_support.h"

namespace {

// Numbers are hex and a missing period means 1. The lowest address taken is 0x10000, and a range
// may end at 0xF0000000 but not past it: 0xEFFFFFF0 + 0x10 fits, + 0x11 does not. A bad item is
// dropped on its own, so the good one after "10000000:zz" still counts. The ninth range in the
// last case finds no room and is left out.
TEST(TrainingTrace, RangesTable) {
    struct Case {
        const char* text;
        std::vector<std::vector<uint32_t>> want; // address, length, period
    };
    const Case cases[] = {
        {"10090030:800", {{0x10090030, 0x800, 1}}},
        {"10090030:800:4, 10090900:10", {{0x10090030, 0x800, 4}, {0x10090900, 0x10, 1}}},
        {"FFFF:10", {}},
        {"10000:10", {{0x10000, 0x10, 1}}},
        {"10000000:0", {}},
        {"10000000:1000001", {}},
        {"EFFFFFF0:10", {{0xEFFFFFF0, 0x10, 1}}},
        {"EFFFFFF0:11", {}},
        {"FFFFFFFF:FFFFFFFF", {}},
        {"FFFFFFFFFFFFFFFF:2", {}},
        {"10000000:10:0", {}},
        {"10000000", {}},
        {"10000000:zz 10000000:4", {{0x10000000, 4, 1}}},
        {"1x0000:4", {}},
        {"", {}},
        {"10000:1 10000:2 10000:3 10000:4 10000:5 10000:6 10000:7 10000:8 10000:9",
         {{0x10000, 1, 1},
          {0x10000, 2, 1},
          {0x10000, 3, 1},
          {0x10000, 4, 1},
          {0x10000, 5, 1},
          {0x10000, 6, 1},
          {0x10000, 7, 1},
          {0x10000, 8, 1}}},
    };
    for (const Case& c : cases) {
        TrainingTraceRange r[TRAINING_TRACE_RANGES_MAX];
        // Only the first n entries are read, because n is what the parser reports as filled.
        int n = training_trace_ranges_parse(c.text, r);
        std::vector<std::vector<uint32_t>> got;
        for (int i = 0; i < n; i++)
            got.push_back({r[i].address, r[i].length, r[i].period});
        EXPECT_EQ(got, c.want) << c.text;
    }
    TrainingTraceRange r[TRAINING_TRACE_RANGES_MAX];
    EXPECT_EQ(training_trace_ranges_parse(nullptr, r), 0);
}

TEST(TrainingTrace, ARecordHoldsItsMarkNumberAndRanges) {
    test_guest_memory();
    std::FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    TrainingTraceRange extra[2] = {{0x10100000, 0x10, 1}, {0x10100000, 0x20, 2}};
    training_trace_write(f, 3, extra, 2);
    long size = std::ftell(f);
    // Record number 3 is no multiple of the second range's period 2, so its 0x20 bytes are missing
    // from the sum while the 0x10 of the first are in it.
    EXPECT_EQ(size, 8 + 0x4000 + 0x60 + 0x200 + 8 + 0x10) << "the second range's period does not divide 3";
    // A stream that was written needs a reposition before it can be read, and the head is at the
    // start.
    std::rewind(f);
    unsigned char head[8];
    ASSERT_EQ(std::fread(head, 1, 8, f), 8u);
    // Four mark bytes, then the record number 3 with its low byte first.
    EXPECT_EQ(std::vector<unsigned char>(head, head + 8),
              (std::vector<unsigned char>{0x31, 0x43, 0x52, 0x54, 3, 0, 0, 0}));
    std::fclose(f);
}

} // namespace
