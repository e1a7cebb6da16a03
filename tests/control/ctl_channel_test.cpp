/*
 * Tests the control channel from the inside out: first the reader that turns a text into a
 * command, a silent skip or a refusal with a reason, then the escaping and path rules, then the
 * channel working on real files. CtlChannelTest points ctl_channel at a temporary directory,
 * writes cmd.json there, polls with chosen frame numbers and reads back state.json. ctl_channel is
 * shared state, so the last seq, the refusal already logged and a pending state carry from one
 * step of a case to the next, and the order of the steps matters.
 */
#include "control/ctl_channel.h"

#include <filesystem>
#include <fstream>

#include "control/ctl_json.h"
#include "control_test_support.h"
#include "netplay/command_paths.h"

namespace {

namespace fs = std::filesystem;

// The fields from seq to env are compared just for CTL_READ_COMMAND and the reason just for
// CTL_READ_REFUSED. A CTL_READ_SILENT row checks the verdict alone, so its other fields are
// filler.
struct ReadCase {
    const char* text;
    CtlReadVerdict verdict;
    uint32_t seq;
    const char* cmd;
    const char* match;
    bool rematch;
    // How many pairs the command must carry, duplicates counted: A, A and B give 3.
    size_t env;
    const char* reason; // part of the refusal
};

// The reader is lenient about form and strict about meaning. A quoted seq, a trailing comma and an
// unknown nested value pass, and "12abc" reads as 12; a minus sign, a value above 32 bits, a NUL
// or half a surrogate pair is refused. The match "null" counts as no match, and a rematch of 1
// does not count as true.
TEST(CtlJson, CommandTable) {
    // Joined from pieces because a literal turned into a std::string ends at its first NUL. Here
    // the NUL sits inside a quoted value; in nul_bare it sits in an unquoted one, where 20 bytes
    // come before it and the reason names byte 20.
    const std::string nul_raw = std::string("{\"seq\": 1, \"cmd\": \"fi") + '\0' + "ght\"}";
    const std::string nul_bare = std::string("{\"seq\": 1, \"cmd\": fi") + '\0' + "ght}";
    const ReadCase cases[] = {
        {R"({"seq": 12, "cmd": "fight"})", CTL_READ_COMMAND, 12, "fight", "", false, 0, ""},
        {R"({"seq": "12", "cmd": "idle"})", CTL_READ_COMMAND, 12, "idle", "", false, 0, ""},
        {R"({"seq": 3, "cmd": "fight", "match": null})", CTL_READ_COMMAND, 3, "fight", "", false, 0, ""},
        {R"({"seq": 3, "cmd": "fight", "match": "null"})", CTL_READ_COMMAND, 3, "fight", "", false, 0, ""},
        {R"({"seq": 3, "cmd": "fight", "match": "m-7"})", CTL_READ_COMMAND, 3, "fight", "m-7", false, 0, ""},
        {R"({"seq": 4, "cmd": "fight", "rematch": true})", CTL_READ_COMMAND, 4, "fight", "", true, 0, ""},
        {R"({"seq": 4, "cmd": "fight", "rematch": "true"})", CTL_READ_COMMAND, 4, "fight", "", true, 0, ""},
        {R"({"seq": 4, "cmd": "fight", "rematch": 1})", CTL_READ_COMMAND, 4, "fight", "", false, 0, ""},
        {R"({"seq": 5, "cmd": "fight", "env": {"A": "1", "A": "2", "B": 3}})", CTL_READ_COMMAND, 5, "fight", "",
         false, 3, ""},
        {R"({"seq": 5, "cmd": "fight", "env": [1, 2]})", CTL_READ_COMMAND, 5, "fight", "", false, 0, ""},
        {R"({"seq": 6, "x": {"y": [1, "}]"]}, "cmd": "idle",})", CTL_READ_COMMAND, 6, "idle", "", false, 0, ""},
        {R"({"seq": " +7", "cmd": "quit"})", CTL_READ_COMMAND, 7, "quit", "", false, 0, ""},
        {R"({"seq": "12abc", "cmd": "idle"})", CTL_READ_COMMAND, 12, "idle", "", false, 0, ""},
        {R"({"seq": 4294967295, "cmd": "idle"})", CTL_READ_COMMAND, 4294967295u, "idle", "", false, 0, ""},
        {R"({"seq": 1, "cmd": "\u41zzB"})", CTL_READ_COMMAND, 1, "AB", "", false, 0, ""},
        {R"({"seq": 0, "cmd": "idle"})", CTL_READ_SILENT, 0, "", "", false, 0, ""},
        {R"({"seq": 9, "cmd": ""})", CTL_READ_SILENT, 0, "", "", false, 0, ""},
        {R"({"seq": "-1", "cmd": "idle"})", CTL_READ_REFUSED, 0, "", "", false, 0, "minus sign"},
        {R"({"seq": -1, "cmd": "idle"})", CTL_READ_REFUSED, 0, "", "", false, 0, "minus sign"},
        {R"({"seq": "abc", "cmd": "idle"})", CTL_READ_REFUSED, 0, "", "", false, 0, "no digits"},
        {R"({"cmd": "idle"})", CTL_READ_REFUSED, 0, "", "", false, 0, "no seq"},
        {R"({"seq": 4294967296, "cmd": "idle"})", CTL_READ_REFUSED, 0, "", "", false, 0, "above 4294967295"},
        {R"({"seq": 1, "cmd": "a\u0000b"})", CTL_READ_REFUSED, 0, "", "", false, 0, "a NUL character"},
        {R"({"seq": 1, "cmd": "\u00zz"})", CTL_READ_REFUSED, 0, "", "", false, 0, "a NUL character"},
        {R"({"seq": 1, "cmd": "idle", "env": {"A": "\ud800"}})", CTL_READ_REFUSED, 0, "", "", false, 0,
         "unpaired surrogate"},
        {R"({"seq": 1, "cmd": "idle", "x": "\udc00"})", CTL_READ_REFUSED, 0, "", "", false, 0, "unpaired surrogate"},
        {R"({"seq": 1, "cmd": "idle", "env": {"": "1"}})", CTL_READ_REFUSED, 0, "", "", false, 0, "name is empty"},
        {R"({"seq": 1, "cmd": "idle", "env": {"A=B": "1"}})", CTL_READ_REFUSED, 0, "", "", false, 0, "holds \"=\""},
        {R"({"seq": 1, "cmd": "fight", "env": {"qv_net_result_file": "../r.json"}})", CTL_READ_REFUSED, 0, "", "",
         false, 0, "qv_net_result_file names a file outside the control directory"},
        {R"({"seq": 1, "cmd": "fight", "env": {"QV_DF_STATUS_FILE": "/elsewhere/s.json"}})", CTL_READ_REFUSED, 0, "",
         "", false, 0, "QV_DF_STATUS_FILE names a file outside"},
        {R"({"seq": 1, "cmd": "fight", "env": {"QV_NET_RESULT_FILE": "r.json"}})", CTL_READ_COMMAND, 1, "fight", "",
         false, 1, ""},
        {R"([1])", CTL_READ_REFUSED, 0, "", "", false, 0, "\"{\" expected at byte 0"},
        {R"({"seq" 1})", CTL_READ_REFUSED, 0, "", "", false, 0, "\":\" expected at byte 7"},
        {R"({"seq": 1)", CTL_READ_REFUSED, 0, "", "", false, 0, "the text ends inside a value"},
        {R"({"seq": 1, "cmd": "\u1)", CTL_READ_REFUSED, 0, "", "", false, 0, "four characters"},
        {R"({"seq": 1, "cmd": "idle)", CTL_READ_REFUSED, 0, "", "", false, 0, "ends inside a string"},
        {nul_raw.c_str(), CTL_READ_REFUSED, 0, "", "", false, 0, "a NUL character"},
        {nul_bare.c_str(), CTL_READ_REFUSED, 0, "", "", false, 0, "a NUL byte at byte 20"},
    };
    for (const ReadCase& c : cases) {
        // The rows hold plain pointers, and a view built from one would end at the first NUL.
        // Comparing the pointer with the two strings' own buffers finds those rows and gives the
        // reader their full length.
        std::string_view text = c.text == nul_raw.c_str()    ? std::string_view(nul_raw)
                                : c.text == nul_bare.c_str() ? std::string_view(nul_bare)
                                                             : std::string_view(c.text);
        // The directory decides the rows that name files: "r.json" lands inside it, "../r.json"
        // and "/elsewhere/s.json" do not.
        CtlRead r = ctl_read_command(text, "/ctl");
        EXPECT_EQ(r.verdict, c.verdict) << c.text << ": " << r.reason;
        if (c.verdict == CTL_READ_COMMAND) {
            EXPECT_EQ(r.command.seq, c.seq) << c.text;
            EXPECT_EQ(r.command.cmd, c.cmd) << c.text;
            EXPECT_EQ(r.command.match, c.match) << c.text;
            EXPECT_EQ(r.command.rematch, c.rematch) << c.text;
            EXPECT_EQ(r.command.env.size(), c.env) << c.text;
        }
        if (c.verdict == CTL_READ_REFUSED) {
            EXPECT_TRUE(has(r.reason, c.reason)) << c.text << ": " << r.reason;
        }
    }
}

TEST(CtlJson, EnvPairsKeepOrderAndDuplicates) {
    CtlRead r = ctl_read_command(R"({"seq": 2, "cmd": "fight", "env": {"QV_NET_PORT": "1", "qv_net_port": "2",)"
                                 R"( "S": "\ud83d\ude00\t"}})",
                                 "/ctl");
    ASSERT_EQ(r.verdict, CTL_READ_COMMAND) << r.reason;
    ASSERT_EQ(r.command.env.size(), 3u);
    EXPECT_EQ(r.command.env[1].first, "qv_net_port");
    // The two escapes are one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
    // F0 9F 98 80 in UTF-8.
    EXPECT_EQ(r.command.env[2].second, "\xF0\x9F\x98\x80\t");
    // Both port pairs stay in the list, but the key holds one value for them: the name matches
    // without regard to case and the later 2 wins over the 1.
    EXPECT_EQ(ctl_env_key_of(r.command), "|2||||");
}

TEST(CtlJson, Escaping) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"m-1", "\"m-1\""},
        {std::string("a\x01\x1f") + '\0', "\"a\\u0001\\u001f\\u0000\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\xC3\xA4\xFF", "\"\xC3\xA4\xFF\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl_json_escape(c.in), c.out);
}

// The comparison goes by whole path components: "/c/ctlx" shares the text of "/c/ctl" but lies
// outside, and "..replays" is an ordinary name while ".." is the parent. Backslashes and drive
// letters are judged too, whatever the platform. The directory itself is refused, and an empty
// value passes as empty.
TEST(CtlPaths, FromCommand) {
    const struct {
        const char *name, *value;
        CtlPathVerdict verdict;
        const char* out;
    } cases[] = {
        {"QV_FIGHT", "../x", CTL_PATH_NOT_A_FILE, ""},
        {"QV_NET_RESULT_FILE", "r.json", CTL_PATH_INSIDE, "/c/ctl/r.json"},
        {"qv_df_status_file", "sub/s.json", CTL_PATH_INSIDE, "/c/ctl/sub/s.json"},
        {"QV_NET_RESULT_FILE", "/c/ctl/r.json", CTL_PATH_INSIDE, "/c/ctl/r.json"},
        {"QV_NET_RESULT_FILE", "/c/ctl", CTL_PATH_REFUSED, ""},
        {"QV_NET_RESULT_FILE", "/c/ctlx/r.json", CTL_PATH_REFUSED, ""},
        {"QV_NET_RESULT_FILE", "/c/ctl/../r.json", CTL_PATH_REFUSED, ""},
        {"QV_NET_LOG", "..", CTL_PATH_REFUSED, ""},
        {"QV_NET_LOG", "a\\..\\b", CTL_PATH_REFUSED, ""},
        {"QV_NET_LOG", "C:\\other\\log", CTL_PATH_REFUSED, ""},
        {"QV_REPLAY_DIR", "..replays", CTL_PATH_INSIDE, "/c/ctl/..replays"},
        {"QV_NET_LOG", "", CTL_PATH_INSIDE, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // The directory is given with a trailing slash, which must not be doubled in the joined
        // path.
        EXPECT_EQ(ctl_path_from_command("/c/ctl/", c.name, c.value, &out), c.verdict) << c.name << "=" << c.value;
        EXPECT_EQ(out, c.out) << c.name << "=" << c.value;
    }
}

// Here the rule acts where overrides are set: a relative name is stored already resolved, and an
// outside one is logged and leaves the variable unset instead of stopping the run.
TEST(CtlPaths, TheOverrideMapKeepsFilesInTheControlDirectory) {
    TestEnvScope env({{"QV_CTL_DIR", "/c/ctl"}});
    std::string log = control_capturing([] {
        net_env_override_set("QV_NET_RESULT_FILE", "r.json");
        net_env_override_set("QV_DF_STATUS_FILE", "/tmp/s.json");
    });
    EXPECT_EQ(net_getenv_string("QV_NET_RESULT_FILE"), "/c/ctl/r.json");
    EXPECT_FALSE(net_env_lookup("QV_DF_STATUS_FILE").set);
    EXPECT_TRUE(has(log, "QV_DF_STATUS_FILE outside the control directory")) << log;
    // This case has no fixture to clean up after it, so the overrides would otherwise reach later
    // cases.
    net_env_overrides_clear();
}

class CtlChannelTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        dir = test_temp_dir("qvra-ctl");
        fs::create_directories(dir);
        ctl_channel.directory = dir.string();
    }
    void TearDown() override {
        // The channel is reset before its directory goes, so the next case starts with no last seq
        // and no pending state. The error_code form of remove_all keeps a failed removal from
        // throwing out of the teardown.
        ctl_reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
        ControlTest::TearDown();
    }
    void write_cmd(const std::string& text) {
        // Binary mode keeps the file's length equal to the text's, which the size limit and byte
        // positions in the reasons rely on.
        std::ofstream(dir / "cmd.json", std::ios::binary) << text;
    }
    std::string read_state() {
        std::ifstream in(dir / "state.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Polls once with stderr captured, so a case can check the log together with the result; `log`
    // is overwritten, and is empty when the poll said nothing.
    bool poll(uint32_t frame, uint32_t interval, ControlCommand* out, std::string* log = nullptr) {
        bool got = false;
        std::string l = control_capturing([&] { got = ctl_poll_command(out, frame, interval); });
        if (log) *log = l;
        return got;
    }
    fs::path dir;
};

TEST_F(CtlChannelTest, PollingByIntervalAndIdentity) {
    ControlCommand c;
    EXPECT_FALSE(poll(6, 6, &c)) << "no file";
    write_cmd(R"({"seq": 1, "cmd": "fight", "match": "m-1", "env": {"A": "1"}})");
    EXPECT_FALSE(poll(7, 6, &c)) << "within the interval";
    std::string log;
    ASSERT_TRUE(poll(12, 6, &c, &log));
    EXPECT_TRUE(has(log, "frame 12: control command 1: fight match m-1 (1 variable(s))")) << log;
    EXPECT_EQ(c.cmd, "fight");
    EXPECT_EQ(ctl_channel.last_seq, 1u);
    // The write time is put back after later writes, so that it cannot give the new content away.
    auto stamp = fs::last_write_time(dir / "cmd.json");
    // The same seq with other content is not new.
    write_cmd(R"({"seq": 1, "cmd": "idle"})");
    fs::last_write_time(dir / "cmd.json", stamp);
    EXPECT_FALSE(poll(18, 6, &c));
    // A higher seq written within the same write time is seen now.
    write_cmd(R"({"seq": 2, "cmd": "idle"} )");
    // With the time equal, the file still differs in length: the trailing space makes it 26 bytes,
    // where the seq 1 text before it had 25.
    fs::last_write_time(dir / "cmd.json", stamp);
    ASSERT_TRUE(poll(24, 6, &c));
    EXPECT_EQ(c.seq, 2u);
    EXPECT_FALSE(poll(30, 6, &c)) << "unchanged";
    EXPECT_TRUE(poll(31, 1, &c) == false) << "interval 1 polls every frame, still nothing new";
}

TEST_F(CtlChannelTest, ARefusalIsLoggedOncePerContentAndTheGameGoesOn) {
    ControlCommand c;
    std::string log;
    // Wrapped to 32 bits, -1 would be 4294967295, and no higher seq could follow it.
    write_cmd(R"({"seq": "-1", "cmd": "idle"})");
    EXPECT_FALSE(poll(6, 6, &c, &log));
    EXPECT_TRUE(has(log, "[df] control command refused: seq '-1' has a minus sign")) << log;
    EXPECT_FALSE(poll(12, 6, &c, &log));
    EXPECT_EQ(log, "") << "the same content once";
    write_cmd(R"({"seq": 1, "cmd": "idle")");
    EXPECT_FALSE(poll(18, 6, &c, &log));
    // The closing brace is missing: the text is 24 bytes long, so byte 24 is its end.
    EXPECT_TRUE(has(log, "control command refused: \",\" or \"}\" expected at byte 24")) << log;
    // A refused text must not use up its seq, or the corrected command with the same seq 1 below
    // would be passed over.
    EXPECT_EQ(ctl_channel.last_seq, 0u) << "the channel is not locked";
    write_cmd(R"({"seq": 1, "cmd": "idle"})");
    EXPECT_TRUE(poll(24, 6, &c));
}

TEST_F(CtlChannelTest, AFileAbove64KiBIsRefusedUnread) {
    ControlCommand c;
    // The padding alone is as long as the limit, so the text around it puts the file above it.
    std::string big = R"({"seq": 1, "cmd": "idle", "pad": ")" + std::string(CTL_COMMAND_FILE_MAX, 'x') + "\"}";
    write_cmd(big);
    std::string log;
    EXPECT_FALSE(poll(6, 6, &c, &log));
    EXPECT_TRUE(has(log, "above 65536")) << log;
    std::string fits = R"({"seq": 1, "cmd": "idle", "p": ")";
    // Pads to exactly the limit, which is still accepted. The opening is 32 bytes and the closing
    // quote and brace take 2, so 65536 - 32 - 2 = 65502 fill characters go between.
    fits += std::string(CTL_COMMAND_FILE_MAX - fits.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), CTL_COMMAND_FILE_MAX);
    write_cmd(fits);
    EXPECT_TRUE(poll(12, 6, &c));
}

TEST_F(CtlChannelTest, StateKeyAndContent) {
    ctl_channel.last_seq = 4;
    // The seq in the file comes from ctl_channel.last_seq, not from an argument, which is why it
    // is set to 4 first.
    control_capturing([] { ctl_write_state("fight", 100, "m\x01\"x", nullptr, 2); });
    EXPECT_EQ(read_state(), "{\"ctl\": 1, \"seq\": 4, \"state\": \"fight\", \"frame\": 100, \"session\": 2, "
                            "\"match\": \"m\\u0001\\\"x\", \"error\": null}\n");
    control_capturing([] { ctl_write_state("fight", 200, "m\x01\"x", nullptr, 2); });
    // The frame is written but does not count as a change, so the file keeps the frame at which
    // its state was first written.
    EXPECT_TRUE(has(read_state(), "\"frame\": 100")) << "a frame-only change writes nothing";
    // An empty match is written as null, and so is a null error; a given error becomes a quoted
    // string.
    control_capturing([] { ctl_write_state("idle", 300, "", "stuck", 2); });
    EXPECT_EQ(read_state(), "{\"ctl\": 1, \"seq\": 4, \"state\": \"idle\", \"frame\": 300, \"session\": 2, "
                            "\"match\": null, \"error\": \"stuck\"}\n");
}

TEST_F(CtlChannelTest, AFailedStateWriteIsRetried) {
    control_capturing([] { ctl_write_state("boot", 0, "", nullptr, 0); });
    // A folder in the file's place: the replacement fails.
    fs::remove(dir / "state.json");
    fs::create_directory(dir / "state.json");
    control_capturing([] { ctl_write_state("idle", 5, "", nullptr, 0); });
    // A non-empty pending_key marks a state that has not reached the file.
    EXPECT_FALSE(ctl_channel.pending_key.empty());
    fs::remove(dir / "state.json");
    // Same state, later frame: after a successful write this would be skipped as a frame-only
    // change, so the failed one must not have been recorded as written.
    control_capturing([] { ctl_write_state("idle", 9, "", nullptr, 0); });
    EXPECT_TRUE(has(read_state(), "\"state\": \"idle\", \"frame\": 9")) << "the same state is written again";
    EXPECT_TRUE(ctl_channel.pending_key.empty());
    fs::create_directory(dir / "state.json.d");
    fs::remove(dir / "state.json");
    fs::create_directory(dir / "state.json");
    control_capturing([] { ctl_write_state("fight", 12, "", nullptr, 0); });
    fs::remove(dir / "state.json");
    // The retry takes no state of its own and writes what the failed call left pending, hence
    // frame 12. This lets a poll finish the write although the state does not change again.
    control_capturing([] { ctl_retry_state(); });
    EXPECT_TRUE(has(read_state(), "\"state\": \"fight\", \"frame\": 12")) << "the poll's retry";
}

} // namespace
