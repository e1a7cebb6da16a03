// cellKb, cellKey2Char, cellMouse, cellMic and cellGem on guest memory: one table per library.
#include <cstring>

#include "kernel/kernel_test_support.h"
#include "libs/cellKb.h"
#include "libs/cellMouse.h"

namespace {

// Sixteen bytes are left from here to the end of the address space. Tests add an offset for
// smaller records: kNearTop + 15 leaves one byte, too few for a two-byte character, and kNearTop +
// 12 leaves four, too few for an eight-byte mouse sample.
constexpr uint32_t kNearTop = 0xFFFFFFF0; // a record from here runs past the 4 GB space

// The library keeps its state outside the fixture, so it is ended both before and after each test.
// The result of kb_end is dropped because the library may not be running at that moment.
struct Keyboard : testing::Test {
    void SetUp() override {
        test_guest_memory();
        kb_end();
    }
    void TearDown() override { kb_end(); }
};

// The rows run in order on one library state, so their order matters: the first needs the library
// down, the two refused inits must leave it down, and those after "init 2" need it up with two
// ports. A new row has to fit the state left by the rows above it.
TEST_F(Keyboard, InitAndReadAnswers) {
    struct Case {
        const char* what;
        uint32_t (*call)(uint32_t data);
        uint32_t result;
        // 0xEEEEEEEE stands for a word the call left alone. Port 1 shows the difference: it
        // answers KB_ENODEVICE yet still zeroes all three words, while a refused port or address
        // writes nothing.
        uint32_t words[3]; // led, modifiers, len after the call
    } const cases[] = {
        {"not initialised",
         [](uint32_t d) { return kb_get_data(0, d); },
         KB_ENOINIT,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"init 3", [](uint32_t) { return kb_init(3); }, KB_EINVAL, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"init 0", [](uint32_t) { return kb_init(0); }, KB_EINVAL, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"init 2", [](uint32_t) { return kb_init(2); }, 0, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"init again",
         [](uint32_t) { return kb_init(2); },
         KB_EALREADY,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"port 0 right after init", [](uint32_t d) { return kb_get_data(0, d); }, 0, {0, 0, 0}},
        {"port 1, no event", [](uint32_t d) { return kb_get_data(1, d); }, KB_ENODEVICE, {0, 0, 0}},
        {"port 2",
         [](uint32_t d) { return kb_get_data(2, d); },
         KB_EINVAL,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"address 0",
         [](uint32_t) { return kb_get_data(0, 0); },
         KB_EINVAL,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"near the top",
         [](uint32_t) { return kb_get_data(0, kNearTop); },
         KB_EINVAL,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"setter port 1 of max 2",
         [](uint32_t) { return kb_set_read_mode(1, 1); },
         0,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"setter port 2",
         [](uint32_t) { return kb_set_code_type(2, 0); },
         KB_EINVAL,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"setter mode 2",
         [](uint32_t) { return kb_set_read_mode(0, 2); },
         KB_EINVAL,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {"clear port 2",
         [](uint32_t) { return kb_clear_buf(2); },
         KB_EINVAL,
         {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
    };
    for (const Case& c : cases) {
        // A fresh block for each row keeps one row's output from passing for the next one's.
        // Twelve bytes are filled because just the first three words are compared.
        uint32_t d = test_scratch(KB_DATA_BYTES);
        std::memset(vm_base + d, 0xEE, 12);
        EXPECT_EQ(c.call(d), c.result) << c.what;
        for (uint32_t w = 0; w < 3; w++)
            EXPECT_EQ(be32_at(d + 4 * w), c.words[w]) << c.what << " word " << w;
    }
}

// No read mode is set at first, so the first read reports the keys held down. Shift was pressed
// first but comes out last, after codes 4 and 30. Key 0xE1 also sets bit 1 of the modifiers word,
// which gives the 0x02 checked below.
TEST_F(Keyboard, CharacterAndPacketModesConvertByShift) {
    ASSERT_EQ(kb_init(1), 0u);
    kb_key_event(0, 0xE1, 1); // left shift
    kb_key_event(0, 4, 1);    // a
    kb_key_event(0, 30, 1);   // 1
    kb_key_event(0, 300, 1);  // no such code: connected, nothing held
    uint32_t d = test_scratch(KB_DATA_BYTES);
    ASSERT_EQ(kb_get_data(0, d), 0u);
    EXPECT_EQ(be32_at(d + 4), 0x02u);
    ASSERT_EQ(be32_at(d + 8), 3u) << "the shift key itself is held too";
    EXPECT_EQ(vm_read16(d + 12), 'A');
    EXPECT_EQ(vm_read16(d + 14), '!');
    EXPECT_EQ(vm_read16(d + 16), 0xE1);
    // In mode 1 a read returns the queued presses instead of the held keys: 'a' and '1' are still
    // down but do not appear. Releasing shift adds no code, so two remain, and key 39 gives '0'
    // instead of ')' because the release was applied before it.
    ASSERT_EQ(kb_set_read_mode(0, 1), 0u);
    kb_key_event(0, 0xE1, 0);
    kb_key_event(0, 39, 1);
    kb_key_event(0, 44, 1);
    ASSERT_EQ(kb_get_data(0, d), 0u);
    ASSERT_EQ(be32_at(d + 8), 2u);
    EXPECT_EQ(vm_read16(d + 12), '0');
    EXPECT_EQ(vm_read16(d + 14), ' ');
    ASSERT_EQ(kb_get_data(0, d), 0u);
    EXPECT_EQ(be32_at(d + 8), 0u) << "the queue was emptied";
    // Pressing one key again without a release still queues a code each time. Seventy presses
    // overrun the queue, and the read must report KB_MAX_CODES, not 70.
    for (int i = 0; i < 70; i++)
        kb_key_event(0, 5, 1);
    ASSERT_EQ(kb_get_data(0, d), 0u);
    EXPECT_EQ(be32_at(d + 8), KB_MAX_CODES);
    // The first word repeats the maximum given to kb_init, the second counts connected keyboards,
    // and the byte at 12 is the status of port 0, which the events above connected.
    uint32_t info = test_scratch(KB_INFO_BYTES);
    ASSERT_EQ(kb_get_info(info), 0u);
    EXPECT_EQ(be32_at(info), 1u);
    EXPECT_EQ(be32_at(info + 4), 1u);
    EXPECT_EQ(vm_read8(info + 12), 1u);
}

// Shift and caps lock cancel each other for letters: right shift (0x20) with the caps LED on turns
// code 4 into 'a', while either one alone gives a capital. Digits and signs are tried with shift
// alone. Codes 57 and 3 have no character, so the count is 0 and the character stays unwritten.
TEST(Key2Char, ConvertsCodesByShiftAndCaps) {
    test_guest_memory();
    uint32_t out = test_scratch(16);
    ASSERT_EQ(key2char_open(0, out), 0u);
    uint32_t h = be32_at(out);
    struct Case {
        uint32_t modifiers, led;
        uint16_t code;
        uint32_t count;
        uint16_t ch;
    } const cases[] = {
        {KB_SHIFT_BITS & 0x02, 0, 4, 1, 'A'},
        {0x20, KB_LED_CAPS, 4, 1, 'a'},
        {0, KB_LED_CAPS, 29, 1, 'Z'},
        {0, 0, 29, 1, 'z'},
        {0, 0, 39, 1, '0'},
        {0x02, 0, 39, 1, ')'},
        {0, 0, 40, 1, 10},
        {0, 0, 44, 1, 32},
        {0, 0, 45, 1, '-'},
        {0x02, 0, 50, 1, '~'},
        {0x02, 0, 53, 1, '~'},
        {0, 0, 56, 1, '/'},
        {0x02, 0, 52, 1, '"'},
        {0, 0, 57, 0, 0xEEEE},
        {0, 0, 3, 0, 0xEEEE},
    };
    for (const Case& c : cases) {
        // Both outputs share one block, the character at its start and the count four bytes on.
        // The count is preset to 7 and the character to 0xEEEE, so a call that returns 0 without
        // writing them cannot pass.
        uint32_t ch = test_scratch(8), count = ch + 4;
        vm_write16(ch, 0xEEEE);
        vm_write32(count, 7);
        EXPECT_EQ(key2char_code_to_char(h, c.modifiers, c.led, c.code, ch, count), 0u) << c.code;
        EXPECT_EQ(be32_at(count), c.count) << c.code;
        EXPECT_EQ(vm_read16(ch), c.ch) << c.code;
    }
    // The handle from the top of the test is still open here, so these refusals come from the
    // arguments. In the third call the value 4 is refused as a handle although both addresses are
    // good.
    EXPECT_EQ(key2char_code_to_char(h, 0, 0, 4, 0, out), KEY2CHAR_EINVAL);
    EXPECT_EQ(key2char_code_to_char(h, 0, 0, 4, kNearTop + 15, out), KEY2CHAR_EINVAL);
    EXPECT_EQ(key2char_code_to_char(4, 0, 0, 4, out, out + 4), KEY2CHAR_EBADHANDLE);
    EXPECT_EQ(key2char_set_mode(h, 1), 0u);
    EXPECT_EQ(key2char_get_mode(h, out + 8), 0u);
    EXPECT_EQ(be32_at(out + 8), 1u);
    EXPECT_EQ(key2char_get_mode(h, 0), KEY2CHAR_EINVAL);
    // Closing frees the handle at once, so the second close of the same value must fail.
    EXPECT_EQ(key2char_close(h), 0u);
    EXPECT_EQ(key2char_close(h), KEY2CHAR_EBADHANDLE);
    EXPECT_EQ(key2char_open(0, 0), KEY2CHAR_EINVAL);
}

// Each open overwrites the word at out, so the handles are copied aside to be closed at the end.
// The table outlives the test, and handles left open would use up the slots other tests need.
TEST(Key2Char, FourHandlesAtMost) {
    test_guest_memory();
    uint32_t out = test_scratch(16);
    uint32_t opened[KEY2CHAR_HANDLES];
    for (uint32_t i = 0; i < KEY2CHAR_HANDLES; i++) {
        ASSERT_EQ(key2char_open(i, out), 0u);
        opened[i] = be32_at(out);
    }
    EXPECT_EQ(key2char_open(9, out), KEY2CHAR_ENOHANDLE);
    for (uint32_t h : opened)
        EXPECT_EQ(key2char_close(h), 0u);
}

// mouse_end has to come first, because mouse_init answers MOUSE_EALREADY on a running library. Two
// mice are allowed, which makes ports 0 and 1 valid and port 2 the first bad one.
struct Mouse : testing::Test {
    void SetUp() override {
        test_guest_memory();
        mouse_end();
        ASSERT_EQ(mouse_init(2), 0u);
    }
    void TearDown() override { mouse_end(); }
};

// Each row fires its events and then reads once, and movement left by one row would show up in the
// next. Two x moves of 100 make 200 and are held at 127. For y, the low byte 0x9C of each argument
// counts as -100, and the sum of -200 is held at -128, or 0x80.
TEST_F(Mouse, ReadsAndEvents) {
    struct Case {
        const char* what;
        void (*events)();
        uint32_t port;
        uint32_t result;
        // Byte 0 is 1 when something happened since the last read, followed by the buttons, x, y
        // and wheel. Buttons are a bit mask: pressing 5 sets bits 1 and 4, and releasing 1 leaves
        // 4.
        uint8_t bytes[8];
    } const cases[] = {
        {"no event yet", [] {}, 0, MOUSE_ENODEVICE, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"moves add and clamp",
         [] { mouse_move_event(0, 100, 0x1FF9C), mouse_move_event(0, 100, 0x9C); },
         0,
         0,
         {1, 0, 127, 0x80, 0, 0, 0, 0}},
        {"read cleared them", [] {}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"buttons and wheel",
         [] { mouse_button_event(0, 5, 1), mouse_button_event(0, 1, 0), mouse_wheel_event(0, 0xFF); },
         0,
         0,
         {1, 4, 0, 0, 0xFF, 0, 0, 0}},
        {"port 2 events ignored",
         [] { mouse_move_event(2, 1, 1); },
         1,
         MOUSE_ENODEVICE,
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        c.events();
        uint32_t d = test_scratch(16);
        // The 0xEE fill proves that a read of a port without a mouse still writes eight zero bytes
        // along with its error code.
        std::memset(vm_base + d, 0xEE, 8);
        EXPECT_EQ(mouse_get_data(c.port, d), c.result) << c.what;
        EXPECT_EQ(std::memcmp(vm_base + d, c.bytes, 8), 0) << c.what;
    }
    uint32_t d = test_scratch(16);
    EXPECT_EQ(mouse_get_data(2, d), MOUSE_EINVAL);
    EXPECT_EQ(mouse_get_data(0, 0), MOUSE_EINVAL);
    EXPECT_EQ(mouse_get_data(0, kNearTop + 12), MOUSE_EINVAL);
    EXPECT_EQ(mouse_set_tablet_mode(2, 1), MOUSE_EINVAL);
    // Clearing port 1 succeeds although no mouse ever appeared there; the port number just has to
    // be in range.
    EXPECT_EQ(mouse_clear_buf(1), 0u);
    EXPECT_EQ(mouse_init(1), MOUSE_EALREADY);
}

// The list starts with a count word and its sample follows at offset 4, laid out as in a plain
// read, so x and y are at 4 + 2 and 4 + 3. Without a new event the call still returns 0, but with
// a count of 0.
TEST_F(Mouse, DataListTakesOneSampleWhenUpdated) {
    uint32_t list = test_scratch(MOUSE_LIST_BYTES);
    EXPECT_EQ(mouse_get_data_list(0, list), MOUSE_ENODEVICE);
    EXPECT_EQ(be32_at(list), 0u);
    mouse_move_event(0, 3, 4);
    ASSERT_EQ(mouse_get_data_list(0, list), 0u);
    EXPECT_EQ(be32_at(list), 1u);
    EXPECT_EQ(vm_read8(list + 4 + 2), 3u);
    EXPECT_EQ(vm_read8(list + 4 + 3), 4u);
    ASSERT_EQ(mouse_get_data_list(0, list), 0u);
    EXPECT_EQ(be32_at(list), 0u) << "no event since the last read";
    // The offsets step over two tables of 127 two-byte entries: 12 + 254 = 266 and 266 + 254 =
    // 520, where one status byte per port begins. Port 0 alone has had an event, so one mouse is
    // connected out of a maximum of two.
    uint32_t info = test_scratch(MOUSE_INFO_BYTES);
    ASSERT_EQ(mouse_get_info(info), 0u);
    EXPECT_EQ(be32_at(info), 2u);
    EXPECT_EQ(be32_at(info + 4), 1u);
    EXPECT_EQ(vm_read16(info + 12), 0x054Cu);
    EXPECT_EQ(vm_read16(info + 266), 1u);
    EXPECT_EQ(vm_read8(info + 520), 1u);
    EXPECT_EQ(vm_read8(info + 521), 0u);
    EXPECT_EQ(mouse_get_info(kNearTop), MOUSE_EINVAL);
}

// No fixture is used, so the test ends the library itself on both sides. The row order matters:
// the first row needs it down and "init" brings it up for the rest. A null output is accepted by
// mic_read, which answers MIC_ENODEVICE, but refused by the attribute, type and GUID calls. A word
// at 0xFFFFFFFE has two bytes left and is refused too.
TEST(Mic, NoMicrophoneAnswers) {
    test_guest_memory();
    mic_end();
    uint32_t out = test_scratch(16);
    struct Case {
        const char* what;
        uint32_t (*call)(uint32_t out);
        uint32_t result;
    } const cases[] = {
        {"notify before init", [](uint32_t) { return mic_set_notify_callback(); }, MIC_ENOINIT},
        {"init", [](uint32_t) { return mic_init(); }, 0},
        {"init again", [](uint32_t) { return mic_init(); }, MIC_EALREADY},
        {"open", [](uint32_t) { return mic_open(0); }, MIC_ENODEVICE},
        {"read", [](uint32_t o) { return mic_read(o); }, MIC_ENODEVICE},
        {"read no out", [](uint32_t) { return mic_read(0); }, MIC_ENODEVICE},
        {"attr 0", [](uint32_t) { return mic_get_device_attr(0); }, MIC_EINVAL},
        {"attr", [](uint32_t o) { return mic_get_device_attr(o); }, MIC_ENODEVICE},
        {"type", [](uint32_t o) { return mic_zero_word_out(o); }, 0},
        {"type 0", [](uint32_t) { return mic_zero_word_out(0); }, MIC_EINVAL},
        {"type near top", [](uint32_t) { return mic_zero_word_out(0xFFFFFFFE); }, MIC_EINVAL},
        {"guid", [](uint32_t o) { return mic_get_device_guid(o); }, 0},
        {"guid 0", [](uint32_t) { return mic_get_device_guid(0); }, MIC_EINVAL},
        {"notify", [](uint32_t) { return mic_set_notify_callback(); }, 0},
    };
    for (const Case& c : cases) {
        std::memset(vm_base + out, 0xEE, 8);
        EXPECT_EQ(c.call(out), c.result) << c.what;
    }
    std::memset(vm_base + out, 0xEE, 8);
    ASSERT_EQ(mic_get_device_guid(out), 0u);
    EXPECT_EQ(be64_at(out), 0u) << "the GUID's eight bytes";
    // The read reports no device and still clears the word it was given, so a caller that ignores
    // the code sees zero bytes read.
    vm_write32(out, 7);
    mic_read(out);
    EXPECT_EQ(be32_at(out), 0u);
    mic_end();
}

// Rows share the library state and the three blocks: the first two need the library down, and the
// null attribute must leave it down so that "init asking 7" can succeed. The trackable row returns
// 1 as its answer, not as an error code.
TEST(Gem, NoControllerAnswers) {
    test_guest_memory();
    gem_end();
    uint32_t attr = test_scratch(16), info = test_scratch(64), out = test_scratch(16);
    put_be32(attr + 4, 7);
    struct Case {
        const char* what;
        uint32_t (*call)(uint32_t attr, uint32_t info, uint32_t out);
        uint32_t result;
    } const cases[] = {
        {"info before init", [](uint32_t, uint32_t i, uint32_t) { return gem_get_info(i); }, GEM_ENOINIT},
        {"update before init", [](uint32_t, uint32_t, uint32_t) { return gem_nothing_to_do(); }, GEM_ENOINIT},
        {"init attr 0", [](uint32_t, uint32_t, uint32_t) { return gem_init(0); }, GEM_EINVAL},
        {"init asking 7", [](uint32_t a, uint32_t, uint32_t) { return gem_init(a); }, 0},
        {"init again", [](uint32_t a, uint32_t, uint32_t) { return gem_init(a); }, GEM_EALREADY},
        {"info", [](uint32_t, uint32_t i, uint32_t) { return gem_get_info(i); }, 0},
        {"info 0", [](uint32_t, uint32_t, uint32_t) { return gem_get_info(0); }, GEM_EINVAL},
        {"info near top", [](uint32_t, uint32_t, uint32_t) { return gem_get_info(0xFFFFFFE0); }, GEM_EINVAL},
        {"state", [](uint32_t, uint32_t, uint32_t o) { return gem_not_connected(o); }, GEM_ENOTCONNECTED},
        {"state 0", [](uint32_t, uint32_t, uint32_t) { return gem_not_connected(0); }, GEM_EINVAL},
        {"trackable", [](uint32_t, uint32_t, uint32_t) { return gem_is_trackable_hue(); }, 1},
        {"calibrate", [](uint32_t, uint32_t, uint32_t) { return gem_calibrate(); }, GEM_ENOTCONNECTED},
        {"flags", [](uint32_t, uint32_t, uint32_t o) { return gem_get_status_flags(o); }, 0},
        {"flags 0", [](uint32_t, uint32_t, uint32_t) { return gem_get_status_flags(0); }, GEM_EINVAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(attr, info, out), c.result) << c.what;
    // The record was filled by the "info" row, and the refused calls after it had other addresses.
    // The words after the first stay zero because no controller is connected.
    EXPECT_EQ(be32_at(info), GEM_MAX_CONNECT) << "seven asked, four given";
    for (uint32_t w = 1; w < GEM_INFO_WORDS; w++)
        EXPECT_EQ(be32_at(info + 4 * w), 0u);
    gem_end();
    EXPECT_EQ(gem_is_trackable_hue(), GEM_ENOINIT);
}

} // namespace
