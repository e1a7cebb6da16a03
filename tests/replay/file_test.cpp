// The replay file: payload round trips, the readers of every version, the refusals, the summary
// line, the quoting and the match digest.
#include <gtest/gtest.h>

#include "replay/match_record.h"
#include "replay/payload.h"
#include "replay/replay_file.h"
#include "replay/summary.h"
#include "replay_test_support.h"
#include "src/platform/zlib_codec.h"

namespace {

// Compresses whatever payload it is given into a sound stream, so damage inside the payload gets
// past the zlib check and reaches the payload reader.
std::vector<uint8_t> file_of(const std::vector<uint8_t>& payload) {
    ReplayFileParts parts;
    parts.summary = "{}\n";
    EXPECT_TRUE(zlib_deflate(payload.data(), payload.size(), &parts.compressed));
    return replay_file_bytes(parts);
}

struct RoundTrip {
    uint32_t frames;
    // Used twice: it puts names into the sample content and asks the file builder to write them.
    bool names;
};

class ReplayRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Builds a file from sample content, parses its bytes and compares the result with the source
// field by field.
TEST_P(ReplayRoundTrip, WrittenParsedEqual) {
    const RoundTrip& t = GetParam();
    ReplayContent c = rpt::sample_content(t.frames, t.names);
    rpt::ListSource src(c);
    ReplayFileParts parts;
    ASSERT_TRUE(replay_file_build(c, src, t.names, &parts));
    std::vector<uint8_t> file = replay_file_bytes(parts);
    // The usual first byte of a zlib stream: deflate with a 32 KiB window.
    ASSERT_EQ(parts.compressed[0], 0x78);
    ReplayContent back;
    std::string error;
    ASSERT_EQ(replay_file_parse(file.data(), file.size(), &back, &error), ReplayReadResult::OK) << error;
    // The parsed header carries the version the writer uses, whatever the sample said, and comes
    // back with empty build and created texts, so the expected header is adjusted before
    // comparing.
    ReplayHeader want = c.header;
    want.format_version = REPLAY_FORMAT_WRITTEN;
    want.build.clear();
    want.created.clear();
    EXPECT_EQ(back.header, want);
    EXPECT_EQ(back.matches, c.matches);
    EXPECT_EQ(back.sync_points, c.sync_points);
    EXPECT_EQ(back.hashes, c.hashes);
    EXPECT_EQ(back.p1_inputs, c.p1_inputs);
    EXPECT_EQ(back.p2_inputs, c.p2_inputs);
    EXPECT_EQ(parts.summary.find("\"names\""), t.names ? parts.summary.find("\"names\"") : std::string::npos);
    // The first line feed is also the last byte, so the summary is a single line. The reader needs
    // that, as the line feed is what separates the header from the data.
    EXPECT_EQ(parts.summary.find('\n'), parts.summary.size() - 1);
}

// The counts cover an empty replay, a single frame, both sides of 4096, and 12289 = 3 * 4096 + 1.
INSTANTIATE_TEST_SUITE_P(Frames, ReplayRoundTrip,
                         ::testing::Values(RoundTrip{0, true}, RoundTrip{1, true}, RoundTrip{4095, false},
                                           RoundTrip{4096, true}, RoundTrip{4097, false},
                                           RoundTrip{12289, true}));

// Three frames give 36 bytes, 12 planes of 3 bytes each, with one plane per input byte. The low
// button byte goes 1, 1, 3, so its plane holds the changes 1, 0, 2. The other planes stay zero
// because the first frame is compared with the neutral input, whose stick bytes are 0x80 too.
TEST(ReplayPayload, PlanesStoreTheChangeFromTheFrameBefore) {
    ReplayContent c;
    for (uint16_t b : {0x0001, 0x0001, 0x0003}) {
        c.p1_inputs.push_back({b, 0x80, 0x80, 0x80, 0x80});
        c.p2_inputs.push_back(NET_INPUT_NEUTRAL);
    }
    rpt::ListSource src(c);
    std::vector<uint8_t> planes(36);
    replay_planes_encode(src, 3, planes.data());
    std::vector<uint8_t> want(36, 0);
    want[0] = 0x01;
    want[2] = 0x02;
    EXPECT_EQ(planes, want);
}

// Readers of every version on the tests' own encoder, with the version's rules.
// Runs decoded one after another, each against the rows the one before left, equal the inputs
// whatever the cuts: inside a block, at its edges, across a cache stretch.
TEST(ReplayPayload, RunsDecodedInPiecesEqualTheInputs) {
    constexpr uint32_t kFrames = 2500;
    ReplayContent c;
    for (uint32_t f = 0; f < kFrames; ++f)
        for (int p = 0; p < 2; ++p) {
            // Every byte of both players changes, each at its own pace.
            const uint32_t x = (f / (1 + p)) * 2654435761u ^ (f / 3) * 40503u;
            const NetInput in{static_cast<uint16_t>(x), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 24),
                              static_cast<uint8_t>(f / 5 * 7), static_cast<uint8_t>(f * 13 + p)};
            (p ? c.p2_inputs : c.p1_inputs).push_back(in);
        }
    rpt::ListSource src(c);
    // Each row must add up to kFrames, for example 31 + 33 + 1100 + 1 + 1335 = 2500, because the
    // decoded lists are compared with the complete inputs.
    const std::vector<std::vector<uint32_t>> cuts = {
        {kFrames}, {31, 33, 1100, 1, 1335}, {32, 32, 960, 1025, 451}, {1, 1023, 1, 1475}};
    for (const std::vector<uint32_t>& runs : cuts) {
        // Encoder and decoder each carry their own last row from run to run, starting at neutral.
        // They are declared outside the run loop since a reset between runs would make the next
        // run's first row a change from the wrong input.
        NetInput coded[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL}, decoded[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL};
        ReplayInputList p1, p2;
        uint32_t first = 0;
        for (uint32_t n : runs) {
            std::vector<uint8_t> planes(size_t{n} * REPLAY_PLANES);
            replay_planes_encode_run(src, first, n, coded, planes.data());
            // Fresh for each run. The decoder sums every plane while decoding, and plane k
            // occupies the n bytes from k * n, so each sum must match a separate pass over that
            // stretch.
            ZlibAdler sums[REPLAY_PLANES];
            replay_planes_decode_run(planes.data(), n, decoded, &p1, &p2, sums);
            for (size_t k = 0; k < REPLAY_PLANES; ++k)
                EXPECT_EQ(sums[k].value(), zlib_adler32(planes.data() + k * n, n)) << "plane " << k;
            first += n;
        }
        EXPECT_EQ(p1, c.p1_inputs) << runs.size() << " runs";
        EXPECT_EQ(p2, c.p2_inputs) << runs.size() << " runs";
        // The carried rows must end up as the last frame, ready for a run that would follow.
        EXPECT_EQ(decoded[0], c.p1_inputs.back());
        EXPECT_EQ(decoded[1], c.p2_inputs.back());
    }
}

// Encodes the same content once per version and checks that whatever a version does not carry
// reads back as off, while inputs and sync points survive in all nine.
TEST(ReplayPayload, ReadsEveryVersion) {
    for (uint32_t v = 1; v <= 9; ++v) {
        SCOPED_TRACE(v);
        ReplayContent c = rpt::sample_content(300, true);
        c.matches[0].rules = REPLAY_RULE_TRAINING | REPLAY_RULE_SKIP_AFTER_ROUND | REPLAY_RULE_SKIP_INTRO;
        // The flags stay 0xF throughout, so a field that differs below differs because of the
        // version alone.
        std::vector<uint8_t> p = rpt::payload(c, v, 0xF);
        ReplayContent back;
        std::string error;
        ASSERT_TRUE(replay_payload_parse(p.data(), p.size(), &back, &error)) << error;
        const ReplayMatch& m = back.matches[0];
        EXPECT_EQ(back.header.format_version, v);
        EXPECT_EQ(back.header.per_match_select_seed, v >= 4);
        EXPECT_EQ(back.header.unlocks_open, v >= 4);
        EXPECT_EQ(back.header.mixed_edition, v >= 9);
        EXPECT_EQ(m.costumes_present, v >= 3);
        // Rule bits arrived one version at a time: none before 5, then 1, then 3, and the full 7
        // from version 7 on. Bits set in the content but unknown to its version are dropped.
        uint32_t rules = v < 5 ? 0 : v == 5 ? 1 : v == 6 ? 3 : 7;
        EXPECT_EQ(m.rules, rules);
        EXPECT_EQ(m.select_start_filter, v >= 7);
        EXPECT_EQ(m.throw_break, v >= 8);
        EXPECT_EQ(back.p1_inputs, c.p1_inputs);
        EXPECT_EQ(back.sync_points, c.sync_points);
    }
}

TEST(ReplayPayload, VersionOneDerivesTheLastFrame) {
    struct Case {
        bool rollback;
        int32_t rb_delay;
        uint32_t delay, frames, last;
    };
    // The last frame is frames - 1 - delay: with rollback, 100 - 1 - 2 = 97. A rollback delay of
    // -1 falls back to the input delay, 100 - 1 - 3 = 96. Without rollback the input delay counts,
    // and 3 - 1 - 3 would be negative, so it stops at 0.
    for (const Case& k : {Case{true, 2, 3, 100, 97}, Case{true, -1, 3, 100, 96}, Case{false, 2, 3, 3, 0}}) {
        ReplayContent c = rpt::sample_content(k.frames, false);
        c.header.rollback_delay = k.rb_delay;
        c.header.input_delay = k.delay;
        // Left open, because the end of an ended match can raise the last frame and would hide the
        // derived value.
        c.matches[0].ended = false;
        std::vector<uint8_t> p = rpt::payload(c, 1, k.rollback ? 1 : 0);
        ReplayContent back;
        std::string error;
        ASSERT_TRUE(replay_payload_parse(p.data(), p.size(), &back, &error)) << error;
        EXPECT_EQ(back.header.last_frame, k.last);
    }
}

TEST(ReplayPayload, AnEndedMatchRaisesTheLastFrameBelowFrames) {
    ReplayContent c = rpt::sample_content(100, false);
    c.header.last_frame = 10;
    c.matches[0].end = 50;
    std::vector<uint8_t> p = rpt::payload(c, 8, 0);
    ReplayContent back;
    std::string error;
    ASSERT_TRUE(replay_payload_parse(p.data(), p.size(), &back, &error));
    EXPECT_EQ(back.header.last_frame, 50u);
    // An end equal to the frame count is not below it, so it is ignored and the header's 10
    // stands, whereas the end of 50 raised it.
    c.matches[0].end = 100;
    p = rpt::payload(c, 8, 0);
    ASSERT_TRUE(replay_payload_parse(p.data(), p.size(), &back, &error));
    EXPECT_EQ(back.header.last_frame, 10u);
}

// Damaged files and payloads: each refused with its message, nothing read past the bytes.
struct Damage {
    const char* name;
    // A function rather than the bytes, so each file, some of them with very large tables, is
    // built when its case runs.
    std::function<std::vector<uint8_t>()> make;
    // Compared in full, so a file refused by some other check than the intended one fails the
    // test.
    const char* message;
};

// Edits the content before it is encoded, so counts and fields agree with each other except where
// a case spoils them. frames_field is 64 bits wide so that a written count of 0xFFFFFFFF stays
// distinct from the default of -1.
std::vector<uint8_t> sample_payload(std::function<void(ReplayContent&)> edit = {}, uint32_t version = 8,
                                    int64_t frames_field = -1) {
    ReplayContent c = rpt::sample_content(50, true);
    if (edit) edit(c);
    return rpt::payload(c, version, 0, frames_field);
}

// The cases run from the outside in: magic, line feed, zlib stream, payload magic and version,
// header, tables, inputs. The count 0x15555556 is chosen for its product: times 12 planes it is
// 0x100000008, which wraps to 8 in 32 bits, so a size check done in 32 bits would accept it.
std::vector<Damage> damages() {
    auto good = [] { return file_of(sample_payload()); };
    return {
        {"empty", [] { return std::vector<uint8_t>{}; }, "not a QVRA replay"},
        {"wrong magic",
         [] { return std::vector<uint8_t>{'Q', 'V', 'R', 'E', 'P', 'L', 'A', 'Y', ' ', '2', '\n', '{'}; },
         "not a QVRA replay"},
        {"no line feed",
         [] {
             // A correct magic and the start of a summary, but no line feed to say where the data
             // begins.
             std::vector<uint8_t> f(REPLAY_FILE_MAGIC, REPLAY_FILE_MAGIC + REPLAY_FILE_MAGIC_BYTES);
             f.push_back('{');
             return f;
         },
         "no data after the header"},
        {"cut zlib",
         [good] {
             std::vector<uint8_t> f = good();
             // Takes away the 4-byte Adler-32 trailer and the 5 bytes of stream before it.
             f.resize(f.size() - 9);
             return f;
         },
         "the data is damaged"},
        {"flipped zlib",
         [good] {
             std::vector<uint8_t> f = good();
             // This byte lies in the Adler-32 trailer, so the data still inflates and the checksum
             // is what refuses it.
             f[f.size() - 2] ^= 0x40;
             return f;
         },
         "the data is damaged"},
        {"not a payload",
         [] {
             // The stream itself is sound here, so the refusal has to come from the payload's own
             // magic.
             return file_of({'Q', 'V', 'R', 'X', 1, 0, 0, 0});
         },
         "not a replay payload"},
        {"version 10", [] { return file_of(sample_payload({}, 10)); },
         "replay format 10 (this game reads 1 to 9)"},
        {"version 0", [] { return file_of(sample_payload({}, 0)); },
         "replay format 0 (this game reads 1 to 9)"},
        {"cut before the rollback delay",
         [] {
             std::vector<uint8_t> p = sample_payload();
             p.resize(22);
             return file_of(p);
         },
         "broken header (player side)"},
        {"slot 2", [] { return file_of(sample_payload([](ReplayContent& c) { c.header.slot = 2; })); },
         "broken header (player side)"},
        {"input delay 31",
         [] { return file_of(sample_payload([](ReplayContent& c) { c.header.input_delay = 31; })); },
         "broken header (input delay)"},
        {"rollback delay -2",
         [] { return file_of(sample_payload([](ReplayContent& c) { c.header.rollback_delay = -2; })); },
         "broken header (input delay)"},
        {"rollback delay 31",
         [] { return file_of(sample_payload([](ReplayContent& c) { c.header.rollback_delay = 31; })); },
         "broken header (input delay)"},
        {"10,001 matches",
         [] {
             return file_of(sample_payload([](ReplayContent& c) { c.matches.resize(10001, c.matches[0]); }));
         },
         "broken match table"},
        {"p1 = 36", [] { return file_of(sample_payload([](ReplayContent& c) { c.matches[0].p1 = 36; })); },
         "broken match table"},
        {"p1 = -1", [] { return file_of(sample_payload([](ReplayContent& c) { c.matches[0].p1 = -1; })); },
         "broken match table"},
        {"stage 35",
         [] { return file_of(sample_payload([](ReplayContent& c) { c.matches[0].stage = 35; })); },
         "broken match table"},
        {"100,001 sync points",
         [] {
             return file_of(
                 sample_payload([](ReplayContent& c) { c.sync_points.resize(100001, c.sync_points[0]); }));
         },
         "broken sync point table"},
        {"inputs a byte short",
         [] {
             std::vector<uint8_t> p = sample_payload();
             // The planes end the payload, so one byte less leaves fewer than the frame count
             // calls for.
             p.pop_back();
             return file_of(p);
         },
         "the file is cut short"},
        {"frames = 0x15555556", [] { return file_of(sample_payload({}, 8, 0x15555556)); },
         "the file is cut short"},
        {"frames = 0xFFFFFFFF", [] { return file_of(sample_payload({}, 8, 0xFFFFFFFF)); },
         "the file is cut short"},
        {"no match", [] { return file_of(sample_payload([](ReplayContent& c) { c.matches.clear(); })); },
         "no match in it"},
    };
}

TEST(ReplayFile, DamagedFilesAreRefused) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> f = d.make();
        ReplayContent back;
        std::string error;
        EXPECT_EQ(replay_file_parse(f.data(), f.size(), &back, &error), ReplayReadResult::FAILED);
        EXPECT_EQ(error, d.message);
    }
}

// The accepted side of two limits: 10,000 matches where 10,001 are refused, and -1 as a valid
// stage although it is refused as p1.
TEST(ReplayFile, TenThousandMatchesAndStageMinusOnePass) {
    std::vector<uint8_t> f = file_of(sample_payload([](ReplayContent& c) {
        // Set before the resize, which copies the first match, so all 10,000 have stage -1.
        c.matches[0].stage = -1;
        c.matches.resize(10000, c.matches[0]);
    }));
    ReplayContent back;
    std::string error;
    ASSERT_EQ(replay_file_parse(f.data(), f.size(), &back, &error), ReplayReadResult::OK) << error;
    EXPECT_EQ(back.matches.size(), 10000u);
}

TEST(ReplayFile, TrailingBytesAfterTheInputsAreAccepted) {
    std::vector<uint8_t> p = sample_payload();
    p.insert(p.end(), {1, 2, 3});
    std::vector<uint8_t> f = file_of(p);
    ReplayContent back;
    std::string error;
    EXPECT_EQ(replay_file_parse(f.data(), f.size(), &back, &error), ReplayReadResult::OK) << error;
}

// The stream's Adler-32 is checked over the whole payload, which the opener sums in pieces while
// it decodes: a payload changed anywhere under the original's trailer is damaged, even where the
// change alone would parse or would be refused for another reason.
TEST(ReplayFile, APayloadThatIsNotItsStreamsOwnIsDamaged) {
    std::vector<uint8_t> p = sample_payload();
    p.insert(p.end(), {1, 2, 3});
    // Where the planes begin, counted back from the end: 3 trailing bytes, then 50 frames with one
    // byte for each plane.
    const size_t planes = p.size() - 3 - 50 * REPLAY_PLANES;
    const std::vector<uint8_t> good = file_of(p);
    struct Change {
        const char* name;
        // An offset equal to the payload size means that nothing is changed.
        size_t at;
        // What the change is refused for under a correct checksum, or null where the changed
        // payload parses.
        const char* message;
    };
    for (const Change& k : {Change{"unchanged", p.size(), nullptr}, Change{"a hash", planes - 1, nullptr},
                            Change{"the first plane", planes, nullptr},
                            Change{"the last plane", planes + 50 * REPLAY_PLANES - 1, nullptr},
                            Change{"a trailing byte", p.size() - 1, nullptr},
                            Change{"the slot", 12, "broken header (player side)"}}) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> changed = p;
        if (k.at < changed.size()) changed[k.at] ^= 0x02;
        std::vector<uint8_t> f = file_of(changed);
        // The last four bytes of the file are the stream's Adler-32. With the original's sum in
        // place, any changed byte must show up as damage, even the slot, which has a message of
        // its own.
        std::copy(good.end() - 4, good.end(), f.end() - 4); // the original's trailer
        ReplayContent back;
        std::string error;
        const bool same = k.at >= p.size();
        EXPECT_EQ(replay_file_parse(f.data(), f.size(), &back, &error),
                  same ? ReplayReadResult::OK : ReplayReadResult::FAILED);
        if (!same) {
            EXPECT_EQ(error, "the data is damaged");
        }
        // Under its own trailer the same change parses, or is refused for what it is.
        f = file_of(changed);
        // The second parse proves that the checksum alone caused the first refusal, since the
        // changed bytes are the same in both.
        const ReplayReadResult own = replay_file_parse(f.data(), f.size(), &back, &error);
        if (k.message) {
            EXPECT_EQ(error, k.message);
        } else {
            EXPECT_EQ(own, ReplayReadResult::OK) << error;
        }
    }
}

// A small file whose stream inflates past the bound is refused without holding it whole.
TEST(ReplayFile, InflatingPastTheBoundIsDamaged) {
    std::vector<uint8_t> p = sample_payload();
    // Adds 4 MiB of zeros after the inputs. Trailing bytes are accepted, so size is all that can
    // be held against this payload, and zeros compress well enough to keep the file under 64 KiB.
    p.resize(p.size() + (4u << 20), 0);
    std::vector<uint8_t> f = file_of(p);
    ASSERT_LT(f.size(), 64u * 1024);
    ReplayContent back;
    std::string error;
    EXPECT_EQ(replay_file_parse(f.data(), f.size(), &back, &error, 1u << 20), ReplayReadResult::FAILED);
    EXPECT_EQ(error, "the data is damaged");
    // The same file passes with a bound of 8 MiB, so the refusal above was due to the 1 MiB bound.
    EXPECT_EQ(replay_file_parse(f.data(), f.size(), &back, &error, 8u << 20), ReplayReadResult::OK) << error;
}

TEST(ReplayFile, ALiveStreamIsHandedOn) {
    std::vector<uint8_t> f(REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC + REPLAY_LIVE_MAGIC_BYTES);
    ReplayContent back;
    std::string error;
    // The magic alone is enough: a live stream gets its own result instead of being refused as a
    // broken file.
    EXPECT_EQ(replay_file_parse(f.data(), f.size(), &back, &error), ReplayReadResult::LIVE);
}

TEST(ReplayFile, AMissingFileCannotBeOpened) {
    ReplayContent back;
    std::string error;
    EXPECT_EQ(replay_file_read("no/such/replay.qvreplay", &back, &error), ReplayReadResult::FAILED);
    EXPECT_EQ(error, "the file cannot be opened");
}

TEST(ReplayJson, QuoteEscapesQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string in, out;
    };
    for (const Case& k : {Case{"", "\"\""}, Case{"a\"b", "\"a\\\"b\""}, Case{"a\\b", "\"a\\\\b\""},
                          Case{std::string("\x00\n\x1f", 3), "\"\\u0000\\u000a\\u001f\""},
                          Case{"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""}})
        EXPECT_EQ(replay_json_quote(k.in), k.out);
}

TEST(ReplayJson, SummaryLineMembers) {
    ReplayContent c = rpt::sample_content(100, true);
    // Packs three values: bit 0 marks training, the byte from bit 8 holds 5 and the byte from bit
    // 16 holds 200. The line shows the last two as life 10 and 150, the first raised and the
    // second lowered.
    c.matches[0].rules = (5u << 8) | (200u << 16) | 1;
    // A second match without a result, to see the winner and the end time written as null rather
    // than left out.
    ReplayMatch open = c.matches[0];
    open.ended = false;
    open.hash_valid = false;
    open.rules = 0;
    open.reason = "quit";
    open.ended_at.clear();
    c.matches.push_back(open);
    // The first number is the match, counted from 1, so 77 must appear under the second match and
    // not beside the 20 of the first.
    c.round_marks.push_back({2, 77});
    std::string line = replay_summary_line(c, 100, true);
    // rfind with position 0 can match only at the start, so this tests the beginning of the line.
    EXPECT_EQ(line.rfind("{\"format\": 8, \"build\": \"qvra test build\", ", 0), 0u) << line;
    EXPECT_NE(line.find("\"mode\": \"rollback\", \"slot\": 1, \"delay\": 2, \"rb_delay\": 3"),
              std::string::npos);
    EXPECT_NE(line.find("\"frames\": 100, \"last_frame\": 99, \"hash_every\": 60, \"sync_points\": 2"),
              std::string::npos);
    EXPECT_NE(line.find("\"unlocks\": \"open\", \"matches\": [{\"n\": 1"), std::string::npos);
    EXPECT_NE(line.find("\"winner\": 1, \"score\": [1, 2]"), std::string::npos);
    EXPECT_NE(line.find("\"round_marks\": [20], \"training\": true, \"life\": [10, 150]"), std::string::npos);
    EXPECT_NE(line.find("\"hash\": \"0123456789abcdef\""), std::string::npos);
    EXPECT_NE(line.find("{\"n\": 2"), std::string::npos);
    EXPECT_NE(line.find("\"winner\": null"), std::string::npos);
    // With rules at 0, the training and life members are absent between the round marks and the
    // reason.
    EXPECT_NE(line.find("\"round_marks\": [77], \"reason\": \"quit\""), std::string::npos);
    EXPECT_NE(line.find("\"ended\": null, \"names\": [\"Ansel \\\"the\\\" Quill\", \"Brin\\\\Tarrow\"]"),
              std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 3), "]}\n");
}

// A build text of any length gives one line, its first 64 bytes shown, never half a character.
TEST(ReplayJson, ALongBuildTextIsCutNotTheLine) {
    ReplayContent c = rpt::sample_content(10, false);
    // The two-byte character takes bytes 64 and 65, so a cut at exactly 64 would split it; the
    // text must stop at 63. The 600 line feeds behind it would lengthen the line a great deal if
    // they were escaped and kept.
    c.header.build = std::string(63, 'b') + "\xc3\xa9" + std::string(600, '\n');
    std::string line = replay_summary_line(c, 10, false);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("\"build\": \"" + std::string(63, 'b') + "\", "), std::string::npos);
    EXPECT_NE(line.find("\"matches\": [{"), std::string::npos);
}

// The digest identifies a match by how it was set up, so two records of it with different outcomes
// still agree.
TEST(ReplayDigest, IgnoresTheResultAndFollowsTheIdentity) {
    ReplayContent c = rpt::sample_content(100, true);
    uint64_t d = replay_match_digest(c, 1);
    EXPECT_NE(d, 0u);
    // Matches count from 1. With one match in the content, 0 and 2 are out of range and give 0,
    // which is why a real digest is expected to differ from 0.
    EXPECT_EQ(replay_match_digest(c, 0), 0u);
    EXPECT_EQ(replay_match_digest(c, 2), 0u);
    ReplayContent result = c;
    result.matches[0].winner = 0;
    result.matches[0].score1 = 9;
    result.matches[0].hash = 1;
    result.matches[0].end = 3;
    result.matches[0].ended = false;
    EXPECT_EQ(replay_match_digest(result, 1), d);
    for (auto edit : std::vector<std::function<void(ReplayContent&)>>{
             [](ReplayContent& x) { x.header.seed ^= 1; }, [](ReplayContent& x) { x.matches[0].start++; },
             [](ReplayContent& x) { x.matches[0].name1 = "x"; },
             [](ReplayContent& x) { x.matches[0].rules ^= 1; }}) {
        // Each edit starts from a fresh copy, so a changed digest can be put down to that one
        // field.
        ReplayContent x = c;
        edit(x);
        EXPECT_NE(replay_match_digest(x, 1), d);
    }
}

} // namespace
