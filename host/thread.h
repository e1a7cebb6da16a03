#pragma once
// Host threads that the standard library cannot create: those that need a given stack size.
#include <cstddef>

// Starts fn(arg) on a new detached thread with `stack_size` bytes of stack and a name that
// debuggers show. Returns false when the host refuses the thread.
bool host_thread_start_detached(void (*fn)(void*), void* arg, size_t stack_size, const char* name);
