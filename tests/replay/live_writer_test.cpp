// The live stream as a recording writes it: the records in order, one rules guard, inputs with
// the last rows carried over, the end; read back by the test's own decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "netplay/session.h"
#include "replay/bytes.h"
#include "replay/live_writer.h"
#include "replay/match_record.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"
#include "replay_test_folder.h"
#include "replay_test_support.h"
#include "src/core/replay_slots.h"

namespace fs = std::filesystem;

namespace {

// For a guard, size keeps the marker from the header while payload stays empty, so the two need
// not agree.
struct LiveRecord {
    uint8_t type;
    uint32_t size;
    std::vector<uint8_t> payload;
};

// Splits a stream into its records; false when the bytes do not frame.
bool split(const std::vector<uint8_t>& f, std::vector<LiveRecord>* out) {
    // The length is tested before the comparison, which would otherwise read past a file shorter
    // than the magic.
    if (f.size() < REPLAY_LIVE_MAGIC_BYTES ||
        std::memcmp(f.data(), REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC_BYTES) != 0)
        return false;
    size_t at = REPLAY_LIVE_MAGIC_BYTES;
    while (at < f.size()) {
        if (f.size() - at < 5) return false;
        LiveRecord r{f[at], replay_get_u32(f.data() + at + 1), {}};
        at += 5;
        // A guard is five bytes in all. Its size must not move the position, or the scan would
        // jump over the records behind it.
        if (r.type == rp::LIVE_GUARD) {
            if (r.size != rp::LIVE_GUARD_SIZE) return false;
        } else {
            // Comparing the size with the bytes left avoids a sum that could overflow; at never
            // passes the end, so the difference cannot wrap. On false, the records split so far
            // stay in the list.
            if (r.size > rp::LIVE_RECORD_MAX || f.size() - at < r.size) return false;
            r.payload.assign(f.begin() + static_cast<std::ptrdiff_t>(at),
                             f.begin() + static_cast<std::ptrdiff_t>(at + r.size));
            at += r.size;
        }
        out->push_back(std::move(r));
    }
    return true;
}

// Both players' inputs from the inputs records, XOR-decoded against the rows carried over.
bool decode_inputs(const std::vector<LiveRecord>& records, std::vector<NetInput> (&lists)[2]) {
    // The same neutral rows a reader starts from. They are not reset between records, because the
    // writer carries them on.
    uint8_t last[2][6] = {{0, 0, 0x80, 0x80, 0x80, 0x80}, {0, 0, 0x80, 0x80, 0x80, 0x80}};
    for (const LiveRecord& r : records) {
        if (r.type != rp::LIVE_INPUTS) continue;
        uint32_t f0 = replay_get_u32(r.payload.data()), n = replay_get_u32(r.payload.data() + 4);
        // The 64-bit product keeps a large n from wrapping into a matching size. The start must
        // equal the frames decoded so far, which rules out gaps and repeats.
        if (r.payload.size() != 8 + 12ull * n || f0 != lists[0].size()) return false;
        for (int p = 0; p < 2; ++p) {
            // Player two's planes follow all six of player one: with n = 100 they begin at 8 + 600
            // = 608.
            const uint8_t* planes = r.payload.data() + 8 + size_t{6} * n * static_cast<size_t>(p);
            for (uint32_t i = 0; i < n; ++i) {
                for (int k = 0; k < 6; ++k)
                    last[p][k] ^= planes[static_cast<size_t>(k) * n + i];
                // After the XOR, last holds the frame itself. The shift binds before the OR, so
                // bytes 0x34 and 0x12 make buttons 0x1234.
                lists[p].push_back(NetInput{static_cast<uint16_t>(last[p][0] | last[p][1] << 8), last[p][2],
                                            last[p][3], last[p][4], last[p][5]});
            }
        }
    }
    return true;
}

std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Runs the real recorder with the live stream as its one output and reads the file afterwards. The
// recorder is global, so each test must leave it stopped.
class Live : public ::testing::Test {
  protected:
    void SetUp() override {
        net_log_quiet = true;
        dir_ = rpt::fresh_folder("qvra-live");
        path_ = dir_ / "stream.qvlive";
        // With no replay folder set, the recorder depends on the stream alone, which the last test
        // relies on.
        net_env_override_set("QV_REPLAY_DIR", nullptr);
        net_env_override_set("QV_REPLAY_LIVE", path_.string().c_str());
    }
    void TearDown() override {
        // Covers a test that left early on a failed assertion. The recorder must let go of the
        // file before the folder is removed.
        replay_recorder_stop("test end");
        net_env_overrides_clear();
        rpt::remove_folder(dir_);
        net_log_quiet = false;
    }
    static void fight() {
        ReplayFightDescription d;
        d.p1 = 1;
        d.p2 = 2;
        d.name1 = "Ansel";
        rp::replay_set_fight_description(d);
    }
    fs::path dir_, path_;
};

TEST_F(Live, ARecordingStreamsItsRecordsInOrder) {
    replay_recorder_start(0, "build", 9);
    ASSERT_TRUE(replay_recording_active());
    // The handshake settles the values of the session record: 0x77 comes back at offset 24, the
    // rollback flag at 4 and the delay of 3 at 12.
    replay_live_handshake(0x77, true, 3, false);
    fight();
    replay_begin_match(0);
    for (uint32_t f = 0; f < 5000; ++f) {
        replay_record_inputs(f, rpt::input_of(f, 0), rpt::input_of(f, 1));
        if (f == 120) replay_record_hash(f, 0xABCD);
        replay_frame_end(f);
    }
    replay_record_sync_point({2, 300, 340, 5, true, 6, {7, 8, 9}});
    replay_end_match("0", 2, 1, nullptr, 4000, true, 0x99, 0, 4999);
    // Longer than an end record takes. The check at the end expects 64 characters behind a
    // two-byte length.
    const std::string reason(100, 'r');
    replay_recorder_stop(reason.c_str());
    std::vector<LiveRecord> records;
    ASSERT_TRUE(split(file_bytes(path_), &records));
    ASSERT_FALSE(records.empty());
    // The guard has to come before the session, because a reader refuses rules 4 without it.
    EXPECT_EQ(records[0].type, rp::LIVE_GUARD);
    EXPECT_EQ(records[1].type, rp::LIVE_SESSION);
    EXPECT_EQ(replay_get_u32(records[1].payload.data()), 4u);
    EXPECT_EQ(replay_get_u32(records[1].payload.data() + 4) & 1, 1u); // rollback
    EXPECT_EQ(replay_get_u32(records[1].payload.data() + 12), 3u);    // delay
    EXPECT_EQ(replay_get_u32(records[1].payload.data() + 24), 0x77u);
    size_t guards = 0, hashes = 0, syncs = 0, matches = 0;
    for (const LiveRecord& r : records) {
        guards += r.type == rp::LIVE_GUARD;
        hashes += r.type == rp::LIVE_HASH;
        syncs += r.type == rp::LIVE_SYNC_POINT;
        matches += r.type == rp::LIVE_MATCH;
    }
    EXPECT_EQ(guards, 1u);
    EXPECT_EQ(hashes, 1u);
    EXPECT_EQ(syncs, 1u);
    EXPECT_EQ(matches, 2u); // its beginning and its end
    std::vector<NetInput> lists[2];
    ASSERT_TRUE(decode_inputs(records, lists));
    ASSERT_EQ(lists[0].size(), 5000u);
    // Rows are coded against the row before, so a wrongly carried row would also spoil the frames
    // after it. Samples up to the last frame therefore catch a fault at an earlier record
    // boundary.
    for (uint32_t f : {0u, 3599u, 3600u, 4999u}) {
        EXPECT_EQ(lists[0][f], rpt::input_of(f, 0)) << f;
        EXPECT_EQ(lists[1][f], rpt::input_of(f, 1)) << f;
    }
    const LiveRecord& end = records.back();
    ASSERT_EQ(end.type, rp::LIVE_END);
    EXPECT_EQ(end.payload.size(), 2u + 64u);
    EXPECT_EQ(records[records.size() - 2].type, rp::LIVE_PROGRESS);
    // The final progress record names the last frame and stands right before the end record, so a
    // reader knows the full length before the stream closes.
    EXPECT_EQ(replay_get_u32(records[records.size() - 2].payload.data()), 4999u);
}

// A mixed edition known only after the first session record keeps the stream's rules: a second
// guard would stop every reader.
TEST_F(Live, ALaterRulesChangeKeepsTheStreamsFirstVersion) {
    replay_recorder_start(0, "build", 9);
    // Writes the guard and the first session record, which fixes the rules version for the rest of
    // the stream.
    replay_live_handshake(1, false, 2, false);
    // The last argument turns true here, and the session is written again with the rules value
    // unchanged.
    replay_record_session(1, false, 2, true);
    // A changed rollback delay also repeats the session record, which makes three in all.
    replay_record_rollback_delay(4);
    replay_recorder_stop(nullptr);
    std::vector<LiveRecord> records;
    ASSERT_TRUE(split(file_bytes(path_), &records));
    size_t guards = 0, sessions = 0;
    for (const LiveRecord& r : records) {
        guards += r.type == rp::LIVE_GUARD;
        if (r.type != rp::LIVE_SESSION) continue;
        ++sessions;
        EXPECT_EQ(replay_get_u32(r.payload.data()), 4u);
    }
    EXPECT_EQ(guards, 1u);
    EXPECT_EQ(sessions, 3u);
}

TEST_F(Live, ARecordingThatEndsBeforeTheHandshakeLeavesTheMagicAlone) {
    replay_recorder_start(0, "build", 9);
    for (uint32_t f = 0; f < 100; ++f)
        replay_record_inputs(f, rpt::input_of(f, 0), rpt::input_of(f, 1));
    replay_recorder_stop("quit");
    // Inputs recorded before the handshake are not streamed, and neither is the end record:
    // without a session a reader could not use them.
    EXPECT_EQ(file_bytes(path_),
              std::vector<uint8_t>(REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC + REPLAY_LIVE_MAGIC_BYTES));
}

TEST_F(Live, AStreamThatCannotBeCreatedRecordsNothingWithoutAFolder) {
    // The parent folders do not exist and are not created, so opening the stream fails.
    net_env_override_set("QV_REPLAY_LIVE", (dir_ / "no" / "such" / "folder" / "s").string().c_str());
    replay_recorder_start(0, "build", 9);
    // With neither a folder nor a stream there is nowhere to write, and the recording must not
    // count as active.
    EXPECT_FALSE(replay_recording_active());
}

} // namespace
