#pragma once
// Host threads that the standard library cannot create: those that need a given stack size.
#include <cstddef>
#include <cstdint>

// Starts fn(arg) on a new detached thread with `stack_size` bytes of stack and a name that
// debuggers show. Returns false when the host refuses the thread.
bool host_thread_start_detached(void (*fn)(void*), void* arg, size_t stack_size, const char* name);

// Runs fn(arg) on the calling thread when it ends, whoever started it (the process's own end runs
// none); the last registered runs first. This, not a thread_local with a destructor, releases what
// a thread holds: the Windows tool chain runs those destructors on storage it has already freed, so
// an ending thread corrupts the heap, and under Wine the fault it takes leaves the thread-key lock
// held for the process's exit to wait on for ever. fn must not touch thread_local variables. False
// when out of memory (fn will not run).
bool host_thread_at_exit(void (*fn)(void*), void* arg);

// The calling thread's processor-time clock, readable from other threads: 0 when the host has
// none. Release it once nobody reads it any more.
uint64_t host_thread_cpu_clock_self();
// Kernel plus user time of the clock's thread in microseconds; 0 when it cannot be read.
int64_t host_thread_cpu_time_us(uint64_t clock);
void host_thread_cpu_clock_release(uint64_t clock);
// Asks the host to end the calling thread's sleeps as close to their due time as it can (the
// timer slack); nothing to do where sleeps are not coalesced.
void host_thread_precise_timers();

// Processor cycles the calling thread has run: the system's own count where it keeps one, else the
// thread's processor time at the time-stamp counter's rate, measured once. 0 when neither is known.
uint64_t host_thread_cycles_self();
// A stretch of the calling thread's run timed on the time-stamp counter, for callers that time
// many short calls: where the thread's cycles are carried on the counter (see above), a stretch
// that the thread ran through without a switch costs two counter reads, its cycles being its ticks.
struct HostThreadStretch {
    uint64_t tsc;    // the counter at the start
    uint64_t cycles; // the thread's cycles at the start
    uint32_t mark;   // what tells at the end that the thread was not switched out; odd: nothing does
};
HostThreadStretch host_thread_stretch_begin();
// The counter ticks and the thread's cycles since `start`.
void host_thread_stretch_end(const HostThreadStretch& start, uint64_t* ticks, uint64_t* cycles);
