#pragma once
// The training trace (QV_TRAINING_TRACE): a record a frame of the game words the overlay reads and
// of extra ranges the user names, for comparing runs offline.
#include <cstdint>
#include <cstdio>

constexpr int TRAINING_TRACE_RANGES_MAX = 8;
constexpr uint32_t TRAINING_TRACE_ADDRESS_MIN = 0x10000, TRAINING_TRACE_LENGTH_MAX = 0x1000000;
constexpr uint64_t TRAINING_TRACE_END_MAX = 0xF0000000;

struct TrainingTraceRange {
    uint32_t address = 0, length = 0, period = 1;
};

// "address:length[:period]" items (hexadecimal, the period decimal) separated by commas or
// blanks: at most 8 kept, each above 0xFFFF, 1..0x1000000 long and ending at or below 0xF0000000.
int training_trace_ranges_parse(const char* text, TrainingTraceRange (&out)[TRAINING_TRACE_RANGES_MAX]);

struct TrainingTrace {
    bool read = false;
    std::FILE* file = nullptr;
    uint32_t record = 0;
    TrainingTraceRange ranges[TRAINING_TRACE_RANGES_MAX];
    int range_count = 0;
};
extern TrainingTrace training_trace;

// One record when tracing; opens the file on first use (US build only).
void training_trace_frame();
// Writes record `n` of guest memory into `f`; pages that cannot be read are written as zeros.
void training_trace_write(std::FILE* f, uint32_t n, const TrainingTraceRange* ranges, int count);
void training_trace_reset();
