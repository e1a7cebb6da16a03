#pragma once
// sysPrxForUser: the user-process library. Process functions, a heap in guest memory, strings and
// memory over guest memory, the once-only initialisation, random numbers and a few stubs. Its
// lightweight mutexes and conditions are the context handlers of sys_lwmutex.h.
#include <cstdint>

#include "src/core/hle/hle_registry.h"
#include "src/kernel/libs_slots.h"

// The guest heap: blocks of 2^bin bytes handed out from the bottom of its region, kept on a free
// list per bin once released. A header below each block's address names the bin.
constexpr uint32_t HEAP_BASE = 0x50000000;
constexpr uint32_t HEAP_END = 0x58000000;
constexpr uint32_t HEAP_MAGIC = 0x4B584850;  // "KXHP"
constexpr uint32_t HEAP_MIN_BIN = 4;
constexpr uint32_t HEAP_MAX_BIN = 30;
constexpr uint32_t HEAP_MIN_ALIGNMENT = 16;
constexpr uint32_t HEAP_HEADER = 12;  // magic, bin, distance back to the block's start
constexpr uint32_t HEAP_SLOTS = 16;
constexpr uint32_t HEAP_PARAMSFO_SIZE = 256;
constexpr uint32_t PRX_MODULE_NOT_FOUND = 0x8001112E;

// Records the guest's exit code and ends the process with it (exit handlers run). PRISMOTE_HOLD
// parks the calling thread instead; WYLO_NOEXIT parks it after saying so.
[[noreturn]] void sys_process_exit(int32_t code);
// Threads that an exit parked, for whoever must know that one is parked before it goes on.
int sys_process_parked_threads();

// A guest block of at least `size` bytes aligned to `alignment` (at least 16; other than a power of
// two it rounds up to one); 0 when the heap has no room. Not cleared.
uint32_t heap_alloc(uint32_t size, uint32_t alignment);
// Returns a block to its bin's free list; anything that is not a live heap block is ignored.
void heap_free(uint32_t address);
// Where the next block without a free one of its bin comes from.
uint32_t heap_bump_pointer();

// Register handlers.
uint64_t sys_process_exit(HLE_ARGS);  // r3 exit code
uint64_t sys_process_getpid(HLE_ARGS);
uint64_t sys_process_get_number_of_object(HLE_ARGS);  // r4 where 0 goes
uint64_t _sys_trap_process(HLE_ARGS);
uint64_t sys_process_get_paramsfo(HLE_ARGS);
uint64_t sys_prx_exitspawn_with_level(HLE_ARGS);
uint64_t sys_prx_get_module_id_by_name(HLE_ARGS);
uint64_t sys_lwmutex_reset_all(HLE_ARGS);
// r3 once-control word, r4 init descriptor: init runs once; other callers wait until it returned.
uint64_t sys_ppu_thread_once(HLE_ARGS);
uint64_t sys_get_random_number(HLE_ARGS);  // r3 buffer, r4 size

uint64_t _sys_malloc(HLE_ARGS);
uint64_t _sys_memalign(HLE_ARGS);
uint64_t _sys_free(HLE_ARGS);
uint64_t _sys_realloc(HLE_ARGS);
uint64_t sys_heap_malloc(HLE_ARGS);
uint64_t sys_heap_memalign(HLE_ARGS);
uint64_t sys_heap_free(HLE_ARGS);
uint64_t sys_heap_create_heap(HLE_ARGS);
uint64_t _sys_heap_create_heap(HLE_ARGS);
uint64_t sys_heap_destroy_heap(HLE_ARGS);

// Strings and memory stop at the end of the guest space.
uint64_t _sys_strlen(HLE_ARGS);
uint64_t _sys_strcpy(HLE_ARGS);
uint64_t _sys_strncpy(HLE_ARGS);
uint64_t _sys_strcat(HLE_ARGS);
uint64_t _sys_strncat(HLE_ARGS);
uint64_t _sys_strcmp(HLE_ARGS);
uint64_t _sys_strncmp(HLE_ARGS);
uint64_t _sys_memset(HLE_ARGS);
uint64_t _sys_memcpy(HLE_ARGS);
uint64_t _sys_memcmp(HLE_ARGS);
uint64_t _sys_toupper(HLE_ARGS);
uint64_t _sys_tolower(HLE_ARGS);
