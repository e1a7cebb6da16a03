/*
 * Lets cases run the netplay code without sockets or real time, by putting hooks in place of its
 * clocks and its send path. SetUp installs the hooks and resets the shared session; connect_as
 * then writes a finished connection straight into that session and the peer's record. From there a
 * case fills the peer's record, builds a message from it with the netplay code's own builders and
 * passes it to the receive path through deliver. What the session sends collects in
 * net_test_sent(). Changes to the peer's ids, slot, delay or keys must follow connect_as, which
 * overwrites them.
 */
#pragma once
// A fresh session per case, a clock the case moves, the datagrams the session sends, and a second
// record that stands for the peer and builds its messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/process.h"
#include "netplay/lifecycle.h"
#include "netplay/local_input.h"
#include "netplay/receive.h"
#include "netplay/session.h"
#include "netplay/wire.h"

struct SentDatagram {
    std::vector<uint8_t> bytes;
    HostNetAddr to;
};

// A static inside an inline function is one object for the whole program, and the sink's
// captureless lambda can reach it.
inline std::vector<SentDatagram>& net_test_sent() {
    static std::vector<SentDatagram> sent;
    return sent;
}

inline uint64_t& net_test_now_ms() {
    static uint64_t now = 1000000;
    return now;
}

constexpr HostNetAddr kPeerAt = {0x7F000001, 40001};
// The first octet sits in the top byte: 0x0A000002 is 10.0.0.2.
constexpr HostNetAddr kStrangerAt = {0x0A000002, 40002};

class NetCase : public testing::Test {
  protected:
    // Cases with several rounds call this again in the middle, so it also empties the sent list
    // and puts the clock back.
    void SetUp() override {
        net_session_test_reset();
        net_env_overrides_clear();
        net_test_sent().clear();
        net_test_now_ms() = 1000000;
        net_test_clock_ms = [] { return net_test_now_ms(); };
        // Derived from the millisecond clock, so moving that one value keeps both in step.
        net_test_clock_us = [] { return net_test_now_ms() * 1000; };
        net_datagram_sink = [](const uint8_t* d, size_t n, const HostNetAddr& to) {
            net_test_sent().push_back({std::vector<uint8_t>(d, d + n), to});
        };
        peer = std::make_unique<NetSession>();
    }
    void TearDown() override {
        net_session_test_reset();
        net_env_overrides_clear();
        net_datagram_sink = nullptr;
        net_test_clock_ms = nullptr;
        net_test_clock_us = nullptr;
        // SetUp does not touch these controls, so a press left forced by one case would otherwise
        // reach the next.
        NetInputControls& c = net_input_controls();
        c.forced = 0;
        c.block_start = 0;
        c.extra_buttons = 0;
        c.scripted = 0;
    }
    NetSession& s() { return net_session(); }
    // A host (or joiner) already connected to the peer at kPeerAt.
    void connect_as(uint32_t mode, bool keyed = false) {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        NetSession& r = s();
        r.mode = mode;
        r.slot = mode == NET_MODE_JOIN ? 1 : 0;
        r.session_id = 0x1111;
        r.instance_id = 0x2223;
        r.peer_addr = kPeerAt;
        r.peer_addr_known = true;
        r.peer_instance_id = 0x3335;
        r.connected = true;
        r.peer_heard_ms = net_test_now_ms();
        r.keyed = keyed;
        r.match_key[0] = 0x0706050403020100ull;
        r.match_key[1] = 0x0F0E0D0C0B0A0908ull;
        r.started_once = true;
        peer->session_id = r.session_id;
        peer->instance_id = r.peer_instance_id;
        peer->slot = 1 - r.slot;
        peer->input_delay = r.input_delay;
        peer->keyed = keyed;
        peer->match_key[0] = r.match_key[0];
        peer->match_key[1] = r.match_key[1];
        peer->mode = mode == NET_MODE_HOST ? NET_MODE_JOIN : NET_MODE_HOST;
    }
    // Delivers a message of the peer's record as the socket would (tagged when keyed).
    void deliver(const NetMessage& m, HostNetAddr from = kPeerAt) {
        uint8_t out[NET_DATAGRAM_MAX];
        size_t n = net_frame_datagram(*peer, m.bytes, m.size, out);
        // A failed ASSERT leaves deliver but not the case that called it.
        ASSERT_GT(n, 0u);
        net_rx_datagram(out, n, from, false);
    }
    void deliver_raw(const std::vector<uint8_t>& bytes, HostNetAddr from = kPeerAt, bool cut = false) {
        net_rx_datagram(bytes.data(), bytes.size(), from, cut);
    }
    // The peer's inputs for frames [first, first + n) and hashes of the given frames.
    void peer_push(uint32_t count, const NetInput& in = NET_INPUT_NEUTRAL) {
        for (uint32_t i = 0; i < count; i++) {
            // The count runs on across calls: after peer_push(1), a second peer_push(1) fills
            // frame 1.
            uint32_t f = peer->local_input_count++;
            peer->local_inputs[f & NET_RING_MASK] = in;
            peer->local_input_tags[f & NET_RING_MASK] = f + 1;
        }
    }
    void peer_hash(uint32_t frame, uint64_t hash) {
        peer->local_hashes[frame & NET_RING_MASK] = hash;
        peer->local_hash_tags[frame & NET_RING_MASK] = frame + 1;
        // Storing an older frame does not lower the count; a case that wants it lower sets it back
        // itself.
        peer->local_hash_count = std::max(peer->local_hash_count, frame + 1);
    }
    NetMessage peer_inputs() {
        NetMessage m;
        net_build_inputs(*peer, &m);
        return m;
    }
    std::unique_ptr<NetSession> peer;
};

// Counts the lines of `text` that contain `what`.
inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each hit, so two hits within one line count as two.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}
