#pragma once
// The NP matching library's attributes and search conditions: read from the guest's linked lists
// (bounded by node count, so a cycle ends), written to and read from the wire's attribute block,
// and evaluated over a room list entry.
#include <cstdint>

#include "np/nphb_wire.h"

constexpr uint32_t NP_ATTRS_MAX = 32;
constexpr uint32_t NP_CONDITIONS_MAX = 9;
constexpr uint32_t NP_ATTR_DATA_MAX = 256;
constexpr uint32_t NP_ATTR_TYPE_NUMBER = 2;
constexpr uint32_t NP_RESERVED_ID_MAX = 7;
constexpr uint32_t NP_ATTR_NODE_BYTES = 20;
constexpr uint32_t NP_CONDITION_NODE_BYTES = 40;

enum NpCompare : uint32_t { NP_EQ, NP_NE, NP_LT, NP_LE, NP_GT, NP_GE };

struct NpAttr {
    uint8_t type;
    uint8_t id;
    uint32_t number;
    uint16_t length;
    uint8_t data[NP_ATTR_DATA_MAX];
    bool binary() const { return (type & ~2u) == 1; }
};

struct NpCondition {
    uint8_t target_type, target_id;
    uint32_t op, comp_type;
    NpAttr value; // the compared value, under the compared type and id
};

// The nodes of a guest list into `out`, at most `max`; the count.
uint32_t np_read_attrs(uint32_t list, NpAttr* out, uint32_t max);
uint32_t np_read_conditions(uint32_t list, NpCondition* out, uint32_t max);

// The wire's attribute block of `attrs` into `out` (at most NPHB_ATTR_BLOCK_MAX); its length.
uint32_t np_attrs_to_block(const NpAttr* attrs, uint32_t count, uint8_t* out);
uint32_t np_attrs_from_block(const uint8_t* block, uint32_t length, NpAttr* out, uint32_t max);

// What a condition is evaluated against: a room's counts, flags and attributes.
struct NpRoomView {
    uint32_t members, max_members, flags;
    const NpAttr* attrs;
    uint32_t attr_count;
};
bool np_condition_holds(const NpCondition& c, const NpRoomView& room);
// Open (flags bit 0 clear), not full, and every condition holds.
bool np_room_matches(const NpRoomView& room, const NpCondition* conditions, uint32_t count);
