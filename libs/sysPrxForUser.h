#pragma once
// sysPrxForUser: the user-process library. So far its process functions.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t SYS_PROCESS_ID = 1001;

// Records the guest's exit code and ends the process with it (exit handlers run). PRISMOTE_HOLD
// parks the calling thread instead; WYLO_NOEXIT parks it after saying so.
[[noreturn]] void sys_process_exit(int32_t code);
// Threads that an exit parked, for whoever must know that one is parked before it goes on.
int sys_process_parked_threads();

// Register handlers.
uint64_t sys_process_exit(HLE_ARGS); // r3 exit code
uint64_t sys_process_getpid(HLE_ARGS);
