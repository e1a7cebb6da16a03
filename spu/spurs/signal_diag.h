#pragma once
// Switches of the SPURS task signals: the signal statistics (SPU_SIG_STATS), the limit of a wait
// without a signal (ZNB_WS_DRAIN) and the event-flag reply to a waiting task (SPURS_EF_SPU_REPLY).
#include <cstdint>

// With SPU_SIG_STATS: counts a signal under (taskset, task, calling site) in a table of 32 (a full
// table drops new ones); every 5 s or more the rates are told and a new period begins.
void spurs_signal_stats_count(uint32_t taskset, uint32_t task, const void* caller);
// Entries of the current period (tests).
uint32_t spurs_signal_stats_entries();
// The seconds after which a wait without a signal gives up: ZNB_WS_DRAIN, at least 1; 0 for none.
uint32_t spurs_wait_drain_seconds();
// With SPURS_EF_SPU_REPLY = n (not 0) and a wait object: an object seen before, or any object when
// n is 2 or more, has bit 1 set in the event flag at object + 0x100; others join a list of 8.
void spurs_ef_spu_reply(uint32_t object);
