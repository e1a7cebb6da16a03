#pragma once
// One port's record, shared by the sampling code and the three consumers, and the tap-latch
// delivery of a consumer read. Everything here runs with the port's lock held exclusively.
#include <cstdint>

#include "input/pad_lock.h"
#include "input/pad_types.h"

struct PadBackendPort {
    PadSrwLock lock; // guards every field below
    uint32_t has_sample;
    PadSample sample; // taps 0
    int64_t sample_start, sample_end;
    int64_t sample_end_ms; // sample_end on the coarse clock, for the peek
    PadButtons prev_dpad;  // SOCD "last": the d-pad held at the previous sampling
    PadButtons h_winner, v_winner;
    uint64_t script_t;
    int64_t script_t_seen;
    uint32_t script_t_pending;
    PadButtons script_buttons;
    PadButtons latch[PAD_CONSUMERS];          // newly pressed since the consumer's last read
    PadButtons latch_mirrored[PAD_CONSUMERS]; // of those, directions shown on a mirrored stick
    int64_t latch_time[PAD_CONSUMERS][16];
    PadSample cached[PAD_CONSUMERS]; // the record last handed to the consumer
    uint32_t cached_valid[PAD_CONSUMERS];
    uint64_t reads, fresh_reads, samples;
    uint64_t taps_delivered[PAD_CONSUMERS], taps_expired[PAD_CONSUMERS];
    double cost_sum, cost_max;
    double age_sum, age_max;
    int64_t last_read, window_start;
    double interval_sum;
    uint64_t interval_count;
};

// Every field but the lock back to its start (tests).
void pad_port_clear(PadBackendPort* p);

// Latched directions that meet held ones, resolved by the port's SOCD mode: combined is held | pending,
// released the latched presses no longer held.
PadButtons pad_socd_combine(PadButtons combined, PadButtons held, PadButtons released, int32_t socd);

// The consumer's cached record is the one a delivery would give: nothing was sampled since.
inline bool pad_cached_current(const PadBackendPort* p, uint32_t consumer) {
    return p->cached_valid[consumer] && p->cached[consumer].sequence == p->sample.sequence;
}

// The consumer's record from the port's latest sample and the consumer's latch, which it clears:
// presses older than max_age_ticks before now expire. The record is cached for the consumer.
void pad_deliver(PadBackendPort* p, uint32_t consumer, int64_t now, int64_t max_age_ticks, int32_t socd,
                 PadSample* out);
