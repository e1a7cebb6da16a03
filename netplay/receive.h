#pragma once
// The receive and tick threads: every datagram checked step by step and applied to the record, and
// the periodic sends and time-outs every 50 ms.
#include <cstddef>
#include <cstdint>

#include "host/net.h"

// One datagram as the socket gave it (`cut` when it was longer than the buffer). Takes the mutex.
void net_rx_datagram(const uint8_t* data, size_t size, const HostNetAddr& from, bool cut);
// One pass of the tick thread at the tick clock's now. Takes the mutex.
void net_tick_step();
void net_rx_thread();
void net_tick_thread();

// The receive functions (caller holds the mutex).
bool net_packet_has_news(const uint8_t* msg, size_t size);
void net_follow_peer_address(const HostNetAddr& from);
bool net_can_follow_restart();
void net_reset_peer_state();
bool net_rules_accept(uint32_t match, uint32_t flags, uint32_t echo);
void net_on_costume_chunk(const uint8_t* header16, const uint8_t* data, size_t data_size);

// The windows a peer's marks and hashes must fall in: hashes from `sync_checked` on, marks within
// a few barriers of this side's count and not further ahead than a load may take.
constexpr uint32_t NET_PEER_HASH_WINDOW = 512;
constexpr uint32_t NET_PEER_INPUT_WINDOW = 512;
constexpr uint32_t NET_MARK_BARRIER_WINDOW = 4;
constexpr uint32_t NET_FRAMES_PER_SECOND = 60;
