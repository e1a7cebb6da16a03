/*
 * Settles with the peer what has to be equal or known before a match: each player's pick, a
 * costume table and the rules of the match. This side's values and the peer's lie side by side in
 * NetSession under its mutex; the functions store and send the first and answer from the second.
 * None of them waits, so a caller asks again until the answer is there.
 */
#include "netplay/match_setup.h"

#include <cstring>

#include "netplay/lifecycle.h"
#include "netplay/session.h"
#include "netplay/wire.h"

namespace {

constexpr int32_t kDefaultRulesTimeoutS = 120;

bool linked(const NetSession& s) {
    return s.connected && !s.failed;
}

void send_pick(NetSession& s) {
    NetMessage m;
    net_build_pick(s, &m);
    net_send(m.bytes, m.size, nullptr);
    s.pick_sent_ms = net_tick_ms();
}

void send_rules(NetSession& s) {
    NetMessage m;
    net_build_rules(s, &m);
    net_send(m.bytes, m.size, nullptr);
    s.rules_sent_ms = net_tick_ms();
}

} // namespace

void net_set_pick(uint32_t key, uint32_t pick) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    // An unchanged pick returns early and keeps its acknowledgement; a changed one clears it.
    if (key == s.pick_key && pick == s.pick) return;
    s.pick_key = pick != 0 ? key : 0;
    s.pick = pick;
    s.pick_acked = 0;
    if (pick == 0) return;
    net_log("this player's pick for match key %08X: %08X", key, pick);
    // Without a link the pick is only stored in the session.
    if (linked(s)) send_pick(s);
}

// The key must match too, so a pick the peer made for another match is not returned.
bool net_peer_pick(uint32_t key, uint32_t* out) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (key == 0 || key != s.peer_pick_key || s.peer_pick == 0) return false;
    if (out) *out = s.peer_pick;
    return true;
}

// Only the first offer of a session counts; later ones are ignored.
void net_offer_costume_table(const uint8_t* data, uint32_t size) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.costume_offered || s.mode == NET_MODE_OFF) return;
    // A table that is too large is offered as an empty one, so the exchange can still complete.
    if (size > NET_COSTUME_MAX) size = 0;
    s.costume_table.assign(data, data + size);
    s.costume_hash = net_fnv1a32(s.costume_table.data(), size);
    s.costume_offered = true;
    s.costume_peer_mask = 0;
    s.costume_next_chunk = 0;
    if (s.mode == NET_MODE_LOCAL) {
        s.peer_costume_table = s.costume_table;
        s.peer_costume_hash = s.costume_hash;
        s.peer_costume_size = static_cast<uint16_t>(size);
        s.peer_costume_complete = true;
        s.costume_delivered = true;
        return;
    }
    if (linked(s)) net_send_costume_chunk(0);
}

bool net_costume_table_offered() {
    return net_read_locked(&NetSessionState::costume_offered);
}

// The size is reported even when the buffer is null or too small, so a caller can ask for it
// first. True means the table is complete, not that it was copied.
bool net_peer_costume_table(uint8_t* buffer, uint32_t capacity, uint32_t* size) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (!s.peer_costume_complete) return false;
    uint32_t n = static_cast<uint32_t>(s.peer_costume_table.size());
    if (size) *size = n;
    if (buffer && capacity >= n && n) std::memcpy(buffer, s.peer_costume_table.data(), n);
    return true;
}

bool net_costume_table_delivered() {
    return net_read_locked(&NetSessionState::costume_delivered);
}

// Takes no lock; the caller holds the mutex.
void net_send_costume_chunk(int32_t index) {
    NetSession& s = net_session();
    NetMessage m;
    net_build_costume_chunk(s, index, &m);
    net_send(m.bytes, m.size, nullptr);
    s.costume_sent_ms = net_tick_ms();
}

// Meant to be called repeatedly with the same values: the first call for a match stores and sends
// the rules, later ones check for the peer's answer and the time-out. False means either not yet
// or failed.
bool net_confirm_match_rules(uint32_t match, uint32_t flags) {
    NetSession& s = net_session();
    net_session_start_once_impl();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.mode < NET_MODE_HOST) return true;
    if (!s.connect_failure.empty() || s.failed || !s.connected || !s.peer_flags_known) return false;
    // A peer that cannot verify rules is accepted only while the automatic skip flag is off.
    if (!s.peer_verifies_rules) {
        if (!(flags & NET_RULE_AUTO_SKIP)) return true;
        net_cannot_connect("build_mismatch", "automatic round skips require peer match-rule verification");
        return false;
    }
    // Matches advance one at a time: after match 3 only 3 again or 4 is accepted, and 2 or 5 ends
    // the connection.
    if (match == 0 || (match != s.rules_match && match != s.rules_match + 1)) {
        net_cannot_connect("build_mismatch", "the rules differ or changed for match %u", match);
        return false;
    }
    if (match == s.rules_match + 1) {
        s.rules_match = match;
        s.rules_flags = flags;
        s.peer_rules_ack = 0;
        // The peer may have reached this match first, so its rules can already be here to compare.
        if (s.peer_rules_match == match && s.peer_rules_flags != flags) {
            net_cannot_connect("build_mismatch", "the rules differ or changed for match %u", match);
            return false;
        }
        s.rules_set_ms = net_tick_ms();
        send_rules(s);
    } else if (flags != s.rules_flags) {
        net_cannot_connect("build_mismatch", "the rules differ or changed for match %u", match);
        return false;
    }
    // Equal rules are not enough: the peer must also have acknowledged ours.
    if (s.peer_rules_match == match && s.peer_rules_flags == s.rules_flags && s.peer_rules_ack == match)
        return true;
    int32_t t = s.start_timeout_s > 0 ? s.start_timeout_s : kDefaultRulesTimeoutS;
    if (net_tick_ms() - s.rules_set_ms >= static_cast<uint64_t>(t) * 1000)
        net_peer_lost("start_timeout", "the opponent did not acknowledge match %u rules within %d s", match,
                      t);
    return false;
}

// Weaker than the confirmation: it also accepts equal rules from the peer while its
// acknowledgement is still missing. Calling net_confirm_match_rules first does the storing,
// sending and time-out.
bool net_match_rules_agreed(uint32_t match, uint32_t flags) {
    if (net_confirm_match_rules(match, flags)) return true;
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return s.connect_failure.empty() && !s.failed && s.connected && s.peer_verifies_rules && match != 0 &&
           s.rules_match == match && s.rules_flags == flags && s.peer_rules_match == match &&
           s.peer_rules_flags == flags;
}
