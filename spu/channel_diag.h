#pragma once
// Counters of channel use for SPU programs that poll: per-channel histograms (SPU_CHHIST), counts by
// channel class (SPU_POLLTRACE) and, per SPU, who polls which count and in what state
// (SPU_WHOPOLLS, with SPU_LSDUMP). All off unless the environment switches them on.
#include <cstdint>

#include "spu/context.h"
#include "src/core/process/env.h"

enum SpuChannelAccess { SPU_CH_READ, SPU_CH_WRITE, SPU_CH_COUNT, SPU_CH_ACCESSES };

constexpr uint32_t SPU_CHHIST_CHANNELS = 128; // channel numbers at or above it count in the totals only
constexpr uint32_t SPU_WHOPOLLS_CHANNELS = 40;
constexpr uint32_t SPU_WHOPOLLS_SPUS = 8;
constexpr uint64_t SPU_CHHIST_DEFAULT = 2000;
constexpr uint64_t SPU_WHOPOLLS_DEFAULT = 4000000;
constexpr uint64_t SPU_POLLTRACE_EVERY = 2000000;

struct SpuChannelDiagSwitches {
    uint64_t chhist; // print every this many calls of a kind; 0: off
    bool polltrace;
    uint64_t whopolls; // 0: off
    bool lsdump_set;
    uint32_t lsdump;
    bool any;
};
SpuChannelDiagSwitches spu_channel_diag_read_switches();
inline const SpuChannelDiagSwitches& spu_channel_diag_switches() {
    return env_cached<SpuChannelDiagSwitches, spu_channel_diag_read_switches>();
}

// Counts one channel access (the channel instruction's view, before it runs).
void spu_channel_diag_note(SpuContext* ctx, SpuChannelAccess access, uint32_t channel);
