#pragma once
// lv2 SPU thread groups and SPU threads: the two record tables behind the group and thread system
// calls, the run state machine, and what the runners, the event calls and the workload worker
// reach through them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "spu/context.h"
#include "spu/lv2_image.h"
#include "src/core/syscall/syscall_table.h"

constexpr int SPU_GROUP_SLOTS = 32;
constexpr int SPU_THREAD_SLOTS = 256;
constexpr uint32_t SPU_GROUP_ID_FIRST = 0x1000;
constexpr uint32_t SPU_THREAD_ID_FIRST = 0x2000;
constexpr uint32_t SPU_GROUP_THREADS_MAX = 8;
constexpr uint32_t SPU_SPUS_TOTAL = 6;
constexpr uint32_t SPU_PORTS = 64;
constexpr uint32_t SPU_PORT_BINDINGS = 8;
constexpr uint32_t SPU_QUEUE_BINDINGS = 16;
constexpr size_t SPU_HOST_STACK = 16u << 20;
constexpr size_t SPU_HOST_STACK_BIG = 512u << 20;
constexpr size_t SPU_HOST_FAULT_STACK = 0x40000;

enum SpuSlotState : int32_t { SPU_SLOT_FREE = 0, SPU_SLOT_IN_USE = 1, SPU_SLOT_CLAIMED = 2, SPU_SLOT_ORPHANED = 3 };
enum SpuGroupStatus : uint32_t { SPU_GROUP_BUILDING = 0, SPU_GROUP_READY = 1, SPU_GROUP_RUNNING = 3 };
enum SpuJoinCause : uint32_t { SPU_CAUSE_GROUP_EXIT = 1, SPU_CAUSE_ALL_EXITED = 2, SPU_CAUSE_TERMINATED = 4 };

struct SpuThreadGroup {
    int32_t state;  // SpuSlotState, changed atomically
    uint32_t id;
    uint32_t status;  // SpuGroupStatus
    uint32_t thread_count;
    uint32_t slot_of[SPU_GROUP_THREADS_MAX];
    uint32_t index_mask;
    char name[32];
    int32_t exit_status;
    uint32_t cause;
    uint32_t event_queue;
    uint32_t run_event_queue;
    uint32_t port_queue[SPU_PORTS];  // under spu_group_port_lock
    int32_t type;
    uint32_t generation;
    uint32_t running_count;
    uint32_t pending_cause;
    uint32_t joiner_waiting, join_ready, join_cause;
    int32_t join_status;
    uint32_t shared;
};

// Worker functions: (tid, argument record address, zero word, parameter) -> exit status.
using SpuWorkerFn = uint32_t (*)(uint32_t tid, uint32_t args, uint32_t zero, uint64_t param);

struct SpuPortBinding {
    uint32_t port, queue;
};
struct SpuQueueBinding {
    uint32_t spuq, queue;
};

// A thread record. The runner host thread writes exit_status, running and the done flag; other
// threads read them atomically (spu_shared).
struct SpuThread {
    int32_t state;  // SpuSlotState, changed atomically
    uint32_t tid;
    uint32_t group_id;
    uint32_t index;
    uint32_t spu_number;
    uint32_t exit_status;
    uint32_t entry;
    uint32_t args_addr;
    uint32_t zero_word;
    uint64_t args[4];
    uint32_t run_generation;
    uint32_t host_present;
    uint32_t image_descriptor;
    uint32_t segment_count;
    SpuSegment segments[SPU_IMAGE_SEGMENTS_MAX];
    uint32_t elf;
    SpuContext* ctx;  // owned; made at the first lifted start
    uint64_t spu_cfg;
    uint32_t running;
    SpuWorkerFn worker;
    uint64_t worker_param;
    SpuContext* live_ctx;  // under spu_thread_ctx_lock
    uint32_t pending_mbox;
    uint8_t* scratch_ls;  // under the scratch lock
    uint32_t bound_queue, bound_port;
    SpuPortBinding ports[SPU_PORT_BINDINGS];
    uint32_t port_count;
    SpuQueueBinding queues[SPU_QUEUE_BINDINGS];
    uint32_t queue_count;
};

extern SpuThreadGroup spu_groups[SPU_GROUP_SLOTS];
extern SpuThread spu_threads[SPU_THREAD_SLOTS];
extern std::mutex spu_group_lock;
extern std::condition_variable spu_group_cv;
extern std::shared_mutex spu_thread_ctx_lock;
extern std::shared_mutex spu_group_port_lock;

inline bool spu_thread_in_use(SpuThread& t) {
    return std::atomic_ref<int32_t>(t.state).load(std::memory_order_acquire) == SPU_SLOT_IN_USE;
}
SpuThreadGroup* spu_group_find(uint32_t id);
SpuThread* spu_thread_find(uint32_t tid);
// The in-use thread whose requested SPU id (its tid) is `spu_id`; what contexts carry as spu_id.
inline SpuThread* spu_thread_of_spu(uint32_t spu_id) { return spu_thread_find(spu_id); }
// Caller holds spu_group_lock.
uint32_t spu_group_stop_threads(SpuThreadGroup* g);
void spu_group_join_host_threads(SpuThreadGroup* g);
void spu_group_thread_done(uint32_t group_id, uint32_t generation, uint32_t group_exit, uint32_t group_exit_status);
// The thread's scratch store, made on first use; null when it cannot be made.
uint8_t* spu_thread_scratch(SpuThread* t);
// The store a PPU-side call reaches: the context's, else the scratch store.
uint8_t* spu_thread_store(SpuThread* t);
// A thread's host runner has ended: done is signalled; an orphaned record is freed now.
void spu_thread_host_ended(SpuThread* t);
// Waits until the thread's host runner has ended.
void spu_thread_wait_host(SpuThread* t);
// Starts a host runner with the big SPU stack; false when the host refuses it.
bool spu_thread_start_host(SpuThread* t, void (*routine)(SpuThread*));
// Resets the done flag before a start.
void spu_thread_arm_done(SpuThread* t);

// How many 1 ms rounds terminate and destroy wait for a running SPU (tests lower it).
void spu_group_set_stop_wait_rounds(uint32_t rounds);
uint32_t spu_group_stop_wait_rounds();

// The system calls of the group and thread family, and the family's registrar (all SPU thread
// calls: groups, threads, runners' accessors and the event family).
int64_t spu_lv2_initialize(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_group_create(PpuContext* ctx, Lv2SyscallTable* t);
int64_t group_destroy(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_thread_initialize(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_group_start(PpuContext* ctx, Lv2SyscallTable* t);
int64_t group_terminate(PpuContext* ctx, Lv2SyscallTable* t);
int64_t group_join(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_thread_get_exit_status(PpuContext* ctx, Lv2SyscallTable* t);
int64_t thread_set_argument(PpuContext* ctx, Lv2SyscallTable* t);
void spu_lv2_register_groups(Lv2SyscallTable* t);
