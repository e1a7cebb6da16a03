#pragma once
// Process, thread and environment services.
#include <cstddef>
#include <cstdint>

// Environment variable as UTF-8; null when unset. The text stays valid for the process's life.
const char* host_getenv(const char* name);
// Sets an environment variable (UTF-8) for this process; null value removes it.
void host_setenv(const char* name, const char* value);
// Entry i of the process environment as "name=value" (UTF-8); null past the last. The text stays
// valid until the next call.
const char* host_environment_entry(int i);
// Host id of the running process.
uint64_t host_process_id();
// Host id of the calling thread.
uint64_t host_thread_id();
// Kernel and user processor time of the process and of the calling thread, in 100-ns units;
// false when the host cannot tell.
struct HostCpuSplit {
    uint64_t process_kernel, process_user, thread_kernel, thread_user;
};
bool host_cpu_split(HostCpuSplit* out);
// Asks the host for 1 ms timer resolution (nothing to do on Linux).
void host_timer_resolution_1ms();
// Show a message box in the foreground without an owner window (Windows); on Linux the text goes
// to standard error instead.
void host_message_box_error(const char* caption, const char* text);
void host_message_box_warning(const char* caption, const char* text);
// Ends the process at once with `code`: no exit handlers, no static destructors; only the quiesce
// below runs first.
[[noreturn]] void host_exit_now(int code);
// Work that every end of the process does first, host_exit and host_exit_now alike: the runtime
// stops the threads that may be inside a system library (the display thread in a present). Ended
// inside one, a thread under Wine can crash the process, which then ends with a crash status instead
// of its code. It runs once; an end on another thread meanwhile waits for it (at most
// kHostQuiesceWaitMs), one from inside it goes on. Null (the default) is none.
constexpr int kHostQuiesceWaitMs = 5000;
void host_set_exit_quiesce(void (*fn)());
// Runs the quiesce now (the ends call it; tests may too).
void host_run_exit_quiesce();
// Work for the end of the process (logs closed, files written), newest first, once: by host_exit
// and by a return from main alike. At most kHostAtExitMax; one more is refused with a line.
constexpr int kHostAtExitMax = 16;
bool host_at_exit(void (*fn)());
// Runs the at-exit work now; later calls do nothing.
void host_run_at_exit();
// Ends the process with `code` after the at-exit work. On Windows no static destructor runs: the
// runtime library's exit table ran them while other threads still worked, and a destructor waiting
// for a lock that an ending thread held hung the exit.
[[noreturn]] void host_exit(int code);
// Full path of the running program, UTF-8.
const char* host_program_path();
// Captures up to `max` return addresses of the calling thread; returns the count.
int host_backtrace(void** frames, int max);
// Base address of the module (program or library) that contains `addr`; 0 when none does.
uintptr_t host_module_base_of(const void* addr);
// File name, without its folder, of the module that contains `addr`; empty when none does.
const char* host_module_file_of(const void* addr, char* out, size_t out_len);
// Base address of the running program's own image.
uintptr_t host_program_base();
// Makes every processor's pending stores visible before the caller goes on (a process-wide
// memory barrier), so that other threads' next loads see what the caller published.
void host_flush_process_write_buffers();
// Bytes of host memory the process holds resident now (its working set).
uint64_t host_resident_bytes();
// True when standard error is a terminal (interactive), false for files and pipes.
bool host_stderr_is_terminal();
