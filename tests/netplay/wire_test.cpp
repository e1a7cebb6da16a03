// The datagrams byte by byte, the tag, the match key and the address functions.
#include <cstring>

#include "netplay_test_support.h"

namespace {

std::vector<uint8_t> bytes_of(const NetMessage& m) {
    return std::vector<uint8_t>(m.bytes, m.bytes + m.size);
}

// Builds the 16 bytes that open the messages compared here; just the type varies. The last eight
// are two little-endian words, so 0x11223344 stands as 44 33 22 11 and 0x55667789 as 89 77 66 55.
std::vector<uint8_t> header(uint8_t type) {
    // delay 3, slot 0, session 0x11223344, instance 0x55667789
    return {'Q', 'V', 'N', 'P', type, 4, 3, 0, 0x44, 0x33, 0x22, 0x11, 0x89, 0x77, 0x66, 0x55};
}

void append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> more) {
    v.insert(v.end(), more);
}

// Gives the session the same delay, session and instance values that header() spells out as bytes.
// The two must change together, or the comparisons below fail on the first 16 bytes.
class WireCase : public NetCase {
  protected:
    void SetUp() override {
        NetCase::SetUp();
        NetSession& r = s();
        r.input_delay = 3;
        r.session_id = 0x11223344;
        r.instance_id = 0x55667789;
    }
};

TEST(SipHash, PublishedVectors) {
    // Key 00..0F, message 00..n-1, as the algorithm's authors publish them.
    struct Vector {
        size_t n;
        uint64_t tag;
    };
    // The lengths cover an empty message, tails shorter than eight bytes, one full eight-byte word
    // with nothing left over (8), and a full word followed by the longest tail, seven bytes (15).
    const Vector vectors[] = {{0, 0x726FDB47DD0E0E31ull}, {1, 0x74F839C593DC67FDull},
                              {2, 0x0D6C8009D9A94F5Aull}, {3, 0x85676696D7FB7E2Dull},
                              {4, 0xCF2794E0277187B7ull}, {8, 0x93F5F5799A932462ull},
                              {15, 0xA129CA6149BE45E5ull}};
    uint8_t msg[64];
    for (int i = 0; i < 64; i++)
        msg[i] = static_cast<uint8_t>(i);
    // The key bytes 00..0F are passed as two little-endian words, which is why the first one reads
    // 0x0706050403020100.
    for (const Vector& v : vectors)
        EXPECT_EQ(net_siphash24(0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, msg, v.n), v.tag) << v.n;
}

TEST_F(WireCase, HelloWithAndWithoutFeelBlock) {
    NetSession& r = s();
    r.build_id = 0xA1B2C3D4;
    r.seed = 0x01020304;
    NetMessage m;
    // With no rollback offer and a zero third argument the message takes its short form: the
    // eight-byte block is left out, not sent as zeros.
    net_build_hello(r, 1, 0, &m);
    std::vector<uint8_t> want = header(NET_MSG_HELLO);
    append(want, {0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x01, 0x00});
    EXPECT_EQ(bytes_of(m), want);
    r.offers_rollback = true;
    r.rb_delay_setting = 2;
    // The byte after the seed goes from 02 to 07, the delay setting 2 follows it, then the second
    // argument, 3. The third argument fills the last eight bytes, low byte first.
    net_build_hello(r, 3, 0x0807060504030201ull, &m);
    want = header(NET_MSG_HELLO);
    append(want,
           {0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01, 0x07, 0x02, 0x03, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(bytes_of(m), want);
}

TEST_F(WireCase, InputsCarryInputsHashesAndMarks) {
    NetSession& r = s();
    r.connected = true;
    for (uint32_t f = 0; f < 5; f++) {
        // The first word differs per frame, 0x100 to 0x104, so the expected bytes show which
        // frames were packed. A tag is its frame plus one; the hash of frame 1 is tagged 2 in the
        // same way.
        r.local_inputs[f] = {static_cast<uint16_t>(0x100 + f), 0x80, 0x81, 0x82, 0x83};
        r.local_input_tags[f] = f + 1;
    }
    r.local_input_count = 5;
    r.local_hashes[1] = 0x1122334455667788ull;
    r.local_hash_tags[1] = 2;
    r.local_hash_count = 2;
    // The barrier is held as one more than the value sent: the 2 here leaves as 1 in the last four
    // bytes.
    r.local_barriers[0] = 2;
    r.barrier_count = 1;
    r.peer_input_count = 9;
    r.frame_advantage = -2;
    NetMessage m;
    net_build_inputs(r, &m);
    std::vector<uint8_t> want = header(NET_MSG_INPUTS);
    // Peer count 9, first carried frame 3, two inputs, one hash, one barrier, then the advantage
    // -2 as a little-endian 16-bit value, FE FF. Of the five stored inputs, frames 3 and 4 go out.
    append(want, {9, 0, 0, 0, 3, 0, 0, 0, 2, 1, 1, 0xFE, 0xFF});
    append(want, {0x03, 0x01, 0x80, 0x81, 0x82, 0x83, 0x04, 0x01, 0x80, 0x81, 0x82, 0x83});
    append(want, {1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
    append(want, {0, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(bytes_of(m), want);
    // An input takes six bytes, a hash twelve (four for its frame, eight for its value) and a
    // barrier eight.
    EXPECT_EQ(m.size, NET_INPUTS_FIXED + 6 * 2 + 12 + 8);
}

TEST_F(WireCase, ByeTimingRefusalPickRulesCostume) {
    NetSession& r = s();
    NetMessage m;
    // One session serves the whole case and keeps the fields set for earlier messages, so the
    // comparisons also show that a builder does not send fields belonging to another message.
    net_build_bye(r, false, &m);
    EXPECT_EQ(bytes_of(m), header(NET_MSG_BYE));
    net_build_bye(r, true, &m);
    std::vector<uint8_t> want = header(NET_MSG_BYE);
    append(want, {1});
    EXPECT_EQ(bytes_of(m), want);

    r.match_started = true;
    r.local_hash_count = 0x10;
    r.peer_clock_us = 0x1000;
    r.peer_clock_rx_us = 0x2000;
    r.mode = NET_MODE_HOST;
    r.rb_delay_chosen = 2;
    net_build_timing(r, 0x102500, &m);
    want = header(NET_MSG_TIMING);
    // After the hash count 0x10 come three clocks: now, 0x102500; the peer's clock, 0x1000; and
    // the time since that clock arrived, 0x102500 - 0x2000 = 0x100500. The chosen delay, 2, is
    // last.
    append(want, {0x09, 0x10, 0, 0, 0, 0x00, 0x25, 0x10, 0x00, 0x00, 0x10, 0, 0, 0x00, 0x05, 0x10, 0x00, 2});
    EXPECT_EQ(bytes_of(m), want);

    net_build_refusal(r, NET_REFUSE_SESSION, &m);
    want = header(NET_MSG_REFUSAL);
    append(want, {2});
    EXPECT_EQ(bytes_of(m), want);

    r.pick_key = 0xAABBCCDD;
    r.pick = 5;
    r.peer_pick_key = 6;
    net_build_pick(r, &m);
    want = header(NET_MSG_PICK);
    append(want, {0xDD, 0xCC, 0xBB, 0xAA, 5, 0, 0, 0, 6, 0, 0, 0});
    EXPECT_EQ(bytes_of(m), want);

    r.rules_match = 1;
    r.rules_flags = 5;
    r.peer_rules_match = 1;
    net_build_rules(r, &m);
    want = header(NET_MSG_RULES);
    append(want, {1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(bytes_of(m), want);

    r.costume_table = {9, 8, 7};
    r.costume_offered = true;
    r.costume_hash = 0x01020304;
    r.peer_costume_mask = 1;
    net_build_costume_chunk(r, 0, &m);
    want = header(NET_MSG_COSTUME);
    append(want, {4, 3, 2, 1, 3, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 9, 8, 7});
    EXPECT_EQ(bytes_of(m), want);
    // Chunk -1 means no chunk: the fixed part goes out without table bytes, even though a table is
    // still on offer.
    net_build_costume_chunk(r, -1, &m);
    EXPECT_EQ(m.size, NET_COSTUME_FIXED);
}

TEST_F(WireCase, KeyedDatagramsEndInTheTag) {
    NetSession& r = s();
    NetMessage m;
    net_build_bye(r, false, &m);
    uint8_t out[NET_DATAGRAM_MAX];
    EXPECT_EQ(net_frame_datagram(r, m.bytes, m.size, out), NET_BYE);
    r.keyed = true;
    r.match_key[0] = 0x1234;
    r.match_key[1] = 0x5678;
    // The message is copied unchanged and the tag, computed over exactly those bytes, is put
    // behind it in little-endian order. Without a key the same call returned the bare message
    // size.
    ASSERT_EQ(net_frame_datagram(r, m.bytes, m.size, out), NET_BYE + NET_TAG);
    EXPECT_EQ(std::memcmp(out, m.bytes, m.size), 0);
    EXPECT_EQ(net_get64(out + NET_BYE), net_siphash24(0x1234, 0x5678, m.bytes, m.size));
    EXPECT_TRUE(net_tag_valid(r, out, NET_BYE + NET_TAG));
    // One flipped bit in the first four bytes is enough to break the tag, so it covers the header
    // too.
    out[3] ^= 1;
    EXPECT_FALSE(net_tag_valid(r, out, NET_BYE + NET_TAG));
}

TEST_F(WireCase, OversizedMessagesAreNeverSent) {
    NetSession& r = s();
    r.peer_addr = kPeerAt;
    // A known peer address leaves the size as the reason why nothing is sent.
    r.peer_addr_known = true;
    std::vector<uint8_t> big(2041, 0);
    for (bool keyed : {false, true}) {
        r.keyed = keyed;
        net_send(big.data(), big.size(), nullptr);
        EXPECT_TRUE(net_test_sent().empty());
    }
    // The loop leaves the session keyed, so this is the largest message that still goes out with a
    // tag. The limit counts the message alone: 2041 bytes are refused with and without a key.
    net_send(big.data(), 2040, nullptr);
    EXPECT_EQ(net_test_sent().size(), 1u);
}

TEST_F(WireCase, DropTestDropsEveryDatagramAtOneHundred) {
    NetSession& r = s();
    r.peer_addr = kPeerAt;
    r.peer_addr_known = true;
    host_setenv("QV_NET_DROP", "100");
    NetMessage m;
    net_build_bye(r, false, &m);
    for (int i = 0; i < 20; i++)
        net_send(m.bytes, m.size, nullptr);
    EXPECT_TRUE(net_test_sent().empty());
    EXPECT_EQ(r.packets_out, 0u);
    host_setenv("QV_NET_DROP", nullptr);
    // The percentage is kept in the session once read; -1 makes the next send look at the
    // environment again. Without this line the old 100 would still drop the second round.
    r.drop_percent = -1;
    for (int i = 0; i < 20; i++)
        net_send(m.bytes, m.size, nullptr);
    EXPECT_EQ(net_test_sent().size(), 20u);
}

TEST(NetAddress, StrictDottedAddresses) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t ip;
    };
    const Case cases[] = {{"127.0.0.1", true, 0x7F000001},
                          {"0.0.0.0", true, 0},
                          {"255.255.255.255", true, 0xFFFFFFFF},
                          {"1.2.3.4", true, 0x01020304},
                          {"256.1.1.1", false, 0},
                          {"01.2.3.4", false, 0},
                          {"1.2.3", false, 0},
                          {"1.2.3.4.5", false, 0},
                          {" 1.2.3.4", false, 0},
                          {"1.2.3.4 ", false, 0},
                          {"1..3.4", false, 0},
                          {"1.2.3.1000", false, 0},
                          {"", false, 0},
                          {"a.b.c.d", false, 0}};
    for (const Case& c : cases) {
        uint32_t ip = 0;
        EXPECT_EQ(net_parse_ipv4(c.text, &ip), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip) << c.text;
        }
    }
    EXPECT_FALSE(net_parse_ipv4(nullptr, nullptr));
}

TEST(NetAddress, LoopbackPeersAndText) {
    EXPECT_TRUE(net_is_loopback_peer("127.0.0.1:7000"));
    EXPECT_TRUE(net_is_loopback_peer("127.9.9.9:1"));
    EXPECT_TRUE(net_is_loopback_peer("LocalHost:7000"));
    EXPECT_FALSE(net_is_loopback_peer("10.0.0.1:7000"));
    // The name is compared whole and without regard to case: a longer name that merely starts with
    // localhost does not count, while any 127.x.x.x does.
    EXPECT_FALSE(net_is_loopback_peer("localhost2:7000"));
    EXPECT_FALSE(net_is_loopback_peer(""));
    EXPECT_FALSE(net_is_loopback_peer(nullptr));
    EXPECT_FALSE(net_is_loopback_peer(":7000"));
    EXPECT_EQ(net_addr_text({0x7F000001, 7000}), "127.0.0.1:7000");
    HostNetAddr a = {};
    EXPECT_TRUE(net_resolve_peer("127.0.0.1:4567", &a));
    EXPECT_EQ(a.ip, 0x7F000001u);
    EXPECT_EQ(a.port, 4567);
    // A peer needs a port; there is no default to fall back on.
    EXPECT_FALSE(net_resolve_peer("127.0.0.1", &a));
}

} // namespace
