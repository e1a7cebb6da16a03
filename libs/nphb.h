#pragma once
// What the socket layer asks of the NP server client: the host port of the game's P2P socket, the
// send function the client sends its UDP packets through, and a look at each received datagram.
// Until the client itself is built, it keeps the send function and takes its own packets (those
// that begin with its magic) out of the game's datagrams; nothing more.
#include <cstdint>

// Sends `length` bytes to the IPv4 address at `ip_be` (network order), port in host order; the
// host's result, -1 when the P2P socket is gone.
using NphbP2pSendFn = int64_t (*)(const void* data, uint32_t length, const uint32_t* ip_be, uint16_t port);

constexpr uint16_t NPHB_P2P_PORT_DEFAULT = 3658;
constexpr char NPHB_MAGIC[4] = {'N', 'P', 'H', 'B'};

// PS3_NET_P2P_PORT as a decimal number when set, else NPHB_P2P_PORT_DEFAULT.
uint16_t nphb_p2p_port();
// Installs the send function (null removes it); the client registers again through the new one.
void nphb_set_p2p_sender(NphbP2pSendFn send);
NphbP2pSendFn nphb_p2p_sender();
// 1 when the datagram is the client's own (longer than the magic and beginning with it), else 0:
// then it belongs to the game. Only reads the datagram.
int nphb_on_udp_packet(const void* data, uint32_t length, const uint32_t* ip_be, uint16_t port);
// The client's pump, run by every cellSysutilCheckCallback on the game's thread. With no client
// built there is nothing to pump.
void nphb_poll();
