// sceNpScore against the test server: records, rankings by range and by NP id, the wait's end,
// aborts and the codes.
#include <cstring>
#include <string>

#include "kernel/kernel_test_support.h"
#include "libs/sceNp.h"
#include "libs/sceNpScore.h"
#include "np/nphb.h"
#include "tests/libs/np_fixture.h"

namespace {

// Drives the score calls directly, with guest structures in scratch memory, and checks both sides:
// the codes and buffers the guest sees, and the raw frames the fixture server received. A test
// picks its environment first, through online() or its own scope, then gets a transaction from
// title_and_transaction() and issues requests on it. The layers are reset in one order before a
// test and in the reverse order after it, with the server stopped last.
struct NpScore : testing::Test {
    NpFixture server;
    // Held by the fixture so that the settings outlast online() and stay in force for the rest of
    // the test.
    std::unique_ptr<TestEnvScope> env;
    void SetUp() override {
        test_guest_memory();
        nphb_reset();
        np_reset();
        npsc_reset();
    }
    void TearDown() override {
        npsc_reset();
        np_reset();
        nphb_reset();
        server.stop();
    }
    void online(const NpFixtureOptions& o = {}) {
        // A failed ASSERT returns only from online(), not from the test that called it.
        ASSERT_TRUE(server.start(o));
        env = std::make_unique<TestEnvScope>(std::vector<std::pair<const char*, const char*>>{
            {"PS3_NET_ONLINE", "1"}, {"NPHB_SERVER", nullptr}, {"PS3_NP_ONLINE_ID", "Tester01"}});
        // Set separately because the port is taken from the server after it has started.
        host_setenv("NPHB_SERVER", ("127.0.0.1:" + std::to_string(server.np_port)).c_str());
    }
    // Expects a fresh state, since the title must get id 1. It uses EXPECT because ASSERT needs a
    // void function; callers judge the returned id themselves.
    uint32_t title_and_transaction() {
        EXPECT_EQ(sceNpInit(0, 0, 0, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(sceNpScoreInit(0, 0, 0, 0, 0, 0, 0, 0), 0u);
        uint32_t comm = test_scratch(12);
        std::memcpy(vm_base + comm, "NPQX51827", 9);
        vm_base[comm + 10] = 1;
        uint64_t title = sceNpScoreCreateTitleCtx(comm, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(title, 1u);
        return static_cast<uint32_t>(sceNpScoreCreateTransactionCtx(title, 0, 0, 0, 0, 0, 0, 0));
    }
};

// A guest context whose parameters 9 and up lie in its save area.
PpuContext ranking_context(std::initializer_list<uint32_t> params) {
    PpuContext c = test_guest_context();
    uint32_t sp = test_scratch(256);
    c.gpr[1] = sp;
    uint32_t n = 1;
    for (uint32_t v : params) {
        // Parameters 1 to 8 go to gpr 3 to 10. Parameter 9 lands at sp + 48 + 64 + 4 = sp + 116:
        // each slot is 8 bytes, and the big-endian low word is its second half. The 256 bytes hold
        // up to 26 parameters.
        if (n <= 8)
            c.gpr[2 + n] = v;
        else
            put_be32(sp + 48 + 8 * (n - 1) + 4, v);
        n++;
    }
    return c;
}

TEST_F(NpScore, RecordThenRankingByRange) {
    online();
    uint32_t t = title_and_transaction();
    ASSERT_NE(t, 0u);
    uint32_t rank = test_scratch(4), comment = test_scratch(8);
    std::memcpy(vm_base + comment, "gg", 3);
    ASSERT_EQ(sceNpScoreRecordScore(t, 1, 350, comment, 0, rank, 0, 0), 0u);
    EXPECT_EQ(be32_at(rank), 1u);
    // Bytes 1 and 2 hold the length after the first three bytes: 24 - 3 = 21. The score 350
    // appears as 0x01 0x5E, and the comment follows its length 2 without the terminating zero.
    EXPECT_EQ(server.requests()[1], (std::vector<uint8_t>{0x20, 0, 21, 0, 0, 0, 2,    0,    0, 0, 1,   0,
                                                          0,    0, 0,  0, 0, 0, 0x01, 0x5E, 0, 2, 'g', 'g'}));
    uint32_t ranks = test_scratch(2 * NPSC_RANK_BYTES), comments = test_scratch(2 * NPSC_COMMENT_BYTES);
    uint32_t total = test_scratch(4), sort_date = test_scratch(8);
    // Filled with a pattern so that the zero expected below must come from the call.
    put_be32(sort_date, 0xEEEEEEEE);
    // 1 trans, 2 board, 3 first rank, 4 ranks, 5 -, 6 comments, 7-9 -, 10 count, 11 sort date, 12 total
    PpuContext c = ranking_context({t, 1, 0, ranks, 0, comments, 0, 0, 0, 500, sort_date, total});
    sceNpScoreGetRankingByRange(&c);
    ASSERT_EQ(c.gpr[3], 0u);
    auto sent = server.requests().back();
    // The arguments are adjusted on the way out: first rank 0 is sent as 1, and the count 500 as
    // 100.
    EXPECT_EQ(sent, (std::vector<uint8_t>{0x21, 0, 14, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 100}));
    EXPECT_EQ(be32_at(total), 1u);
    EXPECT_EQ(be32_at(sort_date), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + ranks), "Tester01");
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + ranks + 36), "Tester01");
    EXPECT_EQ(be32_at(ranks + 92), 1u);
    EXPECT_EQ(be32_at(ranks + 108), 350u);
    // Only the high word of the 64-bit time is compared. The value is 1700000000 Unix seconds in
    // microseconds, plus the microseconds from year 1 to 1970.
    EXPECT_EQ(be32_at(ranks + 120),
              static_cast<uint32_t>((1700000000ull * 1000000 + 62135596800000000ull) >> 32));
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + comments), "gg");
    // By NP id: the flag word and the rank data 8 bytes in.
    uint32_t ids = test_scratch(36), by_id = test_scratch(NPSC_RANK_BY_ID_BYTES);
    std::memcpy(vm_base + ids, "Tester01", 8);
    // The 1 in eleventh place goes to the save area, at sp + 48 + 80 + 4 = sp + 132.
    PpuContext d = ranking_context({t, 1, ids, 0, by_id, 0, 0, 0, 0, 0, 1, 0, 0});
    sceNpScoreGetRankingByNpId(&d);
    ASSERT_EQ(d.gpr[3], 0u);
    std::vector<uint8_t> by_id_frame = {0x22, 0, 26,  0,   0,   0,   4,   0,   0,   0,  1,
                                        0,    1, 'T', 'e', 's', 't', 'e', 'r', '0', '1'};
    // The name is padded with zeros to 16 bytes, which makes 29 bytes in all and the length 29 - 3
    // = 26.
    by_id_frame.resize(by_id_frame.size() + 8, 0);
    EXPECT_EQ(server.requests().back(), by_id_frame);
    EXPECT_EQ(be32_at(by_id), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + by_id + 8), "Tester01");
}

TEST_F(NpScore, WithoutTheServerEveryRequestEndsAtOnce) {
    TestEnvScope off({{"PS3_NET_ONLINE", nullptr}});
    EXPECT_EQ(sceNpScoreInit(0, 0, 0, 0, 0, 0, 0, 0), NPSC_E_NP_NOT_INIT);
    uint32_t t = title_and_transaction();
    // Starting the request still succeeds; the failure arrives through the poll, which returns 0
    // for finished and writes the code to result.
    EXPECT_EQ(sceNpScoreRecordScoreAsync(t, 1, 5, 0, 0, 0, 0, 0), 0u);
    uint32_t result = test_scratch(4);
    EXPECT_EQ(sceNpScorePollAsync(t, result, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(result), NPSC_E_NO_REPLY);
    // The helper already took title 1, so ids 2 to 8 fill the remaining slots and the ninth title
    // is refused.
    for (uint32_t i = 2; i <= 8; i++)
        EXPECT_EQ(sceNpScoreCreateTitleCtx(0, 0, 0, 0, 0, 0, 0, 0), i);
    EXPECT_EQ(sceNpScoreCreateTitleCtx(0, 0, 0, 0, 0, 0, 0, 0), NPSC_E_NO_SLOT);
    EXPECT_EQ(sceNpScoreInit(0, 0, 0, 0, 0, 0, 0, 0), NPSC_E_ALREADY_INIT);
    EXPECT_EQ(sceNpScorePollAsync(99, result, 0, 0, 0, 0, 0, 0), NPSC_E_BAD_ID);
    EXPECT_EQ(sceNpScoreCreateTransactionCtx(9, 0, 0, 0, 0, 0, 0, 0), NPSC_E_BAD_ID);
}

TEST_F(NpScore, ASilentServerEndsTheWaitAndAnAbortKeepsItsResult) {
    NpFixtureOptions o;
    o.silent = true;
    online(o);
    uint32_t t = title_and_transaction();
    npsc_set_wait(3, 1); // the ten seconds, lowered
    uint32_t result = test_scratch(4);
    ASSERT_EQ(sceNpScoreRecordScoreAsync(t, 1, 5, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sceNpScorePollAsync(t, result, 0, 0, 0, 0, 0, 0), 1u); // still pending
    // The wait returns the request's outcome as its own return value, where the poll above returns
    // 1 while the request is pending.
    EXPECT_EQ(sceNpScoreWaitAsync(t, result, 0, 0, 0, 0, 0, 0), NPSC_E_NO_REPLY);
    // The same transaction takes a new request once the earlier one has ended. Aborted before its
    // wait, it must report the abort and not the missing reply.
    ASSERT_EQ(sceNpScoreRecordScoreAsync(t, 1, 6, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sceNpScoreAbortTransaction(t, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sceNpScoreWaitAsync(t, result, 0, 0, 0, 0, 0, 0), NPSC_E_ABORTED);
}

} // namespace
