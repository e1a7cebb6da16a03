// The session's settings, the override map and the log.
#include <cctype>
#include <climits>

#include "netplay_test_support.h"

namespace {

// Checks how text settings become session fields, how overrides hide the process environment, and
// where log lines end up. Cases put texts into the override map, then call the settings reader
// while holding the session mutex and compare the fields it filled. The table covers defaults and
// limits; the single cases cover the build id, the match key, the lifetime of returned texts and
// number parsing. The fixture's session is shared, so each case sets the mode it needs before
// reading.
struct SettingCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    uint32_t mode;
    uint32_t input_delay;
    int32_t rb_delay;
    int32_t connect_timeout;
};

class SettingsCase : public NetCase, public testing::WithParamInterface<SettingCase> {};

TEST_P(SettingsCase, ReadsAsTheTableSays) {
    const SettingCase& c = GetParam();
    // Set before the row's own variables, so a row that names the mode replaces it and the others
    // run as local.
    net_env_override_set("QV_NET_MODE", "local");
    for (auto& [k, v] : c.vars)
        net_env_override_set(k, v);
    std::lock_guard<std::mutex> lock(net_session_mutex());
    net_read_settings(s());
    EXPECT_EQ(s().mode, c.mode);
    EXPECT_EQ(s().input_delay, c.input_delay);
    EXPECT_EQ(s().rb_delay_setting, c.rb_delay);
    EXPECT_EQ(s().connect_timeout_s, c.connect_timeout);
}

// Rows that leave a value alone show the defaults 3, 255 and 60. The input delay is held to 0..30,
// so -5 gives 0 and 99 gives 30. A rollback delay of "A" reads as 255, the automatic choice, while
// 40 is cut to 30. The connect timeout is twice QV_NET_TIMEOUT but at least 60: 20 gives 60, 31
// gives 62, and a huge value stops at INT32_MAX. Its own variable set to 0 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsCase,
    testing::Values(
        SettingCase{"host_in_capitals", {{"QV_NET_MODE", "HOST"}}, NET_MODE_HOST, 3, 255, 60},
        SettingCase{"other_word", {{"QV_NET_MODE", "server"}}, NET_MODE_OFF, 3, 255, 60},
        SettingCase{"delay_negative", {{"QV_NET_DELAY", "-5"}}, NET_MODE_LOCAL, 0, 255, 60},
        SettingCase{"delay_high", {{"QV_NET_DELAY", "99"}}, NET_MODE_LOCAL, 30, 255, 60},
        SettingCase{"rb_delay_capital_a", {{"QV_RB_NET_DELAY", "A"}}, NET_MODE_LOCAL, 3, 255, 60},
        SettingCase{"rb_delay_40", {{"QV_RB_NET_DELAY", "40"}}, NET_MODE_LOCAL, 3, 30, 60},
        SettingCase{"timeout_20", {{"QV_NET_TIMEOUT", "20"}}, NET_MODE_LOCAL, 3, 255, 60},
        SettingCase{"timeout_31", {{"QV_NET_TIMEOUT", "31"}}, NET_MODE_LOCAL, 3, 255, 62},
        SettingCase{"connect_off", {{"QV_NET_CONNECT_TIMEOUT", "0"}}, NET_MODE_LOCAL, 3, 255, 0},
        SettingCase{"timeout_held", {{"QV_NET_TIMEOUT", "99999999999"}}, NET_MODE_LOCAL, 3, 255, INT32_MAX}),
    [](const testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.name); });

TEST_F(NetCase, OtherModeWordSaysTheExpectedModes) {
    net_env_override_set("QV_NET_MODE", "server");
    testing::internal::CaptureStderr();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    // An unknown word makes the reader return false, and the message repeats the word as it was
    // typed.
    EXPECT_FALSE(net_read_settings(s()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "QV_NET_MODE=server: expected host, join, local or replay -- netplay off"),
              std::string::npos);
}

TEST_F(NetCase, BuildIdIsItsTextsHashAndSeedTakesAnyBase) {
    net_env_override_set("QV_NET_MODE", "local");
    net_env_override_set("QV_NET_BUILD", "abc");
    // The 0x prefix selects base 16, so the seed is 1 * 16 + 15 = 31.
    net_env_override_set("QV_NET_SEED", "0x1F");
    std::lock_guard<std::mutex> lock(net_session_mutex());
    net_read_settings(s());
    EXPECT_EQ(s().build_id, 0x1A47E90Bu); // FNV-1a 32 of "abc"
    EXPECT_EQ(s().seed, 31u);
    net_env_override_set("QV_NET_BUILD", "ppkttia"); // FNV-1a 32 of this text is 0
    net_read_settings(s());
    // A hash of 0 is stored as 1, so a named build does not end up with id 0.
    EXPECT_EQ(s().build_id, 1u);
}

TEST_F(NetCase, KeyedByTheSharedKeyOrMatchAndSeed) {
    net_env_override_set("QV_NET_MODE", "local");
    {
        // The block ends the lock's life before the next one is taken; std::mutex is not
        // recursive, so locking it twice on this thread would be undefined.
        std::lock_guard<std::mutex> lock(net_session_mutex());
        net_read_settings(s());
        EXPECT_FALSE(s().keyed);
    }
    net_env_override_set("QV_NET_MATCH", "m1");
    net_env_override_set("QV_NET_SEED", "7");
    std::lock_guard<std::mutex> lock(net_session_mutex());
    testing::internal::CaptureStderr();
    net_read_settings(s());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lobby match m1 (path ?, measured rtt ? ms)"),
              std::string::npos);
    EXPECT_TRUE(s().keyed);
    uint64_t expected[2];
    // The expected key is derived from the same label, which ties it to both texts: another match
    // name or seed text makes another label.
    net_derive_match_key(net_key_label_match("m1", "7"), expected);
    EXPECT_EQ(s().match_key[0], expected[0]);
    EXPECT_EQ(s().match_key[1], expected[1]);
    // Match and seed are still set, so this also shows that the shared key takes precedence over
    // them.
    net_env_override_set("QV_NET_KEY", "secret");
    net_read_settings(s());
    net_derive_match_key(net_key_label_shared("secret"), expected);
    EXPECT_EQ(s().match_key[0], expected[0]);
    // The two halves must differ, which would fail if one 64-bit value were used twice.
    EXPECT_NE(s().match_key[0], s().match_key[1]);
}

TEST_F(NetCase, OverrideMapKeysAreUpperCaseAndAClearReadsUnset) {
    // Entries are never removed: each run takes a name of its own.
    static int run = 0;
    std::string name = "QV_TEST_NETPLAY_VAR" + std::to_string(run++);
    std::string lower = net_env_key(name.c_str());
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    host_setenv(name.c_str(), "from env");
    EXPECT_EQ(net_env_lookup(name.c_str()).text, "from env");
    // Set under the lower-case spelling and found under the upper-case one, and it wins over the
    // environment's value.
    net_env_override_set(lower.c_str(), "mapped");
    EXPECT_EQ(net_env_key("qv_Test"), "QV_TEST");
    EXPECT_EQ(net_env_lookup(name.c_str()).text, "mapped");
    // A null text is an entry of its own that means unset. It hides "from env", which is still in
    // the environment; dropping the entry would let that value show through again.
    net_env_override_set(name.c_str(), nullptr);
    EXPECT_FALSE(net_env_lookup(name.c_str()).set);
    net_env_override_set(name.c_str(), "again");
    // Clearing works the same way: the name reads as unset and does not fall back to the
    // environment.
    net_env_overrides_clear();
    EXPECT_FALSE(net_env_lookup(name.c_str()).set);
    EXPECT_EQ(net_getenv_string(name.c_str()), "");
    net_env_override_set("", "ignored");
    EXPECT_FALSE(net_env_lookup("").set);
    host_setenv(name.c_str(), nullptr);
}

TEST_F(NetCase, GetenvHandsOutACopy) {
    net_env_override_set("QV_TEST_COPY", "first");
    NetEnvText held = net_getenv("QV_TEST_COPY");
    // The longer text is meant to make the entry reallocate, so a returned pointer into the map
    // would dangle here, while the held copy keeps "first".
    net_env_override_set("QV_TEST_COPY", "a much longer second value that reallocates the entry");
    EXPECT_STREQ(held.c_str(), "first");
    EXPECT_STREQ(net_getenv("QV_TEST_COPY").c_str(), "a much longer second value that reallocates the entry");
}

TEST_F(NetCase, LogGoesToStandardErrorAndTheLogFile) {
    std::string path = testing::TempDir() + "netplay_log_case.txt";
    net_env_override_set("QV_NET_MODE", "local");
    net_env_override_set("QV_NET_LOG", path.c_str());
    {
        // The lock covers only the read, which takes in the log path; the log calls below run
        // without it.
        std::lock_guard<std::mutex> lock(net_session_mutex());
        net_read_settings(s());
    }
    testing::internal::CaptureStderr();
    net_log("hello %d", 5);
    // Goes to the file alone, as frame number, X and text, while net_log writes to both with a
    // different prefix in each.
    net_log_frame_note(7, "resume");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[netplay] hello 5\n");
    // The session is reset before the file is opened for reading, so the check sees what a
    // finished session leaves behind.
    net_session_test_reset();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char text[128] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, n), "# hello 5\n7 X resume\n");
    std::remove(path.c_str());
}

TEST_F(NetCase, NumbersStopAtTheFirstOtherCharacter) {
    EXPECT_EQ(net_parse_decimal("  42abc"), 42);
    EXPECT_EQ(net_parse_decimal("-7"), -7);
    EXPECT_EQ(net_parse_decimal("x"), 0);
    // A leading 0 selects octal, so "010" is 8, unlike the decimal parser, which takes base 10
    // only.
    EXPECT_EQ(net_parse_auto_u32("010"), 8u);
    EXPECT_EQ(net_parse_auto_u32("0x10"), 16u);
}

} // namespace
