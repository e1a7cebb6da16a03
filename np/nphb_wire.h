#pragma once
// The NP server's wire format: TCP frames {type, 16-bit length, [32-bit request id], payload},
// the attribute block, the records of its replies and pushes, and the "NPHB" UDP packets. Every
// number is big-endian. The readers here take bytes from the server and never trust a length.
#include <cstddef>
#include <cstdint>

// Frame types, client to server.
enum NphbRequestType : uint8_t {
    NPHB_HELLO = 0x01,
    NPHB_KEEPALIVE = 0x02,
    NPHB_ROOM_CREATE = 0x10,
    NPHB_ROOM_LIST = 0x11,
    NPHB_ROOM_JOIN = 0x12,
    NPHB_ROOM_LEAVE = 0x13,
    NPHB_ROOM_SET_DATA = 0x14,
    NPHB_ROOM_KICK = 0x16,
    NPHB_SCORE_RECORD = 0x20,
    NPHB_SCORE_RANGE = 0x21,
    NPHB_SCORE_BY_ID = 0x22,
};

// Frame types, server to client: replies, and pushes (high nibble 0xA, no request id).
enum NphbReplyType : uint8_t {
    NPHB_HELLO_ACK = 0x81,
    NPHB_ERROR = 0x8F,
    NPHB_ROOM_INFO = 0x90,
    NPHB_ROOM_LIST_RESULT = 0x91,
    NPHB_ACK = 0x93,
    NPHB_SCORE_RANK = 0xB0,
    NPHB_SCORE_RANKING = 0xB1,
    NPHB_MEMBER_JOINED = 0xA1,
    NPHB_MEMBER_LEFT = 0xA2,
    NPHB_ROOM_DATA = 0xA3,
    NPHB_KICKED = 0xA5,
};

// UDP packet types.
enum NphbUdpType : uint8_t {
    NPHB_UDP_REGISTER = 0x01,
    NPHB_UDP_PUNCH = 0x02,
    NPHB_UDP_PING = 0x7E,
    NPHB_UDP_PONG = 0x7F,
    NPHB_UDP_REGISTERED = 0x81,
};

constexpr char NPHB_MAGIC[4] = {'N', 'P', 'H', 'B'};
constexpr uint32_t NPHB_HEAD = 3;         // type and length
constexpr uint32_t NPHB_ID_BYTES = 4;     // the request id behind the head
constexpr uint32_t NPHB_BODY_MAX = 65535; // the 16-bit length field
constexpr uint32_t NPHB_FRAME_MAX = NPHB_HEAD + NPHB_BODY_MAX;
constexpr uint32_t NPHB_ONLINE_ID_BYTES = 16;
constexpr uint32_t NPHB_COMM_ID_BYTES = 12;
constexpr uint32_t NPHB_HELLO_BYTES = NPHB_COMM_ID_BYTES + NPHB_ONLINE_ID_BYTES + 2;
constexpr uint32_t NPHB_HELLO_ACK_MIN = 13;
constexpr uint32_t NPHB_ERROR_MIN = 4;
constexpr uint32_t NPHB_ERROR_ID_IN_USE = 8;
constexpr uint32_t NPHB_UDP_REGISTER_BYTES = 17;
constexpr uint32_t NPHB_UDP_PUNCH_BYTES = 9;
constexpr uint32_t NPHB_UDP_PING_BYTES = 17;
constexpr uint32_t NPHB_UDP_REGISTERED_MIN = 11;
constexpr uint32_t NPHB_ROOM_LIST_MAX = 100;
constexpr uint32_t NPHB_MEMBERS_MAX = 16;
constexpr uint32_t NPHB_ATTR_BLOCK_MAX = 2048;
constexpr uint32_t NPHB_ATTR_ENTRIES_MAX = 32;
constexpr uint32_t NPHB_ATTR_BINARY_MAX = 256;
constexpr uint8_t NPHB_CAP_OWNER_ADDRESS = 0x2;

inline bool nphb_is_push(uint8_t type) {
    return (type & 0xF0) == 0xA0;
}

uint16_t nphb_be16(const uint8_t* p);
uint32_t nphb_be32(const uint8_t* p);
uint64_t nphb_be64(const uint8_t* p);
void nphb_put16(uint8_t* p, uint16_t v);
void nphb_put32(uint8_t* p, uint32_t v);
void nphb_put64(uint8_t* p, uint64_t v);
// An IPv4 address of host order as the 32-bit value that holds its bytes in network order.
uint32_t nphb_ip_be(uint32_t host_order);

// Writes the 3-byte head, or 7 bytes with a non-zero id; the head's length, or 0 when the body
// would not fit the length field.
uint32_t nphb_frame_head(uint8_t* out, uint8_t type, uint32_t request_id, uint32_t payload_length);

// A bounded reader over a payload: every take past the end fails and leaves it failed.
struct NphbReader {
    const uint8_t* data;
    uint32_t length;
    uint32_t at = 0;
    bool failed = false;
    bool need(uint32_t n);
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    const uint8_t* bytes(uint32_t n);
    uint32_t left() const { return failed ? 0 : length - at; }
};

// One attribute of an attribute block.
struct NphbAttr {
    uint8_t type;
    uint8_t id;
    uint8_t binary;      // the form byte: 1 binary, 0 number
    uint32_t number;     // a number attribute's value
    const uint8_t* data; // a binary attribute's bytes (inside the block)
    uint16_t data_length;
};

// Reads at most `max` (and NPHB_ATTR_ENTRIES_MAX) attributes; stops at a binary length above
// NPHB_ATTR_BINARY_MAX, an entry that runs past the block, or fewer than 3 bytes left.
uint32_t nphb_attr_read(const uint8_t* block, uint32_t length, NphbAttr* out, uint32_t max);
// Writes the attributes, stopping before one that would pass `capacity` (at most
// NPHB_ATTR_BLOCK_MAX); the bytes written. Types 1 and 3 are binary, all others numbers.
uint32_t nphb_attr_write(const NphbAttr* attrs, uint32_t count, uint8_t* out, uint32_t capacity);

// A room member as room records and MEMBER_JOINED carry it.
struct NphbMember {
    uint16_t member_id;
    uint32_t user_id;
    char online_id[NPHB_ONLINE_ID_BYTES + 1];
    uint32_t ip_be; // network order, as it was on the wire
    uint16_t port;
    uint8_t owner;
};

// A ROOM_INFO room record; the attribute block points into the payload.
struct NphbRoom {
    uint64_t room_id;
    uint16_t own_member_id;
    uint16_t owner_member_id;
    uint8_t max_members;
    uint32_t flags;
    const uint8_t* attrs;
    uint16_t attrs_length;
    uint32_t member_count; // at most NPHB_MEMBERS_MAX kept
    NphbMember members[NPHB_MEMBERS_MAX];
};
// False when the record is shorter than its fixed part or a member entry runs past the payload.
bool nphb_room_read(const uint8_t* payload, uint32_t length, NphbRoom* out);

// A ROOM_LIST_RESULT entry.
struct NphbListEntry {
    uint64_t room_id;
    char owner_online_id[NPHB_ONLINE_ID_BYTES + 1];
    uint8_t members;
    uint8_t max_members;
    uint32_t flags;
    const uint8_t* attrs;
    uint16_t attrs_length;
    uint32_t owner_user_id; // these three only with NPHB_CAP_OWNER_ADDRESS
    uint32_t owner_ip_be;
    uint16_t owner_port;
};
// The entries read (at most `max` and NPHB_ROOM_LIST_MAX); an entry past the payload ends the list.
uint32_t nphb_list_read(const uint8_t* payload, uint32_t length, uint8_t caps, NphbListEntry* out,
                        uint32_t max);

// A SCORE_RANKING entry; the comment points into the payload.
struct NphbRankEntry {
    uint32_t rank;
    char online_id[NPHB_ONLINE_ID_BYTES + 1];
    int64_t score;
    const uint8_t* comment;
    uint16_t comment_length;
    uint64_t time_s;
};
// The board's total and the entries read (at most `max`); false when shorter than 6 bytes.
bool nphb_ranking_read(const uint8_t* payload, uint32_t length, uint32_t* total, NphbRankEntry* out,
                       uint32_t max, uint32_t* count);

// The pushes' records.
struct NphbMemberLeft {
    uint64_t room_id;
    uint16_t member_id;
    uint16_t owner_member_id;
};
struct NphbRoomData {
    uint64_t room_id;
    uint8_t kind;
    const uint8_t* data;
    uint16_t data_length;
};
bool nphb_member_joined_read(const uint8_t* payload, uint32_t length, uint64_t* room_id, NphbMember* out);
bool nphb_member_left_read(const uint8_t* payload, uint32_t length, NphbMemberLeft* out);
bool nphb_room_data_read(const uint8_t* payload, uint32_t length, NphbRoomData* out);
bool nphb_kicked_read(const uint8_t* payload, uint32_t length, uint64_t* room_id);

// One frame as the receive side splits it: pushes carry no id, every other frame its id.
struct NphbSplit {
    uint8_t type;
    uint32_t request_id;
    const uint8_t* payload;
    uint32_t length;
    bool skip; // a reply shorter than its id: dropped by length
};
// The next whole frame at `data`; the bytes it takes, or 0 when fewer than a whole frame remain.
uint32_t nphb_split_next(const uint8_t* data, uint32_t fill, NphbSplit* out);
