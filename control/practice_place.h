#pragma once
// Placement of the fighters: moving a fighter record with the points that move with it, the wall
// probe that walks the pair toward a wall, and the check that both face each other.
#include <cstdint>

#include "control/practice_types.h"

constexpr float PR_PROBE_DISTANCE = 1100.0f, PR_PROBE_GROWTH = 500.0f, PR_PUSHED_SQUARED = 6400.0f,
                PR_FACING_TOLERANCE = 1.2f, PR_BACK_TURN_NEAR = 400.0f, PR_CLOSE = 1.0f;
constexpr uint32_t PR_PROBE_STEPS = 60;
constexpr int32_t PR_PROBE_BISECTIONS = 4;

// Moves the fighter at `record` to `target`; false (nothing written) when the target or the
// record's place is not finite.
bool practice_place_fighter(uint32_t record, const PracticePlace& target);

struct PracticeWallProbe {
    bool active = false;
    int moved = 0; // 0 player, 1 dummy
    uint32_t steps = 0;
    int32_t bisection = -1;
    float dx = 0, dz = 0;
    float free = PR_PROBE_DISTANCE, blocked = 0, current = PR_PROBE_DISTANCE;
    PracticePlace saved[2];
};

// Kinds 2..5: dummy ahead, dummy behind, player ahead, player behind. Fills the probe and the
// places of its first frame (index 0 player, 1 dummy).
void practice_wall_probe_start(PracticeWallProbe& p, int kind, const PracticePlace places[2],
                               PracticePlace out[2]);

enum PracticeProbeResult { PPR_RUNNING, PPR_WALL, PPR_NO_WALL };
// One frame of a probe from the moved fighter's current place: the places for the next frame, or
// the final places.
PracticeProbeResult practice_wall_probe_step(PracticeWallProbe& p, const PracticePlace& moved_now,
                                             PracticePlace out[2]);

float practice_heading_to(const PracticePlace& from, const PracticePlace& to);
// Whether a fighter with heading `heading` at `from` looks more than the tolerance away from `to`.
bool practice_faces_away(const PracticePlace& from, const PracticePlace& to);
// The player directly behind the dummy, at the back-turn distance.
PracticePlace practice_behind(const PracticePlace& player, const PracticePlace& dummy);
float practice_wrap_angle(float a);
