#pragma once
// SPURS instances: creating and finalizing them, their attribute object, the instance queries and
// the per-workload contention and priority settings. Guest addresses in, CELL result codes out.
#include <cstdint>

constexpr uint32_t SPURS_INSTANCES_MAX = 4;
constexpr uint32_t SPURS_ATTRIBUTE_SIZE = 512;
constexpr uint32_t SPURS_INFO_SIZE = 120;

uint32_t cellSpursInitialize(uint32_t instance, uint32_t spu_count, uint32_t spu_priority,
                             uint32_t ppu_priority, bool exit_if_no_work);
uint32_t cellSpursInitializeWithAttribute(uint32_t instance, uint32_t attribute);
uint32_t cellSpursFinalize(uint32_t instance);
uint32_t _cellSpursAttributeInitialize(uint32_t attribute, uint32_t revision, uint32_t sdk_version,
                                       uint32_t spu_count, uint32_t spu_priority, uint32_t ppu_priority,
                                       bool exit_if_no_work);
uint32_t cellSpursAttributeInitialize(uint32_t attribute, uint32_t spu_count, uint32_t spu_priority,
                                      uint32_t ppu_priority, bool exit_if_no_work);
uint32_t cellSpursAttributeSetNamePrefix(uint32_t attribute, uint32_t prefix, uint32_t length);
// SetSpuThreadGroupType and EnableSpuPrintfIfAvailable: checked, nothing stored.
uint32_t spurs_attribute_accept(uint32_t attribute);
uint32_t cellSpursGetNumSpuThread(uint32_t instance, uint32_t out);
uint32_t cellSpursGetSpuThreadId(uint32_t instance, uint32_t out_array, uint32_t count_address);
uint32_t cellSpursGetSpuThreadGroupId(uint32_t instance, uint32_t out);
uint32_t cellSpursGetInfo(uint32_t instance, uint32_t out);
uint32_t cellSpursSetMaxContention(uint32_t instance, uint32_t wid, uint32_t count);
uint32_t cellSpursSetPriorities(uint32_t instance, uint32_t wid, uint32_t priorities);
uint32_t cellSpursSetExceptionEventHandler(uint32_t instance, uint32_t handler);

// True while `instance` is a live record (Initialize to Finalize).
bool spurs_instance_live(uint32_t instance);

// The instance's event ports: Finalize drops (and cancels) the attached queues of the instance
// before its record lookup, and clears the port table entries of its port mask that it bound.
void spurs_ports_release_instance(uint32_t instance);
void spurs_ports_clear_mask(uint32_t instance, uint64_t port_mask);
