#pragma once
// QV_TRAINING_DIAG: what the tracker saw in each live offline frame, for a human reading why a
// result came out as it did.
#include <cstdint>
#include <cstdio>

#include "control/training_tracker.h"

struct TrainingDiag {
    std::FILE* file = nullptr;
    int32_t health[2] = {};
    bool started = false;
};

// Opens `path` and writes its heading; a line on standard error when it cannot be opened.
void training_diag_open(TrainingDiag& d, const char* path);
// One frame after `t` tracked `v`: the fighters read from `records`, the contact, the exchange
// and the frame's results.
void training_diag_frame(TrainingDiag& d, uint64_t tick, const TrainingTracker& t,
                         const TrainingFighterView v[2], const uint32_t records[2]);
