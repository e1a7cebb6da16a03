// The keyboard map SDL's pump keeps for the pads: virtual keys from scancodes, Shift, Ctrl and Alt
// of either side, and everything released when the focus goes.
#include "display/sdl/keys.h"
#include "display/window_host.h"
#include "test_support.h"

namespace {

// Hand-made SDL events are fed to the keyboard map, and the map is then asked which virtual keys
// are down. Two tests call the map's functions directly; the last one pushes events into SDL's
// queue, where they take effect only once the window host pumps it. The map is shared state that
// outlives a test, so keys pressed here are released or cleared again before the test ends.
SDL_Event key(Uint32 type, SDL_Scancode sc) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = sc;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

SDL_Event focus(Uint8 what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
}

TEST(SdlKeys, ScancodesAsVirtualKeys) {
    // Scancodes and virtual keys do not run in step: SDL puts 0 after 9 on both the main row and
    // the keypad, and F13 to F24 away from F1 to F12. The cases therefore sit at the ends of the
    // ranges; F24 is 0x70 + 23 = 0x87. Keys without a mapping give 0.
    struct Case {
        SDL_Scancode sc;
        uint8_t vk;
    } cases[] = {{SDL_SCANCODE_A, 'A'},           {SDL_SCANCODE_Z, 'Z'},          {SDL_SCANCODE_0, '0'},
                 {SDL_SCANCODE_9, '9'},           {SDL_SCANCODE_F1, 0x70},        {SDL_SCANCODE_F12, 0x7B},
                 {SDL_SCANCODE_F24, 0x87},        {SDL_SCANCODE_KP_0, 0x60},      {SDL_SCANCODE_KP_9, 0x69},
                 {SDL_SCANCODE_RETURN, 0x0D},     {SDL_SCANCODE_KP_ENTER, 0x0D},  {SDL_SCANCODE_SEMICOLON, 0xBA},
                 {SDL_SCANCODE_LEFT, 0x25},       {SDL_SCANCODE_RSHIFT, 0xA1},    {SDL_SCANCODE_APOSTROPHE, 0xDE},
                 {SDL_SCANCODE_KP_PLUS, 0x6B},    {SDL_SCANCODE_APPLICATION, 0},  {SDL_SCANCODE_UNKNOWN, 0}};
    for (const Case& c : cases) EXPECT_EQ(sdl_scancode_vk(c.sc), c.vk) << SDL_GetScancodeName(c.sc);
}

TEST(SdlKeys, HeldUntilReleasedOrTheFocusGoes) {
    sdl_keys_event(focus(SDL_WINDOWEVENT_FOCUS_GAINED));
    EXPECT_TRUE(sdl_keys_focused());
    sdl_keys_event(key(SDL_KEYDOWN, SDL_SCANCODE_Z));
    sdl_keys_event(key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT));
    sdl_keys_event(key(SDL_KEYDOWN, SDL_SCANCODE_RSHIFT));
    EXPECT_TRUE(sdl_keys_held('Z'));
    EXPECT_TRUE(sdl_keys_held(0x10)) << "Shift of either side";
    sdl_keys_event(key(SDL_KEYUP, SDL_SCANCODE_LSHIFT));
    EXPECT_TRUE(sdl_keys_held(0x10)) << "the right one is still down";
    sdl_keys_event(key(SDL_KEYUP, SDL_SCANCODE_RSHIFT));
    EXPECT_FALSE(sdl_keys_held(0x10));
    // Virtual keys end at 255, so 256 must be answered with false and not looked up.
    EXPECT_FALSE(sdl_keys_held(256));
    // Z is still down at this point, so only the focus loss can clear it.
    sdl_keys_event(focus(SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_FALSE(sdl_keys_focused());
    EXPECT_FALSE(sdl_keys_held('Z')) << "cleared on focus loss";
    sdl_keys_no_window();
}

TEST(SdlKeys, ThePumpKeepsTheMapFromPushedEvents) {
    if (!display_window_ops.start()) GTEST_SKIP() << "no display";
    SDL_Event down = key(SDL_KEYDOWN, SDL_SCANCODE_X);
    SDL_PushEvent(&down);
    display_window_ops.pump();
    EXPECT_TRUE(display_window_ops.key_held('X'));
    SDL_Event up = key(SDL_KEYUP, SDL_SCANCODE_X);
    SDL_PushEvent(&up);
    display_window_ops.pump();
    EXPECT_FALSE(display_window_ops.key_held('X'));
    EXPECT_FALSE(display_window_ops.focused()) << "no window of ours has the focus";
}

} // namespace
