#pragma once
// Looking at the process's other threads from inside: list them, stop one at a time to read its
// registers, and the facts a report on a stopped thread needs (which module holds an address,
// which readable region holds a stack pointer), gathered before any thread is stopped so that
// nothing looked up while one is stopped takes a lock the stopped thread may hold.
#include <cstddef>
#include <cstdint>

struct HostThreadRegs {
    uintptr_t pc, sp, fp;
};

// Ids of the process's threads; returns how many were stored (at most max).
int host_thread_list(uint64_t* ids, int max);
// Stops thread `tid`, reads its registers and calls while_stopped(regs, arg), then lets the thread
// go on. The callback must take no lock, allocate nothing and use no stdio. False when the thread
// could not be stopped (it ended, or it did not answer in time); the callback then did not run.
// Samples are taken one at a time process-wide.
bool host_thread_sample(uint64_t tid, void (*while_stopped)(const HostThreadRegs* regs, void* arg), void* arg);
// The thread's name as the system shows it; empty when unknown.
const char* host_thread_name_of(uint64_t tid, char* out, size_t out_len);

constexpr int HOST_MAP_MODULES = 128;
constexpr int HOST_MAP_REGIONS = 2048;
struct HostModuleSpan {
    uintptr_t base, end;
    char name[64];  // file name without its folder
};
struct HostRegionSpan {
    uintptr_t lo, hi;
};
struct HostProcessMap {
    int module_count;
    HostModuleSpan modules[HOST_MAP_MODULES];
    int region_count;
    HostRegionSpan readable[HOST_MAP_REGIONS];
    int own;  // index of the running program's module, -1 when not found
    uintptr_t own_code_lo, own_code_hi;  // the program's code (".text"), or its whole image
};
// Fills `map` now; the lookups below then take no lock.
void host_process_map_read(HostProcessMap* map);
const HostModuleSpan* host_process_map_module(const HostProcessMap* map, uintptr_t addr);
// The readable, committed region that holds `addr`, as [lo, hi); false when there is none.
bool host_process_map_region(const HostProcessMap* map, uintptr_t addr, uintptr_t* lo, uintptr_t* hi);
// True when `name` is the C library's module (the system library a thread waits in).
bool host_module_is_system_library(const char* name);

// Reads a word of a stopped thread's stack (past the sanitizer's checks of its red zones).
uintptr_t host_stack_word(uintptr_t at);
// Reads `n` words from `at` into `out`; a word that cannot be read is 0, as host_stack_word answers.
void host_stack_words(uintptr_t at, uintptr_t* out, size_t n);
// Return addresses of a stopped thread by its frame-pointer chain, starting with its pc; every
// frame read lies in the readable region of its stack pointer. Returns the count (at most max).
int host_frame_walk(const HostThreadRegs* regs, const HostProcessMap* map, uintptr_t* out, int max);
// Start of the function that holds `pc`, from the unwind tables; 0 when none covers it.
uintptr_t host_function_start(uintptr_t pc);
