/*
 * Checks how a question gets from a JSON file into the channel and how the answer and the ready
 * state get back out. The strict parser and the enabling rule are tested on their own with tables.
 * The file tests then call one cycle of the file thread by hand: it reads ui.json into the prompt
 * slot and writes ui_ready.json and ui_action.json from the channel. The thread's own state lasts
 * from cycle to cycle, so the order of calls within a test matters. A fake clock decides when a
 * cycle is due to write, except in the last test, which starts the real thread.
 */
#include "control/ui_channel.h"

#include <filesystem>
#include <fstream>

#include "control_test_support.h"

namespace {

namespace fs = std::filesystem;

// Nine members without the braces, so that a case can append to them. The first, with its comma
// and space, is 8 characters long, which is why substr(8) drops exactly the version.
const std::string kBase =
    R"("v": 1, "rev": 3, "generation": "g1", "session": "s1", "prompt": "p1", "match": "m1", )"
    R"("kind": "rematch", "remaining_ms": 5000, "allowed": ["accept", "decline"])";

std::string object(const std::string& members) {
    return "{" + members + "}";
}

// Unknown members pass if they are null, true, false or a string, but not as a number, object or
// array. A repeated name fails. Numbers are whole, without sign or leading zero, and may reach
// 18446744073709551615; total_ms ends at 120000. A rev of 0 fails. The kind "hidden" needs no
// prompt or match, while "notice" does.
TEST(UiPrompt, StrictParserTable) {
    const struct {
        // Strings must be valid UTF-8 with no zero character and no raw control character.
        // Overlong forms, lone surrogates and values above U+10FFFF fail, written as bytes or as
        // escapes. A title may have 2048 bytes, and `allowed` takes up to eight entries, all
        // different.
        std::string text;
        bool valid;
    } cases[] = {
        {object(kBase), true},
        {object(kBase + R"(, "x": null, "y": true, "z": false, "w": "text")"), true},
        {" \t\r\n" + object(kBase) + " \n", true},
        {"{}", false},
        {object(kBase + ","), false},
        {object(kBase) + "x", false},
        {object(kBase + R"(, "rev": 4)"), false},
        {object(R"("v": 2, )" + kBase.substr(8)), false},
        {object(kBase + R"(, "u": 1)"), false},
        {object(kBase + R"(, "u": {})"), false},
        {object(kBase + R"(, "u": [])"), false},
        {object(kBase + R"(, "countdown_ms": -1)"), false},
        {object(kBase + R"(, "total_ms": 1.5)"), false},
        {object(kBase + R"(, "total_ms": 120000)"), true},
        {object(kBase + R"(, "total_ms": 120001)"), false},
        {object(kBase + R"(, "ack_seq": 18446744073709551615)"), true},
        {object(kBase + R"(, "ack_seq": 18446744073709551616)"), false},
        {object(kBase + R"(, "ack_seq": 01)"), false},
        {object(kBase + R"(, "ack_seq": 0)"), true},
        {object(
             R"("v": 1, "rev": 0, "generation": "g1", "session": "s1", "kind": "hidden", "remaining_ms": 1, "allowed": [])"),
         false},
        {object(
             R"("v": 1, "rev": 1, "generation": "g1", "session": "s1", "kind": "hidden", "remaining_ms": 1, "allowed": [])"),
         true},
        {object(
             R"("v": 1, "rev": 1, "generation": "g1", "session": "s1", "kind": "notice", "remaining_ms": 1, "allowed": [])"),
         false},
        {object(R"("v": 1, "rev": 1, "generation": "g1", "session": "s1", "kind": "hidden", "allowed": [])"),
         false},
        {object(
             R"("v": 1, "rev": 1, "generation": "g1", "session": "s1", "kind": "hidden", "remaining_ms": 1)"),
         false},
        {object(
             R"("v": 1, "rev": 1, "generation": "", "session": "s1", "kind": "hidden", "remaining_ms": 1, "allowed": [])"),
         false},
        {object(kBase + R"(, "title": "a\u0000b")"), false},
        {object(kBase + R"(, "title": "\uDC00")"), false},
        {object(kBase + R"(, "title": "\uD83D")"), false},
        {object(kBase + R"(, "title": "\uD83D\uDE00")"), true},
        {object(kBase + ", \"title\": \"\xC0\x80\""), false},
        {object(kBase + ", \"title\": \"\xE0\x9F\xBF\""), false},
        {object(kBase + ", \"title\": \"\xED\xA0\x80\""), false},
        {object(kBase + ", \"title\": \"\xF4\x90\x80\x80\""), false},
        {object(kBase + ", \"title\": \"\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80\""), true},
        {object(kBase + ", \"title\": \"\xC3\""), false},
        {object(kBase + ", \"title\": \"a\tb\""), false},
        {object(kBase + R"(, "title": "\q")"), false},
        {object(kBase + R"(, "title": "\u12G4")"), false},
        {object(kBase + R"(, "title": "\"\/\\\b\f\n\r\t")"), true},
        {object(kBase + R"(, "title": ")" + std::string(2048, 'a') + "\""), true},
        {object(kBase + R"(, "title": ")" + std::string(2049, 'a') + "\""), false},
        {object(kBase + R"(, "key_confirm": ")" + std::string(17, 'k') + "\""), false},
        {object(kBase + R"(, "kind2": "x", "prompt2": ")" + std::string(10, 'p') + "\""), true},
        {object(
             R"("v": 1, "rev": 3, "generation": "g1", "session": "s1", "prompt": "p1", "match": "m1", "remaining_ms": 1, )"
             R"("allowed": ["a", "b", "c", "d", "e", "f", "g", "h", "i"])"),
         false},
        {object(
             R"("v": 1, "rev": 3, "generation": "g1", "session": "s1", "prompt": "p1", "match": "m1", "remaining_ms": 1, )"
             R"("allowed": ["a", "a"])"),
         false},
        {object(
             R"("v": 1, "rev": 3, "generation": "g1", "session": "s1", "prompt": "p1", "match": "m1", "remaining_ms": 1, )"
             R"("allowed": ["a", "b", "c", "d", "e", "f", "g", "h"])"),
         true},
    };
    for (const auto& c : cases) {
        UiPrompt p;
        // No case has the rev 99, so finding it afterwards shows that a refused text changed
        // nothing in the caller's prompt.
        p.rev = 99;
        // The message is cut because some cases are over 2000 characters long.
        EXPECT_EQ(ui_load_prompt(c.text, &p), c.valid) << c.text.substr(0, 200);
        if (!c.valid) {
            EXPECT_EQ(p.rev, 99u) << "untouched: " << c.text.substr(0, 200);
        }
    }
    UiPrompt p;
    // The two escapes are halves of one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // takes four bytes in UTF-8.
    ASSERT_TRUE(ui_load_prompt(object(kBase + R"(, "title": "\uD83D\uDE00")"), &p));
    EXPECT_EQ(p.title, "\xF0\x9F\x98\x80");
    EXPECT_EQ(p.allowed, (std::vector<std::string>{"accept", "decline"}));
}

TEST(UiPrompt, MembersAndFileLimits) {
    std::string members = kBase;
    // Each name differs, as a repeated one would fail for another reason. Nine members and these
    // 32 make 41, the most that is accepted.
    for (int i = 0; i < 32; i++)
        members += ", \"u" + std::to_string(i) + "\": null";
    UiPrompt p;
    EXPECT_TRUE(ui_load_prompt(object(members), &p)) << "41 members";
    EXPECT_FALSE(ui_load_prompt(object(members + R"(, "u99": null)"), &p)) << "42 members";
    std::string fits = object(kBase);
    // Spaces after the object are allowed, so only the length can decide between the two calls.
    fits.resize(UI_FILE_MAX, ' ');
    EXPECT_TRUE(ui_load_prompt(fits, &p));
    EXPECT_FALSE(ui_load_prompt(fits + " ", &p));
}

// The switch must be exactly "1": neither "true" nor "01" nor a leading space will do. The
// directory, generation and session must be there and not empty, and a generation may have 128
// characters but not 129. A null pointer counts as not set.
TEST(UiPrompt, TheEnablingRule) {
    // Named strings, because the table keeps only their c_str() pointers and they have to outlive
    // it.
    const std::string g129(129, 'g'), g128(128, 'g');
    const struct {
        const char *rematch, *dir, *generation, *session;
        bool on;
    } cases[] = {
        {"1", "/ui", "g", "s", true},          {"true", "/ui", "g", "s", false},
        {"01", "/ui", "g", "s", false},        {" 1", "/ui", "g", "s", false},
        {nullptr, "/ui", "g", "s", false},     {"1", "", "g", "s", false},
        {"1", "/ui", "", "s", false},          {"1", "/ui", g129.c_str(), "s", false},
        {"1", "/ui", g128.c_str(), "s", true}, {"1", "/ui", "g", nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui_enabled_by(c.rematch, c.dir, c.generation, c.session), c.on)
            << (c.rematch ? c.rematch : "(unset)") << " " << (c.generation ? std::strlen(c.generation) : 0);
}

// Global, because ui_now_ms is a plain function pointer and its lambda cannot capture the fixture.
uint64_t g_now = 0;

// Gives each test an empty channel, a directory of its own for the three files, and a clock that
// moves only when the test sets it.
class UiFiles : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        ui_reset();
        dir = test_temp_dir("qvra-ui");
        fs::create_directories(dir);
        UiChannel& c = ui_channel;
        c.ui_dir = dir.string();
        c.generation = "g1";
        c.session = "s1";
        saved = ui_now_ms;
        g_now = 1000;
        ui_now_ms = [] { return g_now; };
    }
    void TearDown() override {
        ui_now_ms = saved;
        ui_reset();
        ui_channel.ui_dir.clear();
        // With an error code the removal does not throw, so the base class is still torn down if a
        // file cannot be deleted.
        std::error_code ec;
        fs::remove_all(dir, ec);
        ControlTest::TearDown();
    }
    void put(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the next cycle finds the
        // whole text.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string get(const std::string& name) {
        // A missing file gives an empty string, so a comparison fails instead of throwing.
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The title goes in as it is, so it must not hold a quote or a backslash.
    std::string with_rev(uint64_t rev, const char* title) {
        return object(
            R"("v": 1, "rev": )" + std::to_string(rev) +
            R"(, "generation": "g1", "session": "s1", "prompt": "p1", "match": "m1", "kind": "rematch", )"
            R"("remaining_ms": 5000, "allowed": ["accept"], "title": ")" +
            title + "\"");
    }
    fs::path dir;
    // New for each test, as the fixture is built anew. It remembers between cycles what has been
    // done, such as the last answer written.
    UiThreadState t;
    uint64_t (*saved)() = nullptr;
};

// Only a higher rev replaces the prompt. The same rev with other text and a lower rev both leave
// the first one in the slot.
TEST_F(UiFiles, RevRules) {
    put("ui.json", with_rev(5, "first"));
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.rev, 5u);
    EXPECT_EQ(ui_channel.prompt_slot.received_tick, 1000u);
    put("ui.json", with_rev(5, "other text"));
    g_now = 1050;
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.title, "first") << "the same rev is ignored";
    put("ui.json", with_rev(4, "lower"));
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.rev, 5u);
    put("ui.json",
        object(
            kBase.substr(0, kBase.find("\"generation\"")) +
            R"("generation": "other", "session": "s1", "prompt": "p", "match": "m", "remaining_ms": 1, "allowed": [])"));
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.rev, 5u) << "another generation";
    put("ui.json", with_rev(6, "second"));
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.title, "second");
    // The prompt is dated by the cycle that took it, and the clock has stood at 1050 since the
    // second cycle.
    EXPECT_EQ(ui_channel.prompt_slot.received_tick, 1050u);
}

TEST_F(UiFiles, TheFileSizeBound) {
    std::string text = with_rev(7, "t");
    // Filled with spaces to exactly the limit, so the text parses either way and one byte more
    // makes the difference.
    std::string fits = text + std::string(UI_FILE_MAX - text.size(), ' ');
    put("ui.json", fits + " ");
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.rev, 0u) << "16385 bytes";
    // The refused file left no trace of its rev, so 7 is still new when the shorter file arrives.
    put("ui.json", fits);
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(ui_channel.prompt_slot.rev, 7u) << "16384 bytes";
}

TEST_F(UiFiles, TheReadyFileOnChangeAndEvery500Ms) {
    // The first cycle writes at once, at 1000, and the 500 ms count from there.
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(
        get("ui_ready.json"),
        "{\"v\":1,\"generation\":\"g1\",\"session\":\"s1\",\"cap\":\"ingame_rematch_v1\",\"ready\":false,"
        "\"seq\":0,\"rev\":0}\n");
    // A higher frame count alone is no change worth writing; it waits until 1500.
    ui_channel.frame_counter.store(30);
    g_now = 1499;
    ui_file_cycle(ui_channel, t);
    EXPECT_TRUE(has(get("ui_ready.json"), "\"seq\":0,")) << "499 ms: not yet";
    g_now = 1500;
    ui_file_cycle(ui_channel, t);
    EXPECT_TRUE(has(get("ui_ready.json"), "\"seq\":30,")) << "500 ms";
    ui_channel.ready.store(true);
    ui_channel.adopted_rev.store(9);
    // Only 10 ms after the last write, but the ready flag and the rev have changed, so the file is
    // written without waiting.
    g_now = 1510;
    ui_file_cycle(ui_channel, t);
    EXPECT_TRUE(has(get("ui_ready.json"), "\"ready\":true,\"seq\":30,\"rev\":9}")) << get("ui_ready.json");
}

TEST_F(UiFiles, AFailedAnswerWriteIsRetriedWithItsSeq) {
    {
        std::lock_guard hold(ui_channel.lock);
        ui_channel.action_slot = {1, "g1", "s1", "p\"1", "m\x01", "accept"};
    }
    // A directory in the file's place makes the write fail. The answer's number is then not noted
    // as written, so the next cycle tries the same answer again.
    fs::create_directory(dir / "ui_action.json");
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(t.written_seq, 0u);
    fs::remove(dir / "ui_action.json");
    ui_file_cycle(ui_channel, t);
    EXPECT_EQ(t.written_seq, 1u);
    EXPECT_EQ(
        get("ui_action.json"),
        "{\"v\":1,\"generation\":\"g1\",\"session\":\"s1\",\"prompt\":\"p\\\"1\",\"match\":\"m\\u0001\","
        "\"seq\":1,\"action\":\"accept\"}\n");
    // The file is taken away to show that a noted number is enough to stop a second write, even
    // with no file there.
    fs::remove(dir / "ui_action.json");
    ui_file_cycle(ui_channel, t);
    EXPECT_FALSE(fs::exists(dir / "ui_action.json")) << "never twice after a successful write";
}

TEST_F(UiFiles, TheThreadCyclesUntilStopped) {
    // The real clock again, as nothing moves the fake one while the thread runs.
    ui_now_ms = saved;
    put("ui.json", with_rev(2, "threaded"));
    ui_channel.thread = std::thread(ui_file_thread, &ui_channel);
    ASSERT_SOON(fs::exists(dir / "ui_ready.json"));
    ASSERT_SOON([] {
        // The thread writes this slot at the same time, so it is read under the lock.
        std::lock_guard hold(ui_channel.lock);
        return ui_channel.prompt_slot.rev == 2;
    }());
    ui_close();
    // Closing has to join the thread: a std::thread that is still joinable ends the program when
    // it is destroyed or assigned to.
    EXPECT_FALSE(ui_channel.thread.joinable());
}

} // namespace
