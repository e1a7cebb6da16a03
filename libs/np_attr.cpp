/*
 * Moves attributes and search conditions between guest memory, host structs and the wire block,
 * and tests rooms against them. The two list readers walk guest nodes and share read_value for the
 * part that holds a number or a data pointer. np_room_matches first refuses hidden and full rooms,
 * then puts the conditions to np_condition_holds, which turns a numeric test into an order of -1,
 * 0 or 1 for by_op to judge. No state is kept between calls.
 */
#include "libs/np_attr.h"

#include <cstring>

#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kHiddenFlag = 1;

bool node_ok(uint32_t at, uint32_t bytes) {
    return at && vm_in_guest_space(at, bytes);
}

// A value of a node: a number, or a data address and size, under `type` and `id`.
void read_value(uint32_t at, uint8_t type, uint8_t id, NpAttr* out) {
    *out = {};
    out->type = type;
    out->id = id;
    if (!out->binary()) {
        out->number = vm_read32(at);
        return;
    }
    uint32_t data = vm_read32(at), size = vm_read32(at + 4);
    // Longer data is cut to 256 bytes before the range check, so just the bytes to be copied must
    // lie in guest space. If they don't, the attribute is kept with length 0.
    if (size > NP_ATTR_DATA_MAX) size = NP_ATTR_DATA_MAX;
    if (!data || !vm_in_guest_space(data, size)) size = 0;
    out->length = static_cast<uint16_t>(size);
    if (size) std::memcpy(out->data, vm_base + data, size);
}

// Subtracting would give the wrong sign for values far apart: 0 minus 0xFFFFFFFF wraps to 1, while
// this gives -1.
int compare_u32(uint32_t a, uint32_t b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

bool by_op(uint32_t op, int order) {
    switch (op) {
    case NP_EQ:
        return order == 0;
    case NP_NE:
        return order != 0;
    case NP_LT:
        return order < 0;
    case NP_LE:
        return order <= 0;
    case NP_GT:
        return order > 0;
    case NP_GE:
        return order >= 0;
    default:
        return false;
    }
}

} // namespace

uint32_t np_read_attrs(uint32_t list, NpAttr* out, uint32_t max) {
    uint32_t n = 0;
    // A node's first word is the address of the next one. The walk ends at a null or out-of-range
    // address, or after `max` nodes.
    for (uint32_t at = list; n < max && node_ok(at, NP_ATTR_NODE_BYTES); at = vm_read32(at))
        read_value(at + 12, static_cast<uint8_t>(vm_read32(at + 4)), static_cast<uint8_t>(vm_read32(at + 8)),
                   &out[n++]);
    return n;
}

uint32_t np_read_conditions(uint32_t list, NpCondition* out, uint32_t max) {
    uint32_t n = 0;
    for (uint32_t at = list; n < max && node_ok(at, NP_CONDITION_NODE_BYTES); at = vm_read32(at)) {
        NpCondition& c = out[n++];
        c.target_type = static_cast<uint8_t>(vm_read32(at + 4));
        c.target_id = static_cast<uint8_t>(vm_read32(at + 8));
        c.op = vm_read32(at + 12);
        c.comp_type = vm_read32(at + 16);
        read_value(at + 32, static_cast<uint8_t>(vm_read32(at + 24)),
                   static_cast<uint8_t>(vm_read32(at + 28)), &c.value);
    }
    return n;
}

uint32_t np_attrs_to_block(const NpAttr* attrs, uint32_t count, uint8_t* out) {
    NphbAttr wire[NP_ATTRS_MAX];
    if (count > NP_ATTRS_MAX) count = NP_ATTRS_MAX;
    for (uint32_t i = 0; i < count; i++)
        wire[i] = {attrs[i].type,   attrs[i].id,   attrs[i].binary(),
                   attrs[i].number, attrs[i].data, attrs[i].length};
    return nphb_attr_write(wire, count, out, NPHB_ATTR_BLOCK_MAX);
}

uint32_t np_attrs_from_block(const uint8_t* block, uint32_t length, NpAttr* out, uint32_t max) {
    NphbAttr wire[NP_ATTRS_MAX];
    // The local array holds 32 entries, so a larger `max` is cut to that.
    if (max > NP_ATTRS_MAX) max = NP_ATTRS_MAX;
    uint32_t n = block ? nphb_attr_read(block, length, wire, max) : 0;
    for (uint32_t i = 0; i < n; i++) {
        out[i] = {};
        out[i].type = wire[i].type;
        out[i].id = wire[i].id;
        out[i].number = wire[i].number;
        if (wire[i].binary) {
            out[i].length = wire[i].data_length;
            if (wire[i].data_length) std::memcpy(out[i].data, wire[i].data, wire[i].data_length);
        }
    }
    return n;
}

bool np_condition_holds(const NpCondition& c, const NpRoomView& room) {
    if (c.target_type == NP_ATTR_TYPE_NUMBER && c.target_id >= 1 && c.target_id <= NP_RESERVED_ID_MAX) {
        // Numeric ids 1 to 7 are answered from the room's counts, not its attribute list: 3 and 4
        // give the members, 1 the maximum, and the others compare as 0.
        uint32_t v = c.target_id == 3 || c.target_id == 4 ? room.members
                     : c.target_id == 1                   ? room.max_members
                                                          : 0;
        return by_op(c.op, compare_u32(v, c.value.number));
    }
    const NpAttr* found = nullptr;
    for (uint32_t i = 0; i < room.attr_count && !found; i++)
        if (room.attrs[i].type == c.target_type && room.attrs[i].id == c.target_id) found = &room.attrs[i];
    // A room that lacks the attribute passes a not-equal condition and fails every other.
    if (!found) return c.op == NP_NE;
    if (found->binary()) {
        // The length test comes first, so memcmp never reads beyond the shorter value.
        bool same =
            found->length == c.value.length && std::memcmp(found->data, c.value.data, found->length) == 0;
        return c.op == NP_NE ? !same : same;
    }
    return by_op(c.op, compare_u32(found->number, c.value.number));
}

bool np_room_matches(const NpRoomView& room, const NpCondition* conditions, uint32_t count) {
    if (room.flags & kHiddenFlag || room.members >= room.max_members) return false;
    for (uint32_t i = 0; i < count; i++)
        if (!np_condition_holds(conditions[i], room)) return false;
    return true;
}
