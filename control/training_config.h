#pragma once
// The training overlay's settings, read once from the environment.
#include <cstdint>
#include <cstdio>

constexpr int32_t TRAINING_ROWS_DEFAULT = 14, TRAINING_ROWS_MIN = 4, TRAINING_ROWS_MAX = 24;

struct TrainingConfig {
    bool read = false;
    int32_t mode = 0; // 0 off, 1 inputs, 2 inputs and frame data
    bool all = false;
    bool online = false;
    bool versus = false;
    bool german = false;
    int32_t rows = TRAINING_ROWS_DEFAULT;
    bool bottom = false;
    bool offline = true;
    bool local = false;     // QV_NET_MODE local: both players at this machine
    bool networked = false; // a network mode or the control channel
    bool replay = false;
    bool stats = false;
    uint32_t ab = 0;          // QV_TRAINING_AB: on and off in turns of this many live frames
    bool adv_compare = false; // QV_TRAINING_ADV_COMPARE: only with the log open
    std::FILE* log = nullptr;
};

// The display mode a QV_TRAINING value names.
int32_t training_mode_from_text(const char* value);
// Everything but the log file, from the environment as it is now.
TrainingConfig training_config_from_env();
