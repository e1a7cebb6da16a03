/*
 * Checks what a hooked session leaves behind: the match result as a JSON object, the exit code of
 * a fatal end, state and memory dumps, and the screenshot request file. Tests set the shared
 * globals hook_settings, hook_match and hook_fbc, call one hook function, then compare the
 * captured log, the files in a temporary folder or the child's exit code. Because those globals
 * outlive a test, the fixture resets the ones used here before each body. Tests that poke guest
 * memory write zeros back themselves.
 */
#include "src/platform/result_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "hook_test_support.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "test_support.h"

namespace {

// Runs `body` with the working folder at `dir`, then puts the old one back.
void in_folder(const std::filesystem::path& dir, const std::function<void()>& body) {
    // Memory dumps are looked up by bare file name in the test's folder, so the working folder
    // decides where they land. It is process-wide state, hence the return to the old one once the
    // body is done.
    auto old = std::filesystem::current_path();
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    body();
    std::filesystem::current_path(old);
}

// Puts the settings, match record and hash ring into a known state around each test, so the tests
// can run in any order.
class ResultFiles : public testing::Test {
  protected:
    void SetUp() override {
        // Tests poke guest words through hook_addrs, so the guest memory and the address map are
        // both prepared before a body runs.
        test_guest_memory();
        hook_map_addresses();
        hook_settings = NetHookSettings{};
        hook_match.match_id.clear();
        hook_match.last_reported_id.clear();
        hook_match.result_file.clear();
        hook_match.result = HookPendingResult{};
        // Reported frame counts are measured from this frame, so a value left over from another
        // test would shift them.
        hook_match.match_start_frame = 0;
        hook_match.match_begun = false;
        hook_fbc.cross_program = false;
        hook_fbc.unresolved_items = 0;
    }
    void TearDown() override {
        hook_settings = NetHookSettings{};
        hook_match.result_file.clear();
        // A slot filled by the state file test would otherwise still count as a held frame in a
        // later test.
        for (HookHashSlot& s : hook_fbc.hash_ring)
            s = HookHashSlot{};
    }
};

// Compares whole strings, because key order, spacing and the presence of optional keys are all
// part of the format.
TEST_F(ResultFiles, ResultObjectsKeepTheirMembersInOrder) {
    struct Case {
        const char* label;
        // In order: winner text, both scores, reason or null, frame count, whether a hash is
        // known, the hash, and a last number (950, 61) that appears nowhere in the expected
        // object.
        HookResult r;
        const char* id;
        uint32_t desync;
        double fps;
        const char* want;
    };
    // The slash and space in "A/B c" become underscores while "m-1.x" keeps its dash and dot, and
    // an empty id gives a bare null. Reason, hash and fps are left out when null, unknown or 0.
    // The hash is padded to 16 hex digits, and 59.94 is cut to one decimal as 59.9.
    const Case cases[] = {
        {"id cleaned, P1 ahead",
         {"0", 2, 1, nullptr, 900, false, 0, 950},
         "A/B c",
         0,
         0,
         "{\"match\": \"A_B_c\", \"winner\": 0, \"score\": [2, 1], \"desync\": 0, \"frames\": 900}"},
        {"empty id, draw, hash and fps",
         {"null", 1, 1, nullptr, 60, true, 0xABCDEF, 61},
         "",
         3,
         59.94,
         "{\"match\": null, \"winner\": null, \"score\": [1, 1], \"desync\": 3, \"frames\": 60, "
         "\"hash\": \"0000000000abcdef\", \"fps\": 59.9}"},
        {"a reason",
         {"null", 0, 0, "no_peer", 0, false, 0, 0},
         "m-1.x",
         0,
         0,
         "{\"match\": \"m-1.x\", \"winner\": null, \"score\": [0, 0], \"reason\": \"no_peer\", \"desync\": "
         "0, "
         "\"frames\": 0}"},
        {"a reason that would break the object",
         {"1", 0, 2, "a\"b\\c", 5, false, 0, 5},
         "x",
         0,
         0,
         "{\"match\": \"x\", \"winner\": 1, \"score\": [0, 2], \"reason\": \"a\\\"b\\\\c\", \"desync\": 0, "
         "\"frames\": 5}"},
    };
    // The label names the failing row, since one EXPECT serves the whole table.
    for (const Case& c : cases)
        EXPECT_EQ(hook_result_json(c.r, c.id, c.desync, c.fps), c.want) << c.label;
    // Worst case for length: 2000 quotes would double to 4000 characters when escaped, and 1e300
    // has 301 digits in fixed notation. The object has to stay within HOOK_RESULT_MAX and still
    // end in its closing brace, so cutting the finished text at the limit would not do.
    std::string hostile(2000, '"');
    HookResult r = {"null", UINT32_MAX, UINT32_MAX, hostile.c_str(), UINT32_MAX, true, UINT64_MAX, 0};
    std::string object = hook_result_json(r, hostile, UINT32_MAX, 1e300);
    EXPECT_LE(object.size(), HOOK_RESULT_MAX) << "hostile texts";
    EXPECT_EQ(object.back(), '}') << object;
}

// Follows a pending result through the log, the file and the match record, then checks that a
// second write finds nothing to do.
TEST_F(ResultFiles, PendingResultReplacesTheResultFile) {
    auto dir = test_temp_dir("qv_result");
    std::filesystem::create_directories(dir);
    auto file = dir / "result.json";
    {
        // An existing file makes the write prove that it replaces the contents instead of
        // appending or stopping at the taken name.
        std::ofstream old(file, std::ios::binary);
        old << "old";
    }
    hook_match.result_file = file.string();
    hook_match.match_id = "M 7";
    // The result below is taken at frame 700, so the object must say 700 - 100 = 600 frames.
    hook_match.match_start_frame = 100;
    struct Case {
        uint8_t p1, p2;
        const char* winner;
    };
    // The winner is derived from the rounds: 2-0 gives 0, 1-2 gives 1, and equal scores give null.
    for (Case c : {Case{2, 0, "0"}, Case{1, 2, "1"}, Case{1, 1, "null"}}) {
        // Filled anew in each pass because writing clears the pending flag.
        hook_match.result = {true, 700, c.p1, c.p2, 0x1234, true, 0};
        std::string err = capturing([] { hook_pending_result_write(); });
        std::string want = std::string("{\"match\": \"M_7\", \"winner\": ") + c.winner + ", \"score\": [" +
                           std::to_string(c.p1) + ", " + std::to_string(c.p2) +
                           "], \"desync\": 0, \"frames\": 600, \"hash\": \"0000000000001234\"}";
        EXPECT_NE(err.find("result: " + want), std::string::npos) << err;
        EXPECT_EQ(test_read_file(file), want);
        EXPECT_FALSE(hook_match.result.pending);
        // The record keeps the raw id with its space; the cleaned "M_7" exists only in the output.
        EXPECT_EQ(hook_match.last_reported_id, "M 7");
    }
    // No temporary file may stay beside the result once it has been replaced.
    EXPECT_FALSE(std::filesystem::exists(dir / "result.json.tmp"));
    EXPECT_EQ(count_lines_with(capturing([] { hook_pending_result_write(); }), "result:"), 0)
        << "none pending";
}

// Covers a session that ends in mid-match: first an unfinished match, then a repeated end, then a
// match the game has already decided.
TEST_F(ResultFiles, ResultAtEndReportsTheMatchInProgressOnce) {
    game_poke32(hook_addrs.match_decided, 0);
    // Pokes are stored big-endian, so 0x01000000 puts the value 1 in the byte at the address
    // itself. That is why the scores read 1 and 2.
    game_poke32(hook_addrs.rounds_p1, 0x01000000);
    game_poke32(hook_addrs.rounds_p2, 0x02000000);
    hook_match.match_id = "s1";
    hook_match.last_reported_id = "s0";
    // The current frame lies before the start frame, 50 against 80. The report must give 0 frames,
    // not an unsigned difference that wraps around.
    hook_fbc.frame = 50;
    hook_match.match_start_frame = 80;
    std::string err = capturing([] { hook_session_result_at_end("peer_quit"); });
    EXPECT_NE(
        err.find(
            "result: {\"match\": \"s1\", \"winner\": null, \"score\": [1, 2], \"reason\": \"peer_quit\", "
            "\"desync\": 0, \"frames\": 0}"),
        std::string::npos)
        << err;
    // Match "s1" has been reported by now, so a second end with another reason stays silent.
    EXPECT_EQ(count_lines_with(capturing([] { hook_session_result_at_end("again"); }), "result:"), 0);
    // The id is still "s1", but a match that has begun is reported again. The round words still
    // hold 1 and 2, yet a decided match gives 0-0, and the length is 90 - 80 = 10 frames.
    game_poke32(hook_addrs.match_decided, 0x01000000);
    hook_match.match_begun = true;
    hook_fbc.frame = 90;
    err = capturing([] { hook_session_result_at_end("x"); });
    EXPECT_NE(err.find("\"score\": [0, 0], \"reason\": \"x\", \"desync\": 0, \"frames\": 10}"),
              std::string::npos)
        << "a decided match scores 0-0: " << err;
    // Guest memory is shared between tests, so this match must not be left in it.
    game_poke32(hook_addrs.rounds_p1, 0);
    game_poke32(hook_addrs.rounds_p2, 0);
    game_poke32(hook_addrs.match_decided, 0);
}

// Ties each reason to its process exit code, which a launching program can act on: 4 for a session
// that never got going, 5 for differing builds, 3 for a peer that quit.
TEST_F(ResultFiles, FatalEndsExitWithTheReasonsCode) {
    struct Case {
        const char* reason;
        int code;
    };
    for (Case c : {Case{"no_peer", 4}, Case{"rejected", 4}, Case{"start_timeout", 4}, Case{"bind_failed", 4},
                   Case{"build_mismatch", 5}, Case{"peer_quit", 3}}) {
        EXPECT_EQ(hook_fatal_exit_code(c.reason), c.code) << c.reason;
        // EXPECT_EXIT runs the call in a child process, so the loop goes on after each exit. The
        // expected text is a regular expression, hence the escaped brackets.
        EXPECT_EXIT(hook_session_fatal(c.reason), testing::ExitedWithCode(c.code),
                    std::string("the session cannot go on \\(") + c.reason + "\\)")
            << c.reason;
    }
}

TEST_F(ResultFiles, ASecondFatalEndReturnsWhenAsked) {
    // Code 9 would show that the call came back. "first" is not one of the reasons with a code of
    // its own, so it ends with 3.
    EXPECT_EXIT(
        {
            hook_session_fatal_end("first", true); // ends the process
            std::_Exit(9);
        },
        testing::ExitedWithCode(3), "");
    // The latch is set inside the child, so the parent's copy stays clear. Code 6 means the call
    // returned 0 to its thread, and 8 means it returned something else.
    EXPECT_EXIT(
        {
            hook_fbc.exit_latch = 1;
            std::_Exit(hook_session_fatal_from_thread("late") == 0 ? 6 : 8);
        },
        testing::ExitedWithCode(6), "")
        << "the process is already ending";
}

// A reader of a state dump finds each range by its offset, so the offsets must be the running sum
// of the lengths before them.
TEST_F(ResultFiles, RegionsJsonOffsetsSumToItsBytes) {
    hook_settings.hash = hook_builtin_ranges(HOOK_HASH_RANGES);
    // Range texts are hexadecimal: 10090000:10 is address 269025280 and length 16, the decimal
    // numbers expected in the JSON below.
    hook_settings.skips = hook_parse_ranges("10090000:10");
    std::string json = hook_state_regions_json(0x42);
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), '\n');
    EXPECT_EQ(json.rfind("{\"schema\":1,\"program\":", 0), 0u) << json;
    EXPECT_NE(json.find("\"mixed\":false,\"unresolved_state_items\":0,\"custom_ranges\":false,"
                        "\"hash\":\"0000000000000042\""),
              std::string::npos)
        << json;
    // Captures offset, address, length and us_address, in that order, from each listed range.
    std::regex range("\\{\"offset\":(\\d+),\"address\":(\\d+),\"length\":(\\d+),\"us_address\":(\\d+)");
    uint64_t expect_offset = 0;
    int count = 0;
    for (std::sregex_iterator it(json.begin(), json.end(), range), end; it != end; ++it, ++count) {
        EXPECT_EQ(std::stoull((*it)[1]), expect_offset) << count;
        EXPECT_EQ((*it)[2], (*it)[4]) << "the reference build lists its own addresses";
        expect_offset += std::stoull((*it)[3]);
    }
    // Also catches a pattern that matches nothing, which would let the loop pass without checking
    // a single range. A change to the built-in hash ranges has to update this number.
    EXPECT_EQ(count, 13);
    // The total equals the sum of the listed lengths; the skipped 16 bytes are listed apart and
    // not taken off.
    EXPECT_NE(json.find("\"skips\":[{\"address\":269025280,\"length\":16}],\"bytes\":" +
                        std::to_string(expect_offset) + "}"),
              std::string::npos)
        << json;
}

// The ring reuses its slots, so a frame's state can be written only until a newer frame takes the
// slot.
TEST_F(ResultFiles, StateFilesOnlyForFramesTheRingStillHolds) {
    auto dir = test_temp_dir("qv_state");
    std::filesystem::create_directories(dir);
    std::string prefix = (dir / "np_hash").string();
    // The index is the frame modulo the ring size and the tag is the frame plus one, 71 for frame
    // 70. Frame 6 would need tag 7, so its request must not write frame 70's bytes under the wrong
    // name.
    HookHashSlot& slot = hook_fbc.hash_ring[70 % HOOK_HASH_RING];
    slot.tag = 71;
    slot.bytes = {1, 2, 3};
    slot.regions_json = "{}\n";
    hook_state_file_write(prefix.c_str(), 6); // 64 frames older: same slot, other tag
    EXPECT_FALSE(std::filesystem::exists(dir / "np_hash_f000006.bin"));
    hook_state_file_write(prefix.c_str(), 70);
    EXPECT_EQ(test_read_file(dir / "np_hash_f000070.bin"), std::string("\1\2\3"));
    EXPECT_EQ(test_read_file(dir / "np_hash_f000070.regions.json"), "{}\n");
}

// Dumps are made in whole 0x1000-byte pages, and a page that cannot be read must neither stop the
// dump nor shift the bytes after it.
TEST_F(ResultFiles, MemoryDumpsWriteWholePagesAndZerosForClosedOnes) {
    constexpr uint32_t kAt = 0x10700000;
    game_poke32(kAt, 0x11223344);
    // A nonzero value goes in before the page is closed, so zeros in the dump show that the page
    // was not read.
    game_poke32(kAt + 0x1000, 0x55667788);
    ASSERT_TRUE(host_vm_protect(vm_base + kAt + 0x1000, 0x1000, HOST_PROT_NONE));
    hook_settings.dump_frames = {12};
    // Lengths are hexadecimal and rounded up to pages: 0x1800 becomes 0x2000 and 0x10 becomes
    // 0x1000.
    hook_settings.dump_ranges = hook_parse_ranges("10700000:1800,10780000:10");
    auto dir = test_temp_dir("qv_dump");
    std::string err;
    in_folder(dir, [&] {
        err = capturing([] {
            // Frame 11 is not in dump_frames, so the two calls together may log just one dump.
            hook_memory_dump(11);
            hook_memory_dump(12);
        });
    });
    // Access must return before the poke at the end of this test writes to the page again.
    ASSERT_TRUE(host_vm_protect(vm_base + kAt + 0x1000, 0x1000, HOST_PROT_READWRITE));
    EXPECT_EQ(count_lines_with(err, "memory dumped"), 1) << err;
    EXPECT_NE(err.find("frame 12: memory dumped (2 range(s))"), std::string::npos) << err;
    std::string first = test_read_file(dir / "np_dump_f000012_10700000.bin");
    ASSERT_EQ(first.size(), 0x2000u);
    // The poked word appears with its high byte first, the guest's byte order.
    EXPECT_EQ(first.substr(0, 4), std::string("\x11\x22\x33\x44"));
    EXPECT_EQ(first.substr(0x1000), std::string(0x1000, '\0')) << "a closed page reads as zeros";
    std::string untouched = test_read_file(dir / "np_dump_f000012_10780000.bin");
    EXPECT_EQ(untouched, std::string(0x1000, '\0'));
    game_poke32(kAt, 0);
    game_poke32(kAt + 0x1000, 0);
}

// The request file holds the frame number as text and lives for 30 frames: asked for at frame 5,
// it is still there at 34 and gone at 35. The stored request then returns to -1, meaning none.
TEST_F(ResultFiles, ScreenshotRequestIsWrittenThenDeleted) {
    auto dir = test_temp_dir("qv_shot");
    std::filesystem::create_directories(dir);
    auto gate = dir / "shot.req";
    hook_settings.shot_gate = gate.string();
    hook_settings.shot_frames = {5};
    std::string err = capturing([] { hook_screenshot_request(5); });
    EXPECT_NE(err.find("frame 5: screenshot requested"), std::string::npos) << err;
    EXPECT_EQ(test_read_file(gate), "5");
    hook_screenshot_request(34);
    EXPECT_TRUE(std::filesystem::exists(gate));
    hook_screenshot_request(35);
    EXPECT_FALSE(std::filesystem::exists(gate));
    EXPECT_EQ(hook_settings.shot_request, -1);
}

} // namespace
