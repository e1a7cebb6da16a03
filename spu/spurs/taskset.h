#pragma once
// SPURS tasksets and tasks: the guest taskset object, task creation (handed to the task runtime),
// joins, signals, the task attribute objects, the read-only area pattern of a task ELF and the
// size of a task's context save area.
#include <cstdint>

constexpr uint32_t SPURS_TASKSET_ATTRIBUTE_SIZE = 0x58;
constexpr uint32_t SPURS_TASK_ATTRIBUTE_SIZE = 0x50;
// How long a join waits for a task to end before it answers anyway.
constexpr uint32_t SPURS_JOIN_LIMIT_MS = 10000;

uint32_t cellSpursCreateTaskset(uint32_t instance, uint32_t taskset, uint64_t argument);
uint32_t cellSpursDestroyTaskset(uint32_t taskset);
uint32_t cellSpursShutdownTaskset(uint32_t taskset);
uint32_t cellSpursJoinTaskset(uint32_t taskset);
uint32_t cellSpursTasksetAttributeInitialize(uint32_t attribute);
uint32_t _cellSpursTasksetAttributeInitialize(uint32_t attribute, uint32_t revision);
uint32_t cellSpursTasksetAttributeSetName(uint32_t attribute);
uint32_t cellSpursTasksetAttributeSetTasksetSize(uint32_t attribute, uint32_t size);
uint32_t cellSpursCreateTask(uint32_t taskset, uint32_t id_out, uint32_t elf, uint32_t context,
                             uint32_t ls_pattern, uint32_t argument);
uint32_t cellSpursCreateTaskWithAttribute(uint32_t taskset, uint32_t id_out, uint32_t attribute);
uint32_t cellSpursTaskAttributeInitialize(uint32_t attribute);
uint32_t _cellSpursTaskAttributeInitialize(uint32_t attribute, uint32_t revision, uint32_t elf,
                                           uint32_t context, uint32_t a6, uint32_t a7, uint32_t a8);
uint32_t cellSpursJoinTask(uint32_t taskset, uint32_t task, uint32_t exit_code_out);
uint32_t cellSpursSendSignal(uint32_t taskset, uint32_t task, bool underscore_form);
uint32_t cellSpursTaskGetReadOnlyAreaPattern(uint32_t pattern_out, uint32_t elf);
uint32_t cellSpursTaskGetContextSaveAreaSize(uint32_t size_out, uint32_t ls_pattern);

// The read-only pattern of the ELF bytes (at most `size` of them), two words most significant first.
void spurs_read_only_pattern(const uint8_t* elf, uint64_t size, uint64_t pattern[2]);

// The last created taskset, its instance and the last created task id (0 before the first).
uint32_t spurs_last_taskset();
uint32_t spurs_last_taskset_instance();
uint32_t spurs_last_task_id();
void spurs_taskset_note_last(uint32_t taskset, uint32_t task);
// A task's thread is done with it: its joins return.
void spurs_task_record_done(uint32_t taskset, uint32_t task);
// Join waits shorter than 10 s, for tests.
void spurs_set_join_limit_ms(uint32_t ms);
