#pragma once
// The frame-advantage tracker: from a view of each fighter a frame it finds each attack's start,
// its active frames, its contact and when each fighter can act again, and turns every finished
// exchange into a result (block, hit, counter hit, whiff or knockdown).
#include <cstddef>
#include <cstdint>

#include "control/practice_types.h"

// The practice driver's view and what the tracker reads beyond it.
struct TrainingFighterView : PracticeFighterView {
    bool down = false; // the move word lies in 0x80040000..0x80FFFFFF
    float y = 0;       // hips height when 0 < y < 100000, else 0
};

enum TrainingResultKind : uint8_t { TRK_BLOCK, TRK_HIT, TRK_COUNTER, TRK_WHIFF, TRK_DOWN };
extern const char* const training_kind_names[5];

struct TrainingResult {
    uint32_t player = 0;
    uint32_t startup = 0;
    uint32_t active_end = 0;
    uint8_t kind = TRK_BLOCK;
    uint8_t counter = 0;
    uint8_t noadv = 0;
    int32_t adv = 0;
    uint32_t total = 0;
    uint64_t tick = 0;
    uint64_t anchor = 0;
};

constexpr int TRAINING_FRAME_RESULTS = 4;
constexpr uint32_t TRAINING_PRESS_WAIT = 20, TRAINING_DEFENDER_WAIT = 90;
constexpr float TRAINING_LOW = 0.5f, TRAINING_HIGH = 1.4f, TRAINING_Y_MAX = 100000.0f;

struct TrainingWindow {
    bool open = false, consumed = false;
    uint64_t start = 0, first = 0, run_start = 0, last = 0;
};

struct TrainingExchange {
    bool open = false, settled = false, hit = false, counter = false, defender_pressed = false, down = false,
         attacker_down = false, first = false;
    uint32_t attacker = 0;
    uint64_t start = 0, run_start = 0;
    uint32_t startup = 0, active_end = 0;
    uint64_t contact = 0, attacker_can_act = 0, defender_can_act = 0, defender_free_after_press = 0;
};

struct TrainingTracker {
    uint64_t tick = 0;
    bool started = false;
    TrainingFighterView previous[2];
    float standing[2] = {};
    uint64_t last_new_move[2] = {};
    uint32_t acts[2] = {};
    TrainingWindow window[2];
    TrainingExchange exchange;
    TrainingResult results[TRAINING_FRAME_RESULTS];
    int count = 0;
    TrainingResult last;
};

// The view of the fighter record at `record`.
TrainingFighterView training_read_fighter(uint32_t record);
// One frame; the number of results it produced, left in t.results.
int training_track(TrainingTracker& t, const TrainingFighterView& p1, const TrainingFighterView& p2);
inline bool training_free(const TrainingFighterView& v) {
    return v.can_act && (v.klass < 0x10000 || v.end_window);
}

// The defender starts a reaction this frame: a new move it cannot act out of, of a reaction's class.
bool training_reaction(const TrainingFighterView& d);

constexpr size_t TRAINING_LABEL_BYTES = 64, TRAINING_VALUE_BYTES = 16;
enum TrainingColour { TC_NEUTRAL, TC_WHIFF, TC_PLUS, TC_MINUS, TC_DOWN };
// The result's label ("P1  i10  BLOCK"), its value text ("-2") and colour code.
void training_result_label(const TrainingResult& r, bool german, char (&label)[TRAINING_LABEL_BYTES],
                           char (&value)[TRAINING_VALUE_BYTES], int* colour);
