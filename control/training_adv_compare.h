#pragma once
// QV_TRAINING_ADV_COMPARE: a second model of each move, built from the move data and animation
// names the game keeps for it, logged beside the tracker's results so the two can be compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "control/training_tracker.h"

// In a fighter record: the guest address of its current move record.
constexpr uint32_t ADV_MOVE_RECORD = 0xD4;
// Offsets in a move record.
constexpr uint32_t ADV_MR_NAME = 0x00, ADV_MR_ANIM = 0x04, ADV_MR_LENGTH = 0x06, ADV_MR_HITBOX = 0x08,
                   ADV_MR_CHAR = 0x09, ADV_MR_BYTES = 0x10;
// Where a move record can lie; anything else is a claim the model does not follow.
constexpr uint32_t ADV_RECORD_FROM = 0x10000, ADV_RECORD_TO = 0x7FFFFFE8;
constexpr size_t ADV_NAME_BYTES = 32;
// Polls a move may run, and polls an ended move waits for the other fighter's reaction to end.
constexpr uint64_t ADV_MOVE_POLLS = 600, ADV_REACTION_POLLS = TRAINING_DEFENDER_WAIT;
// Shadow flags.
constexpr uint32_t ADV_FLAG_CONTACT = 1, ADV_FLAG_GUARDED = 2, ADV_FLAG_PAST_LENGTH = 4;

enum AdvMapping : uint8_t { ADV_MAPPED, ADV_UNREAD, ADV_CONFLICT_POSITION_X, ADV_UNREADABLE };
enum AdvNameKind : uint8_t { ADV_ACTION, ADV_MOVEMENT, ADV_REACTION, ADV_UNNAMED };
enum AdvStatus : uint8_t {
    ADV_DISCONTINUITY,
    ADV_IDENTITY_CHANGE,
    ADV_INVALID_SAMPLE,
    ADV_INVALID_CLOCK,
    ADV_SUPERSEDED,
    ADV_UNAVAILABLE,
    ADV_INTERRUPTED,
    ADV_CANDIDATE,
    ADV_TIMEOUT,
    ADV_NO_CONTACT,
};
extern const char* const adv_mapping_names[4];
extern const char* const adv_status_names[10];

// One fighter's move data as read in one poll.
struct AdvSample {
    AdvMapping mapping = ADV_UNREAD;
    uint32_t raw_move_word = 0, indirect = 0;
    uint32_t anim = 0, length = 0, hitbox = 0, chr = 0;
    char name[ADV_NAME_BYTES] = "-";
    AdvNameKind kind = ADV_UNNAMED;
};

// One move of a fighter from its first poll (the edge) until the model decides about it.
struct AdvShadow {
    bool open = false;
    bool ended = false; // the move is over; the other fighter's reaction has not ended yet
    uint64_t id = 0, edge_poll = 0, end_poll = 0, reaction_end = 0;
    uint32_t move = 0, chr = 0, length = 0, flags = 0;
    char name[ADV_NAME_BYTES] = "-";
    bool decided = false;
    AdvStatus status = ADV_UNAVAILABLE;
};

struct AdvCompare {
    bool active = false; // polled since the last reset
    uint64_t last_poll = 0, shadows = 0;
    AdvMapping mapping[2] = {ADV_MAPPED, ADV_MAPPED}; // the last status logged
    bool have_previous = false;
    AdvSample previous[2];
    AdvShadow shadow[2], last[2];
    // Each fighter's latest sample in an action, and its poll.
    AdvSample action[2];
    uint64_t action_poll[2] = {};
};

// How an animation name counts: reactions by their beginnings, movement by what they hold.
AdvNameKind adv_name_kind(const char* name);
// The move data of the fighter record at `record`; `records` are both fighters' (a move record
// inside one of them is a mapping onto the fighter's own place, not move data).
AdvSample adv_read_sample(uint32_t record, const uint32_t records[2]);
// One poll of both fighters: mapping lines, shadow lines of the moves it decides.
void adv_poll(AdvCompare& c, std::FILE* log, uint64_t poll, const AdvSample s[2]);
// A result the tracker gave in this poll's frame, beside the model's view of that move.
void adv_result(const AdvCompare& c, std::FILE* log, uint64_t poll, const TrainingResult& r);
// Back to no state; the reset line only when there was state.
void adv_reset(AdvCompare& c, std::FILE* log, uint64_t poll, const char* reason);
