#pragma once
// The session's datagrams: a 16-byte header ("QVNP", type, version 4, delay, slot, session id,
// instance id), little-endian packed fields, and for a keyed session an 8-byte SipHash-2-4 tag of
// everything before it. Builders fill a message from the record; `net_send` frames and sends it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netplay/session.h"

constexpr uint8_t NET_VERSION = 4;
constexpr size_t NET_HEADER = 16;
constexpr size_t NET_TAG = 8;
constexpr size_t NET_DATAGRAM_MAX = 2048;
constexpr size_t NET_HELLO = 28, NET_HELLO_FEEL = 36;
constexpr size_t NET_INPUTS_FIXED = 29;
constexpr size_t NET_BYE = 16, NET_BYE_LOAD = 17;
constexpr size_t NET_TIMING = 34;
constexpr size_t NET_REFUSAL = 17;
constexpr size_t NET_PICK = 28;
constexpr size_t NET_COSTUME_FIXED = 32;
constexpr size_t NET_RULES = 28;
constexpr uint32_t NET_INPUTS_MAX = 64, NET_HASHES_MAX = 8, NET_MARKS_MAX = 4;
constexpr uint32_t NET_INPUT_REPEAT = 8;
constexpr size_t NET_INPUT_BYTES = 6, NET_HASH_BYTES = 12, NET_MARK_BYTES = 8;
constexpr uint32_t NET_COSTUME_CHUNK = 1024;

enum NetMsgType : uint8_t {
    NET_MSG_HELLO = 1,
    NET_MSG_INPUTS = 2,
    NET_MSG_BYE = 3,
    NET_MSG_TIMING = 4,
    NET_MSG_REFUSAL = 5,
    NET_MSG_PICK = 6,
    NET_MSG_COSTUME = 7,
    NET_MSG_RULES = 8,
};
enum NetRefusal : uint8_t { NET_REFUSE_BUILD = 1, NET_REFUSE_SESSION = 2 };

// Hello flags.
constexpr uint32_t NET_HELLO_ROLLBACK = 1u << 0, NET_HELLO_RULES = 1u << 1, NET_HELLO_FEEL_BLOCK = 1u << 2;
constexpr uint32_t NET_HELLO_DELAY_SHIFT = 8, NET_HELLO_KIND_SHIFT = 16;
// Timing flags.
constexpr uint8_t NET_TIMING_STARTED = 1u << 0, NET_TIMING_ROLLBACK = 1u << 1, NET_TIMING_LOADING = 1u << 2,
                  NET_TIMING_RULES = 1u << 3;

struct NetMessage {
    uint8_t bytes[NET_DATAGRAM_MAX];
    size_t size = 0;
};

inline uint16_t net_get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t net_get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t net_get64(const uint8_t* p) {
    return net_get32(p) | static_cast<uint64_t>(net_get32(p + 4)) << 32;
}
inline void net_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void net_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void net_put64(uint8_t* p, uint64_t v) {
    net_put32(p, static_cast<uint32_t>(v));
    net_put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void net_put_input(uint8_t* p, const NetInput& in) {
    net_put16(p, in.buttons);
    p[2] = in.lx, p[3] = in.ly, p[4] = in.rx, p[5] = in.ry;
}
inline NetInput net_get_input(const uint8_t* p) {
    return {net_get16(p), p[2], p[3], p[4], p[5]};
}

uint64_t net_siphash24(uint64_t k0, uint64_t k1, const void* data, size_t size);

// The match key: labels of the two forms and the derivation of both halves from a label.
std::string net_key_label_shared(const char* key);
std::string net_key_label_match(const char* match_id, const char* seed_text);
void net_derive_match_key(const std::string& label, uint64_t key[2]);

// Builders (the caller holds the session mutex). `now_us` is the sender's microsecond clock.
void net_build_header(const NetSession& s, NetMsgType type, NetMessage* m);
void net_build_hello(const NetSession& s, uint32_t program_kind, uint64_t feel_block, NetMessage* m);
void net_build_inputs(const NetSession& s, NetMessage* m);
void net_build_timing(const NetSession& s, uint64_t now_us, NetMessage* m);
void net_build_bye(const NetSession& s, bool load_flag, NetMessage* m);
void net_build_refusal(const NetSession& s, uint8_t reason, NetMessage* m);
void net_build_pick(const NetSession& s, NetMessage* m);
void net_build_rules(const NetSession& s, NetMessage* m);
void net_build_costume_chunk(const NetSession& s, int32_t index, NetMessage* m);
// The datagram as sent: the message and, when keyed, its tag. 0 when it would exceed 2048 bytes.
size_t net_frame_datagram(const NetSession& s, const uint8_t* msg, size_t size, uint8_t* out);
// True when a keyed datagram's last 8 bytes are the tag of the bytes before them.
bool net_tag_valid(const NetSession& s, const uint8_t* data, size_t size);

// Sends one datagram (caller holds the session mutex); to the peer when `to` is null.
void net_send(const uint8_t* msg, size_t size, const HostNetAddr* to);
void net_send_hello();
void net_send_inputs();
void net_send_timing();
void net_send_refusal(const HostNetAddr& to, uint8_t reason);
void net_send_bye_now(bool load_flag);
// Where sends go instead of the socket: a test program's seam. Null sends through the socket.
extern void (*net_datagram_sink)(const uint8_t* data, size_t size, const HostNetAddr& to);

// Addresses.
bool net_parse_ipv4(const char* text, uint32_t* out);
bool net_is_loopback_peer(const char* text);
std::string net_addr_text(const HostNetAddr& a);
bool net_resolve_peer(const char* text, HostNetAddr* out);
// This process's program kind (1 when it cannot be told).
uint32_t net_program_kind();
