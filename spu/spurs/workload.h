#pragma once
// SPURS workloads: adding, describing, signalling, shutting down and removing them, and their
// ready counts. Each change of guest bytes that the kernel must see wakes it.
#include <cstdint>

constexpr uint32_t SPURS_WORKLOAD_ATTRIBUTE_SIZE = 512;
constexpr uint32_t SPURS_WORKLOAD_INFO_SIZE = 48;

uint32_t cellSpursAddWorkload(uint32_t instance, uint32_t wid_out, uint32_t pm, uint32_t size, uint64_t data,
                              uint32_t priorities, uint32_t min_contention, uint32_t max_contention);
uint32_t cellSpursAddWorkloadWithAttribute(uint32_t instance, uint32_t wid_out, uint32_t attribute);
// Both attribute initialisers; the maximum contention (their ninth argument) is stored by the
// context form when this answers 0.
uint32_t _cellSpursWorkloadAttributeInitialize(uint32_t attribute, uint32_t revision, uint32_t sdk_version,
                                               uint32_t pm, uint32_t size, uint64_t data, uint32_t priorities,
                                               uint32_t min_contention);
uint32_t cellSpursWorkloadAttributeSetName(uint32_t attribute, uint32_t class_name, uint32_t instance_name);
uint32_t cellSpursWorkloadAttributeSetShutdownCompletionEventHook(uint32_t attribute, uint32_t hook,
                                                                  uint32_t arg);
uint32_t cellSpursRemoveWorkload(uint32_t instance, uint32_t wid);
uint32_t cellSpursReadyCountStore(uint32_t instance, uint32_t wid, uint32_t value);
uint32_t cellSpursReadyCountAdd(uint32_t instance, uint32_t wid, uint32_t old_out, int32_t delta);
uint32_t cellSpursReadyCountSwap(uint32_t instance, uint32_t wid, uint32_t old_out, uint32_t value);
uint32_t cellSpursReadyCountCompareAndSwap(uint32_t instance, uint32_t wid, uint32_t old_out,
                                           uint32_t compare, uint32_t value);
uint32_t cellSpursSendWorkloadSignal(uint32_t instance, uint32_t wid);
uint32_t cellSpursGetWorkloadData(uint32_t instance, uint32_t data_out, uint32_t wid);
uint32_t cellSpursGetWorkloadFlag(uint32_t instance, uint32_t flag_out);
uint32_t _cellSpursWorkloadFlagReceiver(uint32_t instance, uint32_t wid, bool set);
uint32_t cellSpursWakeUp(uint32_t instance);
uint32_t cellSpursRequestIdleSpu(uint32_t instance, uint32_t wid, uint32_t count);
uint32_t cellSpursGetWorkloadInfo(uint32_t instance, uint32_t wid, uint32_t info_out);
uint32_t cellSpursShutdownWorkload(uint32_t instance, uint32_t wid);
uint32_t cellSpursWaitForWorkloadShutdown(uint32_t instance, uint32_t wid);

// Where a workload attribute keeps its maximum contention.
constexpr uint32_t SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION = 0x24;
