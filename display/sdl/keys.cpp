/*
 * Turns SDL key events into a bitmap of held Windows virtual keys that can be polled. Each key
 * event is translated from scancode to virtual key, sets or clears its bit, and then has the
 * sideless Shift, Ctrl and Alt bits recomputed from their left and right keys. Focus events keep a
 * separate flag, and losing the focus empties the bitmap. The bitmap and the flag are atomics, so
 * readers on other threads need no lock.
 */
#include "display/sdl/keys.h"

#include <atomic>

namespace {

// Eight words of 32 bits, one bit for each virtual key from 0 to 255.
constexpr int kWords = 8; // 256 keys
std::atomic<uint32_t> g_held[kWords]{};
std::atomic<bool> g_focused{false};

constexpr uint8_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11,
                  VK_MENU = 0x12;
constexpr uint8_t VK_F1 = 0x70, VK_F13 = 0x7C, VK_NUMPAD0 = 0x60, VK_NUMPAD1 = 0x61;
constexpr uint8_t VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1, VK_LCONTROL = 0xA2, VK_RCONTROL = 0xA3, VK_LMENU = 0xA4,
                  VK_RMENU = 0xA5;

struct Named {
    SDL_Scancode scancode;
    uint8_t vk;
};
// Holds the keys that the ranges in sdl_scancode_vk do not cover. Both Enter keys give VK_RETURN.
constexpr Named kNamed[] = {
    {SDL_SCANCODE_RETURN, VK_RETURN}, {SDL_SCANCODE_ESCAPE, 0x1B},        {SDL_SCANCODE_BACKSPACE, VK_BACK},
    {SDL_SCANCODE_TAB, VK_TAB},       {SDL_SCANCODE_SPACE, 0x20},         {SDL_SCANCODE_MINUS, 0xBD},
    {SDL_SCANCODE_EQUALS, 0xBB},      {SDL_SCANCODE_LEFTBRACKET, 0xDB},   {SDL_SCANCODE_RIGHTBRACKET, 0xDD},
    {SDL_SCANCODE_BACKSLASH, 0xDC},   {SDL_SCANCODE_SEMICOLON, 0xBA},     {SDL_SCANCODE_APOSTROPHE, 0xDE},
    {SDL_SCANCODE_GRAVE, 0xC0},       {SDL_SCANCODE_COMMA, 0xBC},         {SDL_SCANCODE_PERIOD, 0xBE},
    {SDL_SCANCODE_SLASH, 0xBF},       {SDL_SCANCODE_CAPSLOCK, 0x14},      {SDL_SCANCODE_INSERT, 0x2D},
    {SDL_SCANCODE_HOME, 0x24},        {SDL_SCANCODE_PAGEUP, 0x21},        {SDL_SCANCODE_DELETE, 0x2E},
    {SDL_SCANCODE_END, 0x23},         {SDL_SCANCODE_PAGEDOWN, 0x22},      {SDL_SCANCODE_RIGHT, 0x27},
    {SDL_SCANCODE_LEFT, 0x25},        {SDL_SCANCODE_DOWN, 0x28},          {SDL_SCANCODE_UP, 0x26},
    {SDL_SCANCODE_KP_DIVIDE, 0x6F},   {SDL_SCANCODE_KP_MULTIPLY, 0x6A},   {SDL_SCANCODE_KP_MINUS, 0x6D},
    {SDL_SCANCODE_KP_PLUS, 0x6B},     {SDL_SCANCODE_KP_ENTER, VK_RETURN}, {SDL_SCANCODE_KP_0, VK_NUMPAD0},
    {SDL_SCANCODE_KP_PERIOD, 0x6E},   {SDL_SCANCODE_LCTRL, VK_LCONTROL},  {SDL_SCANCODE_LSHIFT, VK_LSHIFT},
    {SDL_SCANCODE_LALT, VK_LMENU},    {SDL_SCANCODE_RCTRL, VK_RCONTROL},  {SDL_SCANCODE_RSHIFT, VK_RSHIFT},
    {SDL_SCANCODE_RALT, VK_RMENU},
};

// `vk` must be below 256, as nothing checks it here. Left Shift, 0xA0, is word 5, bit 0. The
// atomic or/and changes one bit and leaves the other 31 as they are.
void set(uint32_t vk, bool down) {
    uint32_t bit = 1u << (vk & 31);
    if (down)
        g_held[vk >> 5].fetch_or(bit, std::memory_order_relaxed);
    else
        g_held[vk >> 5].fetch_and(~bit, std::memory_order_relaxed);
}

// Shift, Ctrl and Alt without a side are held while either side is.
void sides(uint8_t generic, uint8_t left, uint8_t right) {
    set(generic, sdl_keys_held(left) || sdl_keys_held(right));
}

void clear() {
    for (auto& w : g_held)
        w.store(0, std::memory_order_relaxed);
}

} // namespace

// Each range relies on both codings running in the same order: F3 is two past F1, so it becomes
// 0x72.
uint8_t sdl_scancode_vk(SDL_Scancode sc) {
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z)
        return static_cast<uint8_t>('A' + (sc - SDL_SCANCODE_A));
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9)
        return static_cast<uint8_t>('1' + (sc - SDL_SCANCODE_1));
    // SDL places 0 after 9 while the virtual keys place it before 1, so it cannot join the range
    // above. Keypad 0 is in the table for the same reason.
    if (sc == SDL_SCANCODE_0) return '0';
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12)
        return static_cast<uint8_t>(VK_F1 + (sc - SDL_SCANCODE_F1));
    if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24)
        return static_cast<uint8_t>(VK_F13 + (sc - SDL_SCANCODE_F13));
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9)
        return static_cast<uint8_t>(VK_NUMPAD1 + (sc - SDL_SCANCODE_KP_1));
    for (const Named& n : kNamed)
        if (n.scancode == sc) return n.vk;
    return 0;
}

void sdl_keys_event(const SDL_Event& e) {
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
        uint8_t vk = sdl_scancode_vk(e.key.keysym.scancode);
        // 0 means the key has no virtual code; it must not reach the map as key 0.
        if (!vk) return;
        set(vk, e.type == SDL_KEYDOWN);
        // Must follow the update of the key itself, since it reads the side bits back. With both
        // Shifts down, releasing the left one leaves VK_SHIFT held through the right.
        sides(VK_SHIFT, VK_LSHIFT, VK_RSHIFT);
        sides(VK_CONTROL, VK_LCONTROL, VK_RCONTROL);
        sides(VK_MENU, VK_LMENU, VK_RMENU);
    } else if (e.type == SDL_WINDOWEVENT) {
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) g_focused.store(true);
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            g_focused.store(false);
            // The release of a key held now will go to another window, so without this the key
            // would stay down.
            clear();
        }
    }
}

void sdl_keys_no_window() {
    g_focused.store(false);
    clear();
}

bool sdl_keys_focused() {
    return g_focused.load(std::memory_order_relaxed);
}

// The range check comes first and keeps the index inside the eight words; a larger code counts as
// not held.
bool sdl_keys_held(uint32_t vk) {
    return vk < 256 && ((g_held[vk >> 5].load(std::memory_order_relaxed) >> (vk & 31)) & 1);
}
