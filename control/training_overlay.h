#pragma once
// The training overlay: each fighter's input history, the tracker's last results and, in
// Practice, the practice status line and menu, drawn once a frame over the game's picture.
#include <cstdint>

#include "control/training_adv_compare.h"
#include "control/training_config.h"
#include "control/training_controls.h"
#include "control/training_diag.h"
#include "control/training_history.h"
#include "control/training_tracker.h"

constexpr int TRAINING_RESULTS_SHOWN = 3;
// The game's pad rings: 16 words a player, player 2's 32 bytes after player 1's, indexed by the
// low four bits of a counter word.
constexpr uint32_t TRAINING_PAD_RINGS_US = 0x104CCDFC, TRAINING_PAD_RING_INDEX_US = 0x104CCE3C,
                   TRAINING_PAD_RING_P2 = 32;

struct TrainingOverlay {
    TrainingConfig config;
    int32_t mode_override = -1;
    uint64_t tick = 0;
    TrainingHistory history[2];
    TrainingTracker tracker;
    TrainingDiag diag;
    AdvCompare compare;
    // The results shown, newest first, with their texts made once.
    struct Shown {
        TrainingResult r;
        char label[TRAINING_LABEL_BYTES];
        char value[TRAINING_VALUE_BYTES];
        int colour;
        float label_width, value_width;
    } results[TRAINING_RESULTS_SHOWN];
    int result_count = 0;
    bool shown = false;
    TrainingLabels labels;
    bool names = false; // a label came from controls.ini: the pad ring's buttons are shown too
    bool toggle_held = false, f2_held = false;
    bool cover_drawn = false;
    // QV_TRAINING_STATS: the live frames' processor and wall time since the last report.
    uint64_t cpu_clock = 0;
    uint32_t stats_frames = 0;
    double cpu_sum_us = 0, cpu_max_us = 0, wall_sum_us = 0, wall_max_us = 0;
    uint32_t rings = TRAINING_PAD_RINGS_US, rings_index = TRAINING_PAD_RING_INDEX_US;
};
constexpr uint32_t TRAINING_PAD_RING_WORDS = 16;
constexpr uint32_t TRAINING_STATS_FRAMES = 600;
constexpr uint32_t TRAINING_VK_F2 = 0x71;
// The start-up lines about controls.ini's sections, on standard error and in the log.
void training_report_labels();
extern TrainingOverlay training;

void training_configure();
int32_t training_display_mode();
void training_set_display_mode(int32_t mode);
struct PpuContext;
void training_overlay_frame(PpuContext* ctx);
// While the match driver boots a fight: a black screen with "Connecting..." drawn once; when it
// ends the renderer drains and the overlay clears. True while the cover is up.
bool training_cover_frame();
// Online: neither local play nor the control channel's offline Practice, and a network mode, the
// control channel or a netplay session.
bool training_online();
// Back to a process's start (tests).
void training_reset();
