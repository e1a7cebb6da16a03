#pragma once
// Response-time statistics of SPU threads (SPU_TICK_STATS or AUDIO_RATE set): from an event an SPU
// thread received to the event it answers with, in time and in its host thread's processor cycles.
// Both notes run on the SPU's host thread.
#include <cstdint>

// A successful receive by SPU `spu_id`: arms its record.
void spu_tick_note_receive(uint32_t spu_id);
// An event send with a reply; only a thread in a group (`in_group`) answers an armed record.
void spu_tick_note_answer(uint32_t spu_id, bool in_group);
// The clock the statistics read, in nanoseconds (a steady clock unless a test puts its own in).
void spu_tick_stats_use_clock(int64_t (*now_ns)());
