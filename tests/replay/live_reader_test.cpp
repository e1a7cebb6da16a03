// The spectator's reader: a stream built by the test's own encoder, tailed from a real file while
// it grows; the rules guard, record bounds, inputs with the rows carried over, hashes settled as
// they arrive, the buffering wait, the time-out on a clock the test turns, the status file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "netplay/session.h"
#include "replay/live_reader.h"
#include "replay/playback.h"
#include "replay/verdicts.h"
#include "replay_test_folder.h"
#include "replay_test_support.h"

namespace fs = std::filesystem;

namespace {

// The encoder spells the type bytes out as numbers, so a changed constant in the reader makes
// these tests fail instead of moving along with it.
constexpr uint8_t kGuard = 0xFE, kSession = 1, kInputs = 2, kHash = 3, kSync = 4, kMatch = 5, kProgress = 6,
                  kEnd = 7;
// One more than 16 MiB (0x1000000). In a guard record the number is a marker and no payload
// follows it; the same size on another type is damage, as the table below checks.
constexpr uint32_t kGuardSize = 0x1000001;
// Nine bytes with the newline; records start right after them.
const std::string kMagic = "QVLIVE 1\n";

// One record: type, u32 size, payload.
std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> v = {type};
    // The size counts the payload alone. A hash record with 12 payload bytes therefore takes 17
    // bytes in the stream.
    rpt::u32(v, static_cast<uint32_t>(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}
// Writes the five header bytes with a size that nothing backs. This serves the guard, and the
// cases where the reader must judge a size before the payload is there.
std::vector<uint8_t> header_only(uint8_t type, uint32_t size) {
    std::vector<uint8_t> v = {type};
    rpt::u32(v, size);
    return v;
}
std::vector<uint8_t> guard() {
    return header_only(kGuard, kGuardSize);
}

// The defaults make a session the reader accepts once a guard precedes it, since rules is 4. Bit 0
// of flags marks a rollback recording. A test changes one field to get its faulty or differing
// variant.
struct Session {
    uint32_t rules = 4, flags = 1, slot = 1, delay = 2;
    int32_t rb_delay = 3;
    uint32_t seed = 0x1111, match_seed = 0x2222, interval = 60;
};
std::vector<uint8_t> session(const Session& s) {
    std::vector<uint8_t> v;
    // The order of this list is the order in the payload, four bytes each: flags lie at offset 4,
    // delay at 12, match_seed at 24. A negative rb_delay travels as its two's complement.
    for (uint32_t x : {s.rules, s.flags, s.slot, s.delay, static_cast<uint32_t>(s.rb_delay), s.seed,
                       s.match_seed, s.interval})
        rpt::u32(v, x);
    rpt::str(v, "build one");
    rpt::str(v, "2026-12-19T20:00:00Z");
    return record(kSession, v);
}

// Frames [f0, f0 + n) of both players coded against the rows the test carries.
struct InputsCoder {
    // The row before frame 0 is neutral: no buttons, four axes at 0x80. The rows live on between
    // calls of run, so runs must be coded in the order in which the stream carries them.
    uint8_t last[2][6] = {{0, 0, 0x80, 0x80, 0x80, 0x80}, {0, 0, 0x80, 0x80, 0x80, 0x80}};
    std::vector<uint8_t> run(uint32_t f0, const std::vector<NetInput>& p1, const std::vector<NetInput>& p2) {
        // The count comes from p1 alone, so p2 must hold at least as many frames. An empty pair
        // gives a bare eight-byte payload and leaves the carried rows as they are.
        const uint32_t n = static_cast<uint32_t>(p1.size());
        std::vector<uint8_t> v;
        rpt::u32(v, f0);
        rpt::u32(v, n);
        const std::vector<NetInput>* lists[2] = {&p1, &p2};
        for (int p = 0; p < 2; ++p) {
            std::vector<uint8_t> planes(size_t{6} * n);
            for (uint32_t i = 0; i < n; ++i) {
                const NetInput& in = (*lists[p])[i];
                // Buttons go low byte first, then the four axes; the reader has to rebuild the
                // input from the same six positions.
                const uint8_t b[6] = {static_cast<uint8_t>(in.buttons),
                                      static_cast<uint8_t>(in.buttons >> 8),
                                      in.lx,
                                      in.ly,
                                      in.rx,
                                      in.ry};
                for (int k = 0; k < 6; ++k) {
                    // All frames of one byte position lie together as a plane, and each byte is
                    // XORed with the same byte of the player's previous frame. With n = 5, byte 2
                    // of frame 3 lands at 2 * 5 + 3 = 13.
                    planes[size_t{static_cast<size_t>(k)} * n + i] = b[k] ^ last[p][k];
                    last[p][k] = b[k];
                }
            }
            // Player one's six planes come first as a whole, then player two's, which puts the
            // second block at 8 + 6n in the payload.
            v.insert(v.end(), planes.begin(), planes.end());
        }
        return record(kInputs, v);
    }
};

// Makes rows that differ from frame to frame, so a lost or shifted row shows in a comparison. With
// base 0x10, frame 3 has buttons 0x10 + 21 = 0x25, lx 3 and rx 0x83.
std::vector<NetInput> frames_of(uint32_t n, uint16_t base) {
    std::vector<NetInput> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(NetInput{static_cast<uint16_t>(base + i * 7), static_cast<uint8_t>(i), 0x80,
                             static_cast<uint8_t>(0x80 + i), 0x7F});
    return v;
}

std::vector<uint8_t> hash_record(uint32_t frame, uint64_t hash) {
    std::vector<uint8_t> v;
    rpt::u32(v, frame);
    rpt::u64(v, hash);
    return record(kHash, v);
}
// Ten u32 values. The last six stay zero, which is enough for tests that look at the kind alone.
std::vector<uint8_t> sync_record(uint32_t kind, uint32_t frame, uint32_t barrier) {
    std::vector<uint8_t> v;
    for (uint32_t x : {kind, frame, barrier, 0x5EEDu, 0u, 0u, 0u, 0u, 0u, 0u})
        rpt::u32(v, x);
    return record(kSync, v);
}
std::vector<uint8_t> progress(uint32_t frame, uint64_t ms) {
    std::vector<uint8_t> v;
    rpt::u32(v, frame);
    rpt::u64(v, ms);
    return record(kProgress, v);
}
std::vector<uint8_t> match_record(uint32_t index, const ReplayMatch& m) {
    std::vector<uint8_t> v;
    rpt::u32(v, index);
    rpt::match(v, m, 8);
    return record(kMatch, v);
}
// The reason is the whole payload. It may be empty, and the reader then supplies a text of its
// own.
std::vector<uint8_t> end_record(const std::string& why) {
    std::vector<uint8_t> v;
    rpt::str(v, why);
    return record(kEnd, v);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// A clock the test turns: every sleep of the wait moves the tick on.
uint64_t g_tick = 1, g_wall = 1'000'000;
// The tick moves in fake_sleep alone, so waits of many seconds finish at once and give the same
// figures on each run. The wall clock stands still.
uint64_t fake_tick() {
    return g_tick;
}
uint64_t fake_wall() {
    return g_wall;
}
void fake_sleep(uint32_t ms) {
    g_tick += ms;
}

// The reader keeps its state in one global playback object, so the fixture clears that object, the
// clocks and the setting overrides around each test. The stream is a real file in a fresh folder,
// which a test can extend while the reader has it open.
class LiveReader : public ::testing::Test {
  protected:
    void SetUp() override {
        net_log_quiet = true;
        reset();
        // The real clocks are kept before the fakes replace them, because TearDown must put them
        // back for tests outside this fixture.
        saved_ = rp::replay_live_clocks();
        rp::replay_live_clocks() = {fake_tick, fake_wall, fake_sleep};
        g_tick = 1;
        dir_ = rpt::fresh_folder("qvra-live-reader");
        path_ = (dir_ / "live.qvlive").string();
    }
    void TearDown() override {
        // The stream is closed before its folder is removed; on Windows an open file can block the
        // removal.
        reset();
        rp::replay_live_clocks() = saved_;
        net_env_overrides_clear();
        rpt::remove_folder(dir_);
        net_log_quiet = false;
    }
    static void reset() {
        rp::ReplayPlayback& p = rp::replay_playback();
        // The handle is a bare FILE pointer, so assigning a new playback over it would leak the
        // open file. It has to be closed first.
        if (p.live_file) std::fclose(p.live_file);
        p = rp::ReplayPlayback{};
    }
    void write(const std::vector<uint8_t>& bytes, bool append = false) {
        // Binary mode keeps the newline of the magic one byte on Windows. The stream object closes
        // on return, so the bytes have reached the file before the reader pumps.
        std::ofstream out(path_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Replaces the whole file. With no records it leaves the magic alone, which is a valid stream
    // that has not begun.
    void write_stream(const std::vector<uint8_t>& records) {
        std::vector<uint8_t> v(kMagic.begin(), kMagic.end());
        v.insert(v.end(), records.begin(), records.end());
        write(v);
    }
    rp::LiveClocks saved_{};
    fs::path dir_;
    std::string path_;
};

// A row holds the bytes after the magic and the reader's state after one pump. An empty end_text
// goes with a stream that is still running.
struct StreamCase {
    const char* name;
    std::vector<uint8_t> records;
    bool ended;
    const char* end_text;
    uint32_t rules_version;
};

TEST_F(LiveReader, RulesGuardsAndRecordBoundsTable) {
    Session s4, s1, out_of_range;
    s1.rules = 1;
    out_of_range.slot = 2;
    ReplayMatch bad = rpt::sample_content(100, false).matches[0];
    // One field of an otherwise usable match is put out of range, so the match table check is what
    // stops the stream.
    bad.p1 = 36;
    // The last column shows how far the reader got: 5 until a guarded rules 4 session is accepted,
    // 8 afterwards. A session with a bad slot leaves 5, so its values are checked before the
    // version switches. The two 16 MiB rows stand on either side of the limit.
    const StreamCase cases[] = {
        {"guard then rules 4", cat({guard(), session(s4)}), false, "", 8},
        {"rules 4 without a guard", session(s4), true, "unsupported live rules version", 5},
        {"rules 1 without a guard", session(s1), false, "", 5},
        {"a second guard", cat({guard(), session(s4), guard()}), true, "invalid live rules guard", 8},
        {"two guards at once", cat({guard(), guard()}), true, "invalid live rules guard", 5},
        {"a guard then a hash", cat({guard(), hash_record(60, 1)}), true, "unsupported live rules version",
         5},
        {"a record above 16 MiB", header_only(kEnd, kGuardSize), true, "damaged live data", 5},
        {"a record of 16 MiB waits", header_only(kEnd, 0x1000000), false, "", 5},
        {"a session out of range", cat({guard(), session(out_of_range)}), true,
         "the live data is damaged (session)", 5},
        {"impossible fighters", cat({guard(), session(s4), match_record(0, bad)}), true,
         "the live data is damaged (match table)", 8},
        {"an end record", cat({guard(), session(s4), end_record("host quit")}), true, "host quit", 8},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        write_stream(c.records);
        rp::ReplayPlayback& p = rp::replay_playback();
        // The playback is set up by hand because replay_live_open refuses a stream that is already
        // damaged, and the exact end text is wanted here.
        p.live = true;
        p.live_file = std::fopen(path_.c_str(), "rb");
        ASSERT_NE(p.live_file, nullptr);
        rp::replay_live_pump();
        EXPECT_EQ(p.live_ended, c.ended);
        EXPECT_EQ(p.live_end_text, c.end_text);
        EXPECT_EQ(p.live_rules_version, c.rules_version);
        // A failure stays at the head of the buffer: the next pump stops there again.
        const size_t held = p.live_buffer.size();
        rp::replay_live_pump();
        // In the row that waits for 16 MiB, the held bytes are the five of the header. A stream
        // read to its end holds none.
        EXPECT_EQ(p.live_buffer.size(), held);
    }
}

TEST_F(LiveReader, WrongMagicIsNotALiveStream) {
    // The length is that of the real magic and the version digit alone differs, so the reader has
    // all nine bytes and must refuse them.
    write(std::vector<uint8_t>{'Q', 'V', 'L', 'I', 'V', 'E', ' ', '2', '\n'});
    rp::ReplayPlayback& p = rp::replay_playback();
    p.live = true;
    p.live_file = std::fopen(path_.c_str(), "rb");
    rp::replay_live_pump();
    EXPECT_TRUE(p.live_ended);
    EXPECT_EQ(p.live_end_text, "not a live stream");
}

TEST_F(LiveReader, InputsCarryTheLastRowsAndRefuseWhatDoesNotFollow) {
    InputsCoder coder;
    const std::vector<NetInput> a1 = frames_of(5, 0x10), a2 = frames_of(5, 0x200), b1 = frames_of(3, 0x31),
                                b2 = frames_of(3, 0x4000);
    // The declarators are evaluated from left to right, so second is coded against the last row of
    // first. The empty run between them changes no row and must not disturb the reader's either.
    std::vector<uint8_t> first = coder.run(0, a1, a2), empty = coder.run(5, {}, {}),
                         second = coder.run(5, b1, b2);
    // 8 + 12n equal to 16 only modulo 2^32: n = 357,913,942 in a payload of 16 bytes.
    std::vector<uint8_t> wrapped;
    // Frame 8 is the one expected next, after 5 + 3 frames, so the start is right and the size
    // alone can get the record skipped.
    rpt::u32(wrapped, 8);
    // 12 * 357,913,942 is 4,294,967,304, or 2^32 + 8. A 32-bit sum would give 16 and let the
    // reader run far past the payload.
    rpt::u32(wrapped, 357913942u);
    wrapped.resize(16);
    InputsCoder other;
    // Starts at frame 9 while 8 is due. Accepting it would shift all later inputs by one frame.
    std::vector<uint8_t> gap = other.run(9, frames_of(2, 1), frames_of(2, 2));
    write_stream(cat({guard(), session({}), first, empty, second}));
    ASSERT_TRUE(rp::replay_live_open(path_));
    // Appended after the open, so this pump has to go on from where the first read stopped, not
    // from the start of the file.
    write(cat({record(kInputs, wrapped), gap}), true);
    rp::replay_live_pump();
    rp::ReplayPlayback& p = rp::replay_playback();
    ReplayInputList want1(a1.begin(), a1.end()), want2(a2.begin(), a2.end());
    want1.insert(want1.end(), b1.begin(), b1.end());
    want2.insert(want2.end(), b2.begin(), b2.end());
    EXPECT_EQ(p.content.p1_inputs, want1);
    EXPECT_EQ(p.content.p2_inputs, want2);
    EXPECT_EQ(p.live_errors, 2u); // the wrapped size and the gap, both skipped
    // Both faulty records have a sound header, so the reader can step over them and keep the
    // stream running.
    EXPECT_FALSE(p.live_ended);
    EXPECT_EQ(p.content.header.slot, 1u);
    EXPECT_EQ(p.content.header.build, "build one");
    EXPECT_TRUE(rp::replay_recorded_rollback());
}

TEST_F(LiveReader, AnOpenFailsOnDamageAndOpensAnEmptyStream) {
    EXPECT_FALSE(rp::replay_live_open((dir_ / "missing").string()));
    EXPECT_EQ(rp::replay_last_error(), "the live data cannot be opened");
    reset();
    // Rules 4 without a guard stops the stream, and the open turns that into a failure with its
    // general message.
    write_stream(session({}));
    EXPECT_FALSE(rp::replay_live_open(path_));
    EXPECT_EQ(rp::replay_last_error(), "the live data is damaged");
    reset();
    write_stream({});
    // The general open is used here on purpose of the check below: it must tell a live stream from
    // a finished replay by the content.
    ASSERT_TRUE(rp::replay_file_open(path_.c_str()));
    EXPECT_TRUE(rp::replay_playing_live());
    EXPECT_TRUE(rp::replay_recorded_rollback()); // no session record yet
    EXPECT_EQ(rp::replay_playback().watched_match, rp::PLAYBACK_UNSET);
}

TEST_F(LiveReader, ACutRecordWaitsForItsRest) {
    std::vector<uint8_t> all = cat({guard(), session({}), hash_record(60, 5)});
    std::vector<uint8_t> head(kMagic.begin(), kMagic.end());
    // The hash record is 17 bytes long. Without its last seven the file ends in the middle of the
    // hash, with the header and the frame already there.
    head.insert(head.end(), all.begin(), all.end() - 7);
    write(head);
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    EXPECT_TRUE(p.content.hashes.empty());
    // The header stays in the buffer together with the partial payload: 5 + 5 = 10 bytes. Dropping
    // it early would make the rest unreadable.
    EXPECT_EQ(p.live_buffer.size(), 5u + 12 - 7);
    write(std::vector<uint8_t>(all.end() - 7, all.end()), true);
    rp::replay_live_pump();
    ASSERT_EQ(p.content.hashes.size(), 1u);
    EXPECT_EQ(p.content.hashes[0].hash, 5u);
    EXPECT_TRUE(p.live_buffer.empty());
}

TEST_F(LiveReader, ALaterSessionIsCountedAndReplacesTheValues) {
    Session other;
    other.seed = 0x9999;
    write_stream(cat({guard(), session({}), session(other)}));
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    // A changed session is counted as a difference but does not end the stream, unlike a second
    // guard.
    EXPECT_EQ(p.rule_differences, 1);
    EXPECT_EQ(p.content.header.seed, 0x9999u);
    EXPECT_FALSE(p.live_ended);
}

TEST_F(LiveReader, HashesSettleAsTheRecordedOnesArrive) {
    write_stream(cat({guard(), session({}), hash_record(60, 0xA)}));
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    rp::replay_compare_hash(60, 0xA);
    // The stream has no recorded hash for frames 120 and 180 yet. With the session's interval of
    // 60 both are due, so the values are kept until their records come.
    rp::replay_compare_hash(120, 0xB);
    rp::replay_compare_hash(180, 0xC);
    rp::replay_compare_hash(181, 0xD); // not an interval frame: never pending
    EXPECT_EQ(p.hashes_compared, 1u);
    ASSERT_EQ(p.live_pending_hashes.size(), 2u);
    // The records arrive in reverse order, so pending values must be found by frame. Frame 180
    // agrees, while frame 120 has 0xB against 0xFF.
    write(cat({hash_record(180, 0xC), hash_record(120, 0xFF)}), true);
    rp::replay_live_pump();
    EXPECT_EQ(p.hashes_compared, 3u);
    EXPECT_EQ(p.hash_mismatches, 1u);
    EXPECT_EQ(p.first_mismatch, 120);
    EXPECT_TRUE(p.live_pending_hashes.empty());
}

TEST_F(LiveReader, ProgressKeepsItsLastEntriesAndRaisesTheLastFrame) {
    std::vector<uint8_t> records = cat({guard(), session({})});
    for (uint32_t i = 1; i <= 65; ++i) {
        std::vector<uint8_t> r = progress(i * 10, i);
        records.insert(records.end(), r.begin(), r.end());
    }
    write_stream(records);
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    // 65 entries went in and 33 are left, so the list stays bounded during a long stream.
    EXPECT_EQ(p.live_progress.size(), 33u);
    // 65 * 10 = 650. The progress record alone raises the last frame, although no inputs have
    // arrived.
    EXPECT_EQ(p.content.header.last_frame, 650u);
}

TEST_F(LiveReader, SettingsTakeOnlyTheirRanges) {
    // The buffer takes 0 to 3600 frames and the time-out 5 to 3600 seconds. A value outside, or
    // one that is not a number, gives the default of 120 or 300 and not the nearest limit.
    struct Case {
        const char *buffer, *timeout;
        uint32_t frames, seconds;
    } cases[] = {
        {"0", "5", 0, 5}, {"3601", "4", 120, 300}, {"x", "3600", 120, 3600}, {"3600", "3601", 3600, 300}};
    for (const Case& c : cases) {
        reset();
        write_stream({});
        // The overrides are in place before the open, because the fields are checked straight
        // after it.
        net_env_override_set("QV_REPLAY_LIVE_BUFFER", c.buffer);
        net_env_override_set("QV_REPLAY_LIVE_TIMEOUT", c.timeout);
        ASSERT_TRUE(rp::replay_live_open(path_));
        EXPECT_EQ(rp::replay_playback().live_buffer_frames, c.frames) << c.buffer;
        EXPECT_EQ(rp::replay_playback().live_timeout_s, c.seconds) << c.timeout;
    }
}

TEST_F(LiveReader, BufferingWaitsThenPlaysAndTheStatusFileFollows) {
    InputsCoder coder;
    write_stream(cat({guard(), session({}), coder.run(0, frames_of(10, 0), frames_of(10, 0))}));
    const std::string status = (dir_ / "status.json").string();
    net_env_override_set("QV_REPLAY_LIVE_BUFFER", "0");
    net_env_override_set("QV_REPLAY_STATUS", status.c_str());
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    // No progress record has come, so the delay is unknown and reads -1.0.
    EXPECT_NE(rp::replay_live_status_json(0).find("\"delay\": -1.0, \"buffering\": true"), std::string::npos);
    // Frame 0 needs 16 frames beyond it; the callback hands the rest over during the wait.
    static std::vector<uint8_t> rest;
    // Static, because the callback captures nothing and still has to reach the bytes and the path.
    static std::string path;
    // The same coder goes on from the rows of frame 9; a fresh one would code against neutral rows
    // and decode wrongly.
    rest = coder.run(10, frames_of(20, 0), frames_of(20, 0));
    path = path_;
    rp::replay_set_wait_callback([]() -> int {
        if (!rest.empty()) {
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
            // Cleared so that later calls append nothing. A second copy would start at frame 10
            // again and be refused as not following.
            rest.clear();
        }
        return 0;
    });
    // 2 means the call had to wait, 1 that the frames were already there, 0 that the callback
    // asked to stop.
    EXPECT_EQ(rp::replay_live_buffer_wait(0, nullptr), 2);
    EXPECT_EQ(p.content.p1_inputs.size(), 30u);
    EXPECT_FALSE(p.live_buffering);
    EXPECT_EQ(p.live_waits, 1u);
    // Frame 1 needs the inputs up to frame 17 and 30 frames are here, so no new wait is counted.
    EXPECT_EQ(rp::replay_live_buffer_wait(1, nullptr), 1);
    std::ifstream in(status);
    std::string line((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(
        line,
        "{\"frame\": 0, \"received\": 30, \"match\": 0, \"matches\": 0, \"delay\": -1.0, \"buffering\": "
        "false, \"ended\": false, \"hashes_compared\": 0, \"hash_mismatches\": 0}");
    // A callback that asks to stop answers 0 at once.
    rp::replay_set_wait_callback([]() -> int { return 1; });
    // Ten frames lie from 20 to the end of the received inputs, too few to play on, so the call
    // enters the wait and the callback decides.
    EXPECT_EQ(rp::replay_live_buffer_wait(20, nullptr), 0);
}

// A spectator whose game asks for the start before the host's start barrier is in the stream
// waits for it: taken as missing, the playback would not pass the barrier the recording passed.
TEST_F(LiveReader, ASyncPointKindNotYetStreamedIsWaitedFor) {
    write_stream(cat({guard(), session({})}));
    ASSERT_TRUE(rp::replay_live_open(path_));
    static std::vector<uint8_t> later;
    static std::string path;
    // Held back until the question is asked. The first wait callback writes it, and the answer
    // below is its kind, 1.
    later = sync_record(1, 40, 42);
    path = path_;
    rp::replay_set_wait_callback([]() -> int {
        if (!later.empty()) {
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(later.data()),
                       static_cast<std::streamsize>(later.size()));
            later.clear();
        }
        return 0;
    });
    EXPECT_EQ(rp::replay_sync_point_kind(0), 1);
    rp::ReplayPlayback& p = rp::replay_playback();
    EXPECT_EQ(p.live_waits, 1u);
    EXPECT_FALSE(p.live_ended);
    // The stream's end answers at once: the recording has no such sync point.
    write(end_record("host quit"), true);
    // Point 1 does not exist and the end record is in the file, so the question must not wait for
    // the time-out.
    EXPECT_EQ(rp::replay_sync_point_kind(1), -1);
    EXPECT_TRUE(p.live_ended);
}

TEST_F(LiveReader, AStreamWithoutDataEndsAfterItsTimeOut) {
    write_stream({});
    net_env_override_set("QV_REPLAY_LIVE_TIMEOUT", "5");
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    // The time-out also answers 2, so the caller goes on instead of stopping; live_ended tells
    // this apart from data that came.
    EXPECT_EQ(rp::replay_live_buffer_wait(0, nullptr), 2);
    EXPECT_TRUE(p.live_ended);
    EXPECT_EQ(p.live_end_text, "the live data stopped coming");
    // At least, not exactly: time moves in whole sleeps, and the last one may pass the limit.
    EXPECT_GE(p.live_seconds_waited, 5.0);
    EXPECT_STREQ(rp::replay_live_poll_end(), "the live data stopped coming");
}

TEST_F(LiveReader, TheEndPollAnswersOnlyForAnAwaitedMatch) {
    ReplayMatch m = rpt::sample_content(100, false).matches[0];
    write_stream(cat({guard(), session({}), match_record(0, m)}));
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::ReplayPlayback& p = rp::replay_playback();
    EXPECT_EQ(p.content.matches.size(), 1u);
    EXPECT_EQ(rp::replay_live_poll_end(), nullptr); // match 1 is here
    std::string line;
    EXPECT_TRUE(rp::replay_fight_line_build(1, &line));
    EXPECT_EQ(p.live_awaited_match, 0u);
    // The stream counts matches from index 0, the fight line from 1. Asking for the missing match
    // 2 is what marks it as awaited.
    EXPECT_FALSE(rp::replay_fight_line_build(2, &line));
    EXPECT_EQ(p.live_awaited_match, 2u);
    write(end_record(""), true);
    // An end record without a reason gets this text in its place.
    EXPECT_STREQ(rp::replay_live_poll_end(), "the live match is over");
}

TEST_F(LiveReader, TheLiveResultCarriesTheStreamsFigures) {
    ReplayMatch m = rpt::sample_content(100, false).matches[0];
    m.ended = m.complete = true;
    m.winner = 0;
    m.score1 = 2;
    m.score2 = 1;
    // Without a final hash in the record, the verdict rests on the result and on the interval hash
    // at frame 60.
    m.hash_valid = false;
    InputsCoder coder;
    write_stream(cat({guard(), session({}), coder.run(0, frames_of(100, 0), frames_of(100, 0)),
                      hash_record(60, 0x77), match_record(0, m), end_record("session_end")}));
    const std::string result = (dir_ / "result.json").string();
    net_env_override_set("QV_REPLAY_RESULT", result.c_str());
    ASSERT_TRUE(rp::replay_live_open(path_));
    rp::replay_match_began(10);
    rp::replay_compare_hash(60, 0x77);
    // Winner and scores repeat the recorded ones, which the identical verdict below depends on.
    rp::replay_match_over("0", 2, 1, 80, false, 0, 90);
    rp::replay_playback_over("end of the recording");
    std::ifstream in(result);
    std::string json((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(json.find("\"identical\": true"), std::string::npos) << json;
    EXPECT_NE(
        json.find("\"live\": true, \"stream_end\": \"session_end\", \"stalls\": 0, \"stall_seconds\": 0.00, "
                  "\"uncompared\": 0, \"delay_avg\": -1.00, \"delay_max\": -1.00, \"received_frames\": 100"),
        std::string::npos)
        << json;
    // The end of the playback closes the stream itself; nobody else would until the next reset.
    EXPECT_EQ(rp::replay_playback().live_file, nullptr);
}

} // namespace
