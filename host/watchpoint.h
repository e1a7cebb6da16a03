#pragma once
// Hardware watchpoints on up to four 4-byte words, for one thread: a write (or, asked, any access)
// to a watched word raises a breakpoint fault on that thread after the access, which the fault
// chain sees (HOST_FAULT_BREAKPOINT). Windows sets the thread's debug registers while it is
// suspended; Linux binds perf breakpoint events to the thread with a synchronous SIGTRAP (5.13
// and later). Where the system, a sandbox or Wine refuses, arming fails and nothing is watched.
#include <cstdint>

constexpr int HOST_WATCH_SLOTS = 4;

// Arms `count` watchpoints (at most HOST_WATCH_SLOTS) on thread `thread` (host_thread_id) at the
// words holding `addresses`, rounded down to 4 bytes; `reads` adds reads. Called from another
// thread than `thread` (Windows suspends it). 0 when armed; else a nonzero reason, with its text
// in `why` (may be null).
int host_watch_arm(uint64_t thread, const uintptr_t* addresses, int count, bool reads, const char** why);
// The watchpoint slot (0..count-1) that raised `fault`, and the fault marked as taken (Windows
// clears its debug status); -1 when the fault is none of the armed ones.
struct HostFault;
int host_watch_slot_of(const HostFault* fault);
