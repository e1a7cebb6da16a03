#pragma once
// The NP server client, tagged "[nphb]": one TCP connection to the server carrying requests,
// replies and pushes, and the game's P2P UDP socket for registration, hole punching and round-trip
// times. It has no thread: nphb_poll pumps it on whichever guest thread calls it.
#include <cstdint>

#include "np/nphb_wire.h"

// What a completion callback or the push handler receives; the payload lives during the call only.
// A lost connection completes each pending request with type 0, id 0 and no payload.
struct NphbFrame {
    uint8_t type;
    uint32_t request_id;
    const uint8_t* payload;
    uint32_t length;
};

using NphbCompletionFn = void (*)(const NphbFrame* frame, uint64_t user);
using NphbPushFn = void (*)(const NphbFrame* frame);
using NphbPollHookFn = void (*)();
// Sends `length` bytes to the IPv4 address at `ip_be` (network order), port in host order; the
// byte count, or negative when the P2P socket is gone.
using NphbP2pSendFn = int64_t (*)(const void* data, uint32_t length, const uint32_t* ip_be, uint16_t port);

constexpr uint16_t NPHB_P2P_PORT_DEFAULT = 3658;
constexpr uint16_t NPHB_SERVER_PORT_DEFAULT = 36100;
constexpr uint32_t NPHB_PENDING_MAX = 64;
constexpr uint32_t NPHB_PEERS_MAX = 16;
constexpr int32_t NPHB_RTT_NONE = -1;

struct NphbPeer {
    uint32_t user_id; // 0: slot free
    uint32_t ip_be;
    uint16_t port;
    int32_t rtt_ms;
    uint32_t punches_left;
    uint64_t next_punch_ms;
    uint64_t next_ping_ms;
};

// Settings.
int nphb_online();   // PS3_NET_ONLINE and NPHB_SERVER both present
int nphb_trace_on(); // PS3_NP_TRACE, read once
const char* nphb_online_id();
uint16_t nphb_p2p_port();

// The connection.
int nphb_connected();
uint8_t nphb_server_caps();
uint32_t nphb_user_id();
void nphb_public_ip(uint32_t* out_be);
void nphb_set_push_handler(NphbPushFn fn);
void nphb_set_poll_hook(NphbPollHookFn fn);
int nphb_connect(const char* comm_id);
int nphb_send_frame(uint8_t type, uint32_t request_id, const void* payload, uint32_t length);
int32_t nphb_recv_blocking(uint8_t* out_type, uint8_t* buffer);
uint32_t nphb_request(uint8_t type, const void* payload, uint32_t length, NphbCompletionFn done,
                      uint64_t user);
void nphb_poll();

// The P2P side.
void nphb_set_p2p_sender(NphbP2pSendFn send);
NphbP2pSendFn nphb_p2p_sender();
int nphb_on_udp_packet(const void* data, uint32_t length, const uint32_t* ip_be, uint16_t port);
void nphb_peer_add(uint32_t user_id, uint32_t ip_be, uint16_t port);
void nphb_peer_remove(uint32_t user_id);
int32_t nphb_peer_rtt(uint32_t user_id);
// Under the client's lock only.
NphbPeer* nphb_peer_find(uint32_t ip_be, uint16_t port);

// The client's millisecond clock, which the NP libraries' deadlines use too.
uint64_t nphb_now_ms();

// Test seams: the millisecond clock (null: the steady clock), and a client as at start (socket
// closed, every table and cached setting cleared, the one connect attempt given back).
void nphb_set_clock(uint64_t (*now_ms)());
void nphb_reset();
