#pragma once
// The training overlay: each fighter's input history, the tracker's last results and, in
// Practice, the practice status line and menu, drawn once a frame over the game's picture.
#include <cstdint>

#include "control/training_config.h"
#include "control/training_history.h"
#include "control/training_tracker.h"

constexpr int TRAINING_RESULTS_SHOWN = 3;

struct TrainingOverlay {
    TrainingConfig config;
    int32_t mode_override = -1;
    uint64_t tick = 0;
    TrainingHistory history[2];
    TrainingTracker tracker;
    TrainingResult results[TRAINING_RESULTS_SHOWN];
    int result_count = 0;
    bool shown = false;
};
extern TrainingOverlay training;

void training_configure();
int32_t training_display_mode();
void training_set_display_mode(int32_t mode);
struct PpuContext;
void training_overlay_frame(PpuContext* ctx);
// Back to a process's start (tests).
void training_reset();
