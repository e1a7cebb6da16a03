// The NP server client against the test server on 127.0.0.1.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "np/nphb.h"
#include "tests/libs/np_fixture.h"
#include "tests/test_support.h"

namespace {

using Frame = std::vector<uint8_t>;

std::string server_of(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Three parallel lists with one entry per completed request, in order of completion. The user
// value is what the request was made with, so it tells which request an entry belongs to.
struct Done {
    std::vector<uint8_t> types;
    std::vector<uint32_t> lengths;
    std::vector<uint64_t> users;
};
Done g_done;
std::vector<uint32_t> g_push_lengths;

// Reads the frame without a null check: a request that ends without a reply must also be given a
// frame, and its type is then 0.
void record(const NphbFrame* f, uint64_t user) {
    g_done.types.push_back(f->type);
    g_done.lengths.push_back(f->length);
    g_done.users.push_back(user);
}

void record_push(const NphbFrame* f) {
    g_push_lengths.push_back(f->length);
}

// Pumps until `holds`, bounded.
template <typename Holds> bool poll_until(Holds holds) {
    // Each try polls before it checks, because the conditions wait for callbacks that the poll
    // makes.
    return test_wait_until([&] {
        nphb_poll();
        return holds();
    });
}

// The number 100 as four big-endian bytes, the body of the room list requests below.
const uint8_t kHundred[4] = {0, 0, 0, 100};

// Holds a local server and the environment that points the client at it. A case calls online()
// when it wants to make or refuse the connection itself, and connected() when it needs a working
// one.
struct NpClient : testing::Test {
    NpFixture server;
    std::unique_ptr<TestEnvScope> env;
    void SetUp() override {
        nphb_reset();
        g_done = {};
        g_push_lengths.clear();
    }
    // The client lets go of its connection before the server stops. The clock and sender are
    // cleared because they point to functions of this test, and one left installed would act in
    // the next case.
    void TearDown() override {
        nphb_reset();
        nphb_set_clock(nullptr);
        nphb_set_p2p_sender(nullptr);
        server.stop();
    }
    // The server starts first because its port is known only then, and the setting has to name
    // that port.
    void online(const NpFixtureOptions& o = {}, const char* id = "Tester01") {
        ASSERT_TRUE(server.start(o));
        // The old scope must go before the new one is built. Assigning over it would construct the
        // new one first and run the old destructor afterwards, on top of the new settings.
        env.reset();
        env = std::make_unique<TestEnvScope>(
            std::vector<std::pair<const char*, const char*>>{{"PS3_NET_ONLINE", "1"},
                                                             {"NPHB_SERVER", nullptr},
                                                             {"PS3_NP_ONLINE_ID", id},
                                                             {"PS3_NET_P2P_PORT", "4567"}});
        host_setenv("NPHB_SERVER", server_of(server.np_port).c_str());
    }
    // A failed ASSERT inside online() leaves only that function, so the connection is checked here
    // again before a case goes on.
    void connected(const NpFixtureOptions& o = {}) {
        online(o);
        ASSERT_EQ(nphb_connect("NPQX51827"), 0);
        ASSERT_TRUE(nphb_connected());
    }
};

TEST_F(NpClient, NothingLeavesWithoutBothSettings) {
    ASSERT_TRUE(server.start());
    // The rows keep a pointer into this string, so it has to outlive them.
    std::string at = server_of(server.np_port);
    struct Row {
        const char* online;
        const char* server;
    };
    for (Row r : {Row{nullptr, at.c_str()}, Row{"1", nullptr}, Row{nullptr, nullptr}}) {
        nphb_reset();
        TestEnvScope scope({{"PS3_NET_ONLINE", r.online}, {"NPHB_SERVER", r.server}});
        EXPECT_FALSE(nphb_online());
        EXPECT_EQ(nphb_connect("NPQX51827"), -1);
        // Without a connection a request returns 0 instead of an id, and its callback is not kept
        // for later.
        EXPECT_EQ(nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 0), 0u);
        nphb_poll();
    }
    // The server was running and reachable all along, so a count of 0 shows that the client did
    // not even open a connection.
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(NpClient, HelloCarriesTheIdsAndTheAckIsStored) {
    connected();
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The length 0x22 is 34 and leaves out the type and the length itself: 4 bytes of request id,
    // 12 of title id, 16 of online id padded with zeros, and 2 of port, where 0x11D7 is the 4567
    // set in online().
    Frame hello = {0x01, 0x00, 0x22, 0, 0, 0, 1,   'N', 'P', 'Q',  'X', '5', '1',
                   '8',  '2',  '7',  0, 0, 0, 'T', 'e', 's', 't',  'e', 'r', '0',
                   '1',  0,    0,    0, 0, 0, 0,   0,   0,   0x11, 0xD7};
    EXPECT_EQ(sent[0], hello);
    EXPECT_EQ(nphb_user_id(), NpFixture::FIRST_USER_ID);
    EXPECT_EQ(nphb_server_caps(), NPHB_CAP_OWNER_ADDRESS);
    uint32_t ip = 0;
    nphb_public_ip(&ip);
    // Compared as bytes in memory, since the address is kept in network order whatever the byte
    // order of the host.
    EXPECT_EQ(std::memcmp(&ip, "\x7F\x00\x00\x01", 4), 0);
    EXPECT_EQ(nphb_connect("NPQX51827"), 0); // already connected: no second attempt
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(NpClient, RoomListRequestBytesAndItsReply) {
    connected();
    uint32_t id = nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 77);
    // Ids count up from 1 and the hello has used that one, so the first request gets 2. The same 2
    // stands in the bytes the server received.
    ASSERT_EQ(id, 2u);
    ASSERT_TRUE(poll_until([] { return !g_done.types.empty(); }));
    // The length 8 is the 4 id bytes and the 4 body bytes.
    EXPECT_EQ(server.requests()[1], (Frame{0x11, 0x00, 0x08, 0, 0, 0, 2, 0x00, 0x00, 0x00, 0x64}));
    EXPECT_EQ(g_done.types[0], NPHB_ROOM_LIST_RESULT);
    EXPECT_EQ(g_done.users[0], 77u);
    // The reply is the seeded room, owned by the fake peer.
    EXPECT_GE(g_done.lengths[0], 4u + 42u);
}

TEST_F(NpClient, SplitAndMergedFramesAreEachDispatchedOnce) {
    // First the server sends its replies in pieces, then joined together. The options are taken
    // when it starts, so each pass needs a reset client and a new server.
    for (bool split : {true, false}) {
        nphb_reset();
        server.stop();
        g_done = {};
        NpFixtureOptions o;
        o.split = split;
        o.merge = !split;
        connected(o);
        nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 1);
        nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 2);
        ASSERT_TRUE(poll_until([] { return g_done.types.size() == 2; })) << split;
        // Both users once and in order: a frame handled twice would add an entry, and one
        // swallowed with its neighbour would keep the wait above from ending.
        EXPECT_EQ(g_done.users, (std::vector<uint64_t>{1, 2})) << split;
    }
}

TEST_F(NpClient, AFrameSplitAcrossReadsWaitsForItsLastByte) {
    connected();
    nphb_set_push_handler(record_push);
    // A push carries request id 0, as no request asked for it. Its length 8 covers that id and the
    // four body bytes.
    const uint8_t push[] = {NPHB_KICKED, 0, 8, 0, 0, 0, 0, 0, 0, 0, 9};
    // Five bytes end inside the 7-byte header, in the middle of the id, so the client has a length
    // but no whole frame yet.
    ASSERT_TRUE(server.send_raw(push, 5));
    for (int i = 0; i < 50; i++)
        nphb_poll();
    EXPECT_TRUE(g_push_lengths.empty());
    ASSERT_TRUE(server.send_raw(push + 5, sizeof push - 5));
    ASSERT_TRUE(poll_until([] { return !g_push_lengths.empty(); }));
    EXPECT_EQ(g_push_lengths, (std::vector<uint32_t>{8}));
}

TEST_F(NpClient, TheLargestFrameFitsTheReceiveBuffer) {
    connected();
    nphb_set_push_handler(record_push);
    // The two length bytes are set to 0xFFFF, the most the field can hold. The id bytes stay 0x55,
    // and the frame is still delivered as a push.
    std::vector<uint8_t> big(NPHB_FRAME_MAX, 0x55);
    big[0] = NPHB_ROOM_DATA;
    big[1] = big[2] = 0xFF;
    const uint8_t small[] = {NPHB_KICKED, 0, 8, 0, 0, 0, 0, 0, 0, 0, 9};
    // The second frame follows with no gap. It is read correctly only if the client consumes
    // exactly the length of the large one and keeps the bytes after it.
    big.insert(big.end(), small, small + sizeof small);
    ASSERT_TRUE(server.send_raw(big.data(), big.size()));
    ASSERT_TRUE(poll_until([] { return g_push_lengths.size() == 2; }));
    EXPECT_EQ(g_push_lengths, (std::vector<uint32_t>{NPHB_BODY_MAX, 8}));
    EXPECT_TRUE(nphb_connected());
}

TEST_F(NpClient, TheSixtyFifthRequestIsNotSent) {
    NpFixtureOptions o;
    // A silent server answers no request, so each one keeps its place in the pending table until
    // the table is full.
    o.silent = true;
    connected(o);
    for (uint32_t i = 0; i < NPHB_PENDING_MAX; i++)
        EXPECT_NE(nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, i), 0u);
    EXPECT_EQ(nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 64), 0u);
    // The extra one is the hello, which the server records with the requests.
    ASSERT_TRUE(server.wait_requests(1 + NPHB_PENDING_MAX));
    nphb_reset(); // no more requests after the table's worth
    EXPECT_EQ(server.requests().size(), 1 + NPHB_PENDING_MAX);
}

TEST_F(NpClient, ADropCompletesEveryPendingRequestOnce) {
    NpFixtureOptions o;
    o.drop_after = 4; // the hello and three requests, none answered
    o.silent = true;
    connected(o);
    // The ids are accepted although no reply will come: the loss shows only later, when the client
    // polls.
    for (uint64_t u : {10, 11, 12})
        EXPECT_NE(nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, u), 0u);
    ASSERT_TRUE(poll_until([] { return !nphb_connected(); }));
    // Type 0 marks completion without a reply. Each request is completed once, in the order of
    // sending, so callers waiting on a callback are released.
    EXPECT_EQ(g_done.types, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(g_done.users, (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 13), 0u);
    EXPECT_EQ(nphb_connect("NPQX51827"), -1); // no reconnection
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(NpClient, AnIdInUseLeavesNpOfflineForGood) {
    online({}, "Morrow02x");
    // Another player holds the id already.
    HostSocket other;
    ASSERT_EQ(host_net_open(HOST_SOCKET_STREAM, 0, &other), 0);
    ASSERT_EQ(host_net_connect(other, {0x7F000001, server.np_port}), 0);
    // A hello built by hand, with the same layout the client sends. The online id goes after the 7
    // header bytes and the title id, and the bytes not set stay 0 as padding.
    uint8_t hello[7 + NPHB_HELLO_BYTES] = {NPHB_HELLO, 0, 4 + NPHB_HELLO_BYTES, 0, 0, 0, 9};
    std::memcpy(hello + 7 + NPHB_COMM_ID_BYTES, "Morrow02x", 9);
    ASSERT_EQ(host_net_send(other, hello, sizeof hello, nullptr), static_cast<int64_t>(sizeof hello));
    uint8_t ack[32];
    // Waiting for the answer makes sure the server has registered the id before the client tries
    // it. Without the wait the two hellos would race.
    ASSERT_GT(host_net_receive(other, ack, sizeof ack, 0, nullptr), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nphb_connect("NPQX51827"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("another player there is already \"Morrow02x\""), std::string::npos) << out;
    // The second attempt is refused without reaching the server: the count stays at 2, one for the
    // other player and one for the first attempt. The other socket stays open until then, so the
    // id remains taken.
    EXPECT_EQ(nphb_connect("NPQX51827"), -1);
    EXPECT_EQ(server.accepted(), 2u);
    host_net_close(other);
}

TEST_F(NpClient, AShortHelloAckIsNoAck) {
    NpFixtureOptions o;
    o.short_hello_ack = true;
    // Uses online() because the connection is expected to fail, which connected() would report as
    // an error.
    online(o);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nphb_connect("NPQX51827"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no HELLO_ACK"), std::string::npos);
    EXPECT_FALSE(nphb_connected());
}

TEST_F(NpClient, ServerSettingsPortAndRange) {
    ASSERT_TRUE(server.start());
    struct Row {
        std::string setting;
        const char* line;
    };
    // A bad port is reported and the default 36100 is used with the given host, so the first two
    // rows also count on nothing answering there. The last name cannot resolve, as .invalid is a
    // reserved domain.
    for (const Row& r :
         {Row{"127.0.0.1:99999", "is not a port (1-65535): 36100 kept"}, Row{"127.0.0.1:-5", "is not a port"},
          Row{"no.such.host.invalid", "cannot resolve"}}) {
        nphb_reset();
        TestEnvScope scope({{"PS3_NET_ONLINE", "1"}, {"NPHB_SERVER", r.setting.c_str()}});
        testing::internal::CaptureStdout();
        EXPECT_EQ(nphb_connect("X"), -1) << r.setting;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(r.line), std::string::npos) << out;
    }
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(NpClient, OnlineIdsAreFilteredAndChecked) {
    struct Row {
        const char* id;
        const char* user;
        const char* expect;
        bool said;
    };
    // Characters that are not allowed are dropped and the rest is cut to 16, both silently. If the
    // result is still no valid id, the user name is tried next and "PS3Player" last. Only a
    // rejected PS3_NP_ONLINE_ID is reported: an empty one counts as unset, and a user name that is
    // too short, such as "x", is passed over without a word.
    for (Row r :
         {Row{"Tester01", nullptr, "Tester01", false}, Row{"a", "Fallback", "Fallback", true},
          Row{"9lives", nullptr, "PS3Player", true}, Row{"Mr. Blue-Sky_2!", nullptr, "MrBlue-Sky_2", false},
          Row{"Abcdefghijklmnopqrst", nullptr, "Abcdefghijklmnop", false},
          Row{nullptr, "x", "PS3Player", false}, Row{"", "Usr_9", "Usr_9", false}}) {
        nphb_reset();
        TestEnvScope scope({{"PS3_NP_ONLINE_ID", r.id}, {"USERNAME", r.user}});
        testing::internal::CaptureStdout();
        EXPECT_STREQ(nphb_online_id(), r.expect) << (r.id ? r.id : "unset");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("is not a valid online ID") != std::string::npos, r.said) << out;
    }
}

// The P2P side on an injected clock, its packets caught.
std::atomic<uint64_t> g_now{1000};
uint64_t fake_now() {
    return g_now.load();
}
struct Sent {
    std::vector<uint8_t> type;
    std::vector<uint16_t> port;
};
Sent g_sent;
// Stands in for the socket: it notes the type, which follows the four letters "NPHB", and the
// port, and claims that the whole packet was sent.
int64_t catch_send(const void* data, uint32_t length, const uint32_t*, uint16_t port) {
    g_sent.type.push_back(static_cast<const uint8_t*>(data)[4]);
    g_sent.port.push_back(port);
    return length;
}

TEST_F(NpClient, AKeepaliveFollowsTwentySecondsOfQuiet) {
    g_now = 1000;
    // Installed before connecting, so that the quiet time is measured from 1000 on this clock and
    // not from a real time.
    nphb_set_clock(fake_now);
    connected();
    g_now = 1000 + 20000;
    // At exactly 20000 ms nothing is sent yet, and the server has still seen only the hello. The
    // keepalive goes out one millisecond later.
    nphb_poll();
    EXPECT_EQ(server.requests().size(), 1u);
    g_now = 1000 + 20001;
    nphb_poll();
    ASSERT_TRUE(server.wait_requests(2));
    // A keepalive is three bytes: a length of 0 means that even the request id is absent.
    EXPECT_EQ(server.requests()[1], (Frame{0x02, 0x00, 0x00}));
}

TEST_F(NpClient, PunchesPingsAndRegistrationFollowTheClock) {
    connected();
    g_now = 1000;
    g_sent = {};
    nphb_set_clock(fake_now);
    nphb_set_p2p_sender(catch_send);
    // The address is in network order: on a little-endian host 0x0100007F lies in memory as 127,
    // 0, 0, 1.
    nphb_peer_add(77, 0x0100007F, 5000);
    nphb_peer_add(NpFixture::FIRST_USER_ID, 0x0100007F, 5001); // the own id: ignored
    nphb_poll();
    EXPECT_EQ(g_sent.type, (std::vector<uint8_t>{NPHB_UDP_REGISTER, NPHB_UDP_PUNCH, NPHB_UDP_PING}));
    EXPECT_EQ(g_sent.port[0], server.np_port);
    // Each step lists everything one poll sends at that time. Together with the first poll at 1000
    // there are five punches 200 ms apart, ending at 1800, a registration every 500 ms until the
    // server answers, and a ping every 1000 ms.
    struct Step {
        uint64_t at;
        std::vector<uint8_t> sent;
    };
    for (const Step& s :
         {Step{1199, {}}, Step{1200, {NPHB_UDP_PUNCH}}, Step{1400, {NPHB_UDP_PUNCH}},
          Step{1500, {NPHB_UDP_REGISTER}}, Step{1600, {NPHB_UDP_PUNCH}}, Step{1800, {NPHB_UDP_PUNCH}},
          Step{2000, {NPHB_UDP_REGISTER, NPHB_UDP_PING}}, Step{2200, {}}}) {
        g_sent = {};
        g_now = s.at;
        nphb_poll();
        EXPECT_EQ(g_sent.type, s.sent) << s.at;
    }
    const uint8_t registered[] = {'N', 'P', 'H', 'B', NPHB_UDP_REGISTERED, 127, 0, 0, 1, 0x11, 0xD7};
    uint32_t server_ip = 0x0100007F;
    EXPECT_EQ(nphb_on_udp_packet(registered, sizeof registered, &server_ip, server.np_port), 1);
    // Heard at 2200: the next registration at 22200.
    for (uint64_t at : {uint64_t{2600}, uint64_t{22199}}) {
        g_sent = {};
        g_now = at;
        nphb_poll();
        // Only registrations are counted, because pings to the peer go on in between. 2600 is past
        // the 2500 of the old pace, and 22199 is one millisecond short of the new one.
        EXPECT_EQ(std::count(g_sent.type.begin(), g_sent.type.end(), NPHB_UDP_REGISTER), 0) << at;
    }
    g_sent = {};
    g_now = 22200;
    nphb_poll();
    EXPECT_EQ(std::count(g_sent.type.begin(), g_sent.type.end(), NPHB_UDP_REGISTER), 1);
}

TEST_F(NpClient, RoundTripTimesAverageAndPingsAreAnswered) {
    connected();
    nphb_set_clock(fake_now);
    nphb_set_p2p_sender(catch_send);
    uint32_t ip = 0x0100007F;
    nphb_peer_add(77, ip, 5000);
    EXPECT_EQ(nphb_peer_rtt(77), NPHB_RTT_NONE);
    // Builds the answer to a ping: the peer's user id at byte 5 and the time the ping was sent at
    // byte 9. The round trip is the clock's time on arrival minus that time.
    auto pong = [&](uint64_t sent, uint64_t now) {
        uint8_t p[NPHB_UDP_PING_BYTES] = {'N', 'P', 'H', 'B', NPHB_UDP_PONG};
        nphb_put32(p + 5, 77);
        nphb_put64(p + 9, sent);
        g_now = now;
        EXPECT_EQ(nphb_on_udp_packet(p, sizeof p, &ip, 5000), 1);
    };
    pong(1000, 1100);
    EXPECT_EQ(nphb_peer_rtt(77), 100);
    pong(2000, 2060);
    // The new sample of 60 counts for a quarter: (3 * 100 + 60) / 4 = 90. The first sample was
    // taken whole, as there was nothing to average it with.
    EXPECT_EQ(nphb_peer_rtt(77), 90);
    pong(5000, 4000); // from the future: no sample
    EXPECT_EQ(nphb_peer_rtt(77), 90);
    g_sent = {};
    uint8_t ping[NPHB_UDP_PING_BYTES] = {'N', 'P', 'H', 'B', NPHB_UDP_PING};
    // The answer goes to the port the ping came from, 6000, and not to the 5000 known for the
    // peer.
    EXPECT_EQ(nphb_on_udp_packet(ping, sizeof ping, &ip, 6000), 1);
    EXPECT_EQ(g_sent.type, (std::vector<uint8_t>{NPHB_UDP_PONG}));
    EXPECT_EQ(g_sent.port, (std::vector<uint16_t>{6000}));
    nphb_peer_remove(77);
    EXPECT_EQ(nphb_peer_rtt(77), NPHB_RTT_NONE);
}

TEST_F(NpClient, PingsReachTheSeededPeerAndRegistrationIsAnswered) {
    connected();
    // The fixture's own P2P socket stands in for the game's.
    static HostSocket p2p = HOST_SOCKET_NONE;
    ASSERT_EQ(host_net_open(HOST_SOCKET_DATAGRAM, 0, &p2p), 0);
    ASSERT_EQ(host_net_bind(p2p, {0x7F000001, 0}), 0);
    // The lambda captures nothing and can still reach p2p because that is static.
    nphb_set_p2p_sender([](const void* d, uint32_t n, const uint32_t* ip_be, uint16_t port) -> int64_t {
        uint8_t b[4];
        // The sender is given the address in network order while HostNetAddr takes a host number,
        // so the bytes are read as big-endian: 127, 0, 0, 1 becomes 0x7F000001. The receiving side
        // below does the reverse.
        std::memcpy(b, ip_be, 4);
        HostNetAddr to{nphb_be32(b), port};
        return host_net_send(p2p, d, n, &to);
    });
    nphb_peer_add(NpFixture::PEER_USER_ID, 0x0100007F, server.peer_port);
    bool registered = false;
    ASSERT_TRUE(poll_until([&] {
        uint8_t d[64];
        HostNetAddr from{};
        HostPollEntry e{p2p, HOST_POLL_READ, 0};
        // A timeout of 0 takes all packets already waiting and then returns, so the outer loop can
        // poll the client again and let it send its next packets.
        while (host_net_poll(&e, 1, 0) > 0) {
            int64_t r = host_net_receive(p2p, d, sizeof d, 0, &from);
            uint8_t ip[4];
            nphb_put32(ip, from.ip);
            uint32_t ip_be;
            std::memcpy(&ip_be, ip, 4);
            if (r > 4 && d[4] == NPHB_UDP_REGISTERED) registered = true;
            nphb_on_udp_packet(d, static_cast<uint32_t>(r), &ip_be, from.port);
        }
        // Both have to arrive, in either order: the server's answer to the registration and a pong
        // from the peer, which turns the round trip from "none" into a number.
        return registered && nphb_peer_rtt(NpFixture::PEER_USER_ID) >= 0;
    }));
    EXPECT_GE(server.udp_count(NPHB_UDP_REGISTER), 1u);
    EXPECT_GE(server.peer_pings(), 1u);
    // The sender goes before the socket is closed, or a later poll would send on a closed one.
    nphb_set_p2p_sender(nullptr);
    host_net_close(p2p);
}

TEST_F(NpClient, AStalledSendIsALoss) {
    // A server that takes the hello, answers it and then reads nothing more.
    HostSocket listener, taken = HOST_SOCKET_NONE;
    ASSERT_EQ(host_net_open(HOST_SOCKET_STREAM, 0, &listener), 0);
    ASSERT_EQ(host_net_bind(listener, {0x7F000001, 0}), 0);
    ASSERT_EQ(host_net_listen(listener, 1), 0);
    HostNetAddr at{};
    // Port 0 in the bind lets the system choose a free port, which is read back here for the
    // setting.
    host_net_local_address(listener, &at);
    std::string setting = server_of(at.port);
    TestEnvScope scope({{"PS3_NET_ONLINE", "1"}, {"NPHB_SERVER", setting.c_str()}});
    // Runs beside the connect below, which does not return until the acknowledgement has come.
    std::thread accept([&] {
        ASSERT_EQ(host_net_accept(listener, &taken, nullptr), 0);
        // A small receive buffer makes the client's sends block sooner, as nobody reads after the
        // hello.
        host_net_set_option(taken, HOST_OPT_RECEIVE_BUFFER, 4096, 0);
        uint8_t hello[7 + NPHB_HELLO_BYTES];
        host_net_receive(taken, hello, sizeof hello, HOST_NET_WAIT_ALL, nullptr);
        // The length 17 counts the 4 id bytes and the 13 that follow.
        const uint8_t ack[] = {NPHB_HELLO_ACK, 0, 17, 0, 0, 0, 1, 0, 0, 3, 0xE9, 127, 0, 0, 1, 0, 0, 0, 1, 0};
        host_net_send(taken, ack, sizeof ack, nullptr);
    });
    ASSERT_EQ(nphb_connect("X"), 0);
    // After the join the accepted socket can be used here without a race.
    accept.join();
    // Left pending on purpose: the loss must complete it with type 0, and it does so from within
    // the send, since this case never polls.
    EXPECT_NE(nphb_request(NPHB_ROOM_LIST, kHundred, 4, record, 5), 0u);
    // Every clock read moves a second on, so the first send that blocks passes the limit at once.
    nphb_set_clock([] { return g_now.fetch_add(1000); });
    std::vector<uint8_t> block(60000, 0);
    int sent = 0;
    testing::internal::CaptureStdout();
    // The bound only keeps a failing case from running forever: 10000 blocks are about 600 MB, far
    // more than the sockets would buffer.
    while (nphb_connected() && sent++ < 10000)
        nphb_send_frame(NPHB_ROOM_SET_DATA, 0, block.data(), 60000);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(nphb_connected());
    EXPECT_NE(out.find("[nphb] connection lost"), std::string::npos);
    EXPECT_EQ(g_done.types, (std::vector<uint8_t>{0}));
    host_net_close(taken);
    host_net_close(listener);
}

TEST(NpWire, AttributeBlocksRoundTripAndStopAtTheirLimits) {
    uint8_t bin[3] = {1, 2, 3};
    NphbAttr in[3] = {{1, 5, 0, 0, bin, 3}, {2, 6, 0, 0x01020304, nullptr, 0}, {3, 7, 0, 0, bin, 0}};
    uint8_t block[64];
    uint32_t n = nphb_attr_write(in, 3, block, sizeof block);
    // A binary attribute takes 5 bytes and its data, a number 7 in all. The third has a data
    // pointer but no data, and is written as an empty binary of 5 bytes, not as a number.
    EXPECT_EQ(n, 8u + 7u + 5u);
    NphbAttr out[4];
    ASSERT_EQ(nphb_attr_read(block, n, out, 4), 3u);
    EXPECT_TRUE(out[0].binary);
    EXPECT_EQ(out[0].data_length, 3u);
    EXPECT_FALSE(out[1].binary);
    EXPECT_EQ(out[1].number, 0x01020304u);
    // Attributes are written whole or not at all: the first takes 8 of the 10 bytes, and the
    // second would need 15.
    EXPECT_EQ(nphb_attr_write(in, 3, block, 10), 8u);    // the second would pass the capacity
    EXPECT_EQ(nphb_attr_read(block, n - 1, out, 4), 2u); // the last runs past the block
    const uint8_t too_long[] = {1, 1, 1, 0x01, 0x01};    // a binary length of 257
    EXPECT_EQ(nphb_attr_read(too_long, sizeof too_long, out, 4), 0u);
}

TEST(NpWire, RecordsRunningPastThePayloadAreRefused) {
    // A room record with one member, then the same cut short by one byte.
    std::vector<uint8_t> r(22 + 31, 0);
    r[12] = 2;
    r[21] = 1;
    r[22 + 1] = 5; // member id 5
    NphbRoom room;
    ASSERT_TRUE(nphb_room_read(r.data(), static_cast<uint32_t>(r.size()), &room));
    EXPECT_EQ(room.member_count, 1u);
    EXPECT_EQ(room.members[0].member_id, 5u);
    EXPECT_FALSE(nphb_room_read(r.data(), static_cast<uint32_t>(r.size() - 1), &room));
    uint32_t total = 0, count = 0;
    NphbRankEntry e[2];
    // Five bytes cannot hold the 6 that come before the entries, a 4-byte total and a 2-byte
    // count.
    EXPECT_FALSE(nphb_ranking_read(r.data(), 5, &total, e, 2, &count));
    // The count says two entries, but there is room for just one of 38 bytes. Unlike the room
    // record, which is refused when cut short, a ranking keeps the entries that are complete.
    std::vector<uint8_t> k = {0, 0, 0, 9, 0, 2};
    k.resize(6 + 38, 0);
    k[6 + 3] = 1;
    ASSERT_TRUE(nphb_ranking_read(k.data(), static_cast<uint32_t>(k.size()), &total, e, 2, &count));
    EXPECT_EQ(total, 9u);
    EXPECT_EQ(count, 1u); // the second entry runs past the payload
    EXPECT_EQ(e[0].rank, 1u);
}

} // namespace
