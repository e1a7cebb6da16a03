#pragma once
// HOST_EARLIEST_INIT(fn): runs fn(void) before every other static initialiser of the program.
// Linux: the executable's pre-initialisation array, which runs even before the shared standard
// library initialises. Windows (static runtime): the highest constructor priority a program may use.
#if defined(_WIN32)
#define HOST_EARLIEST_INIT(fn)                                                                     \
    __attribute__((constructor(101))) static void fn##_early_init(void) { fn(); }
#else
// The C library may not have published the environment yet at that point: do it from envp.
#include <unistd.h>
#define HOST_EARLIEST_INIT(fn)                                                                     \
    static void fn##_early_init(int, char**, char** envp) {                                        \
        if (!environ) environ = envp;                                                              \
        fn();                                                                                      \
    }                                                                                              \
    __attribute__((section(".preinit_array"), used)) static void (*fn##_early_ptr)(int, char**, char**) = \
        fn##_early_init;
#endif
