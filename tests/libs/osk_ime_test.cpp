/*
 * Drives the on-screen keyboard and the Japanese input contexts through guest memory, as a game
 * would. The keyboard cases fill a field block with an optional start text and length limit, load
 * the dialog, and fetch the answer through an output block that points to a text buffer. A loaded
 * dialog has to be unloaded or aborted before the next load. The input cases open contexts, add
 * characters and read them back, and the fixture closes what they opened. Text is big-endian
 * UTF-16 on both sides.
 */
#include "libs/cellOskDialog.h"
#include "sysutil_support.h"

namespace {

uint32_t utf16(const std::u16string& text) {
    uint32_t at = test_scratch(static_cast<uint32_t>(2 * text.size() + 16));
    // Runs one step past the text to write the terminator, high byte first as the guest expects.
    for (size_t i = 0; i <= text.size(); i++) {
        char16_t c = i < text.size() ? text[i] : 0;
        vm_base[at + 2 * i] = static_cast<uint8_t>(c >> 8);
        vm_base[at + 2 * i + 1] = static_cast<uint8_t>(c);
    }
    return at;
}
uint16_t be16_at(uint32_t at) {
    return static_cast<uint16_t>(vm_base[at] << 8 | vm_base[at + 1]);
}

struct Osk : testing::Test {
    TestGuest guest{73};
    uint32_t field = 0, out = 0, buffer = 0;
    void SetUp() override {
        test_game_library();
        cellOskDialogSetDefaultResponse("");
        // Ends a dialog that may still be initialised, since a second init fails. The result is
        // ignored because there may be nothing to end.
        hle(cellOskDialogEnd);
        ASSERT_EQ(hle(cellOskDialogInit), 0u);
        field = test_scratch(16);
        out = test_scratch(12);
        buffer = test_scratch(2 * (OSK_TEXT_MAX + 1));
        // The output block holds the result, the length and the buffer's address, 4 bytes each.
        // The game supplies the address and the library writes the other two.
        put_be32(out + 8, buffer);
    }
    void TearDown() override {
        // A case may leave the dialog loaded or not, so the abort's result is ignored, while the
        // end after it has to succeed.
        hle(cellOskDialogAbort);
        EXPECT_EQ(hle(cellOskDialogEnd), 0u);
        cellOskDialogSetDefaultResponse("");
    }
};

TEST_F(Osk, InitialTextComesBackWithItsTerminator) {
    EXPECT_EQ(hle(cellOskDialogInit), OSK_E_INIT);
    put_be32(field + 4, utf16(u"abc"));
    EXPECT_EQ(hle(cellOskDialogLoadAsync, 0, 0, field), 0u);
    EXPECT_EQ(hle(cellOskDialogLoadAsync, 0, 0, field), OSK_E_LOADED);
    // Three characters and the terminator take 8 bytes, so this marker sits on the first byte that
    // must stay untouched.
    vm_base[buffer + 8] = 0xEE;
    EXPECT_EQ(hle(cellOskDialogUnloadAsync, out), 0u);
    EXPECT_EQ(be32_at(out), OSK_RESULT_OK);
    EXPECT_EQ(be32_at(out + 4), 3u);
    EXPECT_EQ(be16_at(buffer), 'a');
    EXPECT_EQ(be16_at(buffer + 4), 'c');
    EXPECT_EQ(be16_at(buffer + 6), 0);
    EXPECT_EQ(vm_base[buffer + 8], 0xEE); // four characters, no more
    // Unloading uses the answer up, whereas reading it with GetInputText leaves the dialog loaded.
    EXPECT_EQ(hle(cellOskDialogUnloadAsync, out), OSK_E_NOT_LOADED);
}

TEST_F(Osk, EmptyResultAndTheDefaultResponse) {
    EXPECT_EQ(hle(cellOskDialogLoadAsync, 0, 0, 0), 0u);
    EXPECT_EQ(hle(cellOskDialogGetInputText, out), 0u);
    EXPECT_EQ(be32_at(out), OSK_RESULT_NO_TEXT);
    EXPECT_EQ(be32_at(out + 4), 0u);
    EXPECT_EQ(hle(cellOskDialogGetInputText, 0), OSK_E_PARAM);
    EXPECT_EQ(hle(cellOskDialogAbort), 0u);
    // A response that is set wins over the field's initial text.
    cellOskDialogSetDefaultResponse("Player");
    put_be32(field + 4, utf16(u"ignored"));
    EXPECT_EQ(hle(cellOskDialogLoadAsync, 0, 0, field), 0u);
    EXPECT_EQ(hle(cellOskDialogGetInputText, out), 0u);
    EXPECT_EQ(be32_at(out + 4), 6u);
    EXPECT_EQ(be16_at(buffer + 10), 'r');
}

// The game sized its buffer for the field's maximum length: a longer answer is cut to it.
TEST_F(Osk, AnswerIsCutToTheFieldsMaximumLength) {
    cellOskDialogSetDefaultResponse(std::string(600, 'x').c_str());
    put_be32(field + OSK_FIELD_LIMIT, 4);
    // A limit of 4 leaves 8 bytes of text and 2 of terminator, so byte 10 is the first beyond the
    // game's buffer.
    vm_base[buffer + 10] = 0xEE;
    EXPECT_EQ(hle(cellOskDialogLoadAsync, 0, 0, field), 0u);
    EXPECT_EQ(hle(cellOskDialogUnloadAsync, out), 0u);
    EXPECT_EQ(be32_at(out + 4), 4u);
    EXPECT_EQ(be16_at(buffer + 8), 0);
    EXPECT_EQ(vm_base[buffer + 10], 0xEE);
    // Without a limit the kept default response is 512 characters at most.
    put_be32(field + OSK_FIELD_LIMIT, 0);
    EXPECT_EQ(hle(cellOskDialogLoadAsync, 0, 0, field), 0u);
    EXPECT_EQ(hle(cellOskDialogGetInputText, out), 0u);
    EXPECT_EQ(be32_at(out + 4), OSK_TEXT_MAX);
}

struct Ime : testing::Test {
    TestGuest guest{74};
    // Handles still to be closed. The contexts are limited to four across cases, so one left open
    // would make a later open fail.
    std::vector<uint32_t> open;
    void SetUp() override { test_game_library(); }
    void TearDown() override {
        for (uint32_t h : open)
            hle(cellImeJpClose, h);
    }
    uint64_t open_one() {
        uint32_t handle = test_scratch(4);
        uint64_t rc = hle(cellImeJpOpen, 0, handle);
        if (rc == 0) open.push_back(be32_at(handle));
        return rc;
    }
};

TEST_F(Ime, FourContextsOfAtMost255Characters) {
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(open_one(), 0u);
    EXPECT_EQ(open_one(), IME_E_FULL);
    uint32_t h = open[0];
    for (uint32_t i = 0; i < IME_CHARS_MAX; i++)
        ASSERT_EQ(hle(cellImeJpAddChar, h, 0x3042 + i % 3), 0u);
    EXPECT_EQ(hle(cellImeJpAddChar, h, 0x3042), IME_E_FULL);
    EXPECT_EQ(hle(cellImeJpBackspace, h), 0u);
    uint32_t buf = test_scratch(2 * 256), count = test_scratch(4);
    // The count is room on the way in and characters on the way out. After the backspace 254 are
    // left, fewer than the 1000 offered, and with room for 2 only 2 come back.
    put_be32(count, 1000);
    EXPECT_EQ(hle(cellImeJpGetInputString, h, buf, count), 0u);
    EXPECT_EQ(be32_at(count), IME_CHARS_MAX - 1);
    EXPECT_EQ(be16_at(buf), 0x3042);
    put_be32(count, 2);
    EXPECT_EQ(hle(cellImeJpGetInputString, h, buf, count), 0u);
    EXPECT_EQ(be32_at(count), 2u);
    EXPECT_EQ(hle(cellImeJpGetInputString, h, 0, count), IME_E_PARAM);
    EXPECT_EQ(hle(cellImeJpAddChar, 4, 1), IME_E_PARAM);
    EXPECT_EQ(hle(cellImeJpOpen, 0, 0), IME_E_PARAM);
}

} // namespace
