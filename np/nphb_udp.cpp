// The client's UDP side over the game's P2P socket: registration with the server, punches and
// pings towards the peers, and the client's own datagrams taken out of the game's.
#include <cstdio>
#include <cstring>

#include "np/nphb_state.h"

namespace {

// The short gap applies until the server confirms the registration, the long one afterwards.
constexpr uint64_t kRegisterRetryMs = 500;
constexpr uint64_t kRegisterKeepMs = 20000;
constexpr uint64_t kPunchGapMs = 200;
constexpr uint64_t kPingGapMs = 1000;
constexpr uint32_t kPunches = 5;
constexpr uint32_t kUdpHead = 5; // the magic and the type
constexpr uint32_t kRttOld = 3, kRttParts = 4;

// Returns the offset of the first byte after the head, so callers can place their fields from it.
uint32_t udp_head(uint8_t* out, uint8_t type) {
    std::memcpy(out, NPHB_MAGIC, sizeof NPHB_MAGIC);
    out[4] = type;
    return kUdpHead;
}

} // namespace

// Each send is timed against the clock, so the pump can run as often as the caller likes.
// Registration goes out before the lock is taken; punches and pings go out under it, because they
// walk the peer table.
void nphb_udp_pump() {
    NphbState& s = nphb_state();
    NphbP2pSendFn send = s.sender.load();
    if (!send) return;
    uint64_t now = nphb_now_ms();
    if (now >= s.next_register_ms.load()) {
        uint8_t p[NPHB_UDP_REGISTER_BYTES] = {};
        udp_head(p, NPHB_UDP_REGISTER);
        nphb_put32(p + kUdpHead, s.user_id);
        nphb_put32(p + kUdpHead + 4, s.token);
        // The sender takes addresses in network byte order, while server_ip is kept in host order.
        uint32_t server_be = nphb_ip_be(s.server_ip);
        send(p, sizeof p, &server_be, s.server_port);
        // At 1000 ms the next attempt is set for 1500 while unconfirmed, or for 21000 once
        // registered.
        s.next_register_ms.store(now + (s.registered.load() ? kRegisterKeepMs : kRegisterRetryMs));
    }
    std::lock_guard<std::mutex> hold(s.lock);
    for (NphbPeer& peer : s.peers) {
        if (!peer.user_id) continue;
        // A new peer has next_punch_ms at 0, so with frequent pumps its five punches leave at
        // about 0, 200, 400, 600 and 800 ms.
        if (peer.punches_left && now >= peer.next_punch_ms) {
            uint8_t p[NPHB_UDP_PUNCH_BYTES];
            nphb_put32(p + udp_head(p, NPHB_UDP_PUNCH), s.user_id);
            send(p, sizeof p, &peer.ip_be, peer.port);
            peer.punches_left--;
            peer.next_punch_ms = now + kPunchGapMs;
        }
        if (now >= peer.next_ping_ms) {
            uint8_t p[NPHB_UDP_PING_BYTES];
            uint32_t at = udp_head(p, NPHB_UDP_PING);
            nphb_put32(p + at, s.user_id);
            // The peer echoes this time in its pong, so the round trip is measured on this clock
            // alone.
            nphb_put64(p + at + 4, now);
            send(p, sizeof p, &peer.ip_be, peer.port);
            peer.next_ping_ms = now + kPingGapMs;
        }
    }
}

// A new sender may mean a new socket, so the old registration is dropped and the next pump on a
// live connection registers at once. The pump calls the sender with the state lock held, so a
// sender must not call functions that take that lock.
void nphb_set_p2p_sender(NphbP2pSendFn send) {
    NphbState& s = nphb_state();
    s.sender.store(send);
    s.registered.store(false);
    s.next_register_ms.store(0);
}

NphbP2pSendFn nphb_p2p_sender() {
    return nphb_state().sender.load();
}

// Returns 1 for a datagram that starts with the magic, even if it is too short or of an unknown
// type, and 0 for one that belongs to the game.
int nphb_on_udp_packet(const void* data, uint32_t length, const uint32_t* ip_be, uint16_t port) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (length < kUdpHead || std::memcmp(p, NPHB_MAGIC, sizeof NPHB_MAGIC) != 0) return 0;
    NphbState& s = nphb_state();
    switch (p[4]) {
    case NPHB_UDP_PING:
        if (length >= NPHB_UDP_PING_BYTES) {
            if (NphbP2pSendFn send = s.sender.load()) {
                uint8_t pong[NPHB_UDP_PING_BYTES];
                // Everything but the type byte goes back unchanged, which returns the sender's own
                // time stamp.
                std::memcpy(pong, p, sizeof pong);
                pong[4] = NPHB_UDP_PONG;
                send(pong, sizeof pong, ip_be, port);
            }
        }
        break;
    case NPHB_UDP_PONG:
        if (length >= NPHB_UDP_PING_BYTES) {
            uint64_t sent = nphb_be64(p + kUdpHead + 4), now = nphb_now_ms();
            std::lock_guard<std::mutex> hold(s.lock);
            NphbPeer* peer = nphb_peer_find(*ip_be, port);
            // A stamp later than the clock would make the unsigned difference wrap.
            if (peer && sent <= now) {
                // In 64 bits: three times an old time near the 32-bit limit must not wrap.
                int64_t sample = static_cast<uint32_t>(now - sent);
                // The first sample is taken as it is; later ones weigh a quarter. With 100 stored
                // and a sample of 140 the result is (3 * 100 + 140) / 4 = 110.
                int64_t next =
                    peer->rtt_ms == NPHB_RTT_NONE ? sample : (kRttOld * peer->rtt_ms + sample) / kRttParts;
                peer->rtt_ms = next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
            }
        }
        break;
    case NPHB_UDP_REGISTERED:
        // The length is tested first, so a short datagram does not mark the socket as registered.
        // Repeated confirmations change nothing.
        if (length >= NPHB_UDP_REGISTERED_MIN && !s.registered.exchange(true)) {
            s.next_register_ms.store(nphb_now_ms() + kRegisterKeepMs);
            std::printf("[nphb] P2P socket seen at %u.%u.%u.%u:%u\n", p[5], p[6], p[7], p[8],
                        nphb_be16(p + 9));
        }
        break;
    default:
        break;
    }
    return 1;
}

// Takes no lock: the caller must hold it, and the pointer is good only while it does, since the
// slot can be reused afterwards.
NphbPeer* nphb_peer_find(uint32_t ip_be, uint16_t port) {
    for (NphbPeer& peer : nphb_state().peers)
        if (peer.user_id && peer.ip_be == ip_be && peer.port == port) return &peer;
    return nullptr;
}

// Ignores a zero id, a zero port and the client's own id. A known peer keeps its slot, a new one
// takes the first free slot, and with the table full the call does nothing.
void nphb_peer_add(uint32_t user_id, uint32_t ip_be, uint16_t port) {
    NphbState& s = nphb_state();
    if (!user_id || !port || user_id == s.user_id) return;
    std::lock_guard<std::mutex> hold(s.lock);
    NphbPeer* slot = nullptr;
    for (NphbPeer& peer : s.peers)
        if (peer.user_id == user_id) slot = &peer;
    for (NphbPeer& peer : s.peers)
        if (!slot && !peer.user_id) slot = &peer;
    if (!slot) return;
    // A repeated add during punching must not restart the count, so it only makes a ping due. Once
    // the punches are spent, or if the address changed, the entry starts afresh and its round-trip
    // time is forgotten.
    if (slot->user_id == user_id && slot->ip_be == ip_be && slot->port == port && slot->punches_left) {
        slot->next_ping_ms = 0;
        return;
    }
    *slot = {user_id, ip_be, port, NPHB_RTT_NONE, kPunches, 0, 0};
}

void nphb_peer_remove(uint32_t user_id) {
    NphbState& s = nphb_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Free slots have user id 0, so 0 is not accepted as a match.
    for (NphbPeer& peer : s.peers)
        if (user_id && peer.user_id == user_id) peer = {};
}

// NPHB_RTT_NONE means either an unknown peer or one that has not answered a ping yet.
int32_t nphb_peer_rtt(uint32_t user_id) {
    NphbState& s = nphb_state();
    std::lock_guard<std::mutex> hold(s.lock);
    for (NphbPeer& peer : s.peers)
        if (user_id && peer.user_id == user_id) return peer.rtt_ms;
    return NPHB_RTT_NONE;
}
