#pragma once
// Agreements before and between matches: picks under a match key, costume tables in 1 KB chunks,
// and the rules of each match.
#include <cstdint>

constexpr uint32_t NET_RULE_AUTO_SKIP = 0x2;

void net_set_pick(uint32_t key, uint32_t pick);
bool net_peer_pick(uint32_t key, uint32_t* out);
void net_offer_costume_table(const uint8_t* data, uint32_t size);
bool net_costume_table_offered();
bool net_peer_costume_table(uint8_t* buffer, uint32_t capacity, uint32_t* size);
// Whether the opponent has said it holds this player's whole table (always, in a local session).
bool net_costume_table_delivered();
// Builds and sends one chunk message; index -1 (or past the table) carries no data. Caller holds
// the mutex.
void net_send_costume_chunk(int32_t index);
bool net_confirm_match_rules(uint32_t match, uint32_t flags);
// The confirmation, or else the opponent's rules for the match here and equal to these: enough to
// follow a game the opponent moved on, since its side confirms only once it has this side's rules.
bool net_match_rules_agreed(uint32_t match, uint32_t flags);
