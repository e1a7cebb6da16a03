/*
 * Turns a workload id into a mask bit or a guest record address, and names the states, events and
 * result codes that go with those records. The helpers only compute: they read no guest memory and
 * check no range, so an id must be below WID_COUNT before it gets here. For ids 0 to 15 the
 * workload blocks fill 0x100..0x8FF and the infos 0xB00..0xCFF, so a larger id would land in other
 * fields.
 */
#pragma once
// The guest SPURS instance as the library and the host kernel share it: field offsets from the
// instance address, big-endian. Per-workload byte arrays are indexed by workload id 0..15.
#include <cstdint>

namespace spurs {

constexpr uint32_t WID_COUNT = 16;
// Not an id: a shift by 32 in wid_bit16 or wid_bit32 is undefined in C++, so test for this value
// first.
constexpr uint32_t WID_NONE = 32;
constexpr uint32_t KERNEL_SPUS_MAX = 8;
constexpr uint32_t INSTANCE_SIZE = 4096;
constexpr uint32_t INSTANCE_ALIGN = 128;

enum InstanceField : uint32_t {
    READY_COUNT = 0x00,
    IDLE_REQUEST = 0x10,
    CONTENTION = 0x20,
    PENDING_CONTENTION = 0x30,
    MIN_CONTENTION = 0x40,
    MAX_CONTENTION = 0x50,
    WORKLOAD_FLAG_BLOCK = 0x60,
    WORKLOAD_FLAG = 0x6C,
    SIGNAL = 0x70,
    SYS_SRV_MESSAGE = 0x72,
    IDLE_SPUS = 0x73,
    FLAGS = 0x74,
    SPU_COUNT = 0x76,
    FLAG_RECEIVER = 0x77,
    WORKLOAD_STATE = 0x80,
    WORKLOAD_STATUS = 0x90,
    WORKLOAD_EVENT = 0xA0,
    WORKLOAD_MASK = 0xB0,
    WORKLOAD_LIVE_MASK = 0xB4,
    UPDATE_MESSAGE = 0xBD,
    TERMINATE_MESSAGE = 0xBF,
    SPU_PREEMPTED_WORKLOAD = 0xC0,
    SPU_ON = 0xC8,
    SPURS_PORT = 0xC9,
    SPU_ON_TRACE = 0xCC,
    WORKLOAD_BLOCK = 0x100,
    WORKLOAD_INFO = 0xB00,
    HANDLER_THREAD0 = 0xD20,
    HANDLER_THREAD1 = 0xD28,
    SPU_THREAD_GROUP = 0xD30,
    SPU_THREADS = 0xD34,
    WAKE_DIRTY = 0xD64,
    MANAGER_WAITING = 0xD65,
    MANAGER_EXITING = 0xD66,
    ATTRIBUTE_FLAGS = 0xD80,
    SPU_PRIORITY = 0xD84,
    PPU_PRIORITY = 0xD88,
    NAME_PREFIX = 0xD8C,
    NAME_PREFIX_LENGTH = 0xD9B,
    REVISION = 0xDA0,
    SDK_VERSION = 0xDA4,
    PORT_MASK = 0xDA8,
    WORKLOAD_NAME = 0xE00,
};

constexpr uint8_t FLAGS_EXIT_IF_NO_WORK = 0x80;
// The prefix bytes run from 0xD8C up to the length byte: 0xD8C + 15 = 0xD9B. A longer copy would
// overwrite NAME_PREFIX_LENGTH.
constexpr uint32_t NAME_PREFIX_MAX = 15;
// Counted the way wid_bit32 counts, ids 0 to 15 are clear here and 16 to 31 are set.
constexpr uint32_t INITIAL_WORKLOAD_MASK = 0x0000FFFF;
constexpr uint8_t NO_FLAG_RECEIVER = 0xFF;
constexpr uint8_t INSTANCE_PORT = 16;

// workload_block, 128 bytes per wid.
constexpr uint32_t WORKLOAD_BLOCK_SIZE = 0x80;
constexpr uint32_t BLOCK_SHUTDOWN_WAIT_MARKER = 0x28;
constexpr uint32_t BLOCK_COMPLETION_HOOK = 0x30;
constexpr uint32_t BLOCK_COMPLETION_HOOK_ARG = 0x38;
// workload_info, 32 bytes per wid.
constexpr uint32_t WORKLOAD_INFO_SIZE = 0x20;
constexpr uint32_t INFO_PM_ADDRESS = 0x00;
constexpr uint32_t INFO_DATA = 0x08;
constexpr uint32_t INFO_SIZE = 0x10;
constexpr uint32_t INFO_UNIQUE_ID = 0x14;
constexpr uint32_t INFO_PRIORITY = 0x18;
constexpr uint32_t WORKLOAD_NAME_SIZE = 0x10;

enum WorkloadState : uint8_t {
    WL_FREE = 0,
    WL_ADDING = 1,
    WL_RUNNABLE = 2,
    WL_SHUTTING_DOWN = 3,
    WL_SHUT_DOWN = 4,
};
// Bits, not successive values: one byte can hold several, such as 0x01 | 0x10 = 0x11, so set and
// test them with masks.
enum WorkloadEvent : uint8_t {
    EV_SHUTDOWN_DONE = 0x01,
    EV_HOOK_SET = 0x02,
    EV_WAITER = 0x10,
    EV_HOOK_DELIVERED = 0x20,
};

// Id 0 is the highest of 16 bits: id 3 gives 0x1000. Ids 16 to 31 give 0.
inline uint32_t wid_bit16(uint32_t wid) {
    return 0x8000u >> wid;
}
// The same order in a 32-bit word: id 3 gives 0x10000000.
inline uint32_t wid_bit32(uint32_t wid) {
    return 0x80000000u >> wid;
}
// Id 2 gives instance + 0xB40.
inline uint32_t info_at(uint32_t instance, uint32_t wid) {
    return instance + WORKLOAD_INFO + WORKLOAD_INFO_SIZE * wid;
}
// Id 2 gives instance + 0x200.
inline uint32_t block_at(uint32_t instance, uint32_t wid) {
    return instance + WORKLOAD_BLOCK + WORKLOAD_BLOCK_SIZE * wid;
}

// Result codes of the instance, workload and task families.
constexpr uint32_t CORE_EINVAL = 0x80410702;
constexpr uint32_t CORE_EAGAIN = 0x80410704;
constexpr uint32_t CORE_ESRCH = 0x80410705;
constexpr uint32_t CORE_EBUSY = 0x8041070A;
constexpr uint32_t CORE_ESTAT = 0x8041070F;
constexpr uint32_t CORE_EALIGN = 0x80410710;
constexpr uint32_t CORE_ENULL = 0x80410711;
// The families keep one low byte per condition (EBUSY ends in 0A in all three), except here:
// EAGAIN ends in 01 for POLICY and in 04 for CORE and TASK.
constexpr uint32_t POLICY_EAGAIN = 0x80410801;
constexpr uint32_t POLICY_EINVAL = 0x80410802;
constexpr uint32_t POLICY_ESRCH = 0x80410805;
constexpr uint32_t POLICY_EPERM = 0x80410809;
constexpr uint32_t POLICY_EBUSY = 0x8041080A;
constexpr uint32_t POLICY_ESTAT = 0x8041080F;
constexpr uint32_t POLICY_EALIGN = 0x80410810;
constexpr uint32_t POLICY_ENULL = 0x80410811;
constexpr uint32_t TASK_EAGAIN = 0x80410904;
constexpr uint32_t TASK_ESRCH = 0x80410905;
constexpr uint32_t TASK_EBUSY = 0x8041090A;
constexpr uint32_t TASK_ESTAT = 0x8041090F;
constexpr uint32_t TASK_EALIGN = 0x80410910;
constexpr uint32_t TASK_ENULL = 0x80410911;
constexpr uint32_t LV2_EINVAL = 0x80010002;

} // namespace spurs
