// Picks, costume tables, match rules, the rollback delay and the cost file.
#include <cmath>
#include <cstring>

#include "netplay/delay.h"
#include "netplay/match_setup.h"
#include "netplay_test_support.h"

namespace {

// Checks what two players settle before and during a match: picks, costume tables, rules and the
// rollback delay, along with the measured cost that the delay depends on. Most cases connect a
// session as host, then set fields of the local record or build messages from the peer record and
// deliver them. The remembered cost outlives a single session, so the fixture forgets it on both
// sides of each case. Some cases call SetUp again midway to go on with a fresh session.
class SetupCase : public NetCase {
  protected:
    void SetUp() override {
        NetCase::SetUp();
        net_rollback_cost_forget();
    }
    void TearDown() override {
        net_rollback_cost_forget();
        NetCase::TearDown();
    }
    // Delivers the costume messages the session sent since the last call to a second session's
    // receive steps, by swapping the records: here, only the receipt into `peer` is wanted, so the
    // chunks are decoded straight into the peer record.
    void feed_chunks_to_peer() {
        for (const SentDatagram& d : net_test_sent()) {
            // Byte 4 of a datagram holds the message type; picks and rules sent in between are
            // passed over.
            if (d.bytes[4] != NET_MSG_COSTUME) continue;
            // The receive step works on the current session, so the peer's state is put in its
            // place for one call and swapped back after it. Only the NetSessionState part is
            // exchanged.
            std::swap(static_cast<NetSessionState&>(s()), static_cast<NetSessionState&>(*peer));
            net_on_costume_chunk(d.bytes.data() + 16, d.bytes.data() + NET_COSTUME_FIXED,
                                 d.bytes.size() - NET_COSTUME_FIXED);
            std::swap(static_cast<NetSessionState&>(s()), static_cast<NetSessionState&>(*peer));
        }
        // Emptied so that a later call does not deliver the same chunks twice.
        net_test_sent().clear();
    }
};

TEST_F(SetupCase, CostumeTablesTravelInChunksAndCheckTheirHash) {
    connect_as(NET_MODE_HOST);
    // 10240 bytes is the largest table accepted and splits into ten chunks of 1024, which set bits
    // 0 to 9 of the mask, 0x3FF.
    std::vector<uint8_t> table(10240);
    for (size_t i = 0; i < table.size(); i++)
        table[i] = static_cast<uint8_t>(i * 7);
    // The capture spans the offer, the sending and the delivery, since the line looked for is
    // written on the receiving side.
    testing::internal::CaptureStderr();
    net_offer_costume_table(table.data(), static_cast<uint32_t>(table.size()));
    EXPECT_TRUE(net_costume_table_offered());
    // Chunks go out from the tick step by the test clock, so time is moved by hand; after 400 ms
    // all ten must have been sent.
    for (int tick = 0; tick < 4; tick++) {
        net_test_now_ms() += 100;
        net_tick_step();
    }
    feed_chunks_to_peer();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(peer->peer_costume_complete);
    EXPECT_EQ(peer->peer_costume_mask, 0x3FF); // ten chunks
    EXPECT_EQ(peer->peer_costume_table, table);
    EXPECT_NE(err.find("the opponent's costume table is here (10240 bytes"), std::string::npos);
    // A second offer is ignored.
    uint8_t other[4] = {1, 2, 3, 4};
    net_offer_costume_table(other, 4);
    EXPECT_EQ(s().costume_table.size(), 10240u);
}

TEST_F(SetupCase, OversizedTableIsOfferedEmptyAndLocalTablesAreAtOnceTheOpponents) {
    connect_as(NET_MODE_HOST);
    // One byte over the limit. The table is replaced by an empty one and not cut short, and the
    // hash is then the FNV-1a start value, which is the hash of no bytes.
    std::vector<uint8_t> big(10241, 1);
    net_offer_costume_table(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(s().costume_table.size(), 0u);
    EXPECT_EQ(s().costume_hash, 0x811C9DC5u);
    // The first offer is final for a session, so the second half needs a new one.
    SetUp();
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        s().mode = NET_MODE_LOCAL;
    }
    uint8_t t[3] = {5, 6, 7};
    net_offer_costume_table(t, 3);
    uint8_t back[3] = {};
    uint32_t size = 0;
    EXPECT_TRUE(net_peer_costume_table(back, sizeof back, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(back, t, 3), 0);
    // A local session has no other machine, so the table is available at once and no datagram
    // leaves.
    EXPECT_TRUE(net_test_sent().empty());
}

TEST_F(SetupCase, ChunksThatDoNotFitTheAnnouncedTableAreIgnored) {
    connect_as(NET_MODE_HOST);
    uint8_t h[16] = {};
    std::vector<uint8_t> data(1024, 3);
    struct Chunk {
        uint16_t size, offset, length;
    };
    // Each row breaks one rule: an offset that is not a multiple of 1024, an offset at the table's
    // end, an empty table, a size over 10240, and a last chunk of the wrong length, as 1500 - 1024
    // leaves 476 bytes and not 1024. None of them may leave an acknowledgement due.
    for (Chunk c : {Chunk{2048, 1, 1024}, Chunk{2048, 2048, 0}, Chunk{0, 0, 0}, Chunk{10241, 0, 1024},
                    Chunk{1500, 1024, 1024}}) {
        net_put16(h + 4, c.size);
        net_put16(h + 6, c.offset);
        net_put16(h + 8, c.length);
        net_on_costume_chunk(h, data.data(), data.size());
        EXPECT_EQ(s().costume_acks_due, 0) << c.size << " " << c.offset;
    }
}

TEST_F(SetupCase, PicksAreRepeatedUntilEchoed) {
    connect_as(NET_MODE_HOST);
    // Pick 0 means nothing chosen: the key is not stored and nothing is sent.
    net_set_pick(7, 0);
    EXPECT_TRUE(net_test_sent().empty());
    EXPECT_EQ(s().pick_key, 0u);
    net_set_pick(7, 3);
    ASSERT_EQ(net_test_sent().size(), 1u);
    // The same pick again sends nothing at once, so callers may set it every frame.
    net_set_pick(7, 3);
    EXPECT_EQ(net_test_sent().size(), 1u);
    EXPECT_FALSE(net_peer_pick(0, nullptr));
    // The peer record plays an opponent that chose 9 under key 7 and has seen our key 7. One
    // message therefore brings its pick and the echo that sets pick_acked.
    peer->pick_key = 7;
    peer->pick = 9;
    peer->peer_pick_key = 7;
    NetMessage m;
    net_build_pick(*peer, &m);
    deliver(m);
    uint32_t pick = 0;
    EXPECT_TRUE(net_peer_pick(7, &pick));
    EXPECT_EQ(pick, 9u);
    EXPECT_EQ(s().pick_acked, 7u);
    EXPECT_EQ(s().pick_replies, 3);
}

TEST_F(SetupCase, MatchRulesHandshake) {
    connect_as(NET_MODE_HOST);
    s().peer_flags_known = s().peer_verifies_rules = true;
    // False here means not yet: the peer has said nothing about match 1, so the caller has to ask
    // again later.
    EXPECT_FALSE(net_confirm_match_rules(1, 5));
    peer->rules_match = 1;
    peer->rules_flags = 5;
    // Tells the host that its own rules for match 1 have arrived; equal flags alone are only half
    // of the handshake.
    peer->peer_rules_match = 1;
    NetMessage m;
    net_build_rules(*peer, &m);
    deliver(m);
    EXPECT_TRUE(net_confirm_match_rules(1, 5));
    // The next match with other flags from the peer ends the session.
    EXPECT_FALSE(net_confirm_match_rules(2, 5));
    // Flags 4 against our 5 for the same match cannot be waited out, so the session fails with a
    // reason and does not stay pending.
    peer->rules_match = 2;
    peer->rules_flags = 4;
    net_build_rules(*peer, &m);
    deliver(m);
    EXPECT_STREQ(net_connect_failure_reason(), "build_mismatch");
}

TEST_F(SetupCase, MatchRuleMismatches) {
    struct Case {
        bool verifies;
        uint32_t match, flags;
        bool result;
        const char* message;
    };
    // With a verifying peer, going from match 1 straight to 3 is refused because 2 was never
    // agreed. Without one, flags 2 are refused, as the message says, while flags 1 pass with no
    // handshake.
    const Case cases[] = {{true, 3, 1, false, "the rules differ or changed for match 3"},
                          {false, 1, 2, false, "automatic round skips require peer match-rule verification"},
                          {false, 1, 1, true, nullptr}};
    for (const Case& c : cases) {
        // A refused case can leave a failed session behind, so each row gets a new one.
        SetUp();
        connect_as(NET_MODE_HOST);
        s().peer_flags_known = true;
        s().peer_verifies_rules = c.verifies;
        s().rules_match = c.verifies ? 1 : 0;
        s().rules_flags = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(net_confirm_match_rules(c.match, c.flags), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos);
        }
    }
}

TEST_F(SetupCase, RulesAcceptTable) {
    connect_as(NET_MODE_HOST);
    s().rules_match = 1;
    s().rules_flags = 5;
    // Match 0, and a match other than our current one, are accepted without being recorded, even
    // though flags 9 differ from our 5. Flags are compared only when the match numbers agree, as
    // in the third call.
    EXPECT_TRUE(net_rules_accept(0, 9, 0));
    EXPECT_TRUE(net_rules_accept(3, 9, 0));
    EXPECT_EQ(s().peer_rules_match, 0u);
    EXPECT_FALSE(net_rules_accept(1, 4, 1));
    SetUp();
    connect_as(NET_MODE_HOST);
    s().rules_match = 1;
    s().rules_flags = 5;
    EXPECT_TRUE(net_rules_accept(1, 5, 1));
    EXPECT_EQ(s().peer_rules_ack, 1u);
    // The peer already announced flags 5 for match 1, so a changed value for that match is
    // refused.
    EXPECT_FALSE(net_rules_accept(1, 6, 1));
}

// One row of the delay table: both players' feel and delay settings, the round trips measured, and
// the delay and log text expected. A setting of 255 is automatic. Feel 0 is responsive, 1 balanced
// and 2 smooth.
struct DelayCase {
    const char* name;
    uint8_t feel, peer_feel;
    int32_t own, peer;
    std::vector<float> rtts;
    uint8_t own_cap_live_ms; // 0: no cost known
    uint8_t peer_cap;
    uint32_t input_delay;
    int32_t chosen;
    const char* reason;
};

class DelayChoice : public SetupCase, public testing::WithParamInterface<DelayCase> {};

TEST_P(DelayChoice, HostChoosesAsTheRulesSay) {
    const DelayCase& c = GetParam();
    connect_as(NET_MODE_HOST);
    NetSession& r = s();
    r.feel = c.feel;
    r.rb_delay_setting = c.own;
    r.peer_rb_delay_setting = c.peer;
    r.input_delay = c.input_delay;
    // The samples are a ring of 32: the count keeps growing and the mask keeps the index within
    // 0..31.
    for (float v : c.rtts)
        r.rtt_ms[r.rtt_count++ & 31] = v;
    r.peer_feel_known = true;
    // Byte 0 of the peer's block is its feel, and byte 1 is how many frames its PC can re-simulate
    // in time.
    r.peer_feel_block[0] = c.peer_feel;
    r.peer_feel_block[1] = c.peer_cap;
    testing::internal::CaptureStderr();
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        net_choose_rollback_delay();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rb_delay_chosen, c.chosen) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
}

// Automatic with one sample of 45 ms gives 1 and 80 ms gives 2, as the limit is 60 ms. At 100 ms
// balanced also starts from 2: a peer capacity of 1 adds a frame and makes it 3, while a capacity
// of 2 leaves it at 2. Feels 0 and 2 meet at balanced. With no samples the log names the lobby's
// measurement.
INSTANTIATE_TEST_SUITE_P(
    Table, DelayChoice,
    testing::Values(
        DelayCase{"both_set", 1, 1, 2, 2, {}, 0, 255, 3, 2, "both players set 2"},
        DelayCase{"auto_45ms", 0, 0, 255, 255, {45}, 0, 255, 5, 1, "(1 up to 60 ms, 2 above)"},
        DelayCase{"auto_80ms", 0, 0, 255, 255, {80}, 0, 255, 5, 2, "responsive: the base pick"},
        DelayCase{"no_samples", 1, 1, 2, 4, {}, 0, 255, 5, 2, ", lobby's measurement"},
        DelayCase{
            "slow_pc", 1, 1, 255, 255, {100}, 0, 1, 5, 3, "balanced: a frame for the slower PC's rollbacks"},
        DelayCase{"keeps_up", 1, 1, 255, 255, {100}, 0, 2, 5, 2, "balanced: both PCs keep up"},
        DelayCase{"smooth", 2, 2, 255, 255, {160}, 0, 255, 5, 4, "smooth: at most two frames predicted"},
        DelayCase{"opposite_feels", 0, 2, 255, 255, {100}, 0, 255, 5, 2, "online feel balanced"}),
    [](const testing::TestParamInfo<DelayCase>& i) { return std::string(i.param.name); });

TEST_F(SetupCase, LocalSessionAutomaticDelayIsOne) {
    std::lock_guard<std::mutex> lock(net_session_mutex());
    s().mode = NET_MODE_LOCAL;
    net_choose_rollback_delay();
    EXPECT_EQ(s().rb_delay_chosen, 1);
}

TEST_F(SetupCase, JitterAllowance) {
    connect_as(NET_MODE_HOST);
    NetSession& r = s();
    r.rb_adaptive_delay = true;
    r.rb_adaptive_cap = 6;
    r.input_delay = 6;
    r.feel = 0;
    r.peer_feel_block[0] = 0;
    r.peer_feel_known = true;
    // Nine samples lie between 30 and 50 ms and one is at 150. Median (41 ms) and mean (51 ms) are
    // both under 60, so the base is 1; the spread then raises it to 3, within the cap of 6.
    for (float v : {30.f, 40.f, 35.f, 45.f, 50.f, 38.f, 42.f, 36.f, 44.f, 150.f})
        r.rtt_ms[r.rtt_count++] = v;
    testing::internal::CaptureStderr();
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        net_choose_rollback_delay();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rb_delay_chosen, 3);
    EXPECT_NE(err.find("jitter delay: 1 -> 3 frame(s), 10 PING samples, cap 6"), std::string::npos);
}

// The results agree with a 60 Hz frame of 16.67 ms: less 4 live and 3 restore, 9.67 ms holds four
// frames of 2 ms, while 10 and 6 leave too little for one. Counts stop at 15. 255 is kept apart
// for costs that give no answer, such as NAN or a frame time of 0.04 ms.
TEST(NetCost, CapacityRules) {
    EXPECT_EQ(net_capacity_of(4, 3, 2), 4);
    EXPECT_EQ(net_capacity_of(4, 3, 0.04), 255);
    EXPECT_EQ(net_capacity_of(10, 6, 2), 0);
    EXPECT_EQ(net_capacity_of(0.1, 0.1, 0.1), 15);
    EXPECT_EQ(net_capacity_of(NAN, 1, 1), 255);
}

TEST(NetCost, CostTextParsesAndFormats) {
    NetCost c;
    // Three numbers count as one measurement; a fourth gives the count. Text after the first line
    // is skipped, which lets the parser read the formatted file with its comment line.
    ASSERT_TRUE(net_parse_cost_text("4,3,2", &c));
    EXPECT_EQ(c.measurements, 1u);
    ASSERT_TRUE(net_parse_cost_text("1.500,0.250,0.125,7\n# comment", &c));
    EXPECT_DOUBLE_EQ(c.live_ms, 1.5);
    EXPECT_EQ(c.measurements, 7u);
    // A failed parse is one with a missing value, a re-simulation time of 0, a value as large as
    // 200, or a negative one.
    EXPECT_FALSE(net_parse_cost_text("4,3", &c));
    EXPECT_FALSE(net_parse_cost_text("4,3,0", &c));
    EXPECT_FALSE(net_parse_cost_text("200,3,2", &c));
    EXPECT_FALSE(net_parse_cost_text("-1,3,2", &c));
    EXPECT_EQ(net_format_cost_file({1.5, 0.25, 0.125, 7}),
              "1.500,0.250,0.125,7\n# live ms, restore ms, re-simulated frame ms, measurements (QVRA "
              "rollback cost)\n");
}

TEST_F(SetupCase, CostUpdatesKeepAndWriteTheFile) {
    std::string path = testing::TempDir() + "netplay_cost_case.txt";
    // A file left by an earlier run would be read as the kept cost and change both the average and
    // the count.
    std::remove(path.c_str());
    net_env_override_set("QV_RB_COST_FILE", path.c_str());
    testing::internal::CaptureStderr();
    net_rollback_cost_update(4, 3, 2);
    // The kept value moves only part of the way: 2 ms then 10 ms gives 2.5 and not the mean of 6,
    // so one slow measurement cannot swing the delay much.
    net_rollback_cost_update(4, 3, 10);
    testing::internal::GetCapturedStderr();
    uint64_t block = net_rollback_capacity(1);
    // The low byte returns the argument, the next byte holds the capacity, and the top 16 bits
    // hold the re-simulation time in microseconds, so 2500 is 2.5 ms.
    EXPECT_EQ(block & 0xFF, 1u);
    EXPECT_EQ(block >> 48, 2500u); // kept 2 ms followed by 10 ms: 2.5 ms
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char text[160] = {};
    std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text).substr(0, 20), "4.000,3.000,2.500,2\n");
    // A new process reads the file back.
    net_rollback_cost_forget();
    EXPECT_EQ(net_rollback_capacity(0) >> 48, 2500u);
    std::remove(path.c_str());
}

TEST_F(SetupCase, FixedCostIsNeverWritten) {
    std::string path = testing::TempDir() + "netplay_fixed_cost.txt";
    std::remove(path.c_str());
    net_env_override_set("QV_RB_COST", "4,3,2");
    net_env_override_set("QV_RB_COST_FILE", path.c_str());
    // Must change nothing: the capacity stays 4, the result for 4, 3 and 2 ms, and the file
    // removed above is not created again.
    net_rollback_cost_update(1, 1, 1);
    EXPECT_EQ((net_rollback_capacity(0) >> 8) & 0xFF, 4u);
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
}

TEST_F(SetupCase, ConnectionStatusWithoutRoundTrip) {
    connect_as(NET_MODE_HOST);
    NetConnectionStatus st = net_connection_status();
    EXPECT_EQ(st.online, 1);
    // -1 marks a ping that is not known yet, which keeps it apart from a real 0 ms.
    EXPECT_EQ(st.ping_ms, -1);
    EXPECT_EQ(st.extra_delay, 0);
}

} // namespace
