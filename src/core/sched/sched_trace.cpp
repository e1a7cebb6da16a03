/*
 * Records scheduling events in a fixed buffer and writes them to a file from a background thread.
 * Appending threads each take their own slot without a lock, fill it and publish it by storing the
 * timestamp last. The writer passes the finished records on in order until the buffer is full, and
 * a drain at exit writes what is left within a short time limit. sched_trace_open must fill
 * g_trace before it raises the flag that lets events in.
 */
#include "src/core/sched/sched_trace.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/process.h"
#include "host/thread.h"
#include "src/core/calls/call_watch.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_state.h"

std::atomic<bool> sched_trace_on{false};

namespace {

constexpr int kWriterPeriodMs = 250;
constexpr int kExitPatienceMs = 100;
constexpr size_t kWriterStack = 256 * 1024;

SchedTraceBuffer g_trace;

void writer(void*) {
    sched_apply_thread_policy(SCHED_ROLE_BG, 0, "sched-trace");
    sched_trace_run_writer(&g_trace, kWriterPeriodMs);
}

void drain_at_exit() { sched_trace_drain(&g_trace, kExitPatienceMs); }

// Shifting fixes the byte order whatever the processor's own: 0x1234 in four bytes is 34 12 00 00.
void put_le(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

void sched_trace_append(SchedTraceBuffer* b, uint16_t kind, uint32_t value, uint16_t tag, uint64_t timestamp) {
    // The counter keeps rising after the buffer is full and the extra events are dropped, which is
    // why readers of `next` cap it at the capacity.
    uint32_t index = b->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= b->capacity) return;
    SchedTraceRecord& r = b->records[index];
    r.kind = kind;
    r.tag = tag;
    r.value = value;
    // A zero timestamp means unfinished, so a real zero is stored as 1. The release order makes
    // the fields above visible to the writer's acquire load.
    r.timestamp.exchange(timestamp ? timestamp : 1, std::memory_order_release);
}

uint32_t sched_trace_write_pass(SchedTraceBuffer* b) {
    // The writer thread and the exit drain can meet here; without the lock both could write the
    // same records.
    std::lock_guard<std::mutex> hold(b->writing);
    uint32_t end = std::min(b->next.load(std::memory_order_relaxed), b->capacity);
    // The run ends at the first unfinished record: with 0 to 4 and 6 finished but 5 not, only 0 to
    // 4 are written and 6 waits.
    uint32_t from = b->written, upto = from;
    while (upto < end && b->records[upto].timestamp.load(std::memory_order_acquire) != 0) ++upto;
    if (upto > from) {
        std::fwrite(&b->records[from], sizeof(SchedTraceRecord), upto - from, b->file);
        std::fflush(b->file);
        b->written.store(upto);
    }
    return upto - from;
}

void sched_trace_run_writer(SchedTraceBuffer* b, int period_ms) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        sched_trace_write_pass(b);
        if (b->written.load() >= b->capacity) break;
    }
    std::fprintf(stderr, "[sched] trace full (%u records), stopped\n", b->capacity);
    b->on->store(false);
}

// The target is fixed on entry, so events appended during the drain do not prolong it. The time
// limit covers a thread that took a slot but never finishes it.
void sched_trace_drain(SchedTraceBuffer* b, int patience_ms) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    uint32_t end = std::min(b->next.load(), b->capacity);
    for (;;) {
        sched_trace_write_pass(b);
        if (b->written.load() >= end || std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::yield();
    }
}

bool sched_trace_write_header(FILE* f, uint64_t frequency) {
    unsigned char h[SCHED_TRACE_HEADER_BYTES];
    std::memcpy(h, "HSTR", 4);
    put_le(h + 4, SCHED_TRACE_VERSION, 4);
    put_le(h + 8, frequency, 8);
    return std::fwrite(h, 1, sizeof h, f) == sizeof h && std::fflush(f) == 0;
}

void sched_trace_open(const char* path) {
    // Committed at once and touched, so that appends never fault.
    auto* records = new (std::nothrow) SchedTraceRecord[SCHED_TRACE_RECORDS]();
    FILE* f = records ? std::fopen(path, "wb") : nullptr;
    // On failure the flag stays off and the buffer is released; deleting a null pointer is
    // harmless.
    if (!f || !sched_trace_write_header(f, static_cast<uint64_t>(sched_qpc_frequency()))) {
        if (f) std::fclose(f);
        delete[] records;
        return;
    }
    g_trace.records = records;
    g_trace.capacity = SCHED_TRACE_RECORDS;
    g_trace.file = f;
    g_trace.on = &sched_trace_on;
    // Raised only after the buffer's fields are set, because appending threads use them as soon as
    // they see the flag.
    sched_trace_on.store(true);
    call_watch_set(CALL_WATCH_SCHED, true);
    host_at_exit(drain_at_exit);
    host_thread_start_detached(writer, nullptr, kWriterStack, "sched-trace");
    std::fprintf(stderr, "[sched] trace -> %s\n", path);
}

// Does not test sched_trace_on itself, unlike the three functions below.
void sched_trace(uint16_t kind, uint32_t value) {
    sched_trace_append(&g_trace, kind, value, sched_thread.trace_tag, static_cast<uint64_t>(sched_qpc_now()));
}

void sched_trace_tid(uint16_t kind, uint32_t value, uint16_t tag) {
    if (sched_trace_on.load(std::memory_order_relaxed))
        sched_trace_append(&g_trace, kind, value, tag, static_cast<uint64_t>(sched_qpc_now()));
}

void sched_trace_stamped(uint16_t kind, uint32_t value, uint64_t timestamp) {
    if (sched_trace_on.load(std::memory_order_relaxed))
        sched_trace_append(&g_trace, kind, value, sched_thread.trace_tag, timestamp);
}

void sched_trace_at(uint16_t kind, uint32_t value, uint16_t tag, uint64_t timestamp) {
    if (sched_trace_on.load(std::memory_order_relaxed)) sched_trace_append(&g_trace, kind, value, tag, timestamp);
}

void sched_set_trace_tag(uint16_t tag) { sched_thread.trace_tag = tag; }
