#pragma once
// SPURS task signals: the signal bits of a guest taskset, the blocking wait of a task, the tasks
// parked in that wait, the event-flag bits owed to waiting tasks, the pending wakes of tasksets,
// and the task system call that reaches them.
#include <atomic>
#include <cstdint>

#include "spu/context.h"

constexpr uint32_t SPURS_TASKS_MAX = 128;
constexpr uint32_t SPURS_TASKSET_SIGNALS = 0x40;
// Task context words in local store.
constexpr uint32_t SPURS_LS_TASKSET = 0x27BC;
constexpr uint32_t SPURS_LS_SYSCALL_ADDRESS = 0x27C4;
constexpr uint32_t SPURS_LS_TASK_ID = 0x27D4;
constexpr uint32_t SPURS_LS_WAIT_OBJECT = 0x2FDC;
constexpr uint32_t SPURS_TASK_SYSCALL = 0xA70;
enum SpursTaskCall : uint32_t { SPURS_CALL_EXIT = 0, SPURS_CALL_YIELD = 1, SPURS_CALL_WAIT_SIGNAL = 2 };

void spurs_task_signal(uint32_t taskset, uint32_t task);
uint32_t spurs_task_wait_signal(uint32_t taskset, uint32_t task);
void spurs_task_park(uint32_t taskset, uint32_t task, uint32_t object);
void spurs_task_unpark(uint32_t taskset, uint32_t task);
uint32_t spurs_taskset_wake_parked(uint32_t taskset, uint32_t object);
void spurs_ef_post_bits(uint32_t object, uint16_t bits);
uint32_t spurs_ef_take_bits(uint32_t object);
void spurs_ef_deliver_owed(uint32_t object);
void spurs_taskset_note_wake(uint32_t taskset);
uint32_t spurs_taskset_take_wake(uint32_t taskset);
void spurs_task_syscall(SpuContext* ctx);
// The wait call (number 2) of a task whose context is in its local store: the system call's own
// and the interpreted task runner's.
void spurs_task_wait_call(SpuContext* ctx);
// A committed SPU line store: wakes the signal waiters when the line holds a parked taskset's
// signal words. Cheap while nobody is parked.
void spurs_signal_line_committed(uint32_t line);
// Tasks parked now (tests wait for a waiter); the line-commit hook's first test.
uint32_t spurs_parked_count();
// Threads inside the signal wait now, past their bit's first test (tests wait for them).
uint32_t spurs_signal_waiter_count();
extern std::atomic<uint32_t> spurs_parked_tasks;
