// The lobby. It tries to host a match on the loopback address; when nothing answers for the
// socket it made (the network is off) it looks for an opponent the way the game does offline and
// plays alone. Online, a second thread joins: both say hello over TCP, then exchange one input
// packet per frame over UDP and compare checksums; a P2P socket takes one datagram past the NP
// server client's own.
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

constexpr uint64_t kFailed = ~uint64_t{0};
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kStream = 1, kDatagram = 2, kP2p = 6;
constexpr uint32_t kWouldBlock = 35;
constexpr uint32_t kPollRead = 0x1;
constexpr uint32_t kOfflinePollMs = 100, kOnlinePollMs = 5000;
constexpr uint32_t kPacketBytes = 16;
constexpr uint16_t kVirtualPort = 0x4C43;  // "LC"
constexpr uint32_t kThreadStack = 0x10000;

uint32_t word(NetWord w) { return kNetWords + 4 * w; }

uint64_t net(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return library_call(ctx, nid_of(name), args);
}

// An address record of 127.0.0.1 and `port` at `at`.
uint32_t loopback(uint32_t at, uint16_t port, uint16_t virtual_port = 0) {
    vm_write8(at, 16);
    vm_write8(at + 1, 2);
    vm_write16(at + 2, port);
    vm_write32(at + 4, kLoopback);
    vm_write16(at + 8, virtual_port);
    vm_write16(at + 10, 0);
    vm_write32(at + 12, 0);
    return at;
}

// The port a socket is bound to; 0 when nothing answered the question.
uint16_t bound_port(PpuContext* ctx, uint32_t s) {
    vm_write32(word(NW_LENGTH), 0);
    vm_write16(word(NW_ADDRESS) + 2, 0);
    net(ctx, "getsockname", {s, word(NW_ADDRESS), word(NW_LENGTH)});
    return vm_read32(word(NW_LENGTH)) == 16 ? vm_read16(word(NW_ADDRESS) + 2) : 0;
}

uint32_t open_bound(PpuContext* ctx, uint32_t type, uint16_t* port) {
    uint32_t s = low(net(ctx, "socket", {2, type, 0}));
    net(ctx, "bind", {s, loopback(word(NW_ADDRESS), 0)});
    *port = bound_port(ctx, s);
    return s;
}

// An input packet: {frame, input, the sender's running checksum, side}.
uint32_t input_of(uint32_t side, uint32_t frame) { return (frame * 31 + side * 17) & 0xFF; }
uint32_t mix(uint32_t sum, uint32_t input) { return sum * 33 ^ input; }

void put_packet(uint32_t at, uint32_t side, uint32_t frame, uint32_t sum) {
    const uint32_t p[4] = {frame, input_of(side, frame), sum, side};
    for (uint32_t i = 0; i < 4; i++) vm_write32(at + 4 * i, p[i]);
}

bool send_text(PpuContext* ctx, uint32_t s, uint32_t at, const char* text) {
    write_guest_bytes(at, text, 8);
    return net(ctx, "send", {s, at, 8, 0}) == 8;
}
bool receive_text(PpuContext* ctx, uint32_t s, uint32_t at, const char* text) {
    return net(ctx, "recv", {s, at, 8, 0x40}) == 8 && std::memcmp(vm_base + at, text, 8) == 0;
}

// Offline: the socket takes a number, a poll finds nothing, a receive would block.
bool look_for_opponent(PpuContext* ctx) {
    uint32_t s = low(net(ctx, "socket", {2, kDatagram, 0}));
    uint32_t errno_word = low(net(ctx, "_sys_net_errno_loc", {}));
    vm_write32(word(NW_POLL), s);
    vm_write32(word(NW_POLL) + 4, kPollRead << 16 | 0x4);
    bool ok = s >= 3 && errno_word && net(ctx, "socketpoll", {word(NW_POLL), 1, kOfflinePollMs}) == 0 &&
              vm_read32(word(NW_POLL) + 4) == kPollRead << 16;
    vm_write32(errno_word, 0);
    ok = ok && net(ctx, "recvfrom", {s, word(NW_PACKET), kPacketBytes, 0, 0, 0}) == kFailed &&
         vm_read32(errno_word) == kWouldBlock;
    net(ctx, "socketclose", {s});
    console_print(ctx, "Lantern Clash: no opponent online, offline match\n");
    return ok;
}

// The host's side of the loopback match; the peer thread plays the other.
bool host_match(PpuContext* ctx, uint32_t udp, uint16_t udp_port) {
    uint16_t tcp_port = 0;
    uint32_t listener = open_bound(ctx, kStream, &tcp_port);
    bool ok = net(ctx, "listen", {listener, 1}) == 0;
    vm_write32(word(NW_UDP_PORT), udp_port);
    vm_write32(word(NW_TCP_PORT), tcp_port);
    vm_write32(word(NW_PEER_OK), 0);
    vm_write32(word(NW_THREAD_PARAMS), kOpdNetPeer);
    vm_write32(word(NW_THREAD_PARAMS) + 4, 0);
    system_call(ctx, SC_PPU_THREAD_CREATE, {word(NW_THREAD_ID), word(NW_THREAD_PARAMS), 0, 0, 1000, kThreadStack, 1, 0});
    uint64_t peer = vm_read64(word(NW_THREAD_ID));
    system_call(ctx, SC_PPU_THREAD_START, {peer});

    uint32_t s = low(net(ctx, "accept", {listener, word(NW_PEER_ADDRESS), word(NW_LENGTH)}));
    uint32_t sets = word(NW_SETS);
    for (uint32_t w = 0; w < 32; w++) vm_write32(sets + 4 * w, 0);
    vm_write32(sets + 4 * (s / 32), 1u << (s % 32));
    vm_write64(word(NW_TIME), kOnlinePollMs / 1000);
    vm_write64(word(NW_TIME) + 8, 0);
    ok = ok && net(ctx, "socketselect", {s + 1, sets, 0, 0, word(NW_TIME)}) == 1 &&
         receive_text(ctx, s, word(NW_PACKET), "HELLO-P2") && send_text(ctx, s, word(NW_PACKET), "HELLO-P1");

    // One packet a frame each way: the peer's arrives, the host answers to where it came from.
    uint32_t sum = 0, packet = word(NW_PACKET);
    for (uint32_t frame = 1; frame <= kMatchFrames && ok; frame++) {
        vm_write32(word(NW_POLL), udp);
        vm_write32(word(NW_POLL) + 4, kPollRead << 16);
        ok = net(ctx, "socketpoll", {word(NW_POLL), 1, kOnlinePollMs}) == 1 &&
             net(ctx, "recvfrom", {udp, packet, kPacketBytes, 0, word(NW_PEER_ADDRESS), word(NW_LENGTH)}) ==
                 kPacketBytes &&
             vm_read32(packet) == frame && vm_read32(packet + 4) == input_of(1, frame);
        sum = mix(mix(sum, input_of(1, frame)), input_of(0, frame));
        put_packet(packet, 0, frame, sum);
        ok = ok && net(ctx, "sendto", {udp, packet, kPacketBytes, 0, word(NW_PEER_ADDRESS)}) == kPacketBytes;
    }
    ok = ok && net(ctx, "recv", {s, packet, 4, 0x40}) == 4 && vm_read32(packet) == sum;
    system_call(ctx, SC_PPU_THREAD_JOIN, {peer, word(NW_THREAD_ID)});
    for (uint32_t d : {s, listener}) net(ctx, "socketclose", {d});
    return ok && vm_read32(word(NW_PEER_OK)) == 1;
}

// A P2P socket sees the game's datagram and never the NP server client's.
bool p2p_datagram(PpuContext* ctx, uint32_t udp) {
    uint32_t p2p = low(net(ctx, "socket", {2, kP2p, 0}));
    bool ok = net(ctx, "bind", {p2p, loopback(word(NW_ADDRESS), 0, kVirtualPort)}) == 0;
    uint16_t port = bound_port(ctx, p2p);
    uint32_t to = loopback(word(NW_PEER_ADDRESS_2), port), packet = word(NW_PACKET);
    write_guest_bytes(packet, "NPHBping", 8);
    ok = ok && net(ctx, "sendto", {udp, packet, 8, 0, to}) == 8;
    write_guest_bytes(packet, "LCgame!!", 8);
    ok = ok && net(ctx, "sendto", {udp, packet, 8, 0, to}) == 8;
    vm_write64(packet, 0);
    ok = ok && net(ctx, "recvfrom", {p2p, packet, kPacketBytes, 0, word(NW_PEER_ADDRESS), word(NW_LENGTH)}) == 8 &&
         std::memcmp(vm_base + packet, "LCgame!!", 8) == 0 && vm_read16(word(NW_PEER_ADDRESS) + 8) == kVirtualPort;
    net(ctx, "socketclose", {p2p});
    return ok;
}

} // namespace

// The peer thread of a loopback match: joins over TCP, plays its frames over UDP, reports its sum.
void f_net_peer(PpuContext* ctx) {
    uint32_t packet = word(NW_PEER_PACKET), address = word(NW_PEER_ADDRESS_2);
    uint32_t c = low(net(ctx, "socket", {2, kStream, 0}));
    bool ok = net(ctx, "connect", {c, loopback(address, static_cast<uint16_t>(vm_read32(word(NW_TCP_PORT))))}) == 0 &&
              send_text(ctx, c, packet, "HELLO-P2") && receive_text(ctx, c, packet, "HELLO-P1");
    uint32_t udp = low(net(ctx, "socket", {2, kDatagram, 0}));
    ok = ok && net(ctx, "bind", {udp, loopback(address, 0)}) == 0;
    uint32_t sum = 0;
    for (uint32_t frame = 1; frame <= kMatchFrames && ok; frame++) {
        put_packet(packet, 1, frame, 0);
        loopback(address, static_cast<uint16_t>(vm_read32(word(NW_UDP_PORT))));
        ok = net(ctx, "sendto", {udp, packet, kPacketBytes, 0, address}) == kPacketBytes &&
             net(ctx, "recvfrom", {udp, packet, kPacketBytes, 0, 0, 0}) == kPacketBytes &&
             vm_read32(packet) == frame && vm_read32(packet + 12) == 0;
        sum = mix(mix(sum, input_of(1, frame)), input_of(0, frame));
        ok = ok && vm_read32(packet + 8) == sum;
    }
    vm_write32(packet, sum);
    ok = ok && net(ctx, "send", {c, packet, 4, 0}) == 4;
    vm_write32(word(NW_PEER_OK), ok);
    for (uint32_t d : {udp, c}) net(ctx, "socketclose", {d});
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

bool play_lobby(PpuContext* ctx) {
    uint16_t udp_port = 0;
    uint32_t udp = open_bound(ctx, kDatagram, &udp_port);
    bool ok = udp_port ? host_match(ctx, udp, udp_port) && p2p_datagram(ctx, udp) : look_for_opponent(ctx);
    net(ctx, "socketclose", {udp});
    if (ok && udp_port) console_print(ctx, "Lantern Clash: loopback match passed\n");
    return ok;
}

} // namespace title
