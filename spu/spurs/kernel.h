#pragma once
// The host SPURS kernel: for each instance a manager thread, an event thread and one host thread
// per kernel SPU, which choose workloads by the console kernel's weight rule from the guest
// instance bytes and run their policy modules (translated, or in the interpreter).
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "spu/context.h"
#include "spu/spurs/spurs_layout.h"

struct SpursKernel;

struct SpursKernelSpu {
    SpursKernel* kernel;
    uint32_t spu_index;
    SpuContext* context; // made on the slot's first start, kept for the process
    uint32_t current_wid;
    uint32_t loaded_unique_id;
    uint64_t loaded_module;
    uint8_t local_contention[spurs::WID_COUNT];
    uint8_t local_pending[spurs::WID_COUNT];
    uint8_t priority[spurs::WID_COUNT]; // 16 - guest byte, 0 = not on this SPU
    uint8_t unique_id[spurs::WID_COUNT];
    uint16_t runnable;
    uint8_t idle;
    uint8_t initialised;
    SpuLiftedFn lifted_entry;
    int32_t image_id;
    uint64_t refused_module; // the last module this SPU could not load
};

// A kernel thread's end, told under its record's thread lock.
struct SpursThreadDone {
    bool running;
    bool done;
};

// The host thread of a kernel SPU slot, parked between the manager's cycles (under the record's
// thread lock): a thread made anew for each round of work first waits behind every other runnable
// thread of a busy host.
struct SpursSpuHost {
    bool present; // the slot's host thread exists
    bool go;      // a cycle is due
    std::condition_variable cv;
};

struct SpursKernel {
    uint32_t instance; // 0: free
    uint32_t spu_count;
    // Made once with the table and never made again: claiming a record only resets its fields.
    std::mutex lock;
    std::condition_variable work_cv;
    SpursKernelSpu spus[spurs::KERNEL_SPUS_MAX];
    SpursThreadDone spu_threads[spurs::KERNEL_SPUS_MAX];
    SpursThreadDone manager_thread;
    std::mutex event_lock;
    std::condition_variable manager_cv;
    uint32_t stop;
    SpursThreadDone event_thread;
    uint32_t pending_events;
    uint32_t shutdown_count[spurs::WID_COUNT];
    std::condition_variable event_cv;
    // Thread ends, and callers that still use the record while it is claimed.
    std::mutex thread_lock;
    std::condition_variable thread_cv;
    uint32_t users;
    // Kept when the record is claimed again: the parked threads serve every instance it holds.
    SpursSpuHost spu_hosts[spurs::KERNEL_SPUS_MAX];
};

constexpr uint32_t SPURS_KERNELS_MAX = 4;
constexpr uint32_t SPURS_PM_LS = 0xA00;
constexpr uint32_t SPURS_PM_SIZE_MAX = 0x3F600;
constexpr uint32_t SPURS_KERNEL_AREA = 0x100;
constexpr uint32_t SPURS_EXIT_TO_KERNEL = 0x808;
constexpr uint32_t SPURS_SELECT_WORKLOAD = 0x290;
constexpr uint32_t SPURS_STOP_EXIT = 0x3E1;
constexpr uint32_t SPURS_STOP_SELECT = 0x3E4;
// Kernel SPU threads run translated modules, which recurse deeply and keep their frames on the host stack.
constexpr size_t SPURS_KERNEL_SPU_STACK = 16u << 20;
constexpr size_t SPURS_KERNEL_STACK = 1u << 20;

// Poll status bits of a selection.
constexpr uint32_t SPURS_POLL_READY = 1;
constexpr uint32_t SPURS_POLL_SIGNAL = 2;
constexpr uint32_t SPURS_POLL_FLAG = 4;

// What the weight rule sees of one workload (contention already less this SPU's share).
struct SpursCandidate {
    bool runnable;
    uint8_t priority;
    uint8_t max_contention;
    uint8_t min_contention;
    uint8_t contention;
    uint8_t ready_count;
    uint8_t idle_request;
    bool signalled;
    bool flagged;
    bool current;
    bool same_unique_id;
};
// The weight of a candidate, 0 when it is none; the best is the first strictly greatest.
uint32_t spurs_workload_weight(const SpursCandidate& c);
uint32_t spurs_poll_status(const SpursCandidate& c);

void spurs_kernel_start(uint32_t instance, uint32_t spu_count);
void spurs_kernel_stop(uint32_t instance);
void spurs_kernel_wake(uint32_t instance);
void spurs_kernel_wakeup(uint32_t instance);
void spurs_kernel_post_shutdown(uint32_t instance, uint32_t wid);
void spurs_kernel_wait_shutdown(uint32_t instance, uint32_t wid);
// (selected wid << 32) | poll status; wid 32 when nothing was selected.
uint64_t spurs_kernel_select_workload(SpursKernelSpu* spu, bool poll);
uint64_t spurs_kernel_select_from_ctx(SpuContext* ctx, uint32_t poll);
// Set by the first kernel start; read by the branch-miss handler and the interpreted-module loop.
extern std::atomic<uint64_t (*)(SpuContext*, uint32_t)> spurs_select_hook;
int spurs_policy_module_run(SpuContext* ctx, SpuLiftedFn entry, int32_t image_id, uint64_t argument,
                            uint64_t module, uint32_t poll_status);
// A kernel SPU's cycle begins on its host thread: nothing of an earlier cycle's module turns holds.
void spurs_policy_thread_begin();

// The calling thread's returned-to-kernel flag: set when a translated module branched to 0x808.
uint32_t& spurs_returned_to_kernel();

// A record in use for the instance, or null; the caller gives it back with spurs_kernel_release.
SpursKernel* spurs_kernel_acquire(uint32_t instance);
void spurs_kernel_release(SpursKernel* k);
// How many kernel threads run now, over all records; a parked SPU host thread runs none (tests wait
// for 0).
uint32_t spurs_kernel_threads_running();
// Module loads refused so far (address 0, size 0 or above the largest, past the top of guest memory).
uint32_t spurs_kernel_modules_refused();
// Interpreted module turns that ended without returning to the kernel (a stop with another code, a
// halt); an SPU logs the first of each run of them.
uint32_t spurs_kernel_unreturned_turns();
