/*
 * Converts between big-endian bytes and the client's structs, and holds no state of its own.
 * Outgoing frames get their head from nphb_frame_head, and nphb_split_next cuts incoming bytes
 * back into frames. The payload parsers pull fields in wire order through NphbReader, whose
 * failure is sticky, so they can read several fields and test once. Variable-length fields in the
 * results point into the caller's payload, which must outlive them.
 */
#include "np/nphb_wire.h"

#include <cstring>

uint16_t nphb_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t nphb_be32(const uint8_t* p) {
    // Each byte is widened first: a plain uint8_t promotes to int, where shifting 0x80 or more by
    // 24 reaches the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t nphb_be64(const uint8_t* p) {
    return uint64_t{nphb_be32(p)} << 32 | nphb_be32(p + 4);
}
void nphb_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void nphb_put32(uint8_t* p, uint32_t v) {
    nphb_put16(p, static_cast<uint16_t>(v >> 16));
    nphb_put16(p + 2, static_cast<uint16_t>(v));
}
void nphb_put64(uint8_t* p, uint64_t v) {
    nphb_put32(p, static_cast<uint32_t>(v >> 32));
    nphb_put32(p + 4, static_cast<uint32_t>(v));
}

// The result's bytes in memory are in network order on any host: 0x7F000001 is stored as 7F 00 00
// 01.
uint32_t nphb_ip_be(uint32_t host_order) {
    uint8_t b[4];
    nphb_put32(b, host_order);
    uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// Returns the head's size, or 0 if the body is too large. The length field covers the request id
// too, so a 10-byte payload with an id has a body of 10 + NPHB_ID_BYTES.
uint32_t nphb_frame_head(uint8_t* out, uint8_t type, uint32_t request_id, uint32_t payload_length) {
    // Added in 64 bits, so a length near the 32-bit limit cannot wrap to a small body and pass the
    // test.
    uint64_t body = uint64_t{payload_length} + (request_id ? NPHB_ID_BYTES : 0);
    if (body > NPHB_BODY_MAX) return 0;
    out[0] = type;
    nphb_put16(out + 1, static_cast<uint16_t>(body));
    if (!request_id) return NPHB_HEAD;
    nphb_put32(out + NPHB_HEAD, request_id);
    return NPHB_HEAD + NPHB_ID_BYTES;
}

bool NphbReader::need(uint32_t n) {
    // at never passes length, so the difference cannot wrap. With length 10 and at 8, asking for 4
    // fails and leaves at where it was; from then on every read yields 0 or null.
    if (failed || length - at < n) failed = true;
    return !failed;
}
uint8_t NphbReader::u8() {
    return need(1) ? data[at++] : 0;
}
uint16_t NphbReader::u16() {
    if (!need(2)) return 0;
    at += 2;
    return nphb_be16(data + at - 2);
}
uint32_t NphbReader::u32() {
    if (!need(4)) return 0;
    at += 4;
    return nphb_be32(data + at - 4);
}
uint64_t NphbReader::u64() {
    if (!need(8)) return 0;
    at += 8;
    return nphb_be64(data + at - 8);
}
// Gives a pointer into the input, not a copy.
const uint8_t* NphbReader::bytes(uint32_t n) {
    if (!need(n)) return nullptr;
    at += n;
    return data + at - n;
}

namespace {

constexpr uint8_t kFormBinary = 1;
constexpr uint32_t kAttrHead = 3;

// out needs one byte more than the field, because an id that fills the field carries no
// terminator.
void read_id(NphbReader& r, char* out) {
    const uint8_t* p = r.bytes(NPHB_ONLINE_ID_BYTES);
    std::memset(out, 0, NPHB_ONLINE_ID_BYTES + 1);
    if (p) std::memcpy(out, p, NPHB_ONLINE_ID_BYTES);
}

// Does not report failure; callers must test r.failed before they use the member.
void read_member_core(NphbReader& r, NphbMember* m) {
    m->member_id = r.u16();
    m->user_id = r.u32();
    read_id(r, m->online_id);
    const uint8_t* ip = r.bytes(4);
    m->ip_be = 0;
    if (ip) std::memcpy(&m->ip_be, ip, 4);
    m->port = r.u16();
    m->owner = r.u8();
}

} // namespace

// A truncated or oversized entry ends the walk, and the whole entries before it are still
// returned.
uint32_t nphb_attr_read(const uint8_t* block, uint32_t length, NphbAttr* out, uint32_t max) {
    NphbReader r{block, length};
    uint32_t n = 0;
    while (n < max && n < NPHB_ATTR_ENTRIES_MAX && r.left() >= kAttrHead) {
        NphbAttr a{};
        a.type = r.u8();
        a.id = r.u8();
        a.binary = r.u8() == kFormBinary;
        if (a.binary) {
            a.data_length = r.u16();
            if (r.failed || a.data_length > NPHB_ATTR_BINARY_MAX) break;
            a.data = r.bytes(a.data_length);
        } else {
            a.number = r.u32();
        }
        if (r.failed) break;
        out[n++] = a;
    }
    return n;
}

uint32_t nphb_attr_write(const NphbAttr* attrs, uint32_t count, uint8_t* out, uint32_t capacity) {
    if (capacity > NPHB_ATTR_BLOCK_MAX) capacity = NPHB_ATTR_BLOCK_MAX;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        const NphbAttr& a = attrs[i];
        // Clearing the bit of value 2 makes types 1 and 3 both give 1, so just those two are
        // written as binary.
        bool binary = (a.type & ~2u) == 1;
        // A number takes 3 + 4 = 7 bytes, and 10 bytes of binary data take 3 + 2 + 10 = 15.
        uint32_t size = kAttrHead + (binary ? 2u + a.data_length : 4u);
        // Only whole entries are written; the first that does not fit ends the block, even if a
        // later one would.
        if (at + size > capacity) break;
        out[at] = a.type;
        out[at + 1] = a.id;
        out[at + 2] = binary ? kFormBinary : 0;
        if (binary) {
            nphb_put16(out + at + 3, a.data_length);
            if (a.data_length) std::memcpy(out + at + 5, a.data, a.data_length);
        } else {
            nphb_put32(out + at + 3, a.number);
        }
        at += size;
    }
    return at;
}

bool nphb_room_read(const uint8_t* payload, uint32_t length, NphbRoom* out) {
    NphbReader r{payload, length};
    *out = {};
    out->room_id = r.u64();
    out->own_member_id = r.u16();
    out->owner_member_id = r.u16();
    out->max_members = r.u8();
    out->flags = r.u32();
    out->attrs_length = r.u16();
    out->attrs = r.bytes(out->attrs_length);
    uint16_t second = r.u16();
    // A second length-prefixed block is stepped over; without this the member count would be read
    // from the wrong place.
    r.bytes(second);
    uint8_t count = r.u8();
    if (r.failed) return false;
    for (uint32_t i = 0; i < count; i++) {
        NphbMember m{};
        read_member_core(r, &m);
        r.bytes(r.u16());
        if (r.failed) return false;
        // Members beyond the table are still parsed, so a truncated tail fails the room, but they
        // are not stored.
        if (out->member_count < NPHB_MEMBERS_MAX) out->members[out->member_count++] = m;
    }
    return true;
}

uint32_t nphb_list_read(const uint8_t* payload, uint32_t length, uint8_t caps, NphbListEntry* out,
                        uint32_t max) {
    NphbReader r{payload, length};
    r.u16();
    uint32_t count = r.u16(), n = 0;
    if (max > NPHB_ROOM_LIST_MAX) max = NPHB_ROOM_LIST_MAX;
    while (!r.failed && n < count && n < max) {
        NphbListEntry e{};
        e.room_id = r.u64();
        read_id(r, e.owner_online_id);
        e.members = r.u8();
        e.max_members = r.u8();
        e.flags = r.u32();
        e.attrs_length = r.u16();
        e.attrs = r.bytes(e.attrs_length);
        // The owner's address is part of an entry only with this capability. If caps did not match
        // the sender's, each following entry would be read at a shifted offset.
        if (caps & NPHB_CAP_OWNER_ADDRESS) {
            e.owner_user_id = r.u32();
            const uint8_t* ip = r.bytes(4);
            if (ip) std::memcpy(&e.owner_ip_be, ip, 4);
            e.owner_port = r.u16();
        }
        if (r.failed) break;
        out[n++] = e;
    }
    return n;
}

// False means that the total and the entry count could not be read. A truncated entry still gives
// true, with count covering the whole entries before it.
bool nphb_ranking_read(const uint8_t* payload, uint32_t length, uint32_t* total, NphbRankEntry* out,
                       uint32_t max, uint32_t* count) {
    NphbReader r{payload, length};
    *total = r.u32();
    uint32_t entries = r.u16();
    *count = 0;
    if (r.failed) return false;
    while (*count < entries && *count < max) {
        NphbRankEntry e{};
        e.rank = r.u32();
        read_id(r, e.online_id);
        e.score = static_cast<int64_t>(r.u64());
        e.comment_length = r.u16();
        e.comment = r.bytes(e.comment_length);
        e.time_s = r.u64();
        if (r.failed) break;
        out[(*count)++] = e;
    }
    return true;
}

// On false the outputs may be partly filled and must not be used.
bool nphb_member_joined_read(const uint8_t* payload, uint32_t length, uint64_t* room_id, NphbMember* out) {
    NphbReader r{payload, length};
    *room_id = r.u64();
    read_member_core(r, out);
    return !r.failed;
}

bool nphb_member_left_read(const uint8_t* payload, uint32_t length, NphbMemberLeft* out) {
    NphbReader r{payload, length};
    out->room_id = r.u64();
    out->member_id = r.u16();
    out->owner_member_id = r.u16();
    return !r.failed;
}

bool nphb_room_data_read(const uint8_t* payload, uint32_t length, NphbRoomData* out) {
    NphbReader r{payload, length};
    out->room_id = r.u64();
    out->kind = r.u8();
    out->data_length = r.u16();
    out->data = r.bytes(out->data_length);
    return !r.failed;
}

bool nphb_kicked_read(const uint8_t* payload, uint32_t length, uint64_t* room_id) {
    NphbReader r{payload, length};
    *room_id = r.u64();
    return !r.failed;
}

// Returns the bytes used by the next frame, or 0 if it is not complete yet. With a body of 10,
// NPHB_HEAD + 9 buffered bytes give 0, and one more gives NPHB_HEAD + 10.
uint32_t nphb_split_next(const uint8_t* data, uint32_t fill, NphbSplit* out) {
    if (fill < NPHB_HEAD) return 0;
    uint32_t body = nphb_be16(data + 1);
    if (fill - NPHB_HEAD < body) return 0;
    const uint8_t* p = data + NPHB_HEAD;
    *out = {data[0], 0, p, body, false};
    if (!nphb_is_push(out->type)) {
        if (body < NPHB_ID_BYTES) {
            // Too short for its request id: the caller still advances past it, so the frames
            // behind it stay aligned.
            out->skip = true;
        } else {
            out->request_id = nphb_be32(p);
            out->payload = p + NPHB_ID_BYTES;
            out->length = body - NPHB_ID_BYTES;
        }
    }
    return NPHB_HEAD + body;
}
