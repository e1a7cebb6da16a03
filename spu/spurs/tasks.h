#pragma once
// SPURS tasks on host threads: each created task runs on a thread of its own, as translated code
// when the game library registered its ELF's fingerprint, else in the SPU interpreter, with the
// task context the taskset policy module would have built in its local store.
#include <cstdint>

#include "spu/context.h"

// Lifted task threads: translated code recurses deeply.
constexpr size_t SPURS_TASK_STACK = 256u << 20;
constexpr size_t SPURS_INTERP_TASK_STACK = 1u << 20;
constexpr uint32_t SPURS_TASK_ELF_BOUND = 0x200000;

// Taskset object fields.
constexpr uint32_t TS_READY = 0x10, TS_WAITING = 0x20, TS_ENABLED = 0x30, TS_SPURS = 0x60, TS_ARGS = 0x68,
                   TS_TASK_INFO = 0x80, TS_TASK_INFO_SIZE = 0x30;
constexpr uint32_t TI_ARGUMENT = 0x00, TI_ELF = 0x10, TI_CONTEXT = 0x18, TI_LS_PATTERN = 0x20;

void spurs_taskset_init_guest(uint32_t taskset, uint32_t instance, uint64_t args, uint32_t a, uint32_t b,
                              uint32_t c, uint32_t d);
void spurs_task_init_guest(uint32_t taskset, uint32_t task, uint64_t elf, uint64_t context,
                           const uint32_t* argument, const uint32_t* ls_pattern);
uint32_t spurs_task_start(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                          uint32_t context);
uint32_t spurs_task_launch(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                           uint32_t context);
// The lifted task's thread, with its taskset and task in its record.
uint32_t spu_workload_dispatch_async(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                                     uint32_t argument);
uint32_t spurs_task_run_lifted(SpuLiftedFn entry, uint8_t* ls, uint32_t argument, int32_t image_id,
                               uint32_t mode, const uint32_t* words);
void spurs_task_ended(uint32_t taskset, uint32_t task);
uint32_t spurs_taskset_pm_context_build(uint8_t* ls, uint32_t taskset, uint32_t task, uint32_t x, uint32_t y);

// The size of a task ELF in guest memory, bounded by the top of guest memory; 0 when damaged.
uint32_t spurs_task_elf_size(uint32_t elf);
// Task threads running now (tests wait for 0).
uint32_t spurs_task_threads_running();
