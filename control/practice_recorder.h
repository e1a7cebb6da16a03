#pragma once
// The recorder: eight slots of the player's words, recorded and played back on the dummy.
#include <cstdint>

#include "control/practice_types.h"

// Appends one word while recording; a full slot stops the recording and drops its leading
// neutral words.
void practice_record_step(PracticeRecordings& r, uint16_t word);
// The next played word into `out`; false when nothing plays (the recorder then rests).
bool practice_play_step(PracticeRecordings& r, uint16_t* out);
// Picks the slot to play into play_slot; false when none can be picked.
bool practice_pick_slot(PracticeRecordings& r);
// Plays slot n once from its start (negative: a random recorded slot); false when it cannot.
bool practice_play_slot(PracticeRecordings& r, int32_t n);
// Starts recording into the selected slot, or stops a recording and drops its leading neutral words.
void practice_record_toggle(PracticeRecordings& r);
// Moves a slot's first non-zero word to its front; a slot of neutral words only becomes empty.
void practice_drop_leading_neutral(PracticeRecordings& r, uint32_t slot);
void practice_recorder_stop(PracticeRecordings& r);
// Every slot empty, the recorder at rest and the generator at its seed.
void practice_recordings_clear(PracticeRecordings& r);
uint32_t practice_xorshift32(uint32_t x);
