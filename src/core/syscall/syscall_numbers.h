#pragma once
// System-call numbers, as translated code passes them in r11: one name for each call the runtime
// answers, used by the registrars, the entry and the tests alike. Lists of numbers that are
// answered alike without a call of their own (ENOSYS, answer 0) stay lists where they are filled.
#include <cstdint>

enum Lv2SyscallNumber : uint16_t {
    // Process.
    SYS_PROCESS_GETPID = 1,
    SYS_PROCESS_EXIT = 3,
    SYS_PROCESS_LOCK_LINE_CHECK = 14, // may a lock-line reservation be taken at an address?
    SYS_PROCESS_GET_SDK_VERSION = 25,

    // PPU threads.
    SYS_PPU_THREAD_EXIT = 41,
    SYS_PPU_THREAD_YIELD = 43,
    SYS_PPU_THREAD_JOIN = 44,
    SYS_PPU_THREAD_DETACH = 45,
    SYS_PPU_THREAD_GET_JOIN_STATE = 46,
    SYS_PPU_THREAD_SET_PRIORITY = 47,
    SYS_PPU_THREAD_GET_PRIORITY = 48,
    SYS_PPU_THREAD_GET_STACK_INFORMATION = 49,
    SYS_PPU_THREAD_CREATE = 52,
    SYS_PPU_THREAD_START = 53,
    SYS_PPU_THREAD_RENAME = 56,

    // Timers.
    SYS_TIMER_CREATE = 70,
    SYS_TIMER_DESTROY = 71,
    SYS_TIMER_START = 73,
    SYS_TIMER_STOP = 74,
    SYS_TIMER_CONNECT_QUEUE = 75,
    SYS_TIMER_DISCONNECT_QUEUE = 76,

    // Event flags.
    SYS_EVENT_FLAG_CREATE = 82,
    SYS_EVENT_FLAG_DESTROY = 83,
    SYS_EVENT_FLAG_WAIT = 85,
    SYS_EVENT_FLAG_TRYWAIT = 86,
    SYS_EVENT_FLAG_SET = 87,
    SYS_EVENT_FLAG_CLEAR = 118,
    SYS_EVENT_FLAG_GET = 139,

    // Semaphores.
    SYS_SEMAPHORE_CREATE = 90,
    SYS_SEMAPHORE_DESTROY = 91,
    SYS_SEMAPHORE_WAIT = 92,
    SYS_SEMAPHORE_TRYWAIT = 93,
    SYS_SEMAPHORE_POST = 94,
    SYS_SEMAPHORE_GET_VALUE = 114,

    // Lightweight mutexes and conditions (the kernel's sleep queues behind them).
    SYS_LWMUTEX_CREATE = 95,
    SYS_LWMUTEX_DESTROY = 96,
    SYS_LWMUTEX_LOCK = 97,
    SYS_LWMUTEX_UNLOCK = 98,
    SYS_LWMUTEX_TRYLOCK = 99,
    SYS_LWMUTEX_UNLOCK_BUSY = 117,
    SYS_LWCOND_CREATE = 111,
    SYS_LWCOND_DESTROY = 112,
    SYS_LWCOND_WAIT = 113,
    SYS_LWCOND_SIGNAL = 115,
    SYS_LWCOND_SIGNAL_ALL = 116,

    // Mutexes and condition variables.
    SYS_MUTEX_CREATE = 100,
    SYS_MUTEX_DESTROY = 101,
    SYS_MUTEX_LOCK = 102,
    SYS_MUTEX_TRYLOCK = 103,
    SYS_MUTEX_UNLOCK = 104,
    SYS_COND_CREATE = 105,
    SYS_COND_DESTROY = 106,
    SYS_COND_WAIT = 107,
    SYS_COND_SIGNAL = 108,
    SYS_COND_SIGNAL_ALL = 109,
    SYS_COND_SIGNAL_TO = 110, // answered as SYS_COND_SIGNAL_ALL

    // Reader-writer locks.
    SYS_RWLOCK_CREATE = 120,
    SYS_RWLOCK_DESTROY = 121,
    SYS_RWLOCK_READ_LOCK = 122,
    SYS_RWLOCK_TRY_READ_LOCK = 123,
    SYS_RWLOCK_READ_UNLOCK = 124,
    SYS_RWLOCK_WRITE_LOCK = 125,
    SYS_RWLOCK_WRITE_UNLOCK = 127,
    SYS_RWLOCK_TRY_WRITE_LOCK = 148,

    // Event queues and ports.
    SYS_EVENT_QUEUE_CREATE = 128,
    SYS_EVENT_QUEUE_DESTROY = 129,
    SYS_EVENT_QUEUE_RECEIVE = 130,
    SYS_EVENT_QUEUE_TRY_RECEIVE = 131,
    SYS_EVENT_QUEUE_DRAIN = 133,
    SYS_EVENT_PORT_CREATE = 134,
    SYS_EVENT_PORT_DESTROY = 135,
    SYS_EVENT_PORT_CONNECT = 136,
    SYS_EVENT_PORT_DISCONNECT = 137,
    SYS_EVENT_PORT_SEND = 138,

    // Time.
    SYS_TIMER_USLEEP = 141,
    SYS_TIMER_SLEEP = 142,
    SYS_TIME_GET_TIMEZONE = 144,
    SYS_TIME_GET_CURRENT_TIME = 145,
    SYS_TIME_GET_TIMEBASE_FREQUENCY = 147,

    // SPU images, also reached as library functions.
    SYS_SPU_IMAGE_OPEN = 156,
    SYS_SPU_IMAGE_IMPORT = 157,

    // Virtual-memory areas.
    SYS_VM_MEMORY_MAP = 300,
    SYS_VM_UNMAP = 301,
    SYS_VM_APPEND_MEMORY = 302,
    SYS_VM_RETURN_MEMORY = 303,
    SYS_VM_MEMORY_MAP_ALSO = 313, // the same map under a second number

    // Memory, containers and the memory mapper.
    SYS_MEMORY_CONTAINER_CREATE = 324,
    SYS_MEMORY_CONTAINER_DESTROY = 325,
    SYS_MMAPPER_FREE_ADDRESS = 331,
    SYS_MMAPPER_ALLOCATE_MEMORY = 332,
    SYS_MMAPPER_MAP_MEMORY = 334,
    SYS_MEMORY_CONTAINER_CREATE_ALSO = 341,
    SYS_MEMORY_CONTAINER_DESTROY_ALSO = 342,
    SYS_MEMORY_CONTAINER_GET_SIZE = 343,
    SYS_MEMORY_ALLOCATE = 348,
    SYS_MEMORY_FREE = 349,
    SYS_MEMORY_ALLOCATE_FROM_CONTAINER = 350,
    SYS_MEMORY_GET_PAGE_ATTRIBUTE = 351,

    // Guest address space: answered by the entry itself.
    SYS_ALLOCATE_ADDRESS = 330,
    SYS_MAP_NEXT = 337,
    SYS_USER_MEMORY_SIZE = 352,

    // Console.
    SYS_TTY_READ = 402,
    SYS_TTY_WRITE = 403,      // answered by the entry itself
    SYS_TTY_WRITE_ALSO = 988, // the same write under a second number

    // The RSX driver (666, 667, 669, 671, 676 and 677 answer 0).
    SYS_RSX_FIRST = 666,
    SYS_RSX_MEMORY_ALLOCATE = 668,
    SYS_RSX_CONTEXT_ALLOCATE = 670,
    SYS_RSX_CONTEXT_IOMAP = 672,
    SYS_RSX_CONTEXT_IOUNMAP = 673,
    SYS_RSX_CONTEXT_ATTRIBUTE = 674,
    SYS_RSX_DEVICE_MAP = 675,
    SYS_RSX_LAST = 677,

    // Calls that clear guest records.
    SYS_CLEAR_THREE_AND_WAIT = 540, // three 8-byte records, then a 20 ms sleep
    SYS_CLEAR_SIXTEEN = 872,        // one 16-byte record
};
