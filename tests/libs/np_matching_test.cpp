// sceNpMatching against the test server: GUI operations with their events, results relocated at
// their guest address, quick match joining, creating and waiting, pushes, and the conditions.
#include <cstring>
#include <string>
#include <vector>

#include "libs/cellSysutil.h"
#include "libs/np_matching.h"
#include "libs/sceNpMatching.h"
#include "libs/sceNpSignaling.h"
#include "sysutil_support.h"
#include "tests/libs/np_fixture.h"

namespace {

// The callback's arguments from gpr 4 on; gpr 3 is not kept. For GUI callbacks a is the event, b
// the result code and c the caller's argument. For matching context callbacks a is the request id,
// b the event, c the code and d the argument.
struct MatchingEvent {
    uint64_t a, b, c, d;
};
std::vector<MatchingEvent> g_gui, g_ctx;
void on_gui(PpuContext* ctx) {
    g_gui.push_back({ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], 0});
}
void on_ctx(PpuContext* ctx) {
    g_ctx.push_back({ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7]});
}

// Milliseconds for the tests that control time. A global, so the lambda given to nphb_set_clock
// needs no capture; TearDown passes nullptr to end its use.
std::atomic<uint64_t> g_clock{1000};

// A second player at the server: a raw connection that says hello and may join a room.
struct OtherPlayer {
    HostSocket s = HOST_SOCKET_NONE;
    bool connect(uint16_t port, const char* online_id) {
        if (host_net_open(HOST_SOCKET_STREAM, 0, &s) != 0 || host_net_connect(s, {0x7F000001, port}) != 0)
            return false;
        // Type, 16-bit length, request id 1, then the payload. The length covers the 4-byte id as
        // well, and only its low byte is filled in.
        uint8_t hello[7 + NPHB_HELLO_BYTES] = {NPHB_HELLO, 0, 4 + NPHB_HELLO_BYTES, 0, 0, 0, 1};
        std::memcpy(hello + 7 + NPHB_COMM_ID_BYTES, online_id, std::strlen(online_id));
        nphb_put16(hello + 7 + NPHB_COMM_ID_BYTES + NPHB_ONLINE_ID_BYTES, 7000);
        // Waits for the answer, so on return the server knows this player. An online id already in
        // use gets ERROR and makes this false.
        return host_net_send(s, hello, sizeof hello, nullptr) == static_cast<int64_t>(sizeof hello) &&
               reply() == NPHB_HELLO_ACK;
    }
    // Blocks for one whole frame and returns its type, or 0 when the connection ended. The body is
    // read and discarded so that the next call starts at a frame's head.
    uint8_t reply() {
        uint8_t head[3];
        if (host_net_receive(s, head, 3, HOST_NET_WAIT_ALL, nullptr) != 3) return 0;
        std::vector<uint8_t> body(nphb_be16(head + 1));
        if (!body.empty()) host_net_receive(s, body.data(), body.size(), HOST_NET_WAIT_ALL, nullptr);
        return head[0];
    }
    // A room of two that this player owns; its id, 0 when none came.
    uint64_t create() {
        // Length 15 is the 4-byte id and 11 bytes of payload: the limit of 2 members, then zeros,
        // among them an attribute length of 0.
        uint8_t f[18] = {NPHB_ROOM_CREATE, 0, 15, 0, 0, 0, 3, 2};
        host_net_send(s, f, sizeof f, nullptr);
        uint8_t head[7];
        if (host_net_receive(s, head, 7, HOST_NET_WAIT_ALL, nullptr) != 7 || head[0] != NPHB_ROOM_INFO)
            return 0;
        // The request id was read with the head, so 4 comes off the length. The room's id opens
        // the payload.
        std::vector<uint8_t> body(nphb_be16(head + 1) - 4);
        host_net_receive(s, body.data(), body.size(), HOST_NET_WAIT_ALL, nullptr);
        return nphb_be64(body.data());
    }
    // Length 14 is the request id, the room id and two spare bytes. The answer is not read: it
    // waits in the socket until reply() takes it.
    void request(uint8_t type, uint64_t room) {
        uint8_t f[17] = {type, 0, 14, 0, 0, 0, 2};
        nphb_put64(f + 7, room);
        host_net_send(s, f, sizeof f, nullptr);
    }
    ~OtherPlayer() {
        if (s != HOST_SOCKET_NONE) host_net_close(s);
    }
};

// Gives each test its own server, a client reset to its starting state and matching context 1 with
// on_ctx as its handler.
struct NpMatchingCase : testing::Test {
    TestGuest guest{74};
    NpFixture server;
    std::unique_ptr<TestEnvScope> env;
    uint32_t gui = 0, ctx_fn = 0;
    void SetUp() override {
        test_game_library();
        // Runs callbacks left over from earlier work before the event lists are cleared.
        hle(cellSysutilCheckCallback);
        nphb_reset();
        npm_reset();
        g_gui.clear();
        g_ctx.clear();
        ASSERT_TRUE(server.start());
        env = std::make_unique<TestEnvScope>(std::vector<std::pair<const char*, const char*>>{
            {"PS3_NET_ONLINE", "1"}, {"NPHB_SERVER", nullptr}, {"PS3_NP_ONLINE_ID", "Tester01"}});
        // The port is known only once the server runs, so the address is set after start().
        host_setenv("NPHB_SERVER", ("127.0.0.1:" + std::to_string(server.np_port)).c_str());
        gui = guest_fn(40, on_gui);
        ctx_fn = guest_fn(41, on_ctx);
        uint32_t id = test_scratch(4);
        ASSERT_EQ(hle(sceNpMatchingCreateCtx, 0, ctx_fn, 0x77, id), 0u);
        EXPECT_EQ(be32_at(id), 1u);
    }
    void TearDown() override {
        // The client side is taken down, and its last callbacks run, while the server is still
        // there.
        hle(sceNpMatchingDestroyCtx, 1);
        npm_reset();
        nphb_reset();
        nphb_set_clock(nullptr);
        hle(cellSysutilCheckCallback);
        server.stop();
    }
    // Nine characters, with the number at byte 10; the library joins them to "NPQX51827_01".
    uint32_t comm_id() {
        uint32_t at = test_scratch(12);
        std::memcpy(vm_base + at, "NPQX51827", 9);
        vm_base[at + 10] = 1;
        return at;
    }
    // Pumps until the GUI operation delivered event 9.
    bool until_gui_end() {
        // Looks at the newest event only, so a test that runs a second operation has to clear
        // g_gui first, or the old event 9 ends the wait at once.
        return test_wait_until([] {
            hle(cellSysutilCheckCallback);
            return !g_gui.empty() && g_gui.back().a == NPM_EV_GUI_END;
        });
    }
    // Pumps until `holds`, bounded.
    template <typename Holds> bool pumped_until(Holds holds) {
        return test_wait_until([&] {
            hle(cellSysutilCheckCallback);
            return holds();
        });
    }
    // A room of ours that "Other03" (a raw connection the case owns) has joined.
    uint64_t room_with_other(OtherPlayer& other) {
        EXPECT_EQ(hle(sceNpMatchingCreateRoomGUI, 1, comm_id(), 0, gui, 0), 0u);
        EXPECT_TRUE(until_gui_end());
        uint64_t room = npm().room.id;
        EXPECT_TRUE(other.connect(server.np_port, "Other03"));
        other.request(NPHB_ROOM_JOIN, room);
        // Waits until our own client has taken in the join, not just the server. The other
        // player's ROOM_INFO is still unread in its socket when this returns.
        EXPECT_TRUE(pumped_until([] { return npm().room.member_count == 2; }));
        return room;
    }
    std::vector<uint64_t> gui_events() {
        std::vector<uint64_t> e;
        for (const MatchingEvent& x : g_gui)
            e.push_back(x.a);
        return e;
    }
};

TEST_F(NpMatchingCase, QuickMatchJoinsTheSeededRoomAndTheResultIsRelocated) {
    ASSERT_EQ(hle(sceNpMatchingQuickMatchGUI, 1, comm_id(), 0, 2, 5, gui, 0x99), 0u);
    // One GUI operation at a time: the second call is refused while the first is pending.
    EXPECT_EQ(hle(sceNpMatchingQuickMatchGUI, 1, comm_id(), 0, 2, 5, gui, 0x99), NPM_E_BUSY);
    ASSERT_TRUE(until_gui_end());
    // Event 8 opens an operation and 9 ends it; the one between names the operation and carries
    // its code, which is why the tests look at g_gui[1].
    EXPECT_EQ(gui_events(), (std::vector<uint64_t>{8, 5, 9}));
    EXPECT_EQ(g_gui[1].b, 0u);
    EXPECT_EQ(g_gui[1].c, 0x99u);
    EXPECT_STREQ(npm().comm_id, "NPQX51827_01");
    uint32_t long_number = comm_id();
    // "NPQX51827_123" would need 14 bytes with its terminator, so the last digit goes.
    vm_base[long_number + 10] = 123;
    // A bad context is refused, but the text is taken first: cut into its 13 bytes.
    EXPECT_EQ(hle(sceNpMatchingCreateRoomGUI, 2, long_number, 0, gui, 0), NPM_E_BAD_CTX);
    EXPECT_STREQ(npm().comm_id, "NPQX51827_12");
    uint32_t size = test_scratch(4), event = test_scratch(4);
    // With address 0 the call only reports the size and keeps the result. The call with a buffer
    // uses it up, so the third one below finds none.
    ASSERT_EQ(hle(sceNpMatchingGetResultGUI, 0, size, event), 0u);
    uint32_t bytes = be32_at(size);
    // The 92-byte head rounded up to 96, then two member nodes of 224 bytes: 544.
    EXPECT_EQ(bytes, 96u + 2 * 224u);
    uint32_t a = test_scratch(bytes);
    ASSERT_EQ(hle(sceNpMatchingGetResultGUI, a, size, event), 0u);
    EXPECT_EQ(be32_at(event), 5u);
    EXPECT_EQ(std::memcmp(vm_base + a, "QVRA-LOBBY", 10), 0);
    EXPECT_EQ(std::memcmp(vm_base + a + 36, "QVRA", 4), 0);
    // The 64-bit room id as two big-endian words, the upper one 0.
    EXPECT_EQ(be32_at(a + 40), 0u);
    EXPECT_EQ(be32_at(a + 44), uint32_t{NpFixture::SEEDED_ROOM});
    uint32_t first = be32_at(a + 72);
    EXPECT_EQ(first, a + 96); // A plus the member node's offset (the 92-byte head, 8-aligned)
    EXPECT_EQ(be32_at(a + 76), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + first + 4), NpFixture::PEER_ONLINE_ID);
    EXPECT_EQ(be32_at(first + 220), 1u);
    // Each node starts with the guest address of the next, so relocation has to reach the links
    // inside the list as well as the head's pointer.
    uint32_t second = be32_at(first);
    EXPECT_EQ(second, first + 224);
    EXPECT_EQ(be32_at(second), 0u); // the last pointer stays 0
    EXPECT_EQ(hle(sceNpMatchingGetResultGUI, a, size, event), NPM_E_NO_RESULT);
    EXPECT_EQ(nphb_peer_rtt(NpFixture::PEER_USER_ID), NPHB_RTT_NONE); // in the peer table
}

TEST_F(NpMatchingCase, QuickMatchCreatesWaitsAndIsJoined) {
    // A condition the seeded room cannot meet: an equal binary attribute it lacks.
    uint32_t cond = test_scratch(40), data = test_scratch(4);
    std::memcpy(vm_base + data, "EU", 2);
    // A condition node: target type at 4, target id at 8, operator at 12. The value has its type
    // at 24, id at 28, data address or number at 32 and length at 36.
    put_be32(cond + 4, 1);
    put_be32(cond + 8, 5);
    put_be32(cond + 12, NP_EQ);
    put_be32(cond + 24, 1);
    put_be32(cond + 28, 5);
    put_be32(cond + 32, data);
    put_be32(cond + 36, 2);
    ASSERT_EQ(hle(sceNpMatchingQuickMatchGUI, 1, comm_id(), cond, 2, 5, gui, 0), 0u);
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        return npm().waiting;
    }));
    // The created room carries the condition's value under its target.
    auto sent = server.requests();
    // A reference into the copy held by `sent`; taken from requests() directly, it would dangle.
    const std::vector<uint8_t>& create = sent.back();
    EXPECT_EQ(create[0], NPHB_ROOM_CREATE);
    EXPECT_EQ(create[7], 2u);                             // members
    EXPECT_EQ(nphb_be16(create.data() + 7 + 3), 0x0100u); // options
    EXPECT_EQ(nphb_be16(create.data() + 7 + 5), 7u);      // one binary attribute of 2 bytes
    OtherPlayer other;
    ASSERT_TRUE(other.connect(server.np_port, "Other03"));
    // The quick match is still open while it waits in its own room; this join is what completes
    // it.
    other.request(NPHB_ROOM_JOIN, npm().room.id);
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(gui_events(), (std::vector<uint64_t>{8, 5, 9}));
    EXPECT_EQ(g_gui[1].b, 0u);
    EXPECT_EQ(npm().room.member_count, 2u);
}

TEST_F(NpMatchingCase, QuickMatchGivesUpAtItsDeadline) {
    nphb_set_clock([] { return g_clock.load(); });
    // Set before the match starts, since the deadline is computed from the clock at that time.
    g_clock = 1000;
    uint32_t cond = test_scratch(40);
    put_be32(cond + 4, 2);
    put_be32(cond + 8, 3);
    put_be32(cond + 12, NP_GT); // more than 5 members: nothing matches
    put_be32(cond + 24, 2);
    put_be32(cond + 28, 3);
    put_be32(cond + 32, 5);
    ASSERT_EQ(hle(sceNpMatchingQuickMatchGUI, 1, comm_id(), cond, 2, 0, gui, 0), 0u);
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        return npm().waiting;
    }));
    EXPECT_EQ(npm().quick_deadline_ms, 1000u + 300000u); // time-out 0 waits 300 s
    // One millisecond short of the deadline of 301000, so a pump must not end the wait.
    g_clock = 1000 + 299999;
    hle(cellSysutilCheckCallback);
    EXPECT_TRUE(npm().waiting);
    g_clock = 1000 + 300000;
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(gui_events(), (std::vector<uint64_t>{8, 5, 9}));
    EXPECT_EQ(g_gui[1].b, NPM_E_QUICK_MATCH);
    // Giving up also leaves the room that was created for the wait.
    EXPECT_FALSE(npm().room.in_room);
}

TEST_F(NpMatchingCase, CreateRoomAndPushesRaiseContextEvents) {
    ASSERT_EQ(hle(sceNpMatchingCreateRoomGUI, 1, comm_id(), 0, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(gui_events(), (std::vector<uint64_t>{8, 1, 9}));
    const std::vector<uint8_t> create = server.requests().back();
    // Length 0x0F is the id and 11 bytes of payload. The request id is 2 because HELLO took 1; the
    // limit of 2 members follows, and the rest is zeros.
    EXPECT_EQ(create, (std::vector<uint8_t>{0x10, 0x00, 0x0F, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    uint64_t room = npm().room.id;
    OtherPlayer other;
    ASSERT_TRUE(other.connect(server.np_port, "Other03"));
    other.request(NPHB_ROOM_JOIN, room);
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        return !g_ctx.empty();
    }));
    EXPECT_EQ(g_ctx[0].b, NPM_EV_MEMBER_JOINED);
    // Pushes get request ids of their own from this counter, which the game then uses to fetch the
    // event's result.
    EXPECT_EQ(g_ctx[0].a, uint64_t{NP_FIRST_REQUEST_ID});
    EXPECT_EQ(g_ctx[0].d, 0x77u);
    // The other player leaves: event 6 (the owner stays).
    other.reply();
    // The reply just read was the ROOM_INFO of the join.
    other.request(NPHB_ROOM_LEAVE, room);
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        return g_ctx.size() == 2;
    }));
    EXPECT_EQ(g_ctx[1].b, NPM_EV_MEMBER_LEFT);
    uint32_t size = test_scratch(4);
    // Address 0 asks for the size alone: a head of 56 bytes and one member node.
    ASSERT_EQ(hle(sceNpMatchingGetResult, 1, g_ctx[1].a, 0, size, 0), 0u);
    EXPECT_EQ(be32_at(size), 56u + 224u);
    // Leaving ourselves: event 2 with the room's status.
    uint32_t record = test_scratch(36), req = test_scratch(4);
    std::memcpy(vm_base + record, "QVRA", 4);
    nphb_put64(vm_base + record + 4, room);
    size_t before = server.requests().size();
    ASSERT_EQ(hle(sceNpMatchingLeaveRoom, 1, record, req), 0u);
    // The join and the leave of the other player took the first two ids, so this request gets the
    // third.
    EXPECT_EQ(be32_at(req), NP_FIRST_REQUEST_ID + 2);
    ASSERT_TRUE(server.wait_requests(before + 1));
    // Length 0x0C is the id and the 8-byte room id filled in below. Request id 3 follows HELLO and
    // the create: the ids on the wire are counted apart from those given to the game.
    std::vector<uint8_t> leave = {0x13, 0x00, 0x0C, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    nphb_put64(leave.data() + 7, room);
    // `before` was the count ahead of the call, hence also the index of the frame it caused.
    EXPECT_EQ(server.requests()[before], leave);
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        return g_ctx.size() == 3;
    }));
    EXPECT_EQ(g_ctx[2].b, NPM_EV_JOIN);
    EXPECT_EQ(g_ctx[2].c, 0u);
    EXPECT_EQ(hle(sceNpMatchingLeaveRoom, 1, record, req), NPM_E_NOT_IN_ROOM);
}

TEST_F(NpMatchingCase, AKickGoesOutByMemberAndIsAcknowledged) {
    OtherPlayer other;
    uint64_t room = room_with_other(other);
    uint32_t record = test_scratch(36), np_id = test_scratch(36), req = test_scratch(4);
    std::memcpy(vm_base + record, "QVRA", 4);
    nphb_put64(vm_base + record + 4, room);
    EXPECT_EQ(hle(sceNpMatchingKickRoomMember, 1, record, np_id, req), NPM_E_NO_MEMBER);
    std::memcpy(vm_base + np_id, "Other03", 7);
    // Taken after the refused kick, so the frame at this index belongs to the accepted one.
    size_t before = server.requests().size();
    ASSERT_EQ(hle(sceNpMatchingKickRoomMember, 1, record, np_id, req), 0u);
    ASSERT_TRUE(server.wait_requests(before + 1));
    // Length 0x0E is the request id, the room id and a 16-bit member number: the creator is 1, so
    // the joiner is 2.
    std::vector<uint8_t> kick = {0x16, 0x00, 0x0E, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    nphb_put64(kick.data() + 7, room);
    EXPECT_EQ(server.requests()[before], kick);
    // The join has raised an event already, and the server pushes MEMBER_LEFT ahead of its ACK, so
    // the kick's event is searched for and not expected at a fixed place.
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        for (const MatchingEvent& e : g_ctx)
            if (e.b == NPM_EV_KICK) return true;
        return false;
    }));
    EXPECT_EQ(npm().room.member_count, 1u);
}

TEST_F(NpMatchingCase, TheRoomListPagesThroughTheMatchingRooms) {
    // The seeded room and five more, each with one of its two places taken.
    OtherPlayer others[5];
    const char* names[5] = {"Other11", "Other12", "Other13", "Other14", "Other15"};
    for (int i = 0; i < 5; i++) {
        // connect and create both wait for their answers, so the rooms are listed in this order
        // after the seeded one.
        ASSERT_TRUE(others[i].connect(server.np_port, names[i]));
        ASSERT_NE(others[i].create(), 0u);
    }
    uint32_t range = test_scratch(8);
    // Start 3, counted from 1, and at most 2 rooms.
    put_be32(range, 3);
    put_be32(range + 4, 2);
    ASSERT_EQ(hle(sceNpMatchingGetRoomListLimitGUI, 1, comm_id(), range, 0, 0, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(gui_events(), (std::vector<uint64_t>{8, 11, 9}));
    uint32_t size = test_scratch(4), out = test_scratch(0x1000);
    // On input the size is the buffer's capacity.
    put_be32(size, 0x1000);
    ASSERT_EQ(hle(sceNpMatchingGetResultGUI, out, size, 0), 0u);
    EXPECT_EQ(be32_at(out + 36), 3u); // start
    EXPECT_EQ(be32_at(out + 40), 2u); // listed
    EXPECT_EQ(be32_at(out + 44), 6u); // matched
    // The third and fourth matching rooms: the second and third of the others'.
    uint32_t first = be32_at(out + 48), second = be32_at(first);
    // A node holds the next address at 0 and the room record at 4. The record's 64-bit id starts
    // at its byte 4, so its low word is at 8. Position 3 is cache index 2.
    EXPECT_EQ(be32_at(first + 4 + 8), static_cast<uint32_t>(npm().cache[2].id));
    EXPECT_EQ(be32_at(second + 4 + 8), static_cast<uint32_t>(npm().cache[3].id));
    EXPECT_EQ(be32_at(second), 0u);
    EXPECT_EQ(npm().cache_count, 6u);
}

TEST_F(NpMatchingCase, TheOwnerLeavingRaisesLeftAndOwnerEvents) {
    OtherPlayer owner;
    ASSERT_TRUE(owner.connect(server.np_port, "Owner04"));
    uint64_t room = owner.create();
    uint32_t record = test_scratch(36);
    std::memcpy(vm_base + record, "QVRA", 4);
    nphb_put64(vm_base + record + 4, room);
    // We join as member 2, so when member 1 leaves, the server makes us the owner.
    ASSERT_EQ(hle(sceNpMatchingJoinRoomGUI, 1, record, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(gui_events(), (std::vector<uint64_t>{8, 2, 9}));
    EXPECT_EQ(g_gui[1].b, 0u);
    owner.reply(); // MEMBER_JOINED
    owner.request(NPHB_ROOM_LEAVE, room);
    ASSERT_TRUE(pumped_until([] { return g_ctx.size() == 2; }));
    // The server sends one MEMBER_LEFT that names the new owner; the client raises two events from
    // it, in this order.
    EXPECT_EQ(g_ctx[0].b, NPM_EV_MEMBER_LEFT);
    EXPECT_EQ(g_ctx[1].b, NPM_EV_OWNER);
    EXPECT_EQ(npm().room.owner, npm().room.own);
    EXPECT_TRUE(npm().room.members[0].owner);
}

TEST_F(NpMatchingCase, ATracedLeaveNamesItsCallers) {
    TestEnvScope trace({{"PS3_NP_TRACE", "1"}});
    ASSERT_EQ(hle(sceNpMatchingCreateRoomGUI, 1, comm_id(), 0, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    // The calling thread's frames: r1's back chain names a caller's frame with its saved LR.
    uint32_t frame = test_scratch(64), caller = test_scratch(64);
    // The word at 0 of a frame points to the caller's frame, and 0 there ends the chain. The
    // caller's frame keeps its saved LR at 16, so the trace shows the live LR first and then
    // 0x12344.
    vm_write64(frame, caller);
    vm_write64(caller, 0);
    vm_write64(caller + 16, 0x00012344);
    // Saved and restored because TearDown goes on calling through the same guest context.
    uint64_t sp = guest.ctx.gpr[1], lr = guest.ctx.lr;
    guest.ctx.gpr[1] = frame;
    guest.ctx.lr = 0x00010208;
    uint32_t record = test_scratch(36);
    std::memcpy(vm_base + record, "QVRA", 4);
    nphb_put64(vm_base + record + 4, npm().room.id);
    std::string out = stdout_of([&] { hle(sceNpMatchingLeaveRoom, 1, record, 0); });
    guest.ctx.gpr[1] = sp;
    guest.ctx.lr = lr;
    EXPECT_NE(out.find("[sceNpMatching] LeaveRoom from lr=0x10208 0x12344\n"), std::string::npos) << out;
}

TEST_F(NpMatchingCase, ResultBufferSizesAndCodes) {
    uint32_t size = test_scratch(4), out = test_scratch(600);
    EXPECT_EQ(hle(sceNpMatchingGetResultGUI, out, 0, 0), NPM_E_NULL);
    EXPECT_EQ(hle(sceNpMatchingGetResultGUI, out, size, 0), NPM_E_NO_RESULT);
    EXPECT_EQ(hle(sceNpMatchingCreateCtx, 0, 0, 0, test_scratch(4)), NPM_E_CTX_EXISTS);
    EXPECT_EQ(hle(sceNpMatchingCreateRoomGUI, 2, 0, 0, gui, 0), NPM_E_BAD_CTX);
    // The call itself is accepted; the server's answer that there is no such room arrives as the
    // event's code.
    ASSERT_EQ(hle(sceNpMatchingJoinRoomGUI, 1, test_scratch(36), gui, 0), 0u); // room 0
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(g_gui[1].b, NPM_E_ROOM_GONE);
    // Without this the wait below would stop at the event 9 of the failed join.
    g_gui.clear();
    ASSERT_EQ(hle(sceNpMatchingCreateRoomGUI, 1, 0, 0, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    // Too small a buffer is refused without losing the result, as the next call with 600 bytes
    // shows.
    put_be32(size, 10);
    EXPECT_EQ(hle(sceNpMatchingGetResultGUI, out, size, 0), NPM_E_SMALL);
    put_be32(size, 600);
    EXPECT_EQ(hle(sceNpMatchingGetResultGUI, out, size, 0), 0u);
    EXPECT_EQ(hle(sceNpMatchingSendInvitationGUI, 1), 0u);
    // One pump is enough: the invitation ends without an answer from the server.
    hle(cellSysutilCheckCallback);
    EXPECT_EQ(g_gui.back().a, NPM_EV_GUI_END);
}

uint32_t np_id_of(const char* online_id) {
    uint32_t at = test_scratch(36);
    std::memcpy(vm_base + at, online_id, std::strlen(online_id));
    return at;
}

TEST_F(NpMatchingCase, SignalingResolvesRoomMembersAndReportsTheirTimes) {
    // SetUp does not reset signaling, so the tests that use it do so themselves; connection ids
    // then start at 1 again.
    nps_reset();
    uint32_t sig = test_scratch(4), conn = test_scratch(4), again = test_scratch(4), info = test_scratch(36);
    uint32_t local = test_scratch(28);
    ASSERT_EQ(hle(sceNpSignalingGetLocalNetInfo, 0, local), 0u); // before any connection: mapped = local
    EXPECT_EQ(std::memcmp(vm_base + local + 4, "\x7F\x00\x00\x01", 4), 0);
    EXPECT_EQ(std::memcmp(vm_base + local + 8, "\x7F\x00\x00\x01", 4), 0);
    ASSERT_EQ(hle(sceNpSignalingCreateCtx, 0, ctx_fn, 5, sig), 0u);
    uint32_t s = be32_at(sig);
    // A peer is looked up among the members of the current room, and there is no room yet.
    EXPECT_EQ(hle(sceNpSignalingActivateConnection, s, np_id_of(NpFixture::PEER_ONLINE_ID), conn),
              NPS_E_NOT_MEMBER);
    ASSERT_EQ(hle(sceNpMatchingQuickMatchGUI, 1, comm_id(), 0, 2, 5, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    EXPECT_EQ(hle(sceNpSignalingActivateConnection, s, np_id_of("Tester01"), conn), NPS_E_SELF);
    // Drops the events of the match, so that a size of 1 below proves that two activations raised
    // one event.
    g_ctx.clear();
    ASSERT_EQ(hle(sceNpSignalingActivateConnection, s, np_id_of(NpFixture::PEER_ONLINE_ID), conn), 0u);
    // Activating the same peer again gives back the existing connection.
    ASSERT_EQ(hle(sceNpSignalingActivateConnection, s, np_id_of(NpFixture::PEER_ONLINE_ID), again), 0u);
    EXPECT_EQ(be32_at(conn), 1u);
    EXPECT_EQ(be32_at(again), 1u);
    hle(cellSysutilCheckCallback);
    ASSERT_EQ(g_ctx.size(), 1u); // the handler once: (ctx, conn, 1, 0, arg)
    EXPECT_EQ(g_ctx[0].a, 1u);
    EXPECT_EQ(g_ctx[0].b, 1u);
    // Info code 1 is the round trip and code 4 the peer's address and port; code 7 is refused
    // below.
    ASSERT_EQ(hle(sceNpSignalingGetConnectionInfo, s, 1, 1, info), 0u);
    EXPECT_EQ(be32_at(info), 0u); // no time yet
    nphb_set_clock([] { return g_clock.load(); });
    uint8_t pong[NPHB_UDP_PING_BYTES] = {'N', 'P', 'H', 'B', NPHB_UDP_PONG};
    // The time of the ping, echoed by the peer. With the clock at 1035 the trip took 35 ms,
    // reported in microseconds as 35000.
    nphb_put64(pong + 9, 1000);
    g_clock = 1035;
    // The address in network order, as stored by a little-endian host: 7F 00 00 01 in memory.
    uint32_t ip = 0x0100007F;
    EXPECT_EQ(nphb_on_udp_packet(pong, sizeof pong, &ip, server.peer_port), 1);
    ASSERT_EQ(hle(sceNpSignalingGetConnectionInfo, s, 1, 1, info), 0u);
    EXPECT_EQ(be32_at(info), 35000u);
    ASSERT_EQ(hle(sceNpSignalingGetConnectionInfo, s, 1, 4, info), 0u);
    EXPECT_EQ(std::memcmp(vm_base + info, "\x7F\x00\x00\x01", 4), 0);
    EXPECT_EQ(vm_read16(info + 4), server.peer_port);
    EXPECT_EQ(hle(sceNpSignalingGetConnectionInfo, s, 1, 7, info), NPS_E_ARG);
    uint32_t status = test_scratch(4);
    ASSERT_EQ(hle(sceNpSignalingGetConnectionStatus, s, 1, status, 0, 0), 0u);
    EXPECT_EQ(be32_at(status), NPS_STATUS_ACTIVE);
    EXPECT_EQ(hle(sceNpSignalingDeactivateConnection, s, 1), 0u);
    EXPECT_EQ(hle(sceNpSignalingDeactivateConnection, s, 1), NPS_E_BAD_ID);
    EXPECT_EQ(hle(sceNpSignalingDestroyCtx, s), 0u);
    EXPECT_EQ(hle(sceNpSignalingDestroyCtx, s), NPS_E_BAD_CTX);
}

TEST_F(NpMatchingCase, AConnectionToAPeerThatLeftIsInactive) {
    nps_reset();
    uint32_t sig = test_scratch(4), conn = test_scratch(4), status = test_scratch(4);
    ASSERT_EQ(hle(sceNpSignalingCreateCtx, 0, 0, 0, sig), 0u);
    OtherPlayer other;
    room_with_other(other);
    ASSERT_EQ(hle(sceNpSignalingActivateConnection, be32_at(sig), np_id_of("Other03"), conn), 0u);
    ASSERT_EQ(hle(sceNpSignalingGetConnectionStatus, be32_at(sig), 1, status, 0, 0), 0u);
    EXPECT_EQ(be32_at(status), NPS_STATUS_ACTIVE);
    // Reads the join's ROOM_INFO; the leave that follows is then the next exchange on that
    // connection.
    other.reply();
    other.request(NPHB_ROOM_LEAVE, npm().room.id);
    ASSERT_TRUE(test_wait_until([] {
        hle(cellSysutilCheckCallback);
        return npm().room.member_count == 1;
    }));
    ASSERT_EQ(hle(sceNpSignalingGetConnectionStatus, be32_at(sig), 1, status, 0, 0), 0u);
    EXPECT_EQ(be32_at(status), 0u); // still allocated, no longer active
}

TEST_F(NpMatchingCase, APeerOverrideReplacesTheRoomsAddress) {
    nps_reset();
    TestEnvScope over({{"PS3_NP_PEER_OVERRIDE", "10.1.2.3:4444"}});
    uint32_t sig = test_scratch(4), conn = test_scratch(4), ip = test_scratch(4), port = test_scratch(4);
    ASSERT_EQ(hle(sceNpSignalingCreateCtx, 0, 0, 0, sig), 0u);
    ASSERT_EQ(hle(sceNpMatchingQuickMatchGUI, 1, comm_id(), 0, 2, 5, gui, 0), 0u);
    ASSERT_TRUE(until_gui_end());
    ASSERT_EQ(hle(sceNpSignalingActivateConnection, be32_at(sig), np_id_of(NpFixture::PEER_ONLINE_ID), conn),
              0u);
    ASSERT_EQ(hle(sceNpSignalingGetPeerNetInfo, be32_at(sig), 1, ip, port), 0u);
    EXPECT_EQ(std::memcmp(vm_base + ip, "\x0A\x01\x02\x03", 4), 0);
    EXPECT_EQ(vm_read16(port), 4444u);
    // No port, a port above 65535 and an address of three parts: each is ignored, and the address
    // from the room is used.
    for (const char* bad : {"10.1.2.3", "10.1.2.3:70000", "10.1.2:5"}) {
        TestEnvScope b({{"PS3_NP_PEER_OVERRIDE", bad}});
        // Activating again would return the connection that exists, so it is dropped first and the
        // new one takes up the changed setting.
        hle(sceNpSignalingDeactivateConnection, be32_at(sig), 1);
        ASSERT_EQ(
            hle(sceNpSignalingActivateConnection, be32_at(sig), np_id_of(NpFixture::PEER_ONLINE_ID), conn),
            0u);
        ASSERT_EQ(hle(sceNpSignalingGetPeerNetInfo, be32_at(sig), 1, ip, port), 0u);
        EXPECT_EQ(vm_read16(port), server.peer_port) << bad;
    }
    // 300 does not fit in an address byte, so the setting is ignored and loopback is the answer.
    TestEnvScope l({{"PS3_NP_LOCAL_IP", "300.1.1.1"}});
    nps_reset();
    EXPECT_EQ(nps_local_ip(), 0x7F000001u);
}

TEST(NpConditions, TheTable) {
    NpAttr attrs[2] = {};
    attrs[0].type = 1;
    attrs[0].id = 5;
    attrs[0].length = 2;
    std::memcpy(attrs[0].data, "EU", 2);
    attrs[1].type = 4;
    attrs[1].id = 1;
    attrs[1].number = 10;
    // One member of two, not hidden, with a binary attribute 5 of "EU" and a numeric attribute 1
    // of 10.
    NpRoomView room{1, 2, 0, attrs, 2};
    auto number = [](uint8_t type, uint8_t id, uint32_t op, uint32_t value) {
        NpCondition c{};
        c.target_type = type;
        c.target_id = id;
        c.op = op;
        c.value.type = 2;
        c.value.number = value;
        return c;
    };
    auto binary = [](uint32_t op, const char* value) {
        NpCondition c{};
        c.target_type = 1;
        c.target_id = 5;
        c.op = op;
        c.value.type = 1;
        c.value.length = static_cast<uint16_t>(std::strlen(value));
        std::memcpy(c.value.data, value, c.value.length);
        return c;
    };
    struct Row {
        NpCondition c;
        bool holds;
    };
    // Target type 2 reads the room itself: id 3 gives its 1 member, id 1 its limit of 2. An
    // unknown operator (6) never holds. For an attribute the room lacks (4/9), "not equal" holds
    // and "equal" does not. The last row shows that numbers compare unsigned: read as signed,
    // 0xFFFFFFFF would be -1 and below 10.
    for (const Row& r :
         {Row{number(2, 3, NP_EQ, 1), true}, Row{number(2, 1, NP_LT, 3), true},
          Row{number(2, 5, NP_EQ, 0), true}, Row{number(4, 1, NP_GE, 10), true},
          Row{number(4, 1, NP_GT, 10), false}, Row{number(4, 1, 6, 10), false},
          Row{number(4, 9, NP_NE, 1), true}, Row{number(4, 9, NP_EQ, 1), false},
          Row{binary(NP_EQ, "EU"), true}, Row{binary(NP_NE, "EU"), false}, Row{binary(NP_NE, "US"), true},
          Row{binary(NP_LT, "E"), false}, Row{number(4, 1, NP_LE, 0xFFFFFFFF), true}})
        EXPECT_EQ(np_condition_holds(r.c, room), r.holds)
            << int(r.c.target_type) << "/" << int(r.c.target_id);
    EXPECT_TRUE(np_room_matches(room, nullptr, 0));
    // Even without conditions a room has to be visible and have a free place; the first of these
    // has its hidden mark set, the second has 2 of 2 members.
    NpRoomView hidden{1, 2, 1, attrs, 2}, full{2, 2, 0, attrs, 2};
    EXPECT_FALSE(np_room_matches(hidden, nullptr, 0));
    EXPECT_FALSE(np_room_matches(full, nullptr, 0));
}

TEST(NpConditions, GuestListsStopAtTheirCapsAndCycles) {
    test_guest_memory();
    uint32_t a = test_scratch(40), b = test_scratch(40);
    put_be32(a, b);
    put_be32(b, a); // a cycle
    put_be32(a + 4, 2);
    put_be32(b + 4, 2);
    // One element more than the limit passed to the call, for the arrays here and below.
    NpCondition c[NP_CONDITIONS_MAX + 1];
    // The links never reach 0, so the limit is what ends the walk.
    EXPECT_EQ(np_read_conditions(a, c, NP_CONDITIONS_MAX), NP_CONDITIONS_MAX);
    NpAttr attrs[NP_ATTRS_MAX + 1];
    EXPECT_EQ(np_read_attrs(a, attrs, NP_ATTRS_MAX), NP_ATTRS_MAX);
    uint32_t bin = test_scratch(20), data = test_scratch(300);
    put_be32(bin + 4, 1);
    put_be32(bin + 12, data);
    // The length comes from the guest and is cut to what the attribute can hold, before the copy
    // could leave its array.
    put_be32(bin + 16, 1000);
    ASSERT_EQ(np_read_attrs(bin, attrs, 4), 1u);
    EXPECT_EQ(attrs[0].length, NP_ATTR_DATA_MAX);
    // Address 0 is an empty list.
    EXPECT_EQ(np_read_attrs(0, attrs, 4), 0u);
}

} // namespace
