// controls.ini: lines, limits, repeats, inline comments, settings with their overrides and clamps,
// and where the file is looked for.
#include <fstream>

#include "input/pad_config.h"
#include "input/pad_ini.h"
#include "pad_test_support.h"
#include "test_support.h"

namespace {

// Feeds controls.ini text to the parser and the settings loader, then checks what was stored and
// what was printed on the way. The first fixture parses into a PadIni of its own, so its tests see
// plain sections and keys. The second parses into the global pad_ini and then runs
// pad_config_load, which turns that table and the environment into pad_settings, so the parse has
// to come first.
struct PadIniFile : testing::Test {
    PadIni ini{};
    std::string out;
    void SetUp() override { pad_test_reset(); }
    void parse(const std::string& text) {
        testing::internal::CaptureStdout();
        pad_ini_parse(&ini, "c.ini", text.data(), static_cast<int64_t>(text.size()));
        out = testing::internal::GetCapturedStdout();
    }
    const char* value(const char* section, const char* key) {
        return pad_ini_value(&ini, pad_ini_section(&ini, section), key);
    }
};

TEST_F(PadIniFile, LongLinesAreSkippedWholeAndLineNumbersCountFileLines) {
    parse("[general]\nx = " + std::string(508, 'y') + "[port1]\ndinput = 0\nbad line\n");
    EXPECT_NE(out.find("[pad] c.ini: line 2 is longer than 511 characters -- ignored\n"), std::string::npos)
        << out;
    EXPECT_EQ(pad_ini_section(&ini, "port1"), -1) << "the tail never becomes a section";
    EXPECT_NE(out.find("[pad] c.ini: line 4 is not a [section] or key = value -- ignored\n"),
              std::string::npos)
        << out;
    EXPECT_STREQ(value("general", "dinput"), "0") << "the next file line is a line of its own";
    EXPECT_EQ(value("general", "x"), nullptr);
}

TEST_F(PadIniFile, OverlongNamesAndValuesAreRefusedNeverCut) {
    std::string s47(47, 's'), s48(48, 's'), k39(39, 'k'), k40(40, 'k'), v199(199, 'v'), v200(200, 'v');
    parse("[" + s48 + "]\nfromlong = 1\n[" + s47 + "]\n" + k40 + " = 1\n" + k39 + " = " + v200 +
          "\nok = " + v199 + "\n");
    EXPECT_NE(out.find("[pad] c.ini: line 1: section name is longer than 47 characters -- ignored\n"),
              std::string::npos);
    EXPECT_NE(out.find("[pad] c.ini: line 4: key is longer than 39 characters -- ignored\n"),
              std::string::npos);
    EXPECT_NE(out.find("[pad] c.ini: line 5: value is longer than 199 characters -- ignored\n"),
              std::string::npos);
    ASSERT_EQ(ini.section_count, 1);
    EXPECT_STREQ(ini.section[0].name, s47.c_str());
    EXPECT_EQ(ini.key_count, 1) << "the long section's key goes nowhere; only ok is kept";
    EXPECT_STREQ(value(s47.c_str(), "ok"), v199.c_str());
    EXPECT_EQ(value(s47.c_str(), k39.c_str()), nullptr);
}

TEST_F(PadIniFile, LinesThatAreNoneOfTheFormsAreSaid) {
    parse("early = 1\n[general\nkey = 2\n[general]\nnoequals\n = 3\nfine = 4\n");
    EXPECT_NE(out.find("line 1 is not a [section]"), std::string::npos) << "a key before any section";
    EXPECT_NE(out.find("line 2 is not a [section]"), std::string::npos) << "'[' without ']'";
    EXPECT_EQ(out.find("line 3 is not"), std::string::npos) << "keys under a refused header go quietly";
    EXPECT_NE(out.find("line 5 is not a [section]"), std::string::npos) << "no '='";
    EXPECT_NE(out.find("line 6 is not a [section]"), std::string::npos) << "no key";
    EXPECT_STREQ(value("general", "fine"), "4");
    EXPECT_EQ(ini.key_count, 1);
}

TEST_F(PadIniFile, InlineCommentsRepeatsAndTwiceGivenSections) {
    parse("[general]\na = x ;c\nb = x;y\nc =;z\nd = 1 # n\na = y\nA = z\n[GENERAL]\ne = 1\n");
    EXPECT_STREQ(value("general", "b"), "x;y");
    EXPECT_STREQ(value("general", "c"), ";z");
    EXPECT_STREQ(value("general", "d"), "1");
    EXPECT_STREQ(value("general", "a"), "z") << "the last one wins, names in any case";
    EXPECT_EQ(value("general", "e"), nullptr) << "the second [general] is never used";
    EXPECT_NE(
        out.find(
            "[pad] c.ini: [general] a is given more than once (line 2: \"x\", line 7: \"z\") -- the last one "
            "is used: A = z\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "[pad] c.ini: [GENERAL] appears twice (lines 1 and 8) -- the second one is not used; put its "
            "lines into the first\n"),
        std::string::npos);
}

TEST_F(PadIniFile, SectionsAndKeysBeyondTheLimitsAreDropped) {
    std::string text;
    // s0 to s95 fill the table and s96 to s99 are refused. If their four keys fell into s95
    // instead, key_count would end at 100.
    for (int i = 0; i < 100; i++)
        text += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
    parse(text);
    EXPECT_EQ(ini.section_count, PAD_INI_SECTIONS);
    EXPECT_EQ(ini.key_count, PAD_INI_SECTIONS) << "the keys after a header beyond 96 go with it";
    text = "[one]\n";
    for (int i = 0; i < 800; i++)
        text += "k" + std::to_string(i) + " = 1\n";
    // A second parse into the same ini starts from an empty table: with 96 sections still in it,
    // [one] would find no room and its keys would be dropped.
    parse(text);
    EXPECT_EQ(ini.key_count, PAD_INI_KEYS);
}

// Settings as start-up reads them from a file and the environment.
struct PadSettingsFile : testing::Test {
    std::string out;
    void SetUp() override {
        pad_test_reset();
        host_setenv("PS3_PAD_FILE", nullptr);
        host_setenv("PAD_NO_KEYBOARD", nullptr);
    }
    void TearDown() override {
        pad_test_restore_env();
        for (const char* v :
             {"PAD_TAP_LATCH", "PAD_TAP_PERIOD_US", "PAD_TAP_MAX_AGE_MS", "PS3_PAD_HID", "PS3_PAD_LOG"})
            host_setenv(v, "");
        // pad_ini is global, so its counts go back to zero or the next test could find this one's
        // sections and keys.
        pad_ini.section_count = pad_ini.key_count = 0;
    }
    void load(const std::string& text) {
        testing::internal::CaptureStdout();
        pad_ini_parse(&pad_ini, "c.ini", text.data(), static_cast<int64_t>(text.size()));
        pad_config_load();
        out = testing::internal::GetCapturedStdout();
    }
};

TEST_F(PadSettingsFile, FlagsNumbersAndClamps) {
    // The period is held to 250..10000 and the age to 20..10000: 100 becomes 250, 20000 becomes
    // 10000, while 251 and 21 pass unchanged. An empty value counts as not given, so "xinput ="
    // ends at the default 1.
    struct Case {
        const char* text;
        int xinput, period, age;
    } cases[] = {
        {"[general]\nxinput = off\ntap_period_us = 100\ntap_max_age_ms = 5\n", 0, 250, 20},
        {"[general]\nxinput = no\ntap_period_us = 20000\ntap_max_age_ms = 20000\n", 0, 10000, 10000},
        {"[general]\nxinput = 2\ntap_period_us = 251\ntap_max_age_ms = 21\n", 2, 251, 21},
        {"[general]\nxinput =\n", 1, 1000, 250},
    };
    for (const Case& c : cases) {
        // A load begins from the defaults, not from the case before: the last text names no period
        // and gets 1000, although the previous case left 251.
        load(c.text);
        EXPECT_EQ(pad_settings.xinput, c.xinput) << c.text;
        EXPECT_EQ(pad_settings.tap_period_us, c.period) << c.text;
        EXPECT_EQ(pad_settings.tap_max_age_ms, c.age) << c.text;
    }
}

TEST_F(PadSettingsFile, OverridesFollowTheFilesRules) {
    host_setenv("PAD_TAP_LATCH", "on");
    host_setenv("PS3_PAD_LOG", "loud");
    host_setenv("PAD_TAP_PERIOD_US", "100");
    load("[general]\ntap_latch = 0\nlog = 2\n");
    EXPECT_EQ(pad_settings.tap_latch.load(), 1) << "on keeps the latch on";
    EXPECT_EQ(pad_settings.log, 2) << "a word that is no number keeps the file's value";
    EXPECT_NE(out.find("[pad] PS3_PAD_LOG=loud: not a number or on/off -- ignored\n"), std::string::npos)
        << out;
    EXPECT_EQ(pad_settings.tap_period_us, 250) << "clamped after the override";
    host_setenv("PAD_TAP_LATCH", "0");
    host_setenv("PS3_PAD_HID", "7");
    load("[general]\ndinput = 0\n");
    EXPECT_EQ(pad_settings.tap_latch.load(), 0);
    EXPECT_EQ(pad_settings.hid, 1) << "non-zero is 1";
}

TEST_F(PadSettingsFile, KeyboardPortsDevicesSocdAndMirror) {
    // Ports count from 1 in the file and from 0 in pad_settings, with -1 for none, so [port1] is
    // port[0]. After "dinput:" two hex groups are the ids and other text is a name. An unknown
    // socd word leaves the mode from [general]; an unknown device word leaves auto.
    load("[general]\nkeyboard = 9\nkeyboard2 = 0\nsocd = last\nmirror_stick = all\n"
         "[port1]\ndevice = dinput:054C:0CE6\nstick = dpad\n[port2]\ndevice = dinput:Arcade\nsocd = bogus\n"
         "[port3]\ndevice = xinput:1\n[port4]\ndevice = gamepad\n[port5]\ndevice = none\n");
    EXPECT_EQ(pad_settings.keyboard_port, 0) << "9 is the default port";
    EXPECT_EQ(pad_settings.keyboard2_port, -1) << "0 is none";
    EXPECT_EQ(pad_settings.mirror_stick, PAD_MIRROR_ALL);
    const PadPortConfig* p = pad_settings.port;
    EXPECT_EQ(p[0].mode, PAD_MODE_DINPUT);
    EXPECT_EQ(p[0].vid, 0x054C);
    EXPECT_EQ(p[0].pid, 0x0CE6);
    EXPECT_EQ(p[0].stick_dpad, 1);
    EXPECT_EQ(p[0].socd, PAD_SOCD_LAST) << "ports take [general]'s mode";
    EXPECT_STREQ(p[1].name, "Arcade");
    EXPECT_EQ(p[1].socd, PAD_SOCD_LAST);
    EXPECT_NE(out.find("[pad] unknown socd mode 'bogus'\n"), std::string::npos);
    EXPECT_EQ(p[2].mode, PAD_MODE_XINPUT);
    EXPECT_EQ(p[2].xinput_index, 1);
    EXPECT_EQ(p[3].mode, PAD_MODE_AUTO);
    EXPECT_NE(
        out.find("[pad] unknown device 'gamepad' (auto | none | xinput[:N] | dinput[:VVVV:PPPP | :name])\n"),
        std::string::npos);
    EXPECT_EQ(p[4].mode, PAD_MODE_NONE);
    // An out-of-range number falls back to a different port for each keyboard: index 0 for the
    // first, index 1 for the second.
    load("[general]\nkeyboard = off\nkeyboard2 = 9\n");
    EXPECT_EQ(pad_settings.keyboard_port, -1);
    EXPECT_EQ(pad_settings.keyboard2_port, 1);
}

TEST_F(PadSettingsFile, PathsOverTheLimitAreRefusedNotCut) {
    char out_path[PAD_PATH_MAX + 1];
    std::string longest(PAD_PATH_MAX, 'p'), over(PAD_PATH_MAX + 1, 'p');
    EXPECT_TRUE(pad_keep_path("PS3_PAD_FILE", longest.c_str(), out_path));
    EXPECT_EQ(std::string(out_path), longest);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pad_keep_path("PS3_PAD_FILE", over.c_str(), out_path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[pad] PS3_PAD_FILE: the path is longer than 519 characters -- not used\n");
    // out_path still held the longest path from the first call, so the refusal itself has to empty
    // it.
    EXPECT_STREQ(out_path, "");
}

TEST_F(PadSettingsFile, AFileIsReadWholeFromDisk) {
    std::string path = test_temp_file("qvra_pad_ini_test.ini");
    {
        // Binary mode keeps the \r\n as written, so the parser meets real carriage returns. The
        // inner block closes the file before it is read.
        std::ofstream f(path, std::ios::binary);
        f << "[general]\r\nmin_ports = 3\r\n";
    }
    EXPECT_TRUE(pad_ini_read_file(path.c_str()));
    EXPECT_EQ(pad_config_int("min_ports", 1), 3);
    std::filesystem::remove(path);
    // A failed read also drops what the earlier read stored, so the lookup below gives its
    // fallback 1 and not 3.
    EXPECT_FALSE(pad_ini_read_file(path.c_str()));
    EXPECT_EQ(pad_config_int("min_ports", 1), 1);
}

} // namespace
