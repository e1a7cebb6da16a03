#pragma once
// The inbound-firewall emulation of a test (QV_NET_TEST_INBOUND): stateful passes only sources
// this socket sent to, block passes only 127.0.0.1. Its own mutex, taken apart from the session's.
#include <cstdint>

#include "host/net.h"

enum NetFirewallMode { NET_FIREWALL_OFF, NET_FIREWALL_STATEFUL, NET_FIREWALL_BLOCK };

// At each session start: the emulated socket becomes `sock`, both sets are emptied.
void net_firewall_sim_init(HostSocket sock, const char* setting);
void net_firewall_note_sent(HostSocket sock, const HostNetAddr& to);
// False when the emulation drops a datagram from `from` that came through `sock`.
bool net_firewall_pass(HostSocket sock, const HostNetAddr& from);
uint64_t net_firewall_dropped();
// A source endpoint as one key: the address above the port, 48 bits in all.
inline uint64_t net_endpoint_key(const HostNetAddr& a) {
    return static_cast<uint64_t>(a.ip) << 16 | a.port;
}
