#pragma once
// Guest PPU threads: the thread table, guest stacks from the lv2 stack area, the thread system
// calls and the host entry by which each guest thread runs on a host thread of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "src/core/calls/ppu_context.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_signal.h"

constexpr int LV2_THREAD_SLOTS = 64;
constexpr uint32_t LV2_THREAD_HOST_STACK = 0x10000000; // reserved, committed as it grows

enum Lv2ThreadState : int32_t {
    LV2_THREAD_FREE = 0,
    LV2_THREAD_JOINABLE = 1, // running, joinable
    LV2_THREAD_FINISHED = 2, // waiting to be joined
    LV2_THREAD_DETACHED = 3, // running, detached
};

struct Lv2PpuThread {
    std::atomic<int32_t> state;
    PpuContext context;
    char name[64];
    std::atomic<int32_t> priority;
    uint64_t exit_value;
    int32_t joinable;
    uint32_t stack_base;
    uint32_t stack_size;
    uint64_t entry;
    // The last caller as noted: a guest function (tagged) or the host address to translate on read.
    std::atomic<uint64_t> last_caller;
    int32_t start_suspended;
    uint64_t host_cpu_clock; // the host thread's processor-time clock (host_thread_cpu_clock_self)
    uint32_t host_tid;
    Lv2Signal done;       // set when the thread has finished; joiners wait on it
    Lv2Signal start_gate; // unset while the host thread is held before its first step
    int32_t joining;      // a join is waiting for this thread
};

extern Lv2PpuThread (&lv2_thread_table)[LV2_THREAD_SLOTS];
// The table's storage, never destroyed; named so that the kernel's slot table can give its bounds.
extern Lv2Forever<Lv2PpuThread[LV2_THREAD_SLOTS]> lv2_thread_storage;
// Starts the host thread of a guest thread: host_thread_start_detached, unless a test puts a host
// that refuses in its place.
extern bool (*lv2_host_thread_start)(void (*fn)(void*), void* arg, size_t stack_size, const char* name);

int64_t lv2_ppu_thread_create(PpuContext* ctx);
int64_t lv2_ppu_thread_exit(PpuContext* ctx);
// A guest stack of `size` bytes above a guard page, kept for the process's life; its top, or 0
// when the area is exhausted.
uint32_t lv2_stack_alloc(uint32_t size);
int32_t lv2_thread_main_init();
void lv2_thread_note_caller(PpuContext* ctx, uint32_t guest_function);
// The same for the guest function holding the host address `host_pc`.
void lv2_thread_note_host_caller(PpuContext* ctx, uint64_t host_pc);
Lv2PpuThread* lv2_thread_slot_of(const PpuContext* ctx);  // null for a context no slot holds
int32_t lv2_thread_priority(uint64_t tid); // 0x80000000 when no active slot has the id
int64_t lv2_thread_cpu_time_us(uint32_t tid);
uint32_t lv2_thread_last_caller(uint32_t tid);
void ppu_threadgate_release();
