// The receive steps: the checks every datagram passes, the handshake's answers and the bounds on
// what a peer's message may move.
#include "netplay/firewall.h"
#include "netplay/lockstep.h"
#include "netplay_test_support.h"

namespace {

// Adds the state before a connection, which connect_as skips: a host that still waits, and the
// hello that a peer sends it.
class ReceiveCase : public NetCase {
  protected:
    // The hello is built from the peer's record as it stands, so a case changes the ids there
    // first. The build id is set anew by each call and is 0 unless given.
    NetMessage hello_from_peer(uint32_t build = 0) {
        peer->build_id = build;
        NetMessage m;
        net_build_hello(*peer, 1, 0, &m);
        return m;
    }
    // A host waiting for a joiner, optionally with the joiner's address configured.
    void host_waiting(bool configured) {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        s().mode = NET_MODE_HOST;
        s().session_id = 0x1111;
        s().instance_id = 0x2223;
        s().build_id = 0x77;
        // When configured, the opponent's address is known beforehand and senders are held against
        // its IP; otherwise the host learns the address from a hello.
        if (configured) {
            s().peer_configured = true;
            s().configured_peer_ip = kPeerAt.ip;
            s().peer_addr = kPeerAt;
            s().peer_addr_known = true;
        }
        // Differs from the host's 0x1111, as it would before the joiner has heard from the host.
        peer->session_id = 0x9999;
        peer->instance_id = 0x3335;
        peer->slot = 1;
        peer->input_delay = 3;
    }
};

TEST_F(ReceiveCase, HandshakeFromTheHostsSide) {
    host_waiting(false);
    testing::internal::CaptureStderr();
    // This hello carries 0x9999, so the host answers with its own id but does not connect. That
    // takes a second hello repeating 0x1111, which shows that the answer reached the joiner.
    deliver(hello_from_peer());
    EXPECT_FALSE(s().connected);
    ASSERT_EQ(net_test_sent().size(), 1u); // the host's answer
    // Bytes 8 to 11 of the header hold the session id.
    EXPECT_EQ(net_get32(net_test_sent()[0].bytes.data() + 8), 0x1111u);
    peer->session_id = 0x1111; // the joiner adopts the host's session
    deliver(hello_from_peer());
    EXPECT_TRUE(s().connected);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "peer 127.0.0.1:40001 says hello"), 1);
    EXPECT_EQ(count_of(err, "connected (host, P1), delay 3, peer 127.0.0.1:40001"), 1);
}

TEST_F(ReceiveCase, HandshakeFromTheJoinersSide) {
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        s().mode = NET_MODE_JOIN;
        s().slot = 1;
        s().session_id = 0x4441;
        s().instance_id = 0x5553;
        s().input_delay = 5;
        s().peer_configured = true;
        s().configured_peer_ip = kPeerAt.ip;
        s().peer_addr = kPeerAt;
        s().peer_addr_known = true;
    }
    peer->session_id = 0x1111;
    peer->instance_id = 0x3335;
    peer->input_delay = 2;
    peer->seed = 0xABC;
    // One hello is enough on this side. The joiner gives up its own session id 0x4441 and delay 5
    // for the host's 0x1111 and 2, and takes over the host's seed.
    deliver(hello_from_peer());
    EXPECT_TRUE(s().connected);
    EXPECT_EQ(s().session_id, 0x1111u);
    EXPECT_EQ(s().input_delay, 2u);
    EXPECT_EQ(s().seed, 0xABCu);
    EXPECT_EQ(s().peer_instance_id, 0x3335u);
    ASSERT_EQ(net_test_sent().size(), 1u);
    // The answer already carries the adopted id, which is what a waiting host needs to see before
    // it connects.
    EXPECT_EQ(net_get32(net_test_sent()[0].bytes.data() + 8), 0x1111u);
}

TEST_F(ReceiveCase, ConfiguredHostIgnoresOtherAddressesButAnyPort) {
    host_waiting(true);
    testing::internal::CaptureStderr();
    // The wrong IP stops the hello before anything of it is stored, so peer_instance_id is still 0
    // afterwards.
    deliver(hello_from_peer(), kStrangerAt);
    EXPECT_EQ(s().ignored_count, 1u);
    EXPECT_FALSE(s().peer_instance_id);
    // The IP matches and the port does not: the hello is taken and peer_addr moves to port 5555.
    deliver(hello_from_peer(), {kPeerAt.ip, 5555});
    EXPECT_EQ(s().peer_instance_id, 0x3335u);
    EXPECT_EQ(s().peer_addr.port, 5555);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "hello from 10.0.0.2:40002 ignored: not the opponent's address"),
              std::string::npos);
}

TEST_F(ReceiveCase, BuildIdsDecideWhoMayEndTheAttempt) {
    struct Case {
        bool configured;
        uint32_t their_build;
        bool fails;
    };
    // The attempt fails for the configured opponent with another build, 0x78 against 0x77. A build
    // id of 0 does not count as a mismatch. An unexpected sender with the wrong build gets a
    // refusal while the host goes on waiting for its real opponent.
    for (Case c : {Case{true, 0x78, true}, Case{true, 0, false}, Case{false, 0x78, false}}) {
        SetUp();
        host_waiting(c.configured);
        testing::internal::CaptureStderr();
        deliver(hello_from_peer(c.their_build));
        std::string err = testing::internal::GetCapturedStderr();
        const char* reason = net_connect_failure_reason();
        EXPECT_EQ(std::string(reason ? reason : "none"), c.fails ? "build_mismatch" : "none") << c.configured;
        if (c.their_build != 0) {
            // back() on an empty list is undefined, so this has to be an ASSERT. SetUp emptied the
            // list, so the refusal found there belongs to this round.
            ASSERT_FALSE(net_test_sent().empty());
            EXPECT_EQ(net_test_sent().back().bytes[4], NET_MSG_REFUSAL);
            EXPECT_NE(err.find("runs a different build (QV_NET_BUILD id 00000078, ours 00000077)"),
                      std::string::npos);
        }
    }
}

TEST_F(ReceiveCase, OtherVersionHelloFailsOnlyForTheOpponent) {
    for (bool configured : {true, false}) {
        SetUp();
        host_waiting(configured);
        NetMessage m = hello_from_peer();
        // Byte 5 of the header is the protocol version; 3 replaces the 4 that the builder wrote.
        m.bytes[5] = 3;
        testing::internal::CaptureStderr();
        deliver(m);
        std::string err = testing::internal::GetCapturedStderr();
        if (configured) {
            EXPECT_STREQ(net_connect_failure_reason(), "build_mismatch");
            EXPECT_NE(err.find("speaks netplay protocol v3, this game v4 (a different build)"),
                      std::string::npos);
        } else {
            EXPECT_EQ(net_connect_failure_reason(), nullptr);
            EXPECT_NE(err.find("packet of netplay protocol v3 from 127.0.0.1:40001 ignored"),
                      std::string::npos);
        }
    }
    // The last round ended without a failure, so the connection can be set up on top of it. Once
    // connected, a hello of another version no longer ends anything.
    connect_as(NET_MODE_HOST);
    NetMessage m = hello_from_peer();
    m.bytes[5] = 3;
    deliver(m);
    EXPECT_FALSE(s().failed);
}

TEST_F(ReceiveCase, KeyedSessionsDropShortAndWronglyTaggedDatagrams) {
    connect_as(NET_MODE_HOST, true);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> shortest(23, 0);
    // The start is well formed, with type 2 and version 4, and the rest is zero. The datagram is
    // dropped for its length and does not enter bad_tag_count, which ends at 6 for the six wrong
    // tags below.
    std::memcpy(shortest.data(), "QVNP\x02\x04", 6);
    deliver_raw(shortest);
    NetMessage m;
    net_build_bye(*peer, false, &m);
    std::vector<uint8_t> bad(m.bytes, m.bytes + m.size);
    // The message itself is whole; the NET_TAG bytes of 0xEE after it stand where the real tag
    // belongs.
    bad.resize(m.size + NET_TAG, 0xEE);
    for (int i = 0; i < 6; i++)
        deliver_raw(bad);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s().bad_tag_count, 6u);
    // Six drops make five lines: the logging stops while the counter runs on.
    EXPECT_EQ(count_of(err, "with a wrong authentication tag dropped"), 5);
    EXPECT_FALSE(s().failed);
    // The same bye, now tagged with the shared key by deliver, does end the session, so the tag
    // was all that held it back.
    deliver(m);
    EXPECT_STREQ(net_peer_lost_reason(), "peer_quit");
}

TEST_F(ReceiveCase, CutDatagramsAreCountedNeverParsed) {
    connect_as(NET_MODE_HOST);
    NetMessage m;
    net_build_bye(*peer, false, &m);
    testing::internal::CaptureStderr();
    // The bytes are a complete bye that would end the session; the cut flag alone keeps them from
    // being read. Seven are counted and five logged.
    for (int i = 0; i < 7; i++)
        deliver_raw(std::vector<uint8_t>(m.bytes, m.bytes + m.size), kPeerAt, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s().cut_count, 7u);
    EXPECT_EQ(count_of(err, "(cut)"), 5);
    EXPECT_FALSE(s().failed);
}

TEST_F(ReceiveCase, InputsStoreOnlyWhatTheyCarryAndWithinTheWindow) {
    connect_as(NET_MODE_HOST);
    peer->input_delay = 0;
    peer_push(64, {0x10, 1, 2, 3, 4});
    NetMessage m = peer_inputs();
    // Byte 24 is the number of inputs carried. The steps below build on all 64 being in this one
    // message, hence the ASSERT.
    ASSERT_EQ(m.bytes[24], 64);
    NetMessage lying = m;
    // One byte less than its count of 64 calls for. The whole message is refused, and even the 63
    // complete inputs are not stored.
    lying.size -= 1;
    deliver(lying);
    EXPECT_EQ(s().peer_input_count, 0u);
    deliver(m);
    EXPECT_EQ(s().peer_input_count, 64u);
    EXPECT_EQ(s().peer_inputs[63].buttons, 0x10);
    // Frames 512 or more beyond the count are not stored.
    net_put32(m.bytes + 20, 64 + NET_PEER_INPUT_WINDOW);
    deliver(m);
    EXPECT_NE(s().peer_input_tags[(64 + NET_PEER_INPUT_WINDOW) & NET_RING_MASK],
              64 + NET_PEER_INPUT_WINDOW + 1);
    EXPECT_EQ(s().peer_input_count, 64u);
}

TEST_F(ReceiveCase, PeerHashesOnlyWithinTheSyncWindow) {
    connect_as(NET_MODE_HOST);
    uint32_t far = 0xFFFFFFF0u;
    // If taken, this hash would raise the peer's count to 0xFFFFFFF1. The sync check passes over
    // missing frames below that count, so it would run ahead of the hashes still to come.
    peer_hash(far, 0x55);
    NetMessage m = peer_inputs();
    testing::internal::CaptureStderr();
    deliver(m);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s().peer_hash_count, 0u); // the sync check stays on
    EXPECT_EQ(s().bad_hash_count, 1u);
    // peer_hash keeps the highest count, so the far one is taken back by hand. Frame
    // NET_PEER_HASH_WINDOW - 1 is then the last one inside the window and brings the count to
    // exactly the window's size.
    peer->local_hash_count = 0;
    peer_hash(NET_PEER_HASH_WINDOW - 1, 0x66);
    deliver(peer_inputs());
    EXPECT_EQ(s().peer_hash_count, NET_PEER_HASH_WINDOW);
}

TEST_F(ReceiveCase, BarrierMarksOnlyNearThisSidesCount) {
    connect_as(NET_MODE_HOST);
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        // The load time-out sets how far ahead a mark's frame may lie: 10 s allows 600 frames, so
        // 600 is kept and 601 is dropped.
        s().load_timeout_s = 10;
    }
    struct Mark {
        uint32_t b, frame;
        bool kept;
    };
    // No scene change has happened here yet, so indices 0 to 3 are near enough and 4 is not. Two
    // of the six marks are kept, which leaves the four that bad_mark_count expects.
    const Mark marks[] = {{0, 100, true},        {3, 600, true},  {4, 100, false},
                          {0x10000, 100, false}, {1, 601, false}, {2, 0xFFFFFFF0u, false}};
    testing::internal::CaptureStderr();
    for (const Mark& mk : marks) {
        peer->barrier_count = mk.b + 1;
        peer->local_barriers[mk.b & NET_BARRIER_MASK] = mk.frame + 1;
        NetMessage m = peer_inputs();
        // Only this mark: the builder carries the last four.
        m.bytes[26] = 1;
        // The marks end the message, so stepping back over as many as the builder wrote finds the
        // first. For b = 3 that is four marks. This row's mark is written over the first one and
        // the message is cut off right after it.
        size_t at = m.size - NET_MARK_BYTES * std::min<uint32_t>(peer->barrier_count, NET_MARKS_MAX);
        net_put32(m.bytes + at, mk.b);
        net_put32(m.bytes + at + 4, mk.frame);
        m.size = at + NET_MARK_BYTES;
        // Emptied for each row, so a slot filled by an earlier mark cannot pass for this one.
        std::memset(s().peer_barriers, 0, sizeof s().peer_barriers);
        deliver(m);
        EXPECT_EQ(s().peer_barriers[mk.b & NET_BARRIER_MASK] != 0, mk.kept) << mk.b << " " << mk.frame;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s().bad_mark_count, 4u);
    EXPECT_EQ(count_of(err, "dropped (here 0 scene changes"), 4);
}

TEST_F(ReceiveCase, TimingSamplesRoundTripsAndNeverMovesTheClockBack) {
    connect_as(NET_MODE_HOST);
    NetMessage m;
    net_build_timing(*peer, 5000, &m);
    deliver(m);
    EXPECT_EQ(s().rtt_count, 0u); // echo 0
    EXPECT_EQ(s().peer_clock_us, 5000u);
    // The peer echoes this side's clock from 40 ms ago and held it from 6000 to 16000 us on its
    // own clock, so the round trip is 40 - 10 = 30 ms.
    peer->peer_clock_us = static_cast<uint32_t>(net_test_now_ms() * 1000 - 40000);
    peer->peer_clock_rx_us = 6000;
    net_build_timing(*peer, 6000 + 10000, &m); // held 10 ms
    deliver(m);
    ASSERT_EQ(s().rtt_count, 1u);
    EXPECT_FLOAT_EQ(s().rtt_ms[0], 30.0f);
    // A late copy of the first message: not news, the echo stays.
    net_build_timing(*peer, 5000, &m);
    deliver(m);
    EXPECT_EQ(s().peer_clock_us, 16000u);
    // A round trip of 2 s or more is no sample.
    peer->peer_clock_us = static_cast<uint32_t>(net_test_now_ms() * 1000 - 2000000);
    peer->peer_clock_rx_us = 0;
    // 20000 is later than the 16000 already seen, so this message is not passed over as a late
    // copy. Its echo lies 2,000,000 us back, and rtt_count stays at 1.
    net_build_timing(*peer, 20000, &m);
    net_put32(m.bytes + 29, 0);
    deliver(m);
    EXPECT_EQ(s().rtt_count, 1u);
}

TEST_F(ReceiveCase, StaleCopiesFromANewAddressAndFollowingAfterSilence) {
    connect_as(NET_MODE_HOST);
    peer->input_delay = 0;
    peer_push(4);
    deliver(peer_inputs());
    HostNetAddr moved = {kPeerAt.ip, 40999};
    testing::internal::CaptureStderr();
    // The same four inputs arrive again from another port. A message that brings nothing new is
    // counted as a stale copy and does not redirect the session while the old address was heard
    // just now.
    deliver(peer_inputs(), moved);
    EXPECT_EQ(s().stale_copy_count, 1u);
    EXPECT_EQ(s().peer_addr.port, kPeerAt.port);
    // After 1 s of silence from the old address, the same message is enough to move the session to
    // the new port.
    net_test_now_ms() += 1000;
    deliver(peer_inputs(), moved);
    EXPECT_EQ(s().peer_addr.port, 40999);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("the peer's address changed from 127.0.0.1:40001 to "
                                                    "127.0.0.1:40999 (NAT rebinding?) -- following it"),
        std::string::npos);
}

TEST_F(ReceiveCase, RefusalsBeforeAndAfterThePeersInputs) {
    for (bool inputs_seen : {false, true}) {
        SetUp();
        connect_as(NET_MODE_HOST);
        // This flag decides how a refusal is read. Before the peer's inputs the connection attempt
        // was rejected; after them the peer was already playing, so it must have restarted.
        s().peer_input_seen = inputs_seen;
        NetMessage m;
        net_build_refusal(*peer, NET_REFUSE_SESSION, &m);
        deliver(m);
        if (inputs_seen)
            EXPECT_STREQ(net_peer_lost_reason(), "peer_restarted");
        else
            EXPECT_STREQ(net_connect_failure_reason(), "rejected");
    }
}

TEST_F(ReceiveCase, ARestartedPeerDuringTheMatchGetsARefusal) {
    connect_as(NET_MODE_HOST);
    s().peer_input_seen = true;
    // The session id still matches. The changed instance id, 0x7777 in place of 0x3335, is what
    // gives the restart away.
    peer->instance_id = 0x7777;
    deliver(hello_from_peer());
    EXPECT_STREQ(net_peer_lost_reason(), "peer_restarted");
    ASSERT_FALSE(net_test_sent().empty());
    EXPECT_EQ(net_test_sent().back().bytes[4], NET_MSG_REFUSAL);
    // Byte 16, the first after the header, holds the reason of a refusal.
    EXPECT_EQ(net_test_sent().back().bytes[16], NET_REFUSE_SESSION);
}

TEST_F(ReceiveCase, ByesEndTheSessionWithTheirReason) {
    for (bool load : {false, true}) {
        SetUp();
        connect_as(NET_MODE_JOIN);
        NetMessage m;
        // Both byes are built alike but for this flag, which tells a peer that gave up on loading
        // from one that quit.
        net_build_bye(*peer, load, &m);
        deliver(m);
        EXPECT_STREQ(net_peer_lost_reason(), load ? "peer_load_timeout" : "peer_quit");
    }
}

TEST_F(ReceiveCase, TickSendsTimesOutAndReportsOnce) {
    connect_as(NET_MODE_HOST);
    s().peer_timeout_s = 2;
    // 250 ms after connecting, a tick has a timing message to send. Another 2000 ms brings the
    // silence to 2250 ms, past the limit of 2 s.
    net_test_now_ms() += 250;
    net_tick_step();
    ASSERT_FALSE(net_test_sent().empty());
    EXPECT_EQ(net_test_sent().back().bytes[4], NET_MSG_TIMING);
    net_test_now_ms() += 2000;
    net_tick_step();
    EXPECT_STREQ(net_peer_lost_reason(), "peer_timeout");
    static int calls = 0;
    static std::string reason;
    calls = 0;
    // The lambda captures nothing, so what it records has to be static.
    net_set_failure_callback([](const char* r) -> uint8_t {
        calls++;
        reason = r;
        return 0;
    });
    // The callback waits until more than 8000 ms have passed since the failure: at exactly 8000 it
    // is not called, at 8001 it is. The tick after that must not call it again.
    net_test_now_ms() += 8000;
    net_tick_step();
    EXPECT_EQ(calls, 0);
    net_test_now_ms() += 1;
    net_tick_step();
    net_tick_step();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reason, "peer_timeout");
}

TEST_F(ReceiveCase, NoAnswerWithinTheConnectTimeOut) {
    host_waiting(false);
    s().connect_timeout_s = 3;
    s().started_ms = net_test_now_ms();
    // The limit is inclusive: exactly 3000 ms after started_ms the attempt ends.
    net_test_now_ms() += 3000;
    testing::internal::CaptureStderr();
    net_tick_step();
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(
            "no answer from the opponent's game within 3 s (its address is not known; nothing arrived)"),
        std::string::npos);
    EXPECT_STREQ(net_connect_failure_reason(), "no_peer");
}

} // namespace

namespace {

// A plain TEST without the session fixture: the emulation's state is set up here through
// net_firewall_sim_init alone.
TEST(NetFirewall, StatefulPassesRepliesAndBlockPassesLoopback) {
    constexpr HostSocket kSock = 77;
    testing::internal::CaptureStderr();
    // The mode is matched without regard to case: capitals here, small letters for block below.
    net_firewall_sim_init(kSock, "STATEFUL");
    EXPECT_FALSE(net_firewall_pass(kSock, kPeerAt));
    // A noted send opens the way back for that exact address and port, so the same check that
    // failed before now passes.
    net_firewall_note_sent(kSock, kPeerAt);
    EXPECT_TRUE(net_firewall_pass(kSock, kPeerAt));
    EXPECT_FALSE(net_firewall_pass(kSock, {kPeerAt.ip, 1})); // another port of the same address
    EXPECT_TRUE(net_firewall_pass(kSock + 1, kStrangerAt));  // not the emulated socket
    // None of these ports was sent to, so all twelve packets are dropped. With the one before the
    // send and the one from port 1 that makes 14.
    for (uint16_t port = 0; port < 12; port++)
        net_firewall_pass(kSock, {kStrangerAt.ip, port});
    EXPECT_EQ(net_firewall_dropped(), 14u);
    net_firewall_sim_init(kSock, "block");
    EXPECT_TRUE(net_firewall_pass(kSock, {0x7F000001, 9}));
    EXPECT_FALSE(net_firewall_pass(kSock, kStrangerAt));
    // An unknown mode is reported and filters nothing, so even the stranger passes.
    net_firewall_sim_init(kSock, "sometimes");
    EXPECT_TRUE(net_firewall_pass(kSock, kStrangerAt));
    net_firewall_sim_init(kSock, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // The 14 stateful drops log eight lines. A new init starts the line limit over, so the single
    // drop in block mode adds the ninth.
    EXPECT_EQ(count_of(err, "TEST: inbound firewall dropped a packet from"), 8 + 1);
    EXPECT_NE(err.find("QV_NET_TEST_INBOUND=sometimes: expected stateful or block -- ignored"),
              std::string::npos);
    // The 32-bit address and the 16-bit port are packed into 48 bits; with all of them set, a bit
    // lost in the packing would show.
    EXPECT_EQ(net_endpoint_key({0xFFFFFFFF, 0xFFFF}), 0xFFFFFFFFFFFFull);
}

} // namespace
