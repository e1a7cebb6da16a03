#pragma once
// What the access and write-fault tracers share: guest pages closed through the host's protection,
// a fault handler that may run inside a signal (so it takes no lock, allocates nothing and writes no
// text), the page each thread opened for one instruction, and a fixed table of raw accesses that the
// report turns into guest functions and chains afterwards.
#include <atomic>
#include <cstdint>

#include "host/fault.h"
#include "host/vm.h"

constexpr uint32_t RB_TRACE_PAGE = 0x1000;
// Distinct raw accesses one window keeps; more are counted as dropped and reported.
constexpr uint32_t RB_TRACE_RECORDS = 4096;
// Host return addresses kept per access (enough for 10 lifted frames with runtime frames between).
constexpr int RB_TRACE_FRAMES = 32;
// Guest memory the handlers accept addresses in: the 4 GB space, not its 64 KB tail.
constexpr uint64_t RB_TRACE_GUEST_SPAN = 0x100000000ull;

struct RbTraceRecord {
    std::atomic<uint64_t> signature; // 0: empty
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> ready; // the fields below are written
    uint32_t guest_address;
    uint8_t write;
    uint64_t thread; // host thread id
    int frames;
    uintptr_t frame[RB_TRACE_FRAMES];
};

struct RbTraceTable {
    RbTraceRecord record[RB_TRACE_RECORDS];
    std::atomic<uint64_t> dropped;
};

// A raw access as the handler sees it, before it goes into the table.
struct RbTraceAccess {
    uint32_t guest_address;
    bool write;
    uint64_t thread;
    int frames;
    uintptr_t frame[RB_TRACE_FRAMES];
};

// Fills `a` for a fault at `guest_address`: the thread, and the frames by the frame-pointer walk
// from the fault's saved registers over the process map the last rb_trace_map_read took.
void rb_trace_capture(const HostFault* f, uint32_t guest_address, bool write, RbTraceAccess* a);
// Counts one access: the same access again adds to its row. Signal-safe.
void rb_trace_table_add(RbTraceTable* t, const RbTraceAccess& a);
// Empties the table; no handler may be counting meanwhile (the tracer is disarmed).
void rb_trace_table_clear(RbTraceTable* t);
// Reads the process map the walks use; called when a tracer arms, outside any handler.
void rb_trace_map_read();

// The guest address of a host address inside guest memory; false outside it.
bool rb_trace_guest_address(uintptr_t host, uint32_t* guest);
// The single step that ends an access this thread let through (*opened its page, 0 for none):
// the page is closed to `closed` again while the tracer stays armed, and the step flag cleared.
// False when the fault is no such step.
bool rb_trace_step_done(const HostFault* f, uintptr_t* opened, bool armed, HostProt closed);

// Sorted rows of a table that are filled, for the report.
int rb_trace_table_rows(const RbTraceTable* t, const RbTraceRecord** out, int max);
