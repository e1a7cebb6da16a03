#pragma once
// The scheduling trace's record array and its writer, apart from the process-wide instance so
// that tests can run them at a small size.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr uint32_t SCHED_TRACE_RECORDS = 4194304;
constexpr uint32_t SCHED_TRACE_VERSION = 1;
constexpr unsigned SCHED_TRACE_HEADER_BYTES = 16;

struct SchedTraceRecord {
    std::atomic<uint64_t> timestamp;  // nonzero once the record is complete
    uint16_t kind;
    uint16_t tag;
    uint32_t value;
};
static_assert(sizeof(SchedTraceRecord) == 16, "the file's record layout");
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct SchedTraceBuffer {
    SchedTraceRecord* records;
    uint32_t capacity;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> written{0};  // records already in the file
    std::mutex writing;     // the writer thread and the exit drain
    FILE* file = nullptr;
    std::atomic<bool>* on = nullptr;  // cleared when the array is full and written
};

void sched_trace_append(SchedTraceBuffer* b, uint16_t kind, uint32_t value, uint16_t tag, uint64_t timestamp);
// Writes the complete records after the last pass, up to the first one still being filled.
// Returns how many it wrote.
uint32_t sched_trace_write_pass(SchedTraceBuffer* b);
// At exit: waits up to `patience_ms` for records claimed but not yet complete, then writes them.
void sched_trace_drain(SchedTraceBuffer* b, int patience_ms);
bool sched_trace_write_header(FILE* f, uint64_t frequency);
// The writer's loop: a pass every `period_ms` until every record is written, then the full line.
void sched_trace_run_writer(SchedTraceBuffer* b, int period_ms);

// Opens the process's trace (sched_init_once, also with the policy off).
void sched_trace_open(const char* path);
