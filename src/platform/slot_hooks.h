#pragma once
// The system-call slot hooks of the netplay hook unit: the main thread's frame-semaphore wait
// becomes the frame boundary, key-read posts are gated once the unit reads the keys itself, and
// frame posts are dropped while frames are simulated again. Also the rollback loop's deferred
// wait, the trace counters of five more slots, and the window's close and Esc hooks.
#include <cstdint>

#include "src/core/syscall/syscall_table.h"

constexpr int HOOK_SLOT_SEM_WAIT = 92, HOOK_SLOT_SEM_TRYWAIT = 93, HOOK_SLOT_SEM_POST = 94;
constexpr int HOOK_SLOT_COND_WAIT = 107, HOOK_SLOT_QUEUE_RECEIVE = 130, HOOK_SLOT_MUTEX_LOCK = 102;
constexpr int HOOK_SLOT_USLEEP = 141, HOOK_SLOT_MEMORY_ALLOCATE = 348;
constexpr uint32_t HOOK_TRACE_IDS = 64;          // thread and object ids the trace counts
constexpr uint64_t HOOK_TRACE_REPORT_MS = 10000; // between two trace reports
constexpr uint32_t HOOK_STALL_LINES = 3;         // stall messages logged at most
constexpr int HOOK_EXIT_SESSION_QUIT = 7;

// Saves the handlers of slots 92 and 94 (and with `trace` of the five traced slots) and puts the
// hooks there. The caller makes sure it runs once.
void hook_slot_hooks_install(Lv2SyscallTable* table, bool trace);
bool hook_slot_hooks_installed();

int64_t hook_frame_sem_wait(PpuContext* ctx, Lv2SyscallTable* table);
int64_t hook_frame_sem_post(PpuContext* ctx, Lv2SyscallTable* table);
int64_t hook_trace_memory_allocate(PpuContext* ctx, Lv2SyscallTable* table);
// The trace report when it is due: one line for the semaphores, one per traced call.
void hook_trace_report_if_due(uint64_t now_ms);
// The deferred frame-semaphore wait of the main thread; `take` takes a post that has arrived.
void hook_frame_wait(bool take);
void hook_window_closed();
int32_t hook_esc_confirm();
uint8_t hook_session_failed_late(const char* reason);
